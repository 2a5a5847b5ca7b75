// The room left on the running thread's stack. Passes that go one call deeper per node of a plan
// (a rule body becomes a left-deep plan one level per atom) look at it once per level, so a body
// too long for the stack fails with eval::plan_too_deep instead of overflowing it.
//
// Contract:
// - `check_stack_room()` throws that error when fewer than a margin of bytes (a quarter of the
//   stack, at most 256 KiB) remain below the caller's frame. Where the thread's stack bounds
//   cannot be read, or the frame lies outside them (a stack of its own), it never throws.
// - The bounds are read once per thread; a check after that is a compare.
#pragma once

#include <cstdint>

namespace drelm {

namespace stack_room_detail {
// The lowest frame address a check lets pass: 0 until the bounds are read, 1 when they are
// unknown.
extern constinit thread_local std::uintptr_t floor;
std::uintptr_t read_floor();
// Throws unless `frame` lies below the thread's stack.
void refuse(std::uintptr_t frame);
}  // namespace stack_room_detail

inline void check_stack_room() {
  std::uintptr_t floor = stack_room_detail::floor;
  if (floor == 0) floor = stack_room_detail::read_floor();
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < floor) stack_room_detail::refuse(frame);
}

}  // namespace drelm
