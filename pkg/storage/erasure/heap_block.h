// Heap blocks of the erasure library's C API, owned until handed over.
//
// Every block the library returns comes from malloc() and is released by the
// caller with free(). Inside a function a block is held by a HeapBlock, so
// every early return releases what was obtained; release() hands it over.
#ifndef KALVO_PKG_STORAGE_ERASURE_HEAP_BLOCK_H_
#define KALVO_PKG_STORAGE_ERASURE_HEAP_BLOCK_H_

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace kalvo::erasure {

struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};

template <typename T>
using HeapBlock = std::unique_ptr<T[], FreeDeleter>;

// A block of count elements, uninitialised; null when memory runs out.
// An empty block still takes one byte, so that a null result always means
// failure, whatever malloc(0) does.
template <typename T>
HeapBlock<T> AllocateBlock(std::size_t count) {
  const std::size_t bytes = count == 0 ? 1 : count * sizeof(T);
  return HeapBlock<T>(static_cast<T*>(std::malloc(bytes)));
}

}  // namespace kalvo::erasure

#endif  // KALVO_PKG_STORAGE_ERASURE_HEAP_BLOCK_H_
