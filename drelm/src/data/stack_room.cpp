#include "data/stack_room.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "data/errors.hpp"

namespace drelm::stack_room_detail {

constinit thread_local std::uintptr_t floor = 0;

std::uintptr_t read_floor() {
  constexpr std::size_t kMaxMargin = std::size_t{256} * 1024;
  floor = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return floor;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &lowest, &size) == 0 && lowest != nullptr && size > 0)
    floor = reinterpret_cast<std::uintptr_t>(lowest) + std::min(kMaxMargin, size / 4);
  pthread_attr_destroy(&attr);
  return floor;
}

void refuse() { throw report_plan_too_deep(); }

}  // namespace drelm::stack_room_detail
