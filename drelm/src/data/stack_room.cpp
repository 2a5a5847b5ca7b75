/*
 * Fills two thread-local addresses from the pthread attributes of the running thread, then uses
 * the lower one to tell a nearly full stack from a frame that lies on some other stack.
 */
#include "data/stack_room.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "data/errors.hpp"

namespace drelm::stack_room_detail {

constinit thread_local std::uintptr_t floor = 0;
// The lowest address of the thread's stack.
constinit thread_local std::uintptr_t lowest = 0;

std::uintptr_t read_floor() {
  constexpr std::size_t kMaxMargin = std::size_t{256} * 1024;
  // Set before the calls that can fail, so a failed read leaves 1, which no real frame lies below,
  // and is not tried again.
  floor = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return floor;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
    lowest = reinterpret_cast<std::uintptr_t>(low);
    // An 8 MiB stack gets the 256 KiB cap; a 512 KiB stack gets 128 KiB.
    floor = lowest + std::min(kMaxMargin, size / 4);
  }
  pthread_attr_destroy(&attr);
  return floor;
}

void refuse(std::uintptr_t frame) {
  if (frame >= lowest) throw report_plan_too_deep();
}

}  // namespace drelm::stack_room_detail
