/*
 * Builds random values from the caller's generator by choosing a kind first and then its payload.
 * Lists and sets call back in one level deeper, until the depth allows only flat kinds. Numbers
 * come from fixed tables of edge cases rather than a uniform range, which makes equal values and
 * close neighbours likely.
 */
#pragma once
// Random values for the property tests of this folder.
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "drelm/value.hpp"

namespace drelm::test {

// A random value with tricky numbers, short texts over a small alphabet and nested lists and
// sets. `all_kinds` adds Vec and Json, whose keys do not follow the value order.
inline DataValue random_value(std::mt19937_64& rng, int depth, bool all_kinds) {
  using V = DataValue;
  // Both zeros, the infinities, NaN and 2^53, the end of the range in which every integer has its
  // own double.
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    0.5,
                                    1e300,
                                    -1e300,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    9007199254740992.0};
  // 2^53 and its neighbours meet the float table here: 2^53 + 1 has no exact double. The last two
  // are the ends of int64.
  static const std::int64_t kInts[] = {0,
                                       1,
                                       -1,
                                       2,
                                       9007199254740991,
                                       9007199254740992,
                                       9007199254740993,
                                       -9007199254740993,
                                       INT64_MAX,
                                       INT64_MIN};
  // Kinds 8 and 9 are the nested ones and are open up to depth 2, so the recursion ends at depth 3
  // when it starts at 0.
  unsigned kinds = depth > 2 ? 8 : 10;
  unsigned pick = static_cast<unsigned>(rng() % (kinds + (all_kinds ? 2 : 0)));
  // At depth 3 kinds is 8, so a pick of 8 or 9 becomes 10 or 11; where kinds is 10 the shift is
  // zero.
  if (pick >= kinds) pick += 10 - kinds;  // past the nested kinds: the extra ones
  switch (pick) {
    case 0:
      return V::null();
    case 1:
      return V::boolean(rng() % 2 == 0);
    case 2:
      return V::from_int(kInts[rng() % std::size(kInts)]);
    case 3:
      return V::from_float(kSpecial[rng() % std::size(kSpecial)]);
    case 4: {
      // Lengths run from 0 to 29 and so fall on both sides of the 23 bytes a value can hold
      // inline.
      std::string s(rng() % 30, 'a');
      for (auto& ch : s) ch = static_cast<char>('a' + rng() % 3);
      return rng() % 2 ? V::str(s) : V::bytes(std::string_view(s));
    }
    case 5: {
      UuidWrapper u;
      for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng() % 3);
      return V::uuid(u);
    }
    case 6:
      // The cast comes before the subtraction, which keeps it signed: timestamps run from -2 to 2.
      return V::validity(static_cast<std::int64_t>(rng() % 5) - 2, rng() % 2 == 0);
    case 7:
      return V::bot();
    case 8:
    case 9: {
      std::vector<V> items(rng() % 4);
      for (auto& item : items) item = random_value(rng, depth + 1, all_kinds);
      return pick == 8 ? V::list(std::move(items)) : V::set(std::move(items));
    }
    case 10: {
      std::vector<double> xs(rng() % 4);
      for (auto& x : xs) x = kSpecial[rng() % std::size(kSpecial)];
      if (rng() % 2) return V::vec(Vector(std::move(xs)));
      return V::vec(Vector(std::vector<float>(xs.begin(), xs.end())));
    }
    default: {
      // Two documents can differ in their key, in the first number of the array or in the flag.
      nlohmann::json doc = nlohmann::json::object();
      doc["k" + std::to_string(rng() % 3)] = nlohmann::json::array({rng() % 5, -1, 2.5, "t"});
      doc["z"] = rng() % 2 == 0;
      return V::json(std::move(doc));
    }
  }
}

}  // namespace drelm::test
