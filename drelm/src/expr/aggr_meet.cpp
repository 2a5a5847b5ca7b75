// The meet aggregators: stateless merges of a new value into a group's current value. A merge
// reports true exactly when it changed the current value.
#include <cmath>
#include <limits>

#include "drelm/error.hpp"
#include "expr/aggr_impl.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

// Being noreturn, it lets merges run on after a failed check without an else, and lets
// BitMeet::merge end on a refusal with no return value.
[[noreturn]] void refuse_meet(std::string message) { throw adhoc_error(std::move(message)); }

// The starting value is neutral for the operation, true for 'and' and false for 'or', so the first
// merged value decides the outcome alone.
class BoolMeet final : public MeetAggregator {
  bool is_and_;

 public:
  explicit BoolMeet(bool is_and) : is_and_(is_and) {}
  DataValue initial_value() const override { return DataValue::boolean(is_and_); }
  bool merge(DataValue& cur, const DataValue& next) const override {
    if (!cur.is_bool() || !next.is_bool()) {
      refuse_meet(std::string(is_and_ ? "cannot compute 'and' for " : "cannot compute 'or' for ") +
             vtext(cur) + " and " + vtext(next));
    }
    // and changes only true to false, or only false to true.
    if (cur.get_bool() == is_and_ && next.get_bool() != is_and_) {
      cur = DataValue::boolean(!is_and_);
      return true;
    }
    return false;
  }
};

// Null stands for "nothing yet". The first other value is taken without a type check, so a lone
// string is accepted and only a second value beside it is refused.
class ExtremeMeet final : public MeetAggregator {
  bool is_max_;

 public:
  explicit ExtremeMeet(bool is_max) : is_max_(is_max) {}
  DataValue initial_value() const override { return DataValue(); }
  bool merge(DataValue& cur, const DataValue& next) const override {
    if (next.is_null()) return false;
    if (cur.is_null()) {
      cur = next;
      return true;
    }
    if (!cur.is_num() || !next.is_num()) {
      refuse_meet(is_max_ ? "'max' applied to non-numerical values"
                     : "'min' applied to non-numerical values");
    }
    const double c = cur.get_num().as_f64();
    const double n = next.get_num().as_f64();
    // Strict comparison keeps the current value on a tie: min of 3 and 3.0 stays the integer 3 and
    // reports no change. A NaN in next compares false and is passed over.
    if (is_max_ ? n > c : c > n) {
      // The value itself is stored, not the double used to compare, so an integer stays an
      // integer.
      cur = next;
      return true;
    }
    return false;
  }
};

class ChoiceMeet final : public MeetAggregator {
 public:
  DataValue initial_value() const override { return DataValue(); }
  bool merge(DataValue& cur, const DataValue& next) const override {
    if (cur.is_null() && !next.is_null()) {
      cur = next;
      return true;
    }
    return false;
  }
};

class BitMeet final : public MeetAggregator {
  bool is_and_;

 public:
  explicit BitMeet(bool is_and) : is_and_(is_and) {}
  // Empty bytes mean "nothing yet" here. They are not a neutral operand for bit_and, so merge has
  // to treat them apart.
  DataValue initial_value() const override { return DataValue::bytes(std::string_view()); }
  bool merge(DataValue& cur, const DataValue& next) const override {
    const char* name = is_and_ ? "bit_and" : "bit_or";
    if (!cur.is_bytes() || !next.is_bytes()) {
      refuse_meet(std::string("cannot apply '") + name + "' to (" + vtext(cur) + ", " + vtext(next) +
             ")");
    }
    const std::string_view a = cur.get_bytes();
    const std::string_view b = next.get_bytes();
    if (a == b) return false;
    if (a.size() == b.size()) {
      // The combination goes into a copy so that the old bytes are still there to compare with.
      // For bit_or, 03 with 01 gives 03, which is no change; 01 with 02 gives 03, which is.
      std::string out(a);
      combine_bytes(out, b, is_and_ ? BitOp::And : BitOp::Or);
      if (out == a) return false;
      cur = DataValue::bytes(std::string_view(out));
      return true;
    }
    // Only an empty current value adopts operands of another length. A non-empty current value
    // with an empty next falls through to the refusal.
    if (a.empty()) {
      cur = next;
      return true;
    }
    refuse_meet(std::string("operands of '") + name + "' must have the same lengths, got " +
           hex_bytes_text(a) + " and " + hex_bytes_text(b));
  }
};

// Turns a List current value into the Set of its elements, in place.
void list_to_set(DataValue& cur) {
  if (cur.is_list()) {
    // The elements are copied into the argument before cur is overwritten, because items views the
    // list that cur holds.
    const auto items = cur.get_list();
    cur = DataValue::set({items.begin(), items.end()});
  }
}

