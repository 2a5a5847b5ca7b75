// List and set built-ins. Collections built here are Lists; set operations return their
// elements in ascending value order.
#include <algorithm>
#include <expected>
#include <set>

#include <fmt/format.h>

#include "expr/builtin_json.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

// A position for a list of `len` elements: negative indices count from the end.
std::expected<std::size_t, std::string> normalize_list_index(std::int64_t index, std::size_t len,
                                                             bool allow_len) {
  // With five elements, -1 becomes 4 and -5 becomes 0, while -6 stays negative and is refused.
  // Position 5 passes only with `allow_len`, which suits an exclusive end but not an element to
  // read.
  const auto n = static_cast<std::int64_t>(len);
  if (index < 0) index += n;
  if (index < 0 || index > n || (index == n && !allow_len)) {
    return std::unexpected("index " + std::to_string(index) + " out of bound");
  }
  return static_cast<std::size_t>(index);
}

// Shared lookup behind 'get' and 'maybe_get'. Wrong argument kinds come back as errors just like
// missing elements, so both callers treat the two cases alike.
std::expected<DataValue, std::string> get_element(Args args) {
  const DataValue& c = args[0];
  if (c.is_list()) {
    const auto idx = integer_arg(args[1]);
    if (!idx) return std::unexpected("second argument to 'get' mut be an integer");
    const auto items = c.get_list();
    auto pos = normalize_list_index(*idx, items.size(), false);
    if (!pos) return std::unexpected(pos.error());
    return items[*pos];
  }
  if (c.is_json()) return json_get(c, args[1]);
  return std::unexpected("first argument to 'get' mut be a list or json");
}

// Makes a private copy that the caller may reorder or extend without touching the argument.
std::vector<DataValue> copy_items(const DataValue& v) {
  const auto items = v.get_list();
  return {items.begin(), items.end()};
}

// Orders values by data_value_cmp. In a ValueSet, two values that compare as equal are duplicates,
// and the one inserted first is kept.
struct ValueLess {
  bool operator()(const DataValue& a, const DataValue& b) const { return data_value_cmp(a, b) < 0; }
};
using ValueSet = std::set<DataValue, ValueLess>;

DataValue sorted_list(const ValueSet& s) { return DataValue::list({s.begin(), s.end()}); }

void require_collection(const DataValue& v, const char* message) {
  if (!v.is_list() && !v.is_set()) fail(message);
}

// For [1,2,3,4,5] and size 2, Chunks gives [1,2],[3,4],[5]; ChunksExact drops the short [5];
// Windows advances by one and gives [1,2],[2,3],[3,4],[4,5].
enum class Runs { Chunks, ChunksExact, Windows };

DataValue runs(Args args, Runs how, std::string_view name) {
  if (!args[0].is_list()) fail(fmt::format("first argument of '{}' must be a list", name));
  const auto n = integer_arg(args[1]);
  if (!n) fail(fmt::format("second argument of '{}' must be an integer", name));
  // A size of zero would keep the chunk loop from ever advancing.
  if (*n <= 0) fail(fmt::format("second argument to '{}' must be positive", name));
  const auto items = args[0].get_list();
  const std::size_t len = items.size();
  // Every size above the length behaves alike, so it's cut to len + 1: with 3 elements, a size of
  // 1000 becomes 4. This keeps `i + size` from overflowing and still lets the tests below see that
  // the size exceeds the list.
  const std::size_t size =
      static_cast<std::uint64_t>(*n) > len ? len + 1 : static_cast<std::size_t>(*n);
  std::vector<DataValue> out;
  if (how == Runs::Windows) {
    if (size > len) return DataValue::list({});
    // Each window copies `size` values; refuse results that would exhaust memory.
    if ((len - size + 1) >
        static_cast<std::size_t>(kMaxBuiltCollection) / std::max<std::size_t>(size, 1)) {
      fail("'windows' result is too large");
    }
    // The check above keeps the number of windows times `size` within kMaxBuiltCollection. Five
    // elements and size 2 make 4 windows holding 8 values.
    watch_cancel((len - size + 1) * size * sizeof(DataValue));
    for (std::size_t i = 0; i + size <= len; ++i) {
      out.push_back(DataValue::list({items.begin() + static_cast<std::ptrdiff_t>(i),
                                     items.begin() + static_cast<std::ptrdiff_t>(i + size)}));
    }
    return DataValue::list(std::move(out));
  }
  for (std::size_t i = 0; i < len; i += size) {
    const std::size_t end = std::min(len, i + size);
    // Only the final run can be short, so leaving the loop here drops just that tail.
    if (how == Runs::ChunksExact && end - i < size) break;
    out.push_back(DataValue::list({items.begin() + static_cast<std::ptrdiff_t>(i),
                                   items.begin() + static_cast<std::ptrdiff_t>(end)}));
  }
  return DataValue::list(std::move(out));
}

}  // namespace

