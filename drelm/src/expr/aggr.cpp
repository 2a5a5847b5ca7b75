// The aggregation registry and the constructors that attach aggregators to a record copy.
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "drelm/error.hpp"
#include "expr/aggr_impl.hpp"

namespace drelm {

namespace {

// The table is a function-local static, built on the first call, so pointers and spans into it
// stay valid afterwards. The flag must agree with make_meet_aggr: true only for names it can
// build. Each name needs the "AGGR_" prefix, since get_aggr cuts five characters without looking.
// An array slot left without an entry would hold an empty name, and that substr(5) would throw
// std::out_of_range.
const std::array<Aggregation, 25>& registry() {
  static const std::array<Aggregation, 25> table = {
      Aggregation("AGGR_AND", true),           Aggregation("AGGR_OR", true),
      Aggregation("AGGR_UNIQUE", false),       Aggregation("AGGR_GROUP_COUNT", false),
      Aggregation("AGGR_COUNT_UNIQUE", false), Aggregation("AGGR_COUNT", false),
      Aggregation("AGGR_VARIANCE", false),     Aggregation("AGGR_STD_DEV", false),
      Aggregation("AGGR_SUM", false),          Aggregation("AGGR_PRODUCT", false),
      Aggregation("AGGR_MIN", true),           Aggregation("AGGR_MAX", true),
      Aggregation("AGGR_MEAN", false),         Aggregation("AGGR_CHOICE", true),
      Aggregation("AGGR_COLLECT", false),      Aggregation("AGGR_SHORTEST", true),
      Aggregation("AGGR_MIN_COST", true),      Aggregation("AGGR_BIT_AND", true),
      Aggregation("AGGR_BIT_OR", true),        Aggregation("AGGR_BIT_XOR", false),
      Aggregation("AGGR_LATEST_BY", false),    Aggregation("AGGR_SMALLEST_BY", false),
      Aggregation("AGGR_CHOICE_RAND", false),  Aggregation("AGGR_UNION", true),
      Aggregation("AGGR_INTERSECTION", true),
  };
  return table;
}

// The "collect" limit from its first extra argument.
std::optional<std::int64_t> collect_limit(std::span<const DataValue> extra) {
  // No argument means no limit, so Collect keeps every value. Arguments after the first are not
  // read.
  if (extra.empty()) return std::nullopt;
  const DataValue& a = extra[0];
  std::int64_t n = 0;
  if (a.is_int()) {
    n = a.get_int();
  } else if (a.is_float() && !std::isnan(a.get_float()) &&
             std::round(a.get_float()) == a.get_float()) {
    const double f = a.get_float();
    // A cast outside the int64 range is undefined, so large floats are clamped first. The upper
    // bound is 2^63, one more than INT64_MAX, hence >=; -2^63 itself fits, hence the strict <.
    // Infinity passes the whole-number test above and becomes INT64_MAX.
    n = f >= 9223372036854775808.0   ? INT64_MAX
        : f < -9223372036854775808.0 ? INT64_MIN
                                     : static_cast<std::int64_t>(f);
  } else {
    throw adhoc_error("the argument to 'collect' must be an integer, got " + data_value_text(a));
  }
  if (n <= 0) throw adhoc_error(fmt::format("argument to 'collect' must be positive, got {}", n));
  return n;
}

}  // namespace

std::string Aggregation::surface_name() const {
  std::string s(name.substr(name.starts_with("AGGR_") ? 5 : 0));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Scans the table, upper-casing the input as it compares. The length check comes first, so the
// loop can index both strings by i.
const Aggregation* get_aggr(std::string_view surface_name) {
  // Surface names are lower case; the record name is its upper-case form.
  for (const Aggregation& a : registry()) {
    const std::string_view s = a.name.substr(5);
    if (s.size() != surface_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) {
      const char c = surface_name[i];
      // A character other than a-z or '_' becomes '\0', which occurs in no record name, so "COUNT"
      // finds nothing.
      same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
              : c == '_'           ? '_'
                                   : '\0') == s[i];
    }
    if (same) return &a;
  }
  return nullptr;
}

void init_normal_aggr(Aggregation& aggr, std::span<const DataValue> extra) {
  // The limit is worked out before the assignment below, so a throw leaves the aggregator already
  // held in place.
  const std::optional<std::int64_t> limit =
      aggr.name == "AGGR_COLLECT" ? collect_limit(extra) : std::nullopt;
  aggr.normal_aggregator = make_normal_aggr(aggr.name, limit);
}

void init_meet_aggr(Aggregation& aggr) { aggr.meet_aggregator = make_meet_aggr(aggr.name); }

std::span<const Aggregation> all_aggrs() { return registry(); }

std::string hex_bytes_text(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The cast keeps bytes from 0x80 up positive where char is signed; 0xff must print as ff.
    out += fmt::format("{:x}", static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

}  // namespace drelm
