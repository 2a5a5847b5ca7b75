// The normal aggregators: one object per group and column, folding values in arrival order.
// Every check comes before any change, so a refused value leaves the state as it was.
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "drelm/error.hpp"
#include "expr/aggr_impl.hpp"
#include "expr/builtin_util.hpp"

namespace drelm {

namespace {

// Throws before the caller touches its state; the folds rely on this to go on without an else.
[[noreturn]] void refuse(std::string message) { throw adhoc_error(std::move(message)); }

// Every value counts, Null and duplicates included.
class Count final : public NormalAggregator {
  std::int64_t n_ = 0;

 public:
  void fold(const DataValue&) override { ++n_; }
  DataValue result() const override { return DataValue::from_int(n_); }
};

// Distinctness is decided by data_value_cmp through ValueSet, and Null counts as a value: 1, null,
// 1 gives 2.
class CountUnique final : public NormalAggregator {
  ValueSet seen_;

 public:
  void fold(const DataValue& v) override {
    if (!seen_.contains(v)) seen_.insert(v);
  }
  DataValue result() const override {
    return DataValue::from_int(static_cast<std::int64_t>(seen_.size()));
  }
};

class GroupCount final : public NormalAggregator {
  std::map<DataValue, std::int64_t, ValueLess> counts_;

 public:
  // The map creates a missing count as 0, so the first sight of a value makes it 1.
  void fold(const DataValue& v) override { ++counts_[v]; }
  DataValue result() const override {
    std::vector<DataValue> out;
    // The map is ordered by value, so the pairs come out sorted whatever the arrival order: "b",
    // "a", "b" gives [["a", 1], ["b", 2]].
    for (const auto& [v, n] : counts_) out.push_back(DataValue::list({v, DataValue::from_int(n)}));
    return DataValue::list(std::move(out));
  }
};

// sum, product, mean, variance, std_dev: numbers only, double arithmetic.
class Arith final : public NormalAggregator {
 public:
  enum class Kind { Sum, Product, Mean, Variance, StdDev };
  // The accumulator starts at the neutral element, 1 for a product and 0 otherwise, which is also
  // the result of an empty sum or product.
  explicit Arith(Kind k) : kind_(k), s_(k == Kind::Product ? 1.0 : 0.0) {}

  void fold(const DataValue& v) override {
    if (!v.is_num()) refuse(std::string(message()) + vtext(v));
    // Integers are widened to double, so the sum of 1 and 2 comes back as the float 3.0.
    const double x = v.get_num().as_f64();
    switch (kind_) {
      case Kind::Sum:
        s_ = x + s_;
        break;
      case Kind::Product:
        s_ = x * s_;
        break;
      case Kind::Mean:
        s_ = x + s_;
        // Values are counted only for the kinds whose result divides by the count; Sum and Product
        // leave n_ at 0.
        ++n_;
        break;
      case Kind::Variance:
      case Kind::StdDev:
        s_ = s_ + x;
        q_ = q_ + x * x;
        ++n_;
        break;
    }
  }
  DataValue result() const override {
    const double n = static_cast<double>(n_);
    switch (kind_) {
      case Kind::Sum:
      case Kind::Product:
        return DataValue::from_float(s_);
      case Kind::Mean:
        // With no values this is 0.0 / 0.0, which gives NaN and not an error.
        return DataValue::from_float(s_ / n);
      case Kind::Variance:
        // Sample variance from the running sums, dividing by n - 1. For 1, 2, 3, 4 the sum is 10
        // and the sum of squares 30, so (30 - 100 / 4) / 3 = 1.666... One value gives 0 / 0, hence
        // NaN, and so does an empty group.
        return DataValue::from_float((q_ - (s_ * s_) / n) / (n - 1));
      case Kind::StdDev:
        return DataValue::from_float(std::sqrt((q_ - (s_ * s_) / n) / (n - 1)));
    }
    return DataValue();
  }

