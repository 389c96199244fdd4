#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utils/checksum/crc32c/crc32c_linux.h"
#include "pkg/utils/checksum/crc32c/crc32c_linux_amd64.h"

namespace kalvo::crc32c {
namespace {

// The checksum straight from its definition: XOR each byte into the low bits
// of the register, then shift right eight times, XORing the reflected
// polynomial in whenever a 1 falls out.
std::uint32_t Reference(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0u);
  }
  return crc;
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

// A private anonymous mapping, unmapped on destruction.
class Mapping {
 public:
  explicit Mapping(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) base_ = static_cast<std::uint8_t*>(p);
  }
  ~Mapping() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::uint8_t* base() const { return base_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_;
};

// ---- Crc32c, the public entry ---------------------------------------------

TEST(Crc32cTest, RefusesEmptyBufferWithoutReadingIt) {
  const std::uint8_t byte = 0x5A;
  for (std::span<const std::uint8_t> empty :
       {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(&byte, 0)}) {
    auto [crc, err] = Crc32c(empty);
    EXPECT_EQ(crc, 0u);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Invalid input");
  }
}

TEST(Crc32cTest, KnownValues) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  };
  for (const Case& c :
       {Case{"a", 0x93AD1061}, Case{"abc", 0x562F9CCD}, Case{"123456789", 0x58E3FA20}}) {
    auto [crc, err] = Crc32c(Bytes(c.text));
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(crc, c.crc) << c.text;
  }
}

// From 0 with no inversion, zero bytes leave the register at 0.
TEST(Crc32cTest, ZeroBytesLeaveTheChecksumUnchanged) {
  for (std::size_t zeros : {1, 7, 8, 200, 3072, 3077, 10000}) {
    std::vector<std::uint8_t> buffer(zeros);
    auto [crc, err] = Crc32c(buffer);
    EXPECT_FALSE(err);
    EXPECT_EQ(crc, 0u) << zeros << " zeros";

    const std::string_view digits = "123456789";
    buffer.insert(buffer.end(), digits.begin(), digits.end());
    auto [prefixed, err2] = Crc32c(buffer);
    EXPECT_FALSE(err2);
    EXPECT_EQ(prefixed, 0x58E3FA20u) << zeros << " zeros ahead of the digits";
  }
}

// A buffer longer than 32 bits can count: untouched pages of a private
// mapping read as zeros and leave the register at 0, so only the few bytes
// written near the 4 GiB mark and at the end decide the checksum. A length
// cut to 32 bits would cover zeros only and give 0; exactly 4 GiB is the
// first length that happens to, with a count of 0.
TEST(Crc32cTest, BuffersOfFourGiBAndMoreCoverEveryByte) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory turns these 4 GiB mappings into many "
                  "more; the test is of arithmetic, not of threads";
#endif
  constexpr std::size_t kFourGiB = std::size_t{1} << 32;
  for (std::size_t length : {kFourGiB, kFourGiB + 8192 + 9}) {
    Mapping region(length);
    if (region.base() == nullptr) GTEST_SKIP() << "cannot map " << length << " bytes";
    // Huge zero pages make reading the untouched span cheap where available.
    (void)madvise(region.base(), length, MADV_HUGEPAGE);

    std::uint8_t* const data = region.base();
    const std::size_t marked = kFourGiB - 5;
    for (std::size_t i = marked; i < std::min(kFourGiB + 5, length); ++i) {
      data[i] = static_cast<std::uint8_t>(i * 37 + 1);
    }
    std::memcpy(data + length - 9, "123456789", 9);
    const std::size_t first_set = std::min(marked, length - 9);

    auto [crc, err] = Crc32c({data, length});
    EXPECT_FALSE(err) << length;
    EXPECT_EQ(crc, Reference(0, {data + first_set, length - first_set})) << length;
    EXPECT_NE(crc, 0u) << length;
  }
}

// ---- crc32c_pcl's choice of routine ------------------------------------------

// The first calls make the choice. Several threads racing through them all
// get the right value, and the choice they leave is the one the processor
// allows, so later calls go straight to that routine instead of through the
// chooser every time.
TEST(RoutineChoiceTest, FirstCallsFromSeveralThreadsLeaveTheChoiceMade) {
  const std::vector<std::uint8_t> source = RandomBytes(10000, 6);
  const std::uint32_t want = Reference(0, source);
  internal::routine_choice.store(internal::kUnchosen);
  std::vector<std::uint32_t> got(4);
  {
    std::vector<std::jthread> threads;
    for (std::uint32_t& result : got) {
      threads.emplace_back([&source, &result] {
        result = crc32c_pcl(source.data(), static_cast<std::int32_t>(source.size()), 0);
      });
    }
  }
  for (std::uint32_t result : got) EXPECT_EQ(result, want);
  EXPECT_EQ(int{internal::routine_choice.load()},
            int{CpuHasCrc32cInstructions() ? internal::kSse42 : internal::kBytewise});
}

