// libFuzzer target over the erasure library's four functions.
//
// Every call must return 0 or -1 (the sanitizers catch crashes, leaks and
// reads outside a block). Beyond that the target checks what the library
// promises: a code within the limits is always built, a loss of distinct
// fragments under a Cauchy code is always rebuildable, and a rebuild gives
// back every lost fragment byte for byte. Codes stay small (k + m <= 64,
// with occasional values outside the limits) so that each run is fast.

#include <fuzzer/FuzzedDataProvider.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "pkg/storage/erasure/erasure.h"
#include "pkg/storage/erasure/heap_block.h"

namespace {

using kalvo::erasure::HeapBlock;

void Require(bool holds) {
  if (!holds) std::abort();
}

void RequireStatus(int32_t status) { Require(status == 0 || status == -1); }

// Mostly a value in [lo, hi]; now and then any 32-bit value.
int32_t SmallOrAny(FuzzedDataProvider& in, int32_t lo, int32_t hi) {
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeIntegral<int32_t>();
  return in.ConsumeIntegralInRange<int32_t>(lo, hi);
}

void FuzzChunkSize(FuzzedDataProvider& in) {
  const int32_t k = SmallOrAny(in, -1, 300);
  const uint32_t len = in.ConsumeIntegral<uint32_t>();
  const uint64_t chunk = kalvo_calc_chunk_size(k, len);
  if (k < 1) return Require(chunk == 0);
  const uint64_t exact = 32 * ((len + 32 * uint64_t{static_cast<uint32_t>(k)} - 1) /
                               (32 * uint64_t{static_cast<uint32_t>(k)}));
  Require(chunk == (exact > UINT32_MAX ? 0 : exact));
}

// A lost-fragment list of count entries, mostly fragment numbers of the
// code, ended by -1.
std::vector<int32_t> LossList(FuzzedDataProvider& in, int32_t n, int32_t count) {
  std::vector<int32_t> list;
  for (int32_t l = 0; l < count; ++l) list.push_back(SmallOrAny(in, -2, n));
  list.push_back(-1);
  return list;
}

// The list as the library reads it: its entries before the first -1, and
// that -1.
std::vector<int32_t> UpToTerminator(const std::vector<int32_t>& list) {
  return {list.begin(), std::find(list.begin(), list.end(), -1) + 1};
}

bool IsDistinctLossOf(const std::vector<int32_t>& list, int32_t n) {
  std::bitset<KALVO_EC_MAX_FRAGMENTS> named;
  for (size_t l = 0; l + 1 < list.size(); ++l) {
    const int32_t e = list[l];
    if (e < 0 || e >= n || named[static_cast<size_t>(e)]) return false;
    named[static_cast<size_t>(e)] = true;
  }
  return true;
}

// Encodes random fragments, loses the listed ones and rebuilds them.
void Rebuild(FuzzedDataProvider& in, int32_t k, int32_t m, const uint8_t* encode_tbls,
             const std::vector<int32_t>& list, const uint8_t* decode_tbls,
             const uint32_t* decode_index) {
  const int32_t errs = static_cast<int32_t>(list.size() - 1);
  const int len = in.ConsumeIntegralInRange<int>(1, 80);
  std::minstd_rand rng(in.ConsumeIntegral<uint32_t>());
  std::vector<std::vector<uint8_t>> frags(k + m, std::vector<uint8_t>(len));
  std::vector<uint8_t*> buffs;
  for (auto& f : frags) buffs.push_back(f.data());
  for (int32_t i = 0; i < k; ++i) {
    for (auto& b : frags[i]) b = static_cast<uint8_t>(rng());
  }
  ec_encode_data(len, k, m, const_cast<uint8_t*>(encode_tbls), buffs.data(), buffs.data() + k);
  const auto original = frags;
  for (int32_t l = 0; l < errs; ++l) std::fill(frags[list[l]].begin(), frags[list[l]].end(), 0);

  uint8_t** source = nullptr;
  uint8_t** target = nullptr;
  Require(kalvo_get_source_target(errs, k, m, list.data(), decode_index, buffs.data(), &source,
                                  &target) == 0);
  HeapBlock<uint8_t*> source_owner(source), target_owner(target);
  if (errs > 0) ec_encode_data(len, k, errs, const_cast<uint8_t*>(decode_tbls), source, target);
  Require(frags == original);
}

void FuzzEncoderAndDecoder(FuzzedDataProvider& in) {
  const int32_t technique = SmallOrAny(in, -1, 2);
  const int32_t k = SmallOrAny(in, -1, 40);
  const int32_t m = SmallOrAny(in, -1, 24);
  const bool in_limits = (technique == 0 || technique == 1) && k >= 1 && m >= 0 &&
                         static_cast<int64_t>(k) + m <= KALVO_EC_MAX_FRAGMENTS;
  uint8_t* matrix = nullptr;
  uint8_t* tables = nullptr;
  const int32_t status = kalvo_init_encoder(technique, k, m, &matrix, &tables);
  RequireStatus(status);
  Require((status == 0) == in_limits);
  if (status != 0) return;
  HeapBlock<uint8_t> matrix_owner(matrix), tables_owner(tables);

  // n and errs are usually those of the list; sometimes off, to be refused.
  const int32_t n = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? SmallOrAny(in, -1, k + m) : k + m;
  const int32_t count = in.ConsumeIntegralInRange<int32_t>(0, m + 1);
  const std::vector<int32_t> list = LossList(in, k + m, count);
  const int32_t errs =
      in.ConsumeIntegralInRange<int>(0, 7) == 0 ? SmallOrAny(in, -1, m + 1) : count;
  if (n > k + m) return;  // the matrix has only k + m rows

  uint8_t* decode_matrix = nullptr;
  uint8_t* decode_tbls = nullptr;
  uint32_t* decode_index = nullptr;
  const int32_t decoded = kalvo_init_decoder(list.data(), k, n, errs, matrix, &decode_matrix,
                                             &decode_tbls, &decode_index);
  RequireStatus(decoded);
  // A smaller n is a valid code too: the same data rows, fewer parity rows.
  const std::vector<int32_t> lost = UpToTerminator(list);
  const auto named = static_cast<int32_t>(lost.size() - 1);
  const bool valid = n >= k && errs == named && named <= n - k && IsDistinctLossOf(lost, n);
  if (!valid) return Require(decoded == -1);
  if (technique == 1) Require(decoded == 0);
  if (decoded != 0) return;
  HeapBlock<uint8_t> dm_owner(decode_matrix), dt_owner(decode_tbls);
  HeapBlock<uint32_t> di_owner(decode_index);

  // The survivors: ascending and none of them lost.
  for (int32_t i = 0; i < k; ++i) {
    Require(i == 0 || decode_index[i] > decode_index[i - 1]);
    Require(std::find(lost.begin(), lost.end() - 1, static_cast<int32_t>(decode_index[i])) ==
            lost.end() - 1);
  }
  if (n == k + m) Rebuild(in, k, m, tables, lost, decode_tbls, decode_index);
}

void FuzzSelection(FuzzedDataProvider& in) {
  const int32_t k = SmallOrAny(in, -1, 32);
  const int32_t m = SmallOrAny(in, -1, 32);
  if (k > 32 || m > 32) return;  // buffs and decode_index must cover the code
  const int32_t fragments = std::max(k, 0) + std::max(m, 0);
  const int32_t errs = SmallOrAny(in, -2, std::max(m, 0) + 2);
  // The call reads min(errs, m) list entries.
  const int32_t count = std::clamp(errs, 0, std::max(m, 0));
  const std::vector<int32_t> list = LossList(in, fragments, count);
  std::vector<uint32_t> survivors;
  for (int32_t i = 0; i < k; ++i) {
    survivors.push_back(static_cast<uint32_t>(SmallOrAny(in, 0, fragments)));
  }
  std::vector<uint8_t> storage(static_cast<size_t>(fragments) + 1);
  std::vector<uint8_t*> buffs;
  for (auto& b : storage) buffs.push_back(&b);

  uint8_t** source = nullptr;
  uint8_t** target = nullptr;
  const int32_t status = kalvo_get_source_target(errs, k, m, list.data(), survivors.data(),
                                                 buffs.data(), &source, &target);
  RequireStatus(status);
  bool in_range = k >= 0 && m >= 0;
  for (uint32_t s : survivors) in_range = in_range && s < static_cast<uint32_t>(fragments);
  for (int32_t l = 0; l < count; ++l) in_range = in_range && list[l] >= 0 && list[l] < fragments;
  Require((status == 0) == in_range);
  if (status != 0) return;
  HeapBlock<uint8_t*> source_owner(source), target_owner(target);
  for (int32_t i = 0; i < k; ++i) Require(source[i] == buffs[survivors[i]]);
  for (int32_t l = 0; l < m; ++l) Require(target[l] == (l < count ? buffs[list[l]] : nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: FuzzChunkSize(in); break;
    case 1: FuzzEncoderAndDecoder(in); break;
    default: FuzzSelection(in); break;
  }
  return 0;
}