DataValue builtin_list(Args args) { return DataValue::list({args.begin(), args.end()}); }

// Accepts a set too, but the result is a List, so the added element may repeat one already there.
DataValue builtin_append(Args args) {
  require_collection(args[0], "'append' requires first argument to be a list");
  auto out = copy_items(args[0]);
  out.push_back(args[1]);
  return DataValue::list(std::move(out));
}

DataValue builtin_prepend(Args args) {
  require_collection(args[0], "'prepend' requires first argument to be a list");
  std::vector<DataValue> out;
  // Reserving the final size and placing the new element first avoids reallocation and shifting
  // the copied items.
  out.reserve(args[0].get_list().size() + 1);
  out.push_back(args[1]);
  const auto items = args[0].get_list();
  out.insert(out.end(), items.begin(), items.end());
  return DataValue::list(std::move(out));
}

DataValue builtin_reverse(Args args) {
  if (!args[0].is_list()) fail("'reverse' requires lists");
  auto out = copy_items(args[0]);
  std::reverse(out.begin(), out.end());
  return DataValue::list(std::move(out));
}

DataValue builtin_sorted(Args args) {
  if (!args[0].is_list()) fail("'sort' requires lists");
  auto out = copy_items(args[0]);
  // A stable sort keeps values that compare as equal in their original order. Duplicates remain,
  // unlike in the set operations.
  std::stable_sort(out.begin(), out.end(), ValueLess{});
  return DataValue::list(std::move(out));
}

DataValue builtin_first(Args args) {
  if (!args[0].is_list()) fail("'first' requires lists");
  const auto items = args[0].get_list();
  // An empty list yields null rather than an error; 'last' does the same.
  return items.empty() ? DataValue() : items.front();
}

DataValue builtin_last(Args args) {
  if (!args[0].is_list()) fail("'last' requires lists");
  const auto items = args[0].get_list();
  return items.empty() ? DataValue() : items.back();
}

// With a third argument, any lookup failure returns that default, including one caused by a wrong
// argument kind. Without it, the lookup's message is raised.
DataValue builtin_get(Args args) {
  auto r = get_element(args);
  if (r) return std::move(*r);
  if (args.size() >= 3) return args[2];
  fail(r.error());
}

DataValue builtin_maybe_get(Args args) {
  auto r = get_element(args);
  // A null result can mean either a failed lookup or an element that is itself null.
  return r ? std::move(*r) : DataValue();
}

DataValue builtin_slice(Args args) {
  if (!args[0].is_list()) fail("first argument to 'slice' mut be a list");
  const auto start = integer_arg(args[1]);
  if (!start) fail("second argument to 'slice' mut be an integer");
  const auto end = integer_arg(args[2]);
  if (!end) fail("third argument to 'slice' mut be an integer");
  const auto items = args[0].get_list();
  // The start must name an existing element, so even 0 fails on an empty list. The end is
  // exclusive and may equal the length: slicing [10,20,30,40] from 1 to -1 resolves to positions 1
  // and 3 and gives [20,30].
  const auto a = normalize_list_index(*start, items.size(), false);
  if (!a) fail(a.error());
  const auto b = normalize_list_index(*end, items.size(), true);
  if (!b) fail(b.error());
  if (*b <= *a) return DataValue::list({});  // an end before the start gives nothing
  return DataValue::list({items.begin() + static_cast<std::ptrdiff_t>(*a),
                          items.begin() + static_cast<std::ptrdiff_t>(*b)});
}

DataValue builtin_chunks(Args args) { return runs(args, Runs::Chunks, "chunks"); }
DataValue builtin_chunks_exact(Args args) { return runs(args, Runs::ChunksExact, "chunks_exact"); }
DataValue builtin_windows(Args args) { return runs(args, Runs::Windows, "windows"); }

// Collects all elements into one ordered set, which removes duplicates across and within the
// arguments. With no arguments the result is an empty list.
DataValue builtin_union(Args args) {
  ValueSet s;
  for (const DataValue& v : args) {
    require_collection(v, "'union' requires lists");
    for (const DataValue& e : v.get_list()) s.insert(e);
  }
  return sorted_list(s);
}

