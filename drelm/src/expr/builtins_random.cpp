// Random built-ins and UUID generation. Draws come from the calling thread's generator, except
// version-4 UUIDs, which read the operating system's random source on every call.
#include <sys/random.h>

#include <chrono>
#include <cmath>

#include "expr/builtin_util.hpp"
#include "expr/civil_time.hpp"

namespace drelm {

DataValue builtin_rand_uuid_v1(Args) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Version 1 timestamps count steps of 100 nanoseconds, hence the division before the offset is
  // added.
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(civil::floor_div(ns, 100)) + 122192928000000000ULL;
  auto& rng = thread_rng();
  const std::uint64_t r = rng();
  // Keeps 14 random bits and sets the top two to binary 10, the variant mark; the result lies
  // between 0x8000 and 0xBFFF.
  const auto clock_seq = static_cast<std::uint16_t>((r & 0x3FFF) | 0x8000);
  UuidWrapper u;
  const std::uint32_t time_low = static_cast<std::uint32_t>(ticks);
  const auto time_mid = static_cast<std::uint16_t>(ticks >> 32);
  // The top four bits hold version 1, leaving 12 for the high end of the timestamp.
  const auto time_hi = static_cast<std::uint16_t>(((ticks >> 48) & 0x0FFF) | 0x1000);
  // Each field is written high byte first, whatever the machine's byte order.
  for (int i = 0; i < 4; ++i) u.bytes[i] = static_cast<std::uint8_t>(time_low >> (24 - 8 * i));
  u.bytes[4] = static_cast<std::uint8_t>(time_mid >> 8);
  u.bytes[5] = static_cast<std::uint8_t>(time_mid);
  u.bytes[6] = static_cast<std::uint8_t>(time_hi >> 8);
  u.bytes[7] = static_cast<std::uint8_t>(time_hi);
  u.bytes[8] = static_cast<std::uint8_t>(clock_seq >> 8);
  u.bytes[9] = static_cast<std::uint8_t>(clock_seq);
  // The node field is filled with random bytes, not a hardware address.
  const std::uint64_t node = rng();
  for (int i = 0; i < 6; ++i) u.bytes[10 + i] = static_cast<std::uint8_t>(node >> (8 * i));
  return DataValue::uuid(u);
}

DataValue builtin_rand_uuid_v4(Args) {
  UuidWrapper u;
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until all bytes are filled.
  while (got < u.bytes.size()) {
    const ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      fail("'rand_uuid_v4' cannot read the system's random source");
    }
    got += static_cast<std::size_t>(n);
  }
  // Overwrites six random bits with version 4 and the variant, leaving 122 random: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return DataValue::uuid(u);
}

DataValue builtin_rand_float(Args) { return DataValue::from_float(rand_unit()); }

DataValue builtin_rand_int(Args args) {
  const auto lo = integer_arg(args[0]);
  const auto hi = integer_arg(args[1]);
  if (!lo || !hi) fail("'rand_int' requires integers");
  if (*lo > *hi) fail("'rand_int' requires the lower bound not to exceed the upper bound");
  // Both bounds are inclusive, and the distribution requires them in order, hence the check above.
  std::uniform_int_distribution<std::int64_t> dist(*lo, *hi);
  return DataValue::from_int(dist(thread_rng()));
}

DataValue builtin_rand_bernoulli(Args args) {
  // A non-number becomes NaN, which fails the negated range test below just as a NaN argument
  // does.
  const double p = args[0].is_num() ? args[0].get_num().as_f64() : std::nan("");
  if (!(p >= 0.0 && p <= 1.0)) fail("'rand_bernoulli' requires number between 0. and 1.");
  return DataValue::boolean(rand_unit() < p);
}

DataValue builtin_rand_choose(Args args) {
  if (!args[0].is_list() && !args[0].is_set()) fail("'rand_choice' requires lists");
  const auto items = args[0].get_list();
  // Returning null here also keeps size() - 1 from wrapping around on an empty collection.
  if (items.empty()) return DataValue();
  std::uniform_int_distribution<std::size_t> dist(0, items.size() - 1);
  return items[dist(thread_rng())];
}

}  // namespace drelm