// ---- K_table ---------------------------------------------------------------

// x^e modulo 0x1EDC6F41 by long division in the usual bit order (bit k is the
// coefficient of x^k), then bit-reversed into the register's order.
std::uint32_t ReflectedPowerOfX(unsigned e) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (std::uint64_t{1} << 32)) r ^= 0x11EDC6F41;
  }
  std::uint32_t reflected = 0;
  for (int k = 0; k < 32; ++k) {
    if (r & (std::uint64_t{1} << k)) reflected |= 1u << (31 - k);
  }
  return reflected;
}

TEST(KTableTest, KnownRows) {
  struct Row {
    std::size_t n;
    std::uint32_t k1, k2;
  };
  for (const Row& row : {Row{1, 0x493C7D27, 0x00000001}, Row{2, 0xBA4FC28E, 0x493C7D27},
                         Row{3, 0xDDC0152B, 0xF20C0DFE}, Row{4, 0x9E4ADDF8, 0xBA4FC28E},
                         Row{128, 0xA51B6135, 0x170076FA}}) {
    EXPECT_EQ(K_table[row.n - 1].K1, row.k1) << "n=" << row.n;
    EXPECT_EQ(K_table[row.n - 1].K2, row.k2) << "n=" << row.n;
  }
}

TEST(KTableTest, EveryRowFollowsTheRule) {
  for (unsigned n = 1; n <= 128; ++n) {
    EXPECT_EQ(K_table[n - 1].K1, ReflectedPowerOfX(128 * n - 33)) << "n=" << n;
    EXPECT_EQ(K_table[n - 1].K2, ReflectedPowerOfX(64 * n - 33)) << "n=" << n;
  }
}

// Stored as pairs of little-endian 32-bit values, K1 first: the block routine
// loads an entry as one 64-bit unit.
TEST(KTableTest, LayoutIsK1ThenK2LittleEndian) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(K_table.data());
  const std::uint8_t row128[8] = {0x35, 0x61, 0x1B, 0xA5, 0xFA, 0x76, 0x00, 0x17};
  EXPECT_EQ(std::memcmp(raw + 8 * 127, row128, 8), 0);
}

// ---- The routines, each against the same table ----------------------------

using RoutineFn = std::uint32_t (*)(const std::uint8_t*, std::int32_t, std::uint32_t);

struct Routine {
  const char* name;
  RoutineFn fn;
  bool needs_crc_instructions;
};

// Names the routine in test listings, where gtest would print its bytes.
void PrintTo(const Routine& routine, std::ostream* os) { *os << routine.name; }

class RoutineTest : public testing::TestWithParam<Routine> {
 protected:
  void SetUp() override {
    if (GetParam().needs_crc_instructions && !CpuHasCrc32cInstructions()) {
      GTEST_SKIP() << "processor lacks SSE4.2, SSE4.1 or PCLMULQDQ";
    }
  }
  std::uint32_t Run(std::span<const std::uint8_t> bytes, std::uint32_t crc_init) const {
    return GetParam().fn(bytes.data(), static_cast<std::int32_t>(bytes.size()), crc_init);
  }
};

// The iSCSI vectors are given in the common form (start at 0xFFFFFFFF,
// invert at the end): started from 0xFFFFFFFF, the register ends at the
// inverse of the value given.
TEST_P(RoutineTest, KnownValues) {
  std::vector<std::uint8_t> zeros(32, 0x00), ones(32, 0xFF), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<std::uint8_t>(i);
    down[i] = static_cast<std::uint8_t>(31 - i);
  }
  struct Case {
    const char* what;
    std::span<const std::uint8_t> bytes;
    std::uint32_t crc_init;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"no bytes, null buffer", {}, 0xDEADBEEF, 0xDEADBEEF},
      {"no bytes", Bytes("x").first(0), 0x12345678, 0x12345678},
      {"a", Bytes("a"), 0, 0x93AD1061},
      {"abc", Bytes("abc"), 0, 0x562F9CCD},
      {"digits", Bytes("123456789"), 0, 0x58E3FA20},
      {"digits, common form", Bytes("123456789"), 0xFFFFFFFF, ~0xE3069283u},
      {"32 zeros", zeros, 0xFFFFFFFF, ~0x8A9136AAu},
      {"32 x 0xFF", ones, 0xFFFFFFFF, ~0x62A8AB43u},
      {"0 to 31", up, 0xFFFFFFFF, ~0x46DD794Eu},
      {"31 to 0", down, 0xFFFFFFFF, ~0x113FDB5Cu},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.bytes, c.crc_init), c.crc) << c.what;
}