 private:
  // Each text ends in a space because fold appends the refused value to it.
  const char* message() const {
    switch (kind_) {
      case Kind::Sum:
        return "cannot compute 'sum': encountered value ";
      case Kind::Product:
        return "cannot compute 'product': encountered value ";
      case Kind::Mean:
        return "cannot compute 'mean': encountered value ";
      case Kind::Variance:
        return "cannot compute 'variance': encountered value ";
      case Kind::StdDev:
        return "cannot compute 'std_dev': encountered value ";
    }
    return "";
  }
  Kind kind_;
  // The running product for Product, the running sum for the other kinds.
  double s_;
  // The sum of squares, which only Variance and StdDev fill and read.
  double q_ = 0.0;
  std::int64_t n_ = 0;
};

// min and max skip Null, take the first other value whatever it is, then compare numbers.
class Extreme final : public NormalAggregator {
  bool is_max_;
  // Null doubles as "nothing yet", which works because fold skips Null input.
  DataValue v_;

 public:
  explicit Extreme(bool is_max) : is_max_(is_max) {}
  void fold(const DataValue& v) override {
    if (v.is_null()) return;
    if (v_.is_null()) {
      v_ = v;
      return;
    }
    if (!v_.is_num() || !v.is_num()) {
      refuse(is_max_ ? "'max' applied to non-numerical values"
                     : "'min' applied to non-numerical values");
    }
    const double cur = v_.get_num().as_f64();
    const double x = v.get_num().as_f64();
    // A tie keeps the earlier value with its number type: max of 2 and 2.0 is the integer 2. A
    // later NaN compares false and is ignored, so 1, NaN, 3 gives 3.
    if (is_max_ ? x > cur : cur > x) v_ = v;
  }
  DataValue result() const override { return v_; }
};

// The first non-null value sticks. While v_ is Null each arrival is stored, and storing another
// Null changes nothing: null, 7, 8 gives 7.
class Choice final : public NormalAggregator {
  DataValue v_;

 public:
  void fold(const DataValue& v) override {
    if (v_.is_null()) v_ = v;
  }
  DataValue result() const override { return v_; }
};

// Picks one value evenly without knowing the group size in advance. Null input is a candidate like
// any other.
class ChoiceRand final : public NormalAggregator {
  DataValue v_;
  std::int64_t n_ = 0;

 public:
  void fold(const DataValue& v) override {
    ++n_;
    // The n-th value replaces the held one with chance 1/n. Of three values, the third wins with
    // 1/3, and the first survives with 1/2 * 2/3 = 1/3. The first value is taken because 1.0
    // exceeds any draw below 1.
    if (1.0 / static_cast<double>(n_) > rand_unit()) v_ = v;
  }
  DataValue result() const override { return v_; }
};

class BoolFold final : public NormalAggregator {
  bool is_and_;
  bool b_;

 public:
  explicit BoolFold(bool is_and) : is_and_(is_and), b_(is_and) {}
  void fold(const DataValue& v) override {
    // The type is checked on each fold, so a non-boolean is refused even when the result is
    // already settled.
    if (!v.is_bool()) {
      refuse((is_and_ ? "cannot compute 'and' for " : "cannot compute 'or' for ") + vtext(v));
    }
    b_ = is_and_ ? (b_ && v.get_bool()) : (b_ || v.get_bool());
  }
  DataValue result() const override { return DataValue::boolean(b_); }
};

class Bitwise final : public NormalAggregator {
 public:
  using Kind = BitOp;
  explicit Bitwise(Kind k) : kind_(k) {}
  void fold(const DataValue& v) override {
    const char* name = kind_ == Kind::And ? "bit_and" : kind_ == Kind::Or ? "bit_or" : "bit_xor";
    if (!v.is_bytes()) refuse(std::string("cannot apply '") + name + "' to " + vtext(v));
    const std::string_view b = v.get_bytes();
    // An empty state takes the next operand whole. Empty bytes followed by [ff] therefore give
    // [ff], while [ff] followed by empty bytes is refused for its length.
    if (a_.empty()) {
      a_.assign(b);
      return;
    }
    if (a_.size() != b.size()) {
      refuse(std::string("operands of '") + name + "' must have the same lengths, got " +
             hex_bytes_text(a_) + " and " + hex_bytes_text(b));
    }
    // Works in place on the bytes held in a_, now that the lengths are known to match; for
    // bit_xor, 0f with ff leaves f0.
    combine_bytes(a_, b, kind_);
  }
  DataValue result() const override { return DataValue::bytes(std::string_view(a_)); }

