/*
 * Checks the library against hand-computed matrices, tables and chunk sizes, against calls it must
 * refuse, and by real rebuilds whose bytes are compared. MakeCode and MakeDecoder wrap the two
 * set-up calls and hand the returned blocks to HeapBlock owners. Stripe builds on both: it encodes
 * with ISA-L, wipes fragments, runs decoder set-up and then selection, and encodes again with the
 * decode tables. Refusal tests preload the out-parameters with a sentinel address and expect to
 * find it unchanged. The random tests use fixed seeds, so a failure repeats.
 */
#include "pkg/storage/erasure/erasure.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/storage/erasure/heap_block.h"

// Defined in a file compiled as C, so it needs C linkage here to be found by the linker.
extern "C" int kalvo_erasure_c_roundtrip(void);

namespace {

using kalvo::erasure::HeapBlock;
using Bytes = std::vector<uint8_t>;
using Table = std::array<uint8_t, 32>;

// The 32-byte multiplication table of coefficient c, as ec_encode_data reads
// it: c times each low nibble, then c times each high nibble.
Table TableOf(uint8_t c) {
  // A product is the xor of one entry from each half. For c = 2 and byte 0x93, t[3] = 0x06 and
  // t[16 + 9] = 0x3D give 0x3B.
  Table t{};
  for (int x = 0; x < 16; ++x) {
    t[x] = gf_mul(c, static_cast<uint8_t>(x));
    t[16 + x] = gf_mul(c, static_cast<uint8_t>(x << 4));
  }
  return t;
}

// The index counts whole 32-byte tables, not bytes. The table for parity row r and column col of a
// code with k data fragments is number r * k + col.
Table TableAt(const uint8_t* tables, size_t index) {
  Table t{};
  std::copy_n(tables + index * 32, 32, t.begin());
  return t;
}

// Matrices are stored row by row, k bytes to a row, for the encoding and the decoding matrix
// alike.
Bytes Row(const uint8_t* matrix, int k, int row) {
  return Bytes(matrix + row * k, matrix + (row + 1) * k);
}

struct Code {
  HeapBlock<uint8_t> matrix;
  HeapBlock<uint8_t> tables;
};

// Uses EXPECT because ASSERT macros return without a value and so cannot stand in a function that
// returns one. After a failure the test goes on, so callers that read the blocks at once check
// them for null first.
Code MakeCode(int technique, int k, int m) {
  uint8_t* matrix = nullptr;
  uint8_t* tables = nullptr;
  EXPECT_EQ(kalvo_init_encoder(technique, k, m, &matrix, &tables), 0)
      << "technique " << technique << " k " << k << " m " << m;
  return {HeapBlock<uint8_t>(matrix), HeapBlock<uint8_t>(tables)};
}

// The blocks mean something only when status is 0. The matrix and tables have one row per lost
// fragment, in list order, and index has k entries.
struct Decoder {
  int32_t status = -1;
  HeapBlock<uint8_t> matrix;
  HeapBlock<uint8_t> tables;
  HeapBlock<uint32_t> index;
};

// The list is given without its -1, which is appended here.
Decoder MakeDecoder(std::vector<int32_t> lost, int k, int n, const uint8_t* encode_matrix) {
  // Counted before the -1 is appended, since errs excludes the terminator. The list is a by-value
  // copy, so the caller's own list stays without one.
  const auto errs = static_cast<int32_t>(lost.size());
  lost.push_back(-1);
  uint8_t* matrix = nullptr;
  uint8_t* tables = nullptr;
  uint32_t* index = nullptr;
  Decoder d;
  d.status = kalvo_init_decoder(lost.data(), k, n, errs, encode_matrix, &matrix, &tables, &index);
  // The pointers started as null, so a refused call that leaves them alone gives empty owners.
  d.matrix.reset(matrix);
  d.tables.reset(tables);
  d.index.reset(index);
  return d;
}

// Sentinel out-parameters: a refused call must leave all of them as they are.
uint8_t sentinel_byte;
// A non-null address that no allocation can return, so both a stored null and a stored block would
// show up as a change. The three constants are only compared, never read through.
uint8_t* const kUnset = &sentinel_byte;
uint32_t* const kUnsetIndex = reinterpret_cast<uint32_t*>(&sentinel_byte);
uint8_t** const kUnsetList = reinterpret_cast<uint8_t**>(&sentinel_byte);

// ---------------------------------------------------------------- encoder

struct EncoderCase {
  const char* name;
  int technique, k, m;
  std::vector<Bytes> parity_rows;
};

// Rows 0 to k - 1 must form the identity and the m rows below hold the parity coefficients. In the
// Vandermonde cases parity row r has (2^r)^col in column col: row 2 is 01 04 10 40. In the Cauchy
// cases row i has the inverse of i xor col: in 4+2, row 4 begins with the inverses of 4 and 5, 47
// and A7.
TEST(EncoderTest, MatrixAndTables) {
  // clang-format off
  const std::vector<EncoderCase> cases = {
      {"vandermonde 4+3", 0, 4, 3,
       {{0x01, 0x01, 0x01, 0x01}, {0x01, 0x02, 0x04, 0x08}, {0x01, 0x04, 0x10, 0x40}}},
      {"cauchy 4+2", 1, 4, 2, {{0x47, 0xA7, 0x7A, 0xBA}, {0xA7, 0x47, 0xBA, 0x7A}}},
      {"vandermonde 3+2", 0, 3, 2, {{0x01, 0x01, 0x01}, {0x01, 0x02, 0x04}}},
      {"cauchy 3+2", 1, 3, 2, {{0xF4, 0x8E, 0x01}, {0x47, 0xA7, 0x7A}}},
      {"vandermonde single parity is xor", 0, 5, 1, {{0x01, 0x01, 0x01, 0x01, 0x01}}},
      {"no parity", 0, 4, 0, {}},
      {"cauchy no parity", 1, 3, 0, {}},
      {"one data fragment", 1, 1, 2, {{0x01}, {0x8E}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Code code = MakeCode(c.technique, c.k, c.m);
    // Stops before null is dereferenced below. The cases without parity need a non-null tables
    // block too, although it holds no table.
    ASSERT_TRUE(code.matrix && code.tables);
    for (int i = 0; i < c.k; ++i) {
      Bytes unit(c.k, 0);
      unit[i] = 1;
      EXPECT_EQ(Row(code.matrix.get(), c.k, i), unit) << "identity row " << i;
    }
    // Guards the indexing of parity_rows below against a case whose rows do not match its m.
    ASSERT_EQ(static_cast<int>(c.parity_rows.size()), c.m);
    for (int r = 0; r < c.m; ++r) {
      EXPECT_EQ(Row(code.matrix.get(), c.k, c.k + r), c.parity_rows[r]) << "parity row " << r;
      for (int col = 0; col < c.k; ++col) {
        // Only parity rows have tables, so matrix row k + r matches table row r.
        EXPECT_EQ(TableAt(code.tables.get(), r * c.k + col), TableOf(c.parity_rows[r][col]))
            << "table of coefficient (" << c.k + r << ", " << col << ")";
      }
    }
  }
}

TEST(EncoderTest, TablesOfOneAndTwo) {
  // Parity rows 01 01 and 01 02: the tables of coefficients 01 and 02 are at
  // positions 0 and 3.
  const Code code = MakeCode(0, 2, 2);
  // clang-format off
  const Table one = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                     0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                     0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
                     0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
  // From 0x80 on the product overflows a byte and is reduced by 0x11D: 2 * 0x80 = 0x100 becomes
  // 0x1D.
  const Table two = {0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E,
                     0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C, 0x1E,
                     0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0,
                     0x1D, 0x3D, 0x5D, 0x7D, 0x9D, 0xBD, 0xDD, 0xFD};
  // clang-format on
  EXPECT_EQ(TableAt(code.tables.get(), 0), one);
  EXPECT_EQ(TableAt(code.tables.get(), 3), two);
}

// Each shape adds up to exactly 256 fragments, the most a code may have, including the extremes of
// no parity and a single data fragment.
TEST(EncoderTest, LargestCodes) {
  for (int technique : {0, 1}) {
    for (auto [k, m] : {std::pair{256, 0}, {255, 1}, {1, 255}, {128, 128}}) {
      const Code code = MakeCode(technique, k, m);
      EXPECT_TRUE(code.matrix && code.tables);
    }
  }
}

TEST(EncoderTest, RefusesArgumentsOutsideTheLimits) {
  struct Case {
    const char* name;
    int32_t technique, k, m;
  };
  // Each case breaks a limit by itself. In the overflow case 1 + INT32_MAX would wrap to a
  // negative number in 32 bits and pass a plain check against 256, so the sum needs a wider type
  // or an earlier test.
  const Case cases[] = {
      {"technique 2", 2, 4, 2},
      {"technique -1", -1, 4, 2},
      {"k 0", 0, 0, 2},
      {"k negative", 1, -1, 2},
      {"m negative", 0, 4, -1},
      {"257 fragments", 1, 200, 57},
      {"257 data fragments", 0, 257, 0},
      {"k + m overflows", 0, 1, INT32_MAX},
      {"k largest", 1, INT32_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* matrix = kUnset;
    uint8_t* tables = kUnset;
    EXPECT_EQ(kalvo_init_encoder(c.technique, c.k, c.m, &matrix, &tables), -1);
    EXPECT_EQ(matrix, kUnset);
    EXPECT_EQ(tables, kUnset);
  }
}

// ------------------------------------------------------------- chunk size

TEST(ChunkSizeTest, Values) {
  struct Case {
    int32_t k;
    uint32_t split_len;
    uint32_t chunk;
  };
  // The expected value is 32 * ceil(split_len / (32 * k)), or 0 when k is below 1 or the result
  // needs more than 32 bits. For k = 10, 321 bytes are one more than 320, so the chunk grows from
  // 32 to 64. For k = 1, UINT32_MAX - 31 is the largest multiple of 32 that fits, and one byte
  // more would round up to 2^32. With k = INT32_MAX the divisor 32 * k itself exceeds 32 bits.
  const Case cases[] = {
      {10, 0, 0},
      {10, 1, 32},
      {10, 320, 32},
      {10, 321, 64},
      {1, 33, 64},
      {3, 100, 64},
      {4, 1000, 256},
      {16, 513, 64},
      {1, (1u << 31) - 32, (1u << 31) - 32},
      {1, 31, 32},
      {1, 64, 64},
      // Beyond 2^31 the result is still exact wherever it fits in 32 bits.
      {1, 1u << 31, 1u << 31},
      {1, (1u << 31) + 1, (1u << 31) + 32},
      {2, 3000000000u, 1500000000u},
      {1, UINT32_MAX - 31, UINT32_MAX - 31},
      {3, UINT32_MAX, 1431655776u},
      {INT32_MAX, UINT32_MAX, 32},
      {INT32_MAX, 1, 32},
      // No 32-bit result: 0.
      {1, UINT32_MAX, 0},
      {1, UINT32_MAX - 30, 0},
      {0, 100, 0},
      {-1, 100, 0},
      {INT32_MIN, UINT32_MAX, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kalvo_calc_chunk_size(c.k, c.split_len), c.chunk)
        << "k " << c.k << " split_len " << c.split_len;
  }
}

TEST(ChunkSizeTest, SmallestMultipleOf32ThatCovers) {
  for (int32_t k = 1; k <= 20; ++k) {
    for (uint32_t len = 0; len <= 2000; ++len) {
      // Widened to 64 bits so that the products with k below cannot wrap.
      const uint64_t chunk = kalvo_calc_chunk_size(k, len);
      ASSERT_EQ(chunk % 32, 0u) << k << " " << len;
      ASSERT_GE(chunk * k, len) << k << " " << len;
      // One step of 32 less would no longer cover the data. For k = 3 and 100 bytes the chunk is
      // 64: 192 covers 100 and is below 100 + 96. A length of 0 forces a chunk of 0.
      ASSERT_LT(chunk * k, len + 32u * k) << k << " " << len;
    }
  }
}

// ---------------------------------------------------------------- decoder

struct DecoderCase {
  // The survivors are the k lowest fragment numbers not lost, ascending. Row l gives the
  // coefficients that turn those survivors into lost[l].
  const char* name;
  int technique, k, m;
  std::vector<int32_t> lost;
  std::vector<uint32_t> survivors;
  std::vector<Bytes> rows;
};

// The rows can be checked by hand. In Vandermonde 3+2, fragment 3 is d0 ^ d1 ^ d2, so a lost d2 is
// d0 ^ d1 ^ fragment 3, row 01 01 01. With 1 and 3 lost, d1 is (d0 ^ 4*d2 ^ fragment 4) / 2, row
// 8E 02 8E, and putting that into fragment 3 gives 8F 03 8E. Listing 3 first only swaps the two
// rows.
TEST(DecoderTest, SurvivorsRowsAndTables) {
  // clang-format off
  const std::vector<DecoderCase> cases = {
      {"nothing lost", 0, 3, 2, {}, {0, 1, 2}, {}},
      {"parity lost", 0, 3, 2, {4}, {0, 1, 2}, {{0x01, 0x02, 0x04}}},
      {"data lost", 0, 3, 2, {2}, {0, 1, 3}, {{0x01, 0x01, 0x01}}},
      {"two data lost", 0, 3, 2, {0, 1}, {2, 3, 4},
       {{0x02, 0xF5, 0xF4}, {0x03, 0xF4, 0xF4}}},
      {"data and parity lost", 0, 3, 2, {1, 3}, {0, 2, 4},
       {{0x8E, 0x02, 0x8E}, {0x8F, 0x03, 0x8E}}},
      {"parity listed first", 0, 3, 2, {3, 1}, {0, 2, 4},
       {{0x8F, 0x03, 0x8E}, {0x8E, 0x02, 0x8E}}},
      {"cauchy data and parity lost", 1, 3, 2, {1, 3}, {0, 2, 4},
       {{0x46, 0x8F, 0x05}, {0xD7, 0xC8, 0x8C}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Code code = MakeCode(c.technique, c.k, c.m);
    const Decoder d = MakeDecoder(c.lost, c.k, c.k + c.m, code.matrix.get());
    ASSERT_EQ(d.status, 0);
    // The order matters as well as the set, because column i of each decode row applies to
    // survivor i.
    EXPECT_EQ(std::vector<uint32_t>(d.index.get(), d.index.get() + c.k), c.survivors);
    for (size_t l = 0; l < c.rows.size(); ++l) {
      EXPECT_EQ(Row(d.matrix.get(), c.k, static_cast<int>(l)), c.rows[l]) << "row " << l;
      for (int i = 0; i < c.k; ++i) {
        EXPECT_EQ(TableAt(d.tables.get(), l * c.k + i), TableOf(c.rows[l][i]))
            << "table of coefficient (" << l << ", " << i << ")";
      }
    }
  }
}

// With errs 0 the entries 0 and 1 behind the first -1 must be ignored, so nothing counts as lost
// and the survivors are the data fragments.
TEST(DecoderTest, ListEndsAtItsFirstTerminator) {
  const Code code = MakeCode(0, 3, 2);
  const int32_t list[] = {-1, 0, 1, -1};
  uint8_t* matrix = nullptr;
  uint8_t* tables = nullptr;
  uint32_t* index = nullptr;
  ASSERT_EQ(kalvo_init_decoder(list, 3, 5, 0, code.matrix.get(), &matrix, &tables, &index), 0);
  EXPECT_EQ(std::vector<uint32_t>(index, index + 3), (std::vector<uint32_t>{0, 1, 2}));
  // The caller owns the three blocks and releases them with free. The check above is non-fatal, so
  // these lines run even if it fails.
  free(matrix);
  free(tables);
  free(index);
}

// Each loss takes all m fragments it may, leaving exactly k survivors: 11 - 6 = 5 in the first
// case. No other choice of survivors exists, so when their rows are linearly dependent the set-up
// has to fail, although the list itself is valid.
TEST(DecoderTest, DependentVandermondeChoicesAreRefused) {
  struct Case {
    int k, m;
    std::vector<int32_t> lost;
  };
  const Case cases[] = {
      {5, 6, {0, 3, 4, 6, 8, 9, -1}},  // survivors 1, 2, 5, 7, 10
      {5, 6, {0, 1, 4, 6, 7, 9, -1}},  // survivors 2, 3, 5, 8, 10
      {6, 5, {0, 3, 5, 8, 9, -1}},     // survivors 1, 2, 4, 6, 7, 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lost));
    const Code code = MakeCode(0, c.k, c.m);
    uint8_t* matrix = kUnset;
    uint8_t* tables = kUnset;
    uint32_t* index = kUnsetIndex;
    // These lists carry their own -1, so errs is one less than the size.
    EXPECT_EQ(
        kalvo_init_decoder(c.lost.data(), c.k, c.k + c.m, static_cast<int32_t>(c.lost.size() - 1),
                           code.matrix.get(), &matrix, &tables, &index),
        -1);
    EXPECT_EQ(matrix, kUnset);
    EXPECT_EQ(tables, kUnset);
    EXPECT_EQ(index, kUnsetIndex);

    // The same loss under the Cauchy code of the same shape is rebuildable.
    const Code cauchy = MakeCode(1, c.k, c.m);
    // The terminator is dropped because MakeDecoder appends one.
    std::vector<int32_t> lost(c.lost.begin(), c.lost.end() - 1);
    // Any square submatrix of a Cauchy matrix is invertible, so a loss of up to m fragments leaves
    // a solvable system.
    EXPECT_EQ(MakeDecoder(lost, c.k, c.k + c.m, cauchy.matrix.get()).status, 0);
  }
}

TEST(DecoderTest, RefusesCallsOutsideTheLimits) {
  struct Case {
    const char* name;
    int32_t k, n, errs;
    std::vector<int32_t> list;
  };
  // The entries before the first -1 must number exactly errs, be distinct and lie in 0 to n - 1,
  // and errs may not exceed n - k. With n = 5 and k = 3 that allows fragments 0 to 4 and at most
  // two losses.
  const Case cases[] = {
      {"k 0", 0, 5, 0, {-1}},
      {"k negative", -1, 5, 0, {-1}},
      {"n below k", 3, 2, 0, {-1}},
      {"n above 256", 3, 257, 0, {-1}},
      {"errs negative", 3, 5, -1, {-1}},
      {"more losses than parity", 3, 5, 3, {0, 1, 2, -1}},
      {"list shorter than errs", 3, 5, 2, {1, -1}},
      {"list longer than errs", 3, 5, 1, {1, 2, -1}},
      {"entry past the last fragment", 3, 5, 1, {5, -1}},
      {"entry below -1", 3, 5, 1, {-2, -1}},
      {"entry named twice", 3, 5, 2, {1, 1, -1}},
  };
  // One 3+2 matrix of 5 * 3 bytes serves all cases. The case with n = 257 must therefore be
  // refused before any row past the fifth is read.
  const Code code = MakeCode(0, 3, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* matrix = kUnset;
    uint8_t* tables = kUnset;
    uint32_t* index = kUnsetIndex;
    EXPECT_EQ(kalvo_init_decoder(c.list.data(), c.k, c.n, c.errs, code.matrix.get(), &matrix,
                                 &tables, &index),
              -1);
    EXPECT_EQ(matrix, kUnset);
    EXPECT_EQ(tables, kUnset);
    EXPECT_EQ(index, kUnsetIndex);
  }
}

// -------------------------------------------------------------- selection

class SelectionTest : public ::testing::Test {
 protected:
  static constexpr int kBuffers = 8;
  SelectionTest() {
    // Buffer i points at byte i of storage_, so a pointer's distance from the start is its
    // fragment number. The contents are not used.
    for (int i = 0; i < kBuffers; ++i) buffs_[i] = &storage_[i];
  }
  // Fragment number of a selected pointer, -1 for null.
  int FragmentOf(const uint8_t* p) const {
    if (p == nullptr) return -1;
    return static_cast<int>(p - storage_.data());
  }

  std::array<uint8_t, kBuffers> storage_{};
  std::array<uint8_t*, kBuffers> buffs_{};
};

// Selection reads min(errs, m) list entries, treats a negative errs as 0 and fills the remaining
// targets with null. So fragment 5 in the case without parity is never looked at, and the case
// with three losses and m = 2 gets targets for 0 and 1 only. The survivors are taken in the order
// given and are not compared with the losses.
TEST_F(SelectionTest, PicksSourcesAndTargets) {
  struct Case {
    const char* name;
    int32_t errs, k, m;
    std::vector<int32_t> lost;
    std::vector<uint32_t> survivors;  // also the expected sources
    std::vector<int> targets;         // fragment numbers, -1 for null
  };
  const std::vector<Case> cases = {
      {"in list order", 2, 3, 2, {3, 1, -1}, {0, 2, 4}, {3, 1}},
      {"fewer losses than parity", 1, 3, 3, {2, -1}, {0, 1, 3}, {2, -1, -1}},
      {"more losses than parity", 3, 3, 2, {0, 1, 2, -1}, {3, 4, 0}, {0, 1}},
      {"no loss", 0, 3, 2, {-1}, {0, 1, 2}, {-1, -1}},
      {"negative count", -3, 3, 2, {-1}, {0, 1, 2}, {-1, -1}},
      {"no data fragments", 1, 0, 2, {1, -1}, {}, {1, -1}},
      {"no parity fragments", 1, 3, 0, {5, -1}, {0, 1, 2}, {}},
      {"terminator not needed", 2, 2, 2, {3, 0}, {1, 2}, {3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t** source = nullptr;
    uint8_t** target = nullptr;
    ASSERT_EQ(kalvo_get_source_target(c.errs, c.k, c.m, c.lost.data(), c.survivors.data(),
                                      buffs_.data(), &source, &target),
              0);
    // Both arrays must be non-null even when they have no entries, as with k = 0 or m = 0.
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    std::vector<uint32_t> sources;
    std::vector<int> targets;
    for (int i = 0; i < c.k; ++i) sources.push_back(static_cast<uint32_t>(FragmentOf(source[i])));
    for (int l = 0; l < c.m; ++l) targets.push_back(FragmentOf(target[l]));
    EXPECT_EQ(sources, c.survivors);
    EXPECT_EQ(targets, c.targets);
    // Frees only the pointer arrays; the fragments they point to belong to the fixture.
    free(source);
    free(target);
  }
}

TEST_F(SelectionTest, RefusesNumbersOutsideTheCode) {
  struct Case {
    const char* name;
    int32_t errs, k, m;
    std::vector<int32_t> lost;
    std::vector<uint32_t> survivors;
  };
  // The limit is k + m, not the number of buffers: fragment 5 has a buffer here but lies outside a
  // 3+2 code. UINT32_MAX would turn into -1 if it were compared as a signed number. When errs
  // counts past the real losses, the -1 is read as a fragment number and refused.
  const std::vector<Case> cases = {
      {"k negative", 0, -1, 2, {-1}, {}},
      {"m negative", 0, 3, -1, {-1}, {0, 1, 2}},
      {"survivor past the last fragment", 1, 3, 2, {4, -1}, {0, 1, 5}},
      {"survivor number wraps", 1, 3, 2, {4, -1}, {0, 1, UINT32_MAX}},
      {"loss past the last fragment", 1, 3, 2, {5, -1}, {0, 1, 2}},
      {"count reaches the terminator", 2, 3, 2, {4, -1}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t** source = kUnsetList;
    uint8_t** target = kUnsetList;
    EXPECT_EQ(kalvo_get_source_target(c.errs, c.k, c.m, c.lost.data(), c.survivors.data(),
                                      buffs_.data(), &source, &target),
              -1);
    EXPECT_EQ(source, kUnsetList);
    EXPECT_EQ(target, kUnsetList);
  }
}

// --------------------------------------------------------- null pointers

// Each pointer argument of the three set-up calls in turn is null. A null is
// refused wherever the call would read or write through it, and then every
// out-parameter keeps its value; where the counts leave an input unread the
// call goes ahead.
TEST(NullArgumentTest, RefusedWhereReadOrWritten) {
  enum class Call { kEncoder, kDecoder, kSelection };
  enum class Arg {
    kEncodeMatrix,
    kEncodeTbls,
    kErrorIndex,
    kDecodeMatrix,
    kDecodeTbls,
    kDecodeIndex,
    kBuffs,
    kSource,
    kTarget,
  };
  struct Case {
    const char* name;
    Call call;
    Arg null;
    int32_t errs, k, m;  // the losses are the first errs parity fragments
    int32_t status;
  };
  // The two calls differ on a null error_index when nothing is lost. The decoder refuses it, since
  // it looks for the terminator even then, while selection with no entries to read succeeds. In
  // the same way buffs may be null only if neither sources nor targets are read, here with k and
  // errs both 0.
  const Case cases[] = {
      {"encoder: encode_matrix", Call::kEncoder, Arg::kEncodeMatrix, 0, 3, 2, -1},
      {"encoder: encode_tbls", Call::kEncoder, Arg::kEncodeTbls, 0, 3, 2, -1},
      {"decoder: error_index", Call::kDecoder, Arg::kErrorIndex, 2, 3, 2, -1},
      {"decoder: error_index, nothing lost", Call::kDecoder, Arg::kErrorIndex, 0, 3, 2, -1},
      {"decoder: encode_matrix", Call::kDecoder, Arg::kEncodeMatrix, 2, 3, 2, -1},
      {"decoder: decode_matrix", Call::kDecoder, Arg::kDecodeMatrix, 2, 3, 2, -1},
      {"decoder: decode_tbls", Call::kDecoder, Arg::kDecodeTbls, 2, 3, 2, -1},
      {"decoder: decode_index", Call::kDecoder, Arg::kDecodeIndex, 2, 3, 2, -1},
      {"selection: error_index", Call::kSelection, Arg::kErrorIndex, 2, 3, 2, -1},
      {"selection: decode_index", Call::kSelection, Arg::kDecodeIndex, 2, 3, 2, -1},
      {"selection: buffs, only sources read", Call::kSelection, Arg::kBuffs, 0, 3, 2, -1},
      {"selection: buffs, only targets read", Call::kSelection, Arg::kBuffs, 1, 0, 2, -1},
      {"selection: source", Call::kSelection, Arg::kSource, 2, 3, 2, -1},
      {"selection: target", Call::kSelection, Arg::kTarget, 2, 3, 2, -1},
      {"selection: error_index, nothing lost", Call::kSelection, Arg::kErrorIndex, 0, 3, 2, 0},
      {"selection: error_index, no parity", Call::kSelection, Arg::kErrorIndex, 1, 3, 0, 0},
      {"selection: decode_index, no data", Call::kSelection, Arg::kDecodeIndex, 1, 0, 2, 0},
      {"selection: buffs, nothing read", Call::kSelection, Arg::kBuffs, 0, 0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes a pointer through unless it belongs to the argument this case makes null. The
    // template keeps the pointer type, so one lambda serves all the parameters.
    auto unless_null = [&]<typename T>(Arg arg, T* p) -> T* { return c.null == arg ? nullptr : p; };
    std::vector<int32_t> list;
    for (int32_t l = 0; l < c.errs; ++l) list.push_back(c.k + l);
    list.push_back(-1);
    // The losses are parity fragments from k upward, so data fragments 0 to k - 1 all survive.
    std::vector<uint32_t> survivors(c.k);
    std::iota(survivors.begin(), survivors.end(), 0u);
    std::array<uint8_t, 8> storage{};
    std::array<uint8_t*, 8> buffs{};
    for (size_t i = 0; i < buffs.size(); ++i) buffs[i] = &storage[i];

    uint8_t* matrix = kUnset;
    uint8_t* tables = kUnset;
    uint32_t* index = kUnsetIndex;
    uint8_t** source = kUnsetList;
    uint8_t** target = kUnsetList;
    // A value neither result uses, so a case that makes no call cannot pass.
    int32_t status = 1;
    switch (c.call) {
      case Call::kEncoder:
        status = kalvo_init_encoder(1, c.k, c.m, unless_null(Arg::kEncodeMatrix, &matrix),
                                    unless_null(Arg::kEncodeTbls, &tables));
        break;
      case Call::kDecoder: {
        // The code lives until the end of this block, which covers the call that reads its matrix.
        const Code code = MakeCode(1, c.k, c.m);
        status = kalvo_init_decoder(unless_null(Arg::kErrorIndex, list.data()), c.k, c.k + c.m,
                                    c.errs, unless_null(Arg::kEncodeMatrix, code.matrix.get()),
                                    unless_null(Arg::kDecodeMatrix, &matrix),
                                    unless_null(Arg::kDecodeTbls, &tables),
                                    unless_null(Arg::kDecodeIndex, &index));
        break;
      }
      case Call::kSelection:
        status = kalvo_get_source_target(
            c.errs, c.k, c.m, unless_null(Arg::kErrorIndex, list.data()),
            unless_null(Arg::kDecodeIndex, survivors.data()),
            unless_null(Arg::kBuffs, buffs.data()), unless_null(Arg::kSource, &source),
            unless_null(Arg::kTarget, &target));
        break;
    }
    EXPECT_EQ(status, c.status);
    // Holds the out-parameters of all three calls. Those the case does not use still hold the
    // sentinel.
    void* const outs[] = {matrix, tables, index, source, target};
    for (void* out : outs) {
      if (c.status != 0) {
        EXPECT_EQ(out, &sentinel_byte);
      } else if (out != &sentinel_byte) {
        // Only reached for blocks the call allocated; the sentinel is a global and must not be
        // freed.
        free(out);
      }
    }
  }
}

// ---------------------------------------------------------------- rebuild

// A code's fragments: k data fragments of random bytes and m parity
// fragments computed by ISA-L from the encoding tables.
class Stripe {
 public:
  static constexpr int kLen = 96;  // not a multiple of ISA-L's 64-byte blocks

  // code_ is built in the initializer list and its tables are used in the body. The seed depends
  // on the shape, so each code gets the same bytes on each run.
  Stripe(int technique, int k, int m) : k_(k), m_(m), code_(MakeCode(technique, k, m)) {
    std::mt19937 rng(static_cast<uint32_t>(technique * 1000 + k * 31 + m));
    original_.resize(k + m, Bytes(kLen));
    for (int i = 0; i < k; ++i) {
      for (auto& b : original_[i]) b = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t*> data, parity;
    for (int i = 0; i < k; ++i) data.push_back(original_[i].data());
    for (int i = k; i < k + m; ++i) parity.push_back(original_[i].data());
    // The parity pointers lead into original_ itself, so this call completes the stripe in place.
    ec_encode_data(kLen, k, m, code_.tables.get(), data.data(), parity.data());
  }

  // Loses the listed fragments, rebuilds them and compares every fragment.
  ::testing::AssertionResult Rebuild(const std::vector<int32_t>& lost) const {
    // Works on a copy, so one stripe can be used for many losses and original_ stays as the
    // reference.
    std::vector<Bytes> frags = original_;
    // Overwriting the lost fragments makes a target that was never written, or a lost fragment
    // used as a source, show up in the comparison.
    for (int32_t e : lost) std::fill(frags[e].begin(), frags[e].end(), 0xEE);
    const Decoder d = MakeDecoder(lost, k_, k_ + m_, code_.matrix.get());
    if (d.status != 0) return ::testing::AssertionFailure() << "decoder set-up failed";

    std::vector<uint8_t*> buffs;
    for (auto& f : frags) buffs.push_back(f.data());
    std::vector<int32_t> list = lost;
    list.push_back(-1);
    const auto errs = static_cast<int32_t>(lost.size());
    uint8_t** source = nullptr;
    uint8_t** target = nullptr;
    if (kalvo_get_source_target(errs, k_, m_, list.data(), d.index.get(), buffs.data(), &source,
                                &target) != 0) {
      return ::testing::AssertionFailure() << "selection failed";
    }
    HeapBlock<uint8_t*> source_owner(source), target_owner(target);
    // Without losses there are no decode rows to apply, and all fragments must already match.
    if (errs > 0) ec_encode_data(kLen, k_, errs, d.tables.get(), source, target);
    // Survivors are compared too, so a write to the wrong fragment is caught.
    for (int f = 0; f < k_ + m_; ++f) {
      if (frags[f] != original_[f]) {
        return ::testing::AssertionFailure() << "fragment " << f << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  int k_, m_;
  Code code_;
  std::vector<Bytes> original_;
};

// Every loss of at most m fragments in every code of up to ten fragments,
// each listed ascending, descending (parity before data) and shuffled.
TEST(RebuildTest, EveryLossOfTheSmallCodes) {
  // The Vandermonde codes are expected to rebuild everything up to this size; the shapes refused
  // in DecoderTest have 11 fragments.
  std::mt19937 rng(7);
  for (int technique : {0, 1}) {
    for (int n = 2; n <= 10; ++n) {
      for (int k = 1; k < n; ++k) {
        const Stripe stripe(technique, k, n - k);
        // Bit f of the mask stands for fragment f. For n = 5 and k = 3, 1 + 5 + 10 = 16 of the 32
        // masks lose at most two fragments; mask 0 is the case of no loss.
        for (uint32_t mask = 0; mask < (1u << n); ++mask) {
          if (std::popcount(mask) > n - k) continue;
          std::vector<int32_t> lost;
          for (int f = 0; f < n; ++f) {
            if (mask & (1u << f)) lost.push_back(f);
          }
          std::vector<int32_t> descending(lost.rbegin(), lost.rend());
          std::vector<int32_t> shuffled = lost;
          std::shuffle(shuffled.begin(), shuffled.end(), rng);
          for (const auto* order : {&lost, &descending, &shuffled}) {
            ASSERT_TRUE(stripe.Rebuild(*order))
                << "technique " << technique << " k " << k << " m " << n - k << " lost "
                << ::testing::PrintToString(*order);
          }
        }
      }
    }
  }
}

TEST(RebuildTest, LargeCauchyCodes) {
  std::mt19937 rng(11);
  // Only the Cauchy technique is used, because a Vandermonde code of such a size may refuse a
  // loss. The last two shapes reach the limit of 256 fragments.
  for (auto [k, m] : {std::pair{10, 4}, {32, 32}, {200, 56}, {1, 255}}) {
    const Stripe stripe(1, k, m);
    std::vector<int32_t> fragments(k + m);
    std::iota(fragments.begin(), fragments.end(), 0);
    for (int trial = 0; trial < 4; ++trial) {
      std::shuffle(fragments.begin(), fragments.end(), rng);
      // The first m numbers of a shuffled permutation are distinct and in random order. Losing all
      // m leaves exactly k survivors.
      const std::vector<int32_t> lost(fragments.begin(), fragments.begin() + m);
      ASSERT_TRUE(stripe.Rebuild(lost)) << "k " << k << " m " << m;
    }
  }
}

// The library keeps no state: set-ups on many threads at once agree with
// one made alone.
TEST(ConcurrencyTest, SetUpsOnManyThreads) {
  const int k = 10, m = 4;
  // The largest loss a 10+4 code allows: parity fragment 12 and three data fragments, out of
  // order.
  const std::vector<int32_t> lost = {12, 0, 7, 3};
  const Code code = MakeCode(1, k, m);
  const Decoder expected = MakeDecoder(lost, k, k + m, code.matrix.get());
  ASSERT_EQ(expected.status, 0);
  const Bytes expected_rows(expected.matrix.get(), expected.matrix.get() + lost.size() * k);

  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock, and they are checked on
  // the main thread after the join.
  std::array<int, 8> mismatches{};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them because of the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        uint8_t* matrix = nullptr;
        uint8_t* tables = nullptr;
        if (kalvo_init_encoder(1, k, m, &matrix, &tables) != 0) {
          ++mismatches[t];
          continue;
        }
        // Uses the matrix this thread has just built, so a fault in either set-up changes the rows
        // compared.
        const Decoder d = MakeDecoder(lost, k, k + m, matrix);
        // The status is tested first, since a refused set-up leaves no matrix to read.
        if (d.status != 0 ||
            !std::equal(expected_rows.begin(), expected_rows.end(), d.matrix.get())) {
          ++mismatches[t];
        }
        free(matrix);
        free(tables);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// A failure prints the returned number, which tells the step of the C program that went wrong.
TEST(CHeaderTest, RoundTripFromC) { EXPECT_EQ(kalvo_erasure_c_roundtrip(), 0); }

}  // namespace