// Every length through two block sizes at every start offset modulo 16: the
// alignment step, the small path and its tails, the 200-byte threshold, a
// block of every n, 3072 +- 1, and a full block followed by 199 or 200
// bytes. Each buffer is allocated to its exact end, so a read past it is an
// error under AddressSanitizer.
TEST_P(RoutineTest, EveryLengthAtEveryStartOffset) {
  constexpr std::size_t kMaxLength = 7000;
  const std::vector<std::uint8_t> source = RandomBytes(kMaxLength + 16, 1);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    std::uint32_t expected = 0;
    for (std::size_t len = 1; len <= kMaxLength; ++len) {
      expected = Reference(expected, {&source[offset + len - 1], 1});
      auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(offset + len);
      std::memcpy(storage.get() + offset, &source[offset], len);
      const std::uint32_t got = Run({storage.get() + offset, len}, 0);
      if (got != expected) {
        ADD_FAILURE() << "offset " << offset << " length " << len << ": got " << std::hex << got
                      << ", want " << expected;
        return;
      }
    }
  }
}

TEST_P(RoutineTest, NonZeroInitialValue) {
  const std::vector<std::uint8_t> source = RandomBytes(10000 + 8, 2);
  for (std::uint32_t init : {0x00000001u, 0xFFFFFFFFu, 0x9E3779B9u}) {
    for (std::size_t offset : {0, 3}) {
      for (std::size_t len : {1, 7, 8, 24, 199, 200, 3072, 3272, 10000}) {
        std::span<const std::uint8_t> bytes(&source[offset], len);
        EXPECT_EQ(Run(bytes, init), Reference(init, bytes))
            << "init " << std::hex << init << std::dec << " offset " << offset << " length " << len;
      }
    }
  }
}

TEST_P(RoutineTest, ChainedCallsContinueTheChecksum) {
  const std::vector<std::uint8_t> source = RandomBytes(10007 + 3, 3);
  const std::span<const std::uint8_t> whole(&source[3], 10007);
  const std::uint32_t expected = Reference(0, whole);
  for (std::size_t cut : {1, 5, 13, 199, 201, 3071, 3077, 3275, 5001, 10006}) {
    const std::uint32_t first = Run(whole.first(cut), 0);
    EXPECT_EQ(Run(whole.subspan(cut), first), expected) << "cut at " << cut;
  }
}

TEST_P(RoutineTest, MegabyteBuffers) {
  constexpr std::size_t kLength = (std::size_t{5} << 20) + 13;
  const std::vector<std::uint8_t> source = RandomBytes(kLength + 8, 4);
  for (std::size_t offset : {0, 1, 6}) {
    std::span<const std::uint8_t> bytes(&source[offset], kLength);
    EXPECT_EQ(Run(bytes, 0), Reference(0, bytes)) << "offset " << offset;
  }
}

// Buffers that end right before an inaccessible page or begin right after
// one: a read past either end faults.
TEST_P(RoutineTest, ReadsNothingOutsideTheBuffer) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kDataPages = 4;
  Mapping region((kDataPages + 2) * page);
  ASSERT_NE(region.base(), nullptr);
  std::uint8_t* const data = region.base() + page;
  const std::size_t data_size = kDataPages * page;
  const std::vector<std::uint8_t> source = RandomBytes(data_size, 5);
  std::memcpy(data, source.data(), data_size);
  ASSERT_EQ(mprotect(region.base(), page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(data + data_size, page, PROT_NONE), 0);

  std::vector<std::size_t> lengths;
  for (std::size_t len = 1; len <= 520; ++len) lengths.push_back(len);
  for (std::size_t len : {3071, 3072, 3073, 3271, 3272, 6144, 6151, 10000, 16384}) {
    if (len <= data_size) lengths.push_back(len);
  }
  for (std::size_t len : lengths) {
    const std::span<const std::uint8_t> at_start(data, len);
    const std::span<const std::uint8_t> at_end(data + data_size - len, len);
    EXPECT_EQ(Run(at_start, 0), Reference(0, at_start)) << "after the guard, length " << len;
    EXPECT_EQ(Run(at_end, 0), Reference(0, at_end)) << "before the guard, length " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, RoutineTest,
                         testing::Values(Routine{"Sse42", crc32c_pcl_sse42, true},
                                         Routine{"Bytewise", crc32c_bytewise, false},
                                         Routine{"Chosen", crc32c_pcl, false}),
                         [](const testing::TestParamInfo<Routine>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kalvo::crc32c
