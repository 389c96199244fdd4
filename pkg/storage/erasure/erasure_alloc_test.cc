// The library under a heap that refuses its n-th request. Linked with
// -Wl,--wrap=malloc,--wrap=free: the library's calls reach the wrappers
// below, which count them and pass them on to the real allocator.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/storage/erasure/erasure.h"

extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_free(void* block);

namespace {

// Single-threaded: only the call under test runs while the heap is armed.
struct FaultyHeap {
  bool armed = false;
  int fail_at = -1;  // index of the request to refuse
  int requests = 0;
  int live = 0;  // blocks obtained in the armed window and not yet freed
} heap;

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
  if (!heap.armed) return __real_malloc(size);
  if (heap.requests++ == heap.fail_at) return nullptr;
  void* block = __real_malloc(size);
  if (block != nullptr) ++heap.live;
  return block;
}

extern "C" void __wrap_free(void* block) {
  if (heap.armed && block != nullptr) --heap.live;
  __real_free(block);
}

namespace {

uint8_t sentinel;
void* const kUnset = &sentinel;

// A call of the library whose out-parameters start as kUnset and are
// collected in outs, for the test to check and release.
using Call = std::function<int32_t(std::vector<void*>& outs)>;

// Refuses each of the call's heap requests in turn: each refusal must give
// -1, store nothing and release every block obtained before it. Ends at
// the first run that needs no more requests than were allowed.
void FailEachRequest(const Call& call, int expected_requests) {
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(::testing::Message() << "refused request " << fail_at);
    std::vector<void*> outs;
    heap = {true, fail_at, 0, 0};
    const int32_t status = call(outs);
    heap.armed = false;
    if (fail_at >= heap.requests) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(heap.requests, expected_requests);
      for (void* p : outs) free(p);
      return;
    }
    EXPECT_EQ(status, -1);
    EXPECT_EQ(heap.live, 0) << "blocks leaked";
    for (void* p : outs) EXPECT_EQ(p, kUnset);
  }
}

TEST(AllocationFailureTest, Encoder) {
  FailEachRequest(
      [](std::vector<void*>& outs) {
        uint8_t* matrix = static_cast<uint8_t*>(kUnset);
        uint8_t* tables = static_cast<uint8_t*>(kUnset);
        const int32_t status = kalvo_init_encoder(1, 4, 2, &matrix, &tables);
        outs = {matrix, tables};
        return status;
      },
      2);
}

TEST(AllocationFailureTest, Decoder) {
  uint8_t* encode_matrix = nullptr;
  uint8_t* encode_tables = nullptr;
  ASSERT_EQ(kalvo_init_encoder(1, 4, 2, &encode_matrix, &encode_tables), 0);
  FailEachRequest(
      [&](std::vector<void*>& outs) {
        const int32_t lost[] = {4, 1, -1};
        uint8_t* matrix = static_cast<uint8_t*>(kUnset);
        uint8_t* tables = static_cast<uint8_t*>(kUnset);
        uint32_t* index = static_cast<uint32_t*>(kUnset);
        const int32_t status =
            kalvo_init_decoder(lost, 4, 6, 2, encode_matrix, &matrix, &tables, &index);
        outs = {matrix, tables, index};
        return status;
      },
      5);
  free(encode_matrix);
  free(encode_tables);
}

TEST(AllocationFailureTest, Selection) {
  FailEachRequest(
      [](std::vector<void*>& outs) {
        uint8_t frags[6] = {};
        uint8_t* buffs[6];
        for (int i = 0; i < 6; ++i) buffs[i] = &frags[i];
        const int32_t lost[] = {4, 1, -1};
        const uint32_t survivors[] = {0, 2, 3, 5};
        uint8_t** source = static_cast<uint8_t**>(kUnset);
        uint8_t** target = static_cast<uint8_t**>(kUnset);
        const int32_t status =
            kalvo_get_source_target(2, 4, 2, lost, survivors, buffs, &source, &target);
        outs = {source, target};
        return status;
      },
      2);
}

}  // namespace
