// An allocator for the large arrays of an evaluation (the rows and tables of its stores): an
// array of 2 MiB or more is mapped on its own and marked for transparent huge pages, so that
// filling it faults a page per 2 MiB rather than one per 4 KiB (on a virtual machine those
// faults cost more than the work that fills them). Smaller arrays come from the heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace drelm {

namespace large_buffer {

inline constexpr std::size_t kHuge = std::size_t{2} << 20;

// A region of at least `bytes` (a multiple of kHuge), aligned to kHuge.
inline void* map(std::size_t bytes) {
  const std::size_t size = (bytes + kHuge - 1) & ~(kHuge - 1);
  void* raw =
      mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // The unaligned head and the tail past the region go back at once.
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + size + kHuge;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  auto* out = reinterpret_cast<void*>(aligned);
  madvise(out, size, MADV_HUGEPAGE);  // advice only: without huge pages the region still works
  return out;
}

inline void unmap(void* p, std::size_t bytes) { munmap(p, (bytes + kHuge - 1) & ~(kHuge - 1)); }

}  // namespace large_buffer

template <class T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() noexcept = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < large_buffer::kHuge) return std::allocator<T>().allocate(n);
    return static_cast<T*>(large_buffer::map(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < large_buffer::kHuge) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    large_buffer::unmap(p, bytes);
  }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using LargeVector = std::vector<T, LargeBufferAllocator<T>>;

}  // namespace drelm