 private:
  Kind kind_;
  // An owned copy of the bytes, since a folded value need not outlive the call.
  std::string a_;
};

// Takes Lists only and returns a sorted List, whereas the meet form also takes Sets and builds a
// Set. [3, 1] and [2, 3] give [1, 2, 3].
class Union final : public NormalAggregator {
  ValueSet set_;

 public:
  void fold(const DataValue& v) override {
    if (!v.is_list()) refuse("cannot compute 'union' for value " + vtext(v));
    for (const DataValue& e : v.get_list()) set_.insert(e);
  }
  DataValue result() const override { return DataValue::list({set_.begin(), set_.end()}); }
};

class Intersection final : public NormalAggregator {
  // Unset means no input yet. An empty set is a real intermediate result that must stay empty,
  // though both show as an empty list in the end.
  std::optional<ValueSet> set_;

 public:
  void fold(const DataValue& v) override {
    if (!v.is_list()) refuse("cannot compute 'intersection' for value " + vtext(v));
    const auto items = v.get_list();
    ValueSet next(items.begin(), items.end());
    // The first list becomes the state; later ones only remove elements that they lack.
    if (set_)
      std::erase_if(*set_, [&](const DataValue& e) { return !next.contains(e); });
    else
      set_ = std::move(next);
  }
  DataValue result() const override {
    if (!set_) return DataValue::list({});
    return DataValue::list({set_->begin(), set_->end()});
  }
};

class Unique final : public NormalAggregator {
  ValueSet set_;

 public:
  void fold(const DataValue& v) override { set_.insert(v); }
  DataValue result() const override { return DataValue::list({set_.begin(), set_.end()}); }
};

class Collect final : public NormalAggregator {
  std::optional<std::int64_t> limit_;
  std::vector<DataValue> items_;

 public:
  explicit Collect(std::optional<std::int64_t> limit) : limit_(limit) {}
  void fold(const DataValue& v) override {
    // Values beyond the limit are dropped silently, not refused: with limit 2, the input 5, 6, 7
    // gives [5, 6]. Arrival order, duplicates and Null are kept.
    if (limit_ && static_cast<std::int64_t>(items_.size()) >= *limit_) return;
    items_.push_back(v);
  }
  DataValue result() const override { return DataValue::list(items_); }
};

// The pair [value, key] that latest_by, smallest_by and min_cost fold.
std::span<const DataValue> pair_of(const DataValue& v, std::string_view name) {
  if (!v.is_list()) refuse(fmt::format("cannot compute '{}' on ", name) + vtext(v));
  // The returned span views the storage of v, so callers copy the items they keep.
  const auto items = v.get_list();
  if (items.size() != 2) {
    refuse(fmt::format("'{}' requires a list of exactly two items as argument", name));
  }
  return items;
}

class LatestBy final : public NormalAggregator {
  DataValue v_, k_;

 public:
  void fold(const DataValue& v) override {
    const auto p = pair_of(v, "latest_by");
    // k_ starts as Null, which sorts below numbers, so a first numeric key wins. A Null key is not
    // greater than Null and its pair is passed over. On equal keys the earlier pair stays: keys 1,
    // 3, 3 give the second value.
    if (data_value_cmp(p[1], k_) > 0) {
      v_ = p[0];
      k_ = p[1];
    }
  }
  DataValue result() const override { return v_; }
};

class SmallestBy final : public NormalAggregator {
  DataValue v_, k_;

