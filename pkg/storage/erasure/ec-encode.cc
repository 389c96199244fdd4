// Encoder set-up and chunk size of the erasure library.

#include <isa-l/erasure_code.h>

#include <cstddef>
#include <cstdint>

#include "pkg/storage/erasure/erasure.h"
#include "pkg/storage/erasure/heap_block.h"

using kalvo::erasure::AllocateBlock;

extern "C" int32_t kalvo_init_encoder(int32_t technique, int32_t k, int32_t m,
                                      uint8_t** encode_matrix, uint8_t** encode_tbls) {
  if (encode_matrix == nullptr || encode_tbls == nullptr || (technique != 0 && technique != 1) ||
      k < 1 || m < 0 || m > KALVO_EC_MAX_FRAGMENTS - k) {
    return -1;
  }
  const std::size_t rows = static_cast<std::size_t>(k) + static_cast<std::size_t>(m);
  const std::size_t cols = static_cast<std::size_t>(k);

  auto matrix = AllocateBlock<uint8_t>(rows * cols);
  if (!matrix) return -1;
  // Room for a table per coefficient of the whole matrix, although only the
  // parity rows get one: the identity rows need no multiplication.
  auto tables = AllocateBlock<uint8_t>(rows * cols * 32);
  if (!tables) return -1;

  if (technique == 0) {
    gf_gen_rs_matrix(matrix.get(), k + m, k);
  } else {
    gf_gen_cauchy1_matrix(matrix.get(), k + m, k);
  }
  ec_init_tables(k, m, matrix.get() + cols * cols, tables.get());

  *encode_matrix = matrix.release();
  *encode_tbls = tables.release();
  return 0;
}

extern "C" uint32_t kalvo_calc_chunk_size(int32_t k, uint32_t split_len) {
  if (k < 1) return 0;
  // 64-bit arithmetic: 32 * k and the rounded-up length both exceed 32 bits
  // for large k or split_len.
  const uint64_t alignment = 32 * static_cast<uint64_t>(k);
  const uint64_t stripes = (split_len + alignment - 1) / alignment;
  const uint64_t chunk = 32 * stripes;
  return chunk > UINT32_MAX ? 0 : static_cast<uint32_t>(chunk);
}
