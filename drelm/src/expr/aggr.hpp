// The aggregation registry: 25 aggregations that rule heads apply to grouped values, each with
// a normal form (fold values one at a time, then give a result) and, for eleven of them, a meet
// form (merge a new value into a group's current value, telling whether it changed).
//
// Contract:
// - Registry records are immutable statics; a rule head holds its own copy. Copying a record
//   copies `name` and `is_meet` only; aggregators are never shared between copies.
// - Every error an aggregation raises is a message-only ErrorReport (thrown).
// - A failed `fold` or `merge` leaves the state (or the current value) as it was.
// - Meet aggregators have no state: one object serves every group of a store.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelm/value.hpp"

namespace drelm {

class NormalAggregator {
 public:
  virtual ~NormalAggregator() = default;
  // Takes one value into the state; throws for a value the aggregation refuses.
  virtual void fold(const DataValue& v) = 0;
  // The result over the values folded so far; does not change the state.
  virtual DataValue result() const = 0;
};

class MeetAggregator {
 public:
  virtual ~MeetAggregator() = default;
  // The value over no input.
  virtual DataValue initial_value() const = 0;
  // Merges `next` into `current` in place; true when `current` changed. Throws for values the
  // aggregation refuses, leaving `current` as it was (except union and intersection, which
  // may already have turned a List current value into a Set).
  virtual bool merge(DataValue& current, const DataValue& next) const = 0;
};

struct Aggregation {
  std::string_view name;  // "AGGR_" + surface name in upper case
  bool is_meet = false;
  std::unique_ptr<MeetAggregator> meet_aggregator;
  std::unique_ptr<NormalAggregator> normal_aggregator;

  Aggregation() = default;
  Aggregation(std::string_view n, bool meet) : name(n), is_meet(meet) {}
  Aggregation(const Aggregation& other) : name(other.name), is_meet(other.is_meet) {}
  Aggregation& operator=(const Aggregation& other) {
    if (this != &other) {
      name = other.name;
      is_meet = other.is_meet;
      meet_aggregator.reset();
      normal_aggregator.reset();
    }
    return *this;
  }
  Aggregation(Aggregation&&) noexcept = default;
  Aggregation& operator=(Aggregation&&) noexcept = default;

  // The surface name ("min_cost").
  std::string surface_name() const;
};

// An aggregation applied at one head position, with its constant extra arguments.
struct HeadAggregation {
  Aggregation aggr;  // name and meet flag only until an aggregator is made
  std::vector<DataValue> args;
};

// The record of a surface name ("count", "min_cost"): exact and case-sensitive; null otherwise.
const Aggregation* get_aggr(std::string_view surface_name);

// Creates the normal aggregator of `aggr.name` in its initial state (replacing any held).
// `extra` holds the constant arguments after the aggregated variable; only "collect" reads
// them (its limit) and only it can fail, leaving `aggr` untouched.
void init_normal_aggr(Aggregation& aggr, std::span<const DataValue> extra);

// Creates the meet aggregator of `aggr.name` (replacing any held). Only for the eleven records
// with `is_meet`; others are left without one.
void init_meet_aggr(Aggregation& aggr);

// The registry, in table order.
std::span<const Aggregation> all_aggrs();

}  // namespace drelm