// Checks every argument before computing, then shrinks the first one's set by each of the others.
// At least one argument is required, because args[0] is read unconditionally.
DataValue builtin_intersection(Args args) {
  for (const DataValue& v : args) require_collection(v, "'intersection' requires lists");
  const auto first = args[0].get_list();
  ValueSet s(first.begin(), first.end());
  for (std::size_t k = 1; k < args.size(); ++k) {
    const auto items = args[k].get_list();
    const ValueSet other(items.begin(), items.end());
    std::erase_if(s, [&](const DataValue& e) { return !other.contains(e); });
  }
  return sorted_list(s);
}

// Removes the elements of every later argument from the first. [3,1,2,3] minus [2] gives [1,3]:
// sorted, with the repeated 3 collapsed. It also needs at least one argument.
DataValue builtin_difference(Args args) {
  for (const DataValue& v : args) require_collection(v, "'difference' requires lists");
  const auto first = args[0].get_list();
  ValueSet s(first.begin(), first.end());
  for (std::size_t k = 1; k < args.size(); ++k) {
    for (const DataValue& e : args[k].get_list()) s.erase(e);
  }
  return sorted_list(s);
}

// One argument is the end, with start 0 and step 1; two are start and end; a third is the step.
// The end is never included.
DataValue builtin_int_range(Args args) {
  if (args.size() > 3) fail("'int_range' requires 1 to 3 argument");
  std::int64_t start = 0, end = 0, step = 1;
  if (args.size() == 1) {
    const auto e = integer_arg(args[0]);
    if (!e) fail("'int_range' requires integer argument for end");
    end = *e;
  } else {
    const auto s = integer_arg(args[0]);
    if (!s) fail("'int_range' requires integer argument for start");
    const auto e = integer_arg(args[1]);
    if (!e) fail("'int_range' requires integer argument for end");
    start = *s;
    end = *e;
    if (args.size() == 3) {
      const auto st = integer_arg(args[2]);
      if (!st) fail("'int_range' requires integer argument for step");
      step = *st;
    }
  }
  // The count below divides by the size of the step.
  if (step == 0) fail("'int_range' requires a non-zero step");
  // The count of values, computed without overflow, bounds the result before it is built.
  const bool up = step > 0;
  // A step pointing away from the end gives an empty list, not an error.
  const bool empty = up ? start >= end : start <= end;
  std::uint64_t count = 0;
  if (!empty) {
    // The distance can exceed the signed range, as from the smallest to the largest int64.
    // Subtracting as unsigned gives it exactly.
    const std::uint64_t span =
        up ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start)
           : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(end);
    // Unsigned negation also yields the right magnitude for the most negative step, which has no
    // signed counterpart.
    const std::uint64_t mag =
        up ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
    // Rounds up without the overflow that adding first could cause. From 0 to 10 by 3, (10 - 1) /
    // 3 + 1 = 4 values: 0, 3, 6, 9. From 5 to 0 by -2, (5 - 1) / 2 + 1 = 3 values: 5, 3, 1.
    count = (span - 1) / mag + 1;
  }
  if (count > static_cast<std::uint64_t>(kMaxBuiltCollection))
    fail("'int_range' result is too large");
  watch_cancel(static_cast<std::size_t>(count) * sizeof(DataValue));
  std::vector<DataValue> out;
  out.reserve(count);
  // The running value is unsigned because the addition after the last element may pass the int64
  // limits; unsigned arithmetic wraps there, while signed overflow would be undefined.
  std::uint64_t cur = static_cast<std::uint64_t>(start);
  for (std::uint64_t k = 0; k < count; ++k) {
    out.push_back(DataValue::from_int(static_cast<std::int64_t>(cur)));
    cur += static_cast<std::uint64_t>(step);
  }
  return DataValue::list(std::move(out));
}

// The unit depends on the kind: strings are measured by utf8_count rather than by their byte size,
// bytes in bytes, and collections and vectors in elements. Other kinds fail, JSON arrays included.
DataValue builtin_length(Args args) {
  const DataValue& v = args[0];
  std::size_t n = 0;
  if (v.is_str())
    n = utf8_count(v.get_str());
  else if (v.is_bytes())
    n = v.get_bytes().size();
  else if (v.is_list() || v.is_set())
    n = v.get_list().size();
  else if (v.is_vec())
    n = v.get_vec().size();
  else
    fail("'length' requires lists");
  return DataValue::from_int(static_cast<std::int64_t>(n));
}

}  // namespace drelm
