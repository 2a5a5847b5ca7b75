// Factories of the aggregator objects and helpers shared by the normal and meet forms.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "expr/aggr.hpp"

namespace drelm {

// The normal aggregator of a record name, with the "collect" limit already checked.
std::unique_ptr<NormalAggregator> make_normal_aggr(std::string_view name,
                                                   std::optional<std::int64_t> limit);
// The meet aggregator of a record name, or null for a record without a meet form.
std::unique_ptr<MeetAggregator> make_meet_aggr(std::string_view name);

struct ValueLess {
  bool operator()(const DataValue& a, const DataValue& b) const { return data_value_cmp(a, b) < 0; }
};
using ValueSet = std::set<DataValue, ValueLess>;

// Bytes as "[0, 1f, ff]": lower-case hexadecimal, no prefix or leading zeros.
std::string hex_bytes_text(std::string_view bytes);

}  // namespace drelm
