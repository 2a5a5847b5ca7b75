#include "storage/row_blocks.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

namespace drelm::row_blocks {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every block is its own allocation, so that it sees each misuse.
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kRegion = std::size_t{2} << 20;

// Blocks of each size in steps of kAlign, a free block holding the next free one of its size.
struct Pool {
  std::mutex mutex;
  std::array<void*, kLargest / kAlign + 1> free{};  // GUARDED_BY(mutex)
  char* at = nullptr;                               // GUARDED_BY(mutex)
  char* end = nullptr;                              // GUARDED_BY(mutex)

  // A new region, aligned to its size so that it can be one huge page: twice its size mapped,
  // and the parts before and after the aligned region unmapped.
  void grow() {
    void* got =
        ::mmap(nullptr, 2 * kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(got);
    const std::uintptr_t aligned = (start + kRegion - 1) & ~(kRegion - 1);
    if (aligned > start) ::munmap(got, aligned - start);
    if (const std::uintptr_t tail = start + 2 * kRegion - (aligned + kRegion); tail > 0) {
      ::munmap(reinterpret_cast<void*>(aligned + kRegion), tail);
    }
    at = reinterpret_cast<char*>(aligned);
    end = at + kRegion;
    ::madvise(at, kRegion, MADV_HUGEPAGE);
  }
};

// Never destroyed: rows may still be freed while statics go at exit.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

std::size_t class_of(std::size_t size) { return size == 0 ? 1 : (size + kAlign - 1) / kAlign; }

}  // namespace

void* take(std::size_t size) {
  if (!kPooled || size > kLargest) return ::operator new(size);
  const std::size_t c = class_of(size);
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (void* block = p.free[c]) {
    p.free[c] = *static_cast<void**>(block);
    return block;
  }
  const std::size_t bytes = c * kAlign;
  if (static_cast<std::size_t>(p.end - p.at) < bytes) p.grow();
  void* block = p.at;
  p.at += bytes;
  return block;
}

void give(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (!kPooled || size > kLargest) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = class_of(size);
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  *static_cast<void**>(block) = p.free[c];
  p.free[c] = block;
}

}  // namespace drelm::row_blocks