 public:
  void fold(const DataValue& v) override {
    const auto p = pair_of(v, "smallest_by");
    // The null test lets the first key in: a number sorts above the Null start, so the comparison
    // alone would not replace it. Ties keep the earlier pair.
    if (k_.is_null() || data_value_cmp(p[1], k_) < 0) {
      v_ = p[0];
      k_ = p[1];
    }
  }
  DataValue result() const override { return v_; }
};

class MinCost final : public NormalAggregator {
  DataValue v_;
  // The infinite start makes an empty group give [null, infinity], the same as the initial value
  // of the meet form.
  double c_ = std::numeric_limits<double>::infinity();

 public:
  void fold(const DataValue& v) override {
    const auto p = pair_of(v, "min_cost");
    if (!p[1].is_num()) refuse("Cost must be numeric");
    const double x = p[1].get_num().as_f64();
    if (c_ > x) {
      // The cost is held as a double, so a cost of integer 2 comes back as 2.0. The meet form
      // keeps the original pair instead.
      c_ = x;
      v_ = p[0];
    }
  }
  DataValue result() const override { return DataValue::list({v_, DataValue::from_float(c_)}); }
};

class Shortest final : public NormalAggregator {
  // Unset until the first list arrives. Null input is refused here because it is not a list, while
  // the meet form skips it.
  std::optional<DataValue> list_;

 public:
  void fold(const DataValue& v) override {
    if (!v.is_list()) refuse("cannot compute 'shortest' on " + vtext(v));
    if (!list_ || v.get_list().size() < list_->get_list().size()) list_ = v;
  }
  DataValue result() const override { return list_ ? *list_ : DataValue(); }
};

}  // namespace

// Every registry record needs a line here, and limit reaches only Collect. A name with no match
// ends in internal_error, so callers need not test for null.
std::unique_ptr<NormalAggregator> make_normal_aggr(std::string_view name,
                                                   std::optional<std::int64_t> limit) {
  using A = Arith::Kind;
  using B = Bitwise::Kind;
  if (name == "AGGR_COUNT") return std::make_unique<Count>();
  if (name == "AGGR_COUNT_UNIQUE") return std::make_unique<CountUnique>();
  if (name == "AGGR_GROUP_COUNT") return std::make_unique<GroupCount>();
  if (name == "AGGR_SUM") return std::make_unique<Arith>(A::Sum);
  if (name == "AGGR_PRODUCT") return std::make_unique<Arith>(A::Product);
  if (name == "AGGR_MEAN") return std::make_unique<Arith>(A::Mean);
  if (name == "AGGR_VARIANCE") return std::make_unique<Arith>(A::Variance);
  if (name == "AGGR_STD_DEV") return std::make_unique<Arith>(A::StdDev);
  if (name == "AGGR_MIN") return std::make_unique<Extreme>(false);
  if (name == "AGGR_MAX") return std::make_unique<Extreme>(true);
  if (name == "AGGR_CHOICE") return std::make_unique<Choice>();
  if (name == "AGGR_CHOICE_RAND") return std::make_unique<ChoiceRand>();
  if (name == "AGGR_AND") return std::make_unique<BoolFold>(true);
  if (name == "AGGR_OR") return std::make_unique<BoolFold>(false);
  if (name == "AGGR_BIT_AND") return std::make_unique<Bitwise>(B::And);
  if (name == "AGGR_BIT_OR") return std::make_unique<Bitwise>(B::Or);
  if (name == "AGGR_BIT_XOR") return std::make_unique<Bitwise>(B::Xor);
  if (name == "AGGR_UNION") return std::make_unique<Union>();
  if (name == "AGGR_INTERSECTION") return std::make_unique<Intersection>();
  if (name == "AGGR_UNIQUE") return std::make_unique<Unique>();
  if (name == "AGGR_COLLECT") return std::make_unique<Collect>(limit);
  if (name == "AGGR_LATEST_BY") return std::make_unique<LatestBy>();
  if (name == "AGGR_SMALLEST_BY") return std::make_unique<SmallestBy>();
  if (name == "AGGR_MIN_COST") return std::make_unique<MinCost>();
  if (name == "AGGR_SHORTEST") return std::make_unique<Shortest>();
  internal_error("no normal aggregator for " + std::string(name));
}

}  // namespace drelm
