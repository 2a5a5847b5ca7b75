// Small blocks for the rows of the in-memory engine (tree nodes and row buffers).
#pragma once

#include <cstddef>

namespace drelm::row_blocks {

// The largest block served from the regions; larger ones come from the general allocator.
inline constexpr std::size_t kLargest = 512;
// Every block is aligned to this.
inline constexpr std::size_t kAlign = 8;

// A block of at least `size` bytes, aligned to kAlign. Blocks of up to kLargest bytes are cut
// from 2 MiB regions that the kernel is asked to back with huge pages, so that filling a store
// takes few page faults, and each block freed is kept on a list of its size for the next one.
// Safe to call from any thread.
void* take(std::size_t size);
// Frees a block of `take(size)`.
void give(void* block, std::size_t size) noexcept;

// The allocator of the engine's trees: their nodes from `take`.
template <class T>
struct Allocator {
  using value_type = T;
  static_assert(alignof(T) <= kAlign);
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { give(p, n * sizeof(T)); }
  friend bool operator==(const Allocator&, const Allocator&) { return true; }
};

}  // namespace drelm::row_blocks