class UnionMeet final : public MeetAggregator {
 public:
  DataValue initial_value() const override { return DataValue::set({}); }
  bool merge(DataValue& cur, const DataValue& next) const override {
    if (!cur.is_set() && !cur.is_list()) refuse_meet("cannot compute 'union' for value " + vtext(next));
    // get_set below needs a Set, so a List current value, such as a first value stored as it came,
    // is converted first.
    list_to_set(cur);
    if (!next.is_list() && !next.is_set())
      refuse_meet("cannot compute 'union' for value " + vtext(next));
    const auto have = cur.get_set();
    ValueSet merged(have.begin(), have.end());
    bool changed = false;
    // The insert stands left of || so that it runs for every element; the other way round, the
    // first new element would stop all later inserts.
    for (const DataValue& e : next.get_list()) changed = merged.insert(e).second || changed;
    if (!changed) return false;
    // A ValueSet iterates in data_value_cmp order without duplicates, which is the input
    // set_from_sorted is given.
    cur = DataValue::set_from_sorted({merged.begin(), merged.end()});
    return true;
  }
};

class IntersectionMeet final : public MeetAggregator {
 public:
  // The start is Null and not an empty set, because an empty set would make every later
  // intersection empty.
  DataValue initial_value() const override { return DataValue(); }
  bool merge(DataValue& cur, const DataValue& next) const override {
    if (next.is_null()) return false;
    if (cur.is_null()) {
      // The first value is stored as it is, so a List stays a List until a second value is merged.
      cur = next;
      return true;
    }
    if (!cur.is_set() && !cur.is_list()) {
      refuse_meet("cannot compute 'intersection' for value " + vtext(next));
    }
    list_to_set(cur);
    if (!next.is_list() && !next.is_set()) {
      refuse_meet("cannot compute 'intersection' for value " + vtext(next));
    }
    const auto items = next.get_list();
    const ValueSet other(items.begin(), items.end());
    std::vector<DataValue> kept;
    const auto have = cur.get_set();
    for (const DataValue& e : have) {
      if (other.contains(e)) kept.push_back(e);
    }
    // Elements can only drop out, so an equal count means an equal set. For {1, 2} with [2, 3],
    // one of two is kept and the merge reports a change.
    if (kept.size() == have.size()) return false;
    // kept was filled by walking the current set in order, so it is already sorted.
    cur = DataValue::set_from_sorted(std::move(kept));
    return true;
  }
};

class ShortestMeet final : public MeetAggregator {
 public:
  DataValue initial_value() const override { return DataValue(); }
  bool merge(DataValue& cur, const DataValue& next) const override {
    if (next.is_null()) return false;
    if (cur.is_null()) {
      cur = next;
      return true;
    }
    // The first non-null value was stored unchecked, so both sides are tested here.
    if (!cur.is_list() || !next.is_list()) {
      refuse_meet("cannot compute 'shortest' on " + vtext(cur) + " and " + vtext(next));
    }
    // Strictly shorter wins; of two lists with equal length, the one already held stays.
    if (next.get_list().size() < cur.get_list().size()) {
      cur = next;
      return true;
    }
    return false;
  }
};

class MinCostMeet final : public MeetAggregator {
 public:
  DataValue initial_value() const override {
    // The infinite cost loses to any finite one, so the first pair with a finite cost replaces
    // this placeholder.
    return DataValue::list(
        {DataValue(), DataValue::from_float(std::numeric_limits<double>::infinity())});
  }
  bool merge(DataValue& cur, const DataValue& next) const override {
    if (!cur.is_list() || !next.is_list()) {
      refuse_meet("cannot compute 'min_cost' on " + vtext(cur) + ", " + vtext(next));
    }
    const auto c = cur.get_list();
    const auto n = next.get_list();
    // Both lengths are checked before either cost is read at index 1.
    if (c.size() != 2 || n.size() != 2) {
      refuse_meet("'min_cost' requires a list of length 2 as argument, got " + tuple_text(c) + ", " +
             tuple_text(n));
    }
    if (!n[1].is_num()) refuse_meet("'min_cost' must have numerical costs");
    if (!c[1].is_num()) refuse_meet("'prev_cost' must have numerical costs");
    // A NaN cost compares false both ways, so it neither replaces nor is replaced.
    if (n[1].get_num().as_f64() < c[1].get_num().as_f64()) {
      // The whole pair is taken over, so the cost keeps its own number type.
      cur = next;
      return true;
    }
    return false;
  }
};

}  // namespace

// The names here must be those flagged true in the registry. Any other name gives null, where
// make_normal_aggr raises an error.
std::unique_ptr<MeetAggregator> make_meet_aggr(std::string_view name) {
  if (name == "AGGR_AND") return std::make_unique<BoolMeet>(true);
  if (name == "AGGR_OR") return std::make_unique<BoolMeet>(false);
  if (name == "AGGR_MIN") return std::make_unique<ExtremeMeet>(false);
  if (name == "AGGR_MAX") return std::make_unique<ExtremeMeet>(true);
  if (name == "AGGR_CHOICE") return std::make_unique<ChoiceMeet>();
  if (name == "AGGR_BIT_AND") return std::make_unique<BitMeet>(true);
  if (name == "AGGR_BIT_OR") return std::make_unique<BitMeet>(false);
  if (name == "AGGR_UNION") return std::make_unique<UnionMeet>();
  if (name == "AGGR_INTERSECTION") return std::make_unique<IntersectionMeet>();
  if (name == "AGGR_SHORTEST") return std::make_unique<ShortestMeet>();
  if (name == "AGGR_MIN_COST") return std::make_unique<MinCostMeet>();
  return nullptr;
}

}  // namespace drelm
