// Decoder set-up and rebuild selection of the erasure library.

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pkg/storage/erasure/erasure.h"
#include "pkg/storage/erasure/heap_block.h"

using kalvo::erasure::AllocateBlock;

namespace {

// 1 when r is one of the entries before the list's first -1, else 0.
int32_t _kalvo_src_index_in_error(int32_t r, const int32_t* error_index) {
  for (const int32_t* e = error_index; *e != -1; ++e) {
    if (*e == r) return 1;
  }
  return 0;
}

// True when the list names exactly errs distinct fragments of 0 .. n-1 and
// then ends. Reads at most errs + 1 entries, stopping at the first -1. The
// survivor search below relies on this: with at most n - k distinct losses
// among n fragments it finds k survivors without leaving the matrix.
bool IsLossList(const int32_t* error_index, int32_t n, int32_t errs) {
  std::bitset<KALVO_EC_MAX_FRAGMENTS> named;
  for (int32_t l = 0; l < errs; ++l) {
    const int32_t e = error_index[l];
    if (e < 0 || e >= n || named[static_cast<std::size_t>(e)]) return false;
    named[static_cast<std::size_t>(e)] = true;
  }
  return error_index[errs] == -1;
}

}  // namespace

extern "C" int32_t kalvo_init_decoder(const int32_t* error_index, int32_t k, int32_t n,
                                      int32_t errs, const uint8_t* encode_matrix,
                                      uint8_t** decode_matrix, uint8_t** decode_tbls,
                                      uint32_t** decode_index) {
  // Every pointer is used whatever the counts: the list's -1 and k >= 1
  // rows of the matrix are always read, and all three blocks handed back.
  if (error_index == nullptr || encode_matrix == nullptr || decode_matrix == nullptr ||
      decode_tbls == nullptr || decode_index == nullptr) {
    return -1;
  }
  if (k < 1 || n < k || n > KALVO_EC_MAX_FRAGMENTS || errs < 0 || errs > n - k ||
      !IsLossList(error_index, n, errs)) {
    return -1;
  }
  const std::size_t cols = static_cast<std::size_t>(k);
  const std::size_t rows = static_cast<std::size_t>(n);

  auto survivors = AllocateBlock<uint32_t>(cols);
  auto rebuild_rows = AllocateBlock<uint8_t>(rows * cols);
  auto rebuild_tables = AllocateBlock<uint8_t>(rows * cols * 32);
  auto input_matrix = AllocateBlock<uint8_t>(cols * cols);
  auto inverse_matrix = AllocateBlock<uint8_t>(cols * cols);
  if (!survivors || !rebuild_rows || !rebuild_tables || !input_matrix || !inverse_matrix) {
    return -1;
  }

  // The k lowest-numbered fragments not lost: every surviving data fragment,
  // then as many parity fragments as data fragments were lost.
  int32_t r = 0;
  for (std::size_t i = 0; i < cols; ++i, ++r) {
    while (_kalvo_src_index_in_error(r, error_index)) ++r;
    std::memcpy(&input_matrix[i * cols], &encode_matrix[static_cast<std::size_t>(r) * cols], cols);
    survivors[i] = static_cast<uint32_t>(r);
  }

  // input_matrix maps the data fragments to the survivors; its inverse maps
  // the survivors back to the data.
  if (gf_invert_matrix(input_matrix.get(), inverse_matrix.get(), k) != 0) {
    return -1;
  }

  for (std::size_t l = 0; l < static_cast<std::size_t>(errs); ++l) {
    const std::size_t e = static_cast<std::size_t>(error_index[l]);
    uint8_t* row = &rebuild_rows[l * cols];
    if (e < cols) {
      std::memcpy(row, &inverse_matrix[e * cols], cols);
      continue;
    }
    // A parity fragment is its encoding row applied to the data, and the
    // data is the inverse applied to the survivors.
    const uint8_t* parity_row = &encode_matrix[e * cols];
    for (std::size_t i = 0; i < cols; ++i) {
      uint8_t sum = 0;
      for (std::size_t j = 0; j < cols; ++j) {
        sum ^= gf_mul(inverse_matrix[j * cols + i], parity_row[j]);
      }
      row[i] = sum;
    }
  }
  ec_init_tables(k, errs, rebuild_rows.get(), rebuild_tables.get());

  *decode_matrix = rebuild_rows.release();
  *decode_tbls = rebuild_tables.release();
  *decode_index = survivors.release();
  return 0;
}

extern "C" int32_t kalvo_get_source_target(int32_t errs, int32_t k, int32_t m,
                                           const int32_t* error_index, const uint32_t* decode_index,
                                           uint8_t** buffs, uint8_t*** source, uint8_t*** target) {
  if (k < 0 || m < 0) return -1;
  const int64_t fragments = static_cast<int64_t>(k) + m;
  const int32_t lost = std::clamp(errs, 0, m);
  // An input that the counts leave unread may be null: an empty list or
  // survivor array often arrives as the null data() of an empty vector.
  if (source == nullptr || target == nullptr || (k > 0 && decode_index == nullptr) ||
      (lost > 0 && error_index == nullptr) || ((k > 0 || lost > 0) && buffs == nullptr)) {
    return -1;
  }

  auto sources = AllocateBlock<uint8_t*>(static_cast<std::size_t>(k));
  auto targets = AllocateBlock<uint8_t*>(static_cast<std::size_t>(m));
  if (!sources || !targets) return -1;

  for (int32_t i = 0; i < k; ++i) {
    const uint32_t f = decode_index[i];
    if (f >= fragments) return -1;
    sources[i] = buffs[f];
  }
  std::fill_n(targets.get(), m, nullptr);
  for (int32_t l = 0; l < lost; ++l) {
    const int32_t e = error_index[l];
    if (e < 0 || e >= fragments) return -1;
    targets[l] = buffs[e];
  }

  *source = sources.release();
  *target = targets.release();
  return 0;
}
