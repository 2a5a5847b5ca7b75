#include "query/ra_iter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "data/errors.hpp"
#include "data/log.hpp"
#include "data/relation.hpp"
#include "data/stack_room.hpp"
#include "expr/bounds.hpp"
#include "expr/op.hpp"
#include "fts/pipeline.hpp"
#include "query/ra_iter_loaded.hpp"
#include "runtime/fts_index.hpp"
#include "runtime/hnsw.hpp"
#include "runtime/index_tokenizers.hpp"
#include "runtime/minhash_lsh.hpp"
#include "runtime/relation_read.hpp"

namespace drelm {

// What a join works out from its bindings.
struct RaJoinLayout {
  std::vector<std::size_t> left, right;  // the join columns of either side, pairwise
  std::vector<std::size_t> prefix;       // the left ones in the order of the right ones
  std::vector<std::size_t> drop;         // the eliminated output columns
  bool prefix_keys = false;              // the right ones are the first columns of the right side
};

struct RaPlanLayouts::State {
  std::unordered_map<const RaNode*, RaJoinLayout> joins;
  std::unordered_map<const RaNode*, std::vector<std::size_t>> drops;
};

RaPlanLayouts::RaPlanLayouts() : state_(std::make_unique<State>()) {}
RaPlanLayouts::~RaPlanLayouts() = default;
RaPlanLayouts::RaPlanLayouts(const RaPlanLayouts&) : RaPlanLayouts() {}
RaPlanLayouts& RaPlanLayouts::operator=(const RaPlanLayouts& other) {
  if (this != &other) state_ = std::make_unique<State>();
  return *this;
}

struct RaIterCache::State {
  std::unique_ptr<RaPlanLayouts::State> own;  // made when the plan keeps none
  RaPlanLayouts::State* layouts = nullptr;    // `own` or the plan's kept ones
  struct Reader {
    std::optional<RelationPrefixReader> reader;
    bool busy = false;  // lent to a live source
    // Probes so far, and the relation read into memory while they go on (see StoredSource).
    std::size_t probes = 0;
    std::optional<LoadedRelation> loaded;
    bool too_large = false;
  };
  std::unordered_map<const RaStored*, Reader> readers;
  // Iterators handed back for reuse, by plan node and delta rule. Declared after `readers`, so
  // dropped before them: a kept stored source gives its reader back on the way.
  std::map<std::pair<const RaNode*, const RuleSymbol*>, TupleIterBox> kept;
};

RaIterCache::RaIterCache(RaPlanLayouts* kept) : state_(std::make_unique<State>()) {
  if (kept != nullptr) {
    state_->layouts = &kept->state();
    return;
  }
  state_->own = std::make_unique<RaPlanLayouts::State>();
  state_->layouts = state_->own.get();
}
RaIterCache::~RaIterCache() = default;

void RaIterCache::forget_iterators() { state_->kept.clear(); }

namespace {

using Positions = std::vector<std::size_t>;

// Looks at the query's cancel flag once every 4096 rows that a loop reads or drops, so a query
// whose rows are all filtered out still ends close to its time limit.
class CancelTick {
 public:
  explicit CancelTick(const CancelFlag* flag) : flag_(flag) {}
  void operator()() {
    if (flag_ != nullptr && (++count_ & 4095U) == 0) check_cancel(*flag_);
  }
  const CancelFlag* flag() const { return flag_; }

 private:
  const CancelFlag* flag_;
  std::uint32_t count_ = 0;
};

Positions eliminated_positions(const std::vector<Symbol>& raw, const SymbolSet& eliminated) {
  Positions out;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (eliminated.contains(raw[i])) out.push_back(i);
  return out;
}

void remove_eliminated(Tuple& t, const Positions& drop) {
  if (drop.empty()) return;
  std::size_t w = 0;
  std::size_t d = 0;
  for (std::size_t r = 0; r < t.size(); ++r) {
    if (d < drop.size() && drop[d] == r) {
      ++d;
      continue;
    }
    if (w != r) t[w] = std::move(t[r]);
    ++w;
  }
  t.resize(w);
}

bool passes(const std::vector<CompiledFilter>& filters, std::span<const DataValue> row,
            std::vector<DataValue>& stack) {
  for (const CompiledFilter& f : filters)
    if (!eval_bytecode_pred(f.code, row, stack, f.span)) return false;
  return true;
}

spdlog::logger& ra_logger() {
  static const std::shared_ptr<spdlog::logger> logger = named_logger("drelm::query::ra");
  return *logger;
}

// The filters of a leaf's scan. A row they fail on (an error, not a rejection) is logged at
// debug, in its debug form, before the error goes on.
bool scan_passes(const std::vector<CompiledFilter>& filters, std::span<const DataValue> row,
                 std::vector<DataValue>& stack) {
  if (filters.empty()) return true;
  try {
    return passes(filters, row, stack);
  } catch (...) {
    if (ra_logger().should_log(spdlog::level::debug)) ra_logger().debug("{}", tuple_text(row));
    throw;
  }
}

bool keys_form_prefix(Positions right) {
  std::ranges::sort(right);
  for (std::size_t i = 0; i < right.size(); ++i)
    if (right[i] != i) return false;
  return true;
}

struct JoinPositions {
  Positions left;
  Positions right;
};

JoinPositions join_positions(const RaJoin& j) {
  std::size_t n = std::min(j.left_keys.size(), j.right_keys.size());
  std::vector<Symbol> lk(j.left_keys.begin(), j.left_keys.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<Symbol> rk(j.right_keys.begin(),
                         j.right_keys.begin() + static_cast<std::ptrdiff_t>(n));
  return {binding_positions_of(output_bindings(*j.left), lk),
          binding_positions_of(output_bindings(*j.right), rk)};
}

// The left positions in the order of the right positions they pair with: the prefix of the right
// side's columns that a left row fixes.
Positions prefix_order(const JoinPositions& p) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < p.left.size(); ++i) pairs.emplace_back(p.right[i], p.left[i]);
  std::ranges::sort(pairs);
  Positions out;
  for (const auto& [_, l] : pairs) out.push_back(l);
  return out;
}

RaJoinLayout join_layout(const RaNode& node, const RaJoin& j) {
  JoinPositions pos = join_positions(j);
  RaJoinLayout out;
  out.prefix_keys = keys_form_prefix(pos.right);
  out.prefix = prefix_order(pos);
  out.drop = eliminated_positions(plan_bindings(node), j.eliminated);
  out.left = std::move(pos.left);
  out.right = std::move(pos.right);
  return out;
}

// The layout of a join: kept in the context's cache, else worked out into `local`.
const RaJoinLayout& layout_of(const RaNode& node, const RaJoin& j, const RaContext& ctx,
                              RaJoinLayout& local) {
  if (ctx.cache == nullptr) {
    local = join_layout(node, j);
    return local;
  }
  auto& joins = ctx.cache->state().layouts->joins;
  auto it = joins.find(&node);
  if (it == joins.end()) it = joins.emplace(&node, join_layout(node, j)).first;
  return it->second;
}

// The eliminated output columns of a filter or a unification.
Positions drop_of(const RaNode& node, const SymbolSet& eliminated, const RaContext& ctx) {
  if (ctx.cache == nullptr) return eliminated_positions(plan_bindings(node), eliminated);
  auto& drops = ctx.cache->state().layouts->drops;
  auto it = drops.find(&node);
  if (it == drops.end())
    it = drops.emplace(&node, eliminated_positions(plan_bindings(node), eliminated)).first;
  return it->second;
}

const EpochStore& store_of(const RaContext& ctx, const RuleSymbol& rule) {
  auto it = ctx.stores.find(rule);
  if (it == ctx.stores.end())
    throw adhoc_error("program logic error: no store for rule " + rule_symbol_text(rule));
  return it->second;
}

// Rows of one leaf (a rule store or a stored relation) that begin with a prefix, filtered by
// the leaf's own filters.
class LeafSource {
 public:
  virtual ~LeafSource() = default;
  virtual void open(std::span<const DataValue> prefix) = 0;
  virtual bool next(Tuple& out) = 0;
  // As `next`, but the row may be a view into the source (valid until its next call), which
  // spares a copy where the rows are held in memory.
  virtual bool next_view(std::span<const DataValue>& out) {
    if (!next(view_buf_)) return false;
    out = view_buf_;
    return true;
  }
  // Whether the source reads ahead on the probes it is told of (expect_probes).
  virtual bool plans_probes() const { return false; }
  // The prefixes of the probes to come, `width` values each in the order they will be opened;
  // `more`: further probes may follow them. Told once, before the first of them is opened.
  virtual void expect_probes(std::span<const DataValue> /*prefixes*/, std::size_t /*width*/,
                             bool /*more*/) {}

 private:
  Tuple view_buf_;
};

class TempSource final : public LeafSource {
 public:
  // `logs_failures`: a row its filters fail on is logged as a scan's (scan_passes); the right
  // side of a prefix join logs none.
  TempSource(const EpochStore& store, bool delta, const std::vector<CompiledFilter>& filters,
             CancelTick tick, bool logs_failures)
      : store_(store), delta_(delta), filters_(filters), tick_(tick), logs_(logs_failures) {}
  void open(std::span<const DataValue> prefix) override {
    scan_.emplace(delta_ ? temp_store_delta_prefix_scan(store_, prefix)
                         : temp_store_prefix_scan(store_, prefix));
  }
  bool next(Tuple& out) override {
    while (auto row = scan_->next()) {
      tick_();
      out.assign(row->key.begin(), row->key.end());
      out.insert(out.end(), row->value.begin(), row->value.end());
      if (keeps(out)) return true;
    }
    return false;
  }
  bool next_view(std::span<const DataValue>& out) override {
    while (auto row = scan_->next()) {
      tick_();
      if (!row->value.empty()) {
        // A meet store's row: its group key and aggregated values are held apart.
        buf_.assign(row->key.begin(), row->key.end());
        buf_.insert(buf_.end(), row->value.begin(), row->value.end());
        out = buf_;
      } else {
        out = row->key;
      }
      if (keeps(out)) return true;
    }
    return false;
  }

 private:
  bool keeps(std::span<const DataValue> row) {
    if (logs_) return scan_passes(filters_, row, stack_);
    return filters_.empty() || passes(filters_, row, stack_);
  }

  const EpochStore& store_;
  bool delta_;
  const std::vector<CompiledFilter>& filters_;
  CancelTick tick_;
  bool logs_;
  std::optional<TempStoreScan> scan_;
  Tuple buf_;
  std::vector<DataValue> stack_;
};

// Whether a filter compares a column that holds numbers alone (no null) with a number constant:
// such a filter never fails, so a row it drops may go unread.
bool numeric_comparison(const Expr& f, const RaStored& s) {
  if (!f.is_apply() || f.as_apply().args.size() != 2) return false;
  const ExprApply& a = f.as_apply();
  if (!is_op(a.op, "OP_GE") && !is_op(a.op, "OP_GT") && !is_op(a.op, "OP_LE") &&
      !is_op(a.op, "OP_LT"))
    return false;
  const Expr& x = a.args[0];
  const Expr& y = a.args[1];
  const Expr& var = x.is_binding() ? x : y;
  const Expr& other = x.is_binding() ? y : x;
  if (!var.is_binding() || !other.is_const()) return false;
  const DataValue& c = other.as_const().val;
  if (!c.is_num() || (c.is_float() && std::isnan(c.get_float()))) return false;
  const auto& meta = s.relation.metadata;
  auto it = std::ranges::find(s.bindings, var.as_binding().var);
  if (it == s.bindings.end()) return false;
  const auto col = static_cast<std::size_t>(it - s.bindings.begin());
  if (col >= meta.keys.size() + meta.non_keys.size()) return false;
  const NullableColType& t =
      col < meta.keys.size() ? meta.keys[col].typing : meta.non_keys[col - meta.keys.size()].typing;
  return !t.nullable &&
         (t.coltype.kind == ColTypeKind::Int || t.coltype.kind == ColTypeKind::Float);
}

// The range of the key column after a prefix of `width` columns that the node's first filters
// allow, when they narrow it. Only a leading run of never-failing comparisons counts: every row
// outside the range is dropped by one of them before any later filter could fail on it.
struct NextKeyRange {
  bool narrowed = false;
  DataValue lower, upper;
};

NextKeyRange next_key_range(const RaStored& s, std::size_t width) {
  if (width >= s.relation.metadata.keys.size() || width >= s.bindings.size()) return {};
  const Symbol& var = s.bindings[width];
  if (std::ranges::count(s.bindings, var) != 1) return {};
  std::size_t n = 0;
  while (n < s.filters.size() && numeric_comparison(s.filters[n], s)) ++n;
  if (n == 0) return {};
  KeyBounds b = extract_bound(std::span(s.filters).first(n), std::span(&var, 1));
  if (b.lower[0].is_null() && b.upper[0].is_bot()) return {};
  return {true, std::move(b.lower[0]), std::move(b.upper[0])};
}

// A stored relation's rows under a prefix: one lookup where the prefix holds every key column,
// otherwise one reader whose iterator every probe seeks again (the cache's, when it has one
// free).
class StoredSource final : public LeafSource {
 public:
  StoredSource(const RaStored& node, const ScriptTx& tx, CancelTick tick, RaIterCache* cache)
      : node_(node), tx_(tx), tick_(tick), cache_(cache) {}
  ~StoredSource() override {
    if (busy_ != nullptr) *busy_ = false;
  }
  StoredSource(const StoredSource&) = delete;
  StoredSource& operator=(const StoredSource&) = delete;
  void open(std::span<const DataValue> prefix) override {
    prefix_.assign(prefix.begin(), prefix.end());
    point_.reset();
    scanning_ = false;
    seq_.reset();
    loaded_ = nullptr;
    const std::size_t keys = node_.relation.metadata.keys.size();
    if (LoadedRelation* held = node_.valid_at ? nullptr : loaded()) {
      if (auto run = held->known_range(prefix.first(std::min(prefix.size(), keys)))) {
        loaded_ = held;
        std::tie(at_, end_) = *run;
        return;
      }
    }
    if (!node_.valid_at && prefix.size() >= keys && keys > 0) {
      point_ = relation_get(node_.relation, tx_, prefix.first(keys));
      point_taken_ = false;
      return;
    }
    if (node_.valid_at) {
      seq_ = relation_skip_scan_prefix(node_.relation, tx_, prefix, *node_.valid_at);
      return;
    }
    if (reader_ == nullptr) reader_ = take_reader();
    const NextKeyRange& range = range_after(prefix.size());
    if (range.narrowed)
      reader_->open_bounded(prefix, range.lower, range.upper);
    else
      reader_->open(prefix);
    scanning_ = true;
  }
  bool next_view(std::span<const DataValue>& out) override {
    if (loaded_ == nullptr) {
      if (!next(buf_)) return false;
      out = buf_;
      return true;
    }
    while (true) {
      tick_();
      if (at_ == end_) return false;
      out = loaded_->row(at_++);
      if (!matches_prefix(out)) continue;
      if (scan_passes(node_.compiled_filters, out, stack_)) return true;
    }
  }
  bool plans_probes() const override { return cache_ != nullptr && !node_.valid_at; }
  // Probes told ahead that will seek more than reading the whole relation would cost have it
  // read into memory at once, rather than first seeking while it is read a part at a time. The
  // relation's size is estimated from a first part read: the share of the probes that fall
  // in it.
  void expect_probes(std::span<const DataValue> prefixes, std::size_t width, bool more) override {
    (void)more;  // the probes told are a lower bound either way
    const std::size_t keys = node_.relation.metadata.keys.size();
    const std::size_t w = std::min(width, keys);
    const std::size_t count = width == 0 ? 0 : prefixes.size() / width;
    if (w == 0 || count < kPlannedProbes) return;
    if (slot_ == nullptr) slot_ = &cache_->state().readers[&node_];
    auto& slot = *slot_;
    if (slot.too_large || (slot.loaded && slot.loaded->complete())) return;
    LoadedRelation& held = slot.loaded ? *slot.loaded : slot.loaded.emplace(node_.relation, tx_);
    if (held.read_until(std::max(held.size(), kSampleRows), tick_.flag()) || held.size() == 0)
      return;
    const auto last = held.row(held.size() - 1).first(w);
    std::size_t hits = 0, hit_rows = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto prefix = prefixes.subspan(i * width, w);
      if (tuple_cmp(prefix, last) >= 0) continue;
      ++hits;
      if (auto run = held.known_range(prefix)) hit_rows += run->second - run->first;
    }
    const double rows = static_cast<double>(held.size()) * static_cast<double>(count + 1) /
                        static_cast<double>(hits + 1);
    const double per_probe =
        kSeekRows + (hits == 0 ? 1.0 : static_cast<double>(hit_rows) / static_cast<double>(hits));
    if (static_cast<double>(count - hits) * per_probe < rows - static_cast<double>(held.size())) {
      seek_told_ = count;
      return;
    }
    if (!held.read_until(kMaxLoadedRows, tick_.flag())) slot.too_large = true;
  }
  bool next(Tuple& out) override {
    while (true) {
      tick_();
      if (loaded_ != nullptr) {
        if (at_ == end_) return false;
        auto row = loaded_->row(at_++);
        out.assign(row.begin(), row.end());
      } else if (scanning_) {
        if (!reader_->next(out)) return false;
      } else if (seq_) {
        auto row = seq_->next();
        if (!row) return false;
        out = std::move(*row);
      } else {
        if (point_taken_ || !point_) return false;
        point_taken_ = true;
        out = std::move(*point_);
      }
      if (!matches_prefix(out)) continue;
      if (scan_passes(node_.compiled_filters, out, stack_)) return true;
    }
  }

 private:
  // Past the first probes of an evaluation, the relation is read into memory a few rows per
  // probe, and a probe whose rows are all among those read is answered there: a relation that
  // the many probes of a recursive rule read costs one scan, and one large beside its probes is
  // read only in part, that part still serving the probes that fall in it. No more than a bound
  // of rows is ever held. The rows held stay until the evaluation ends (sources may be reading
  // them), and only grow.
  static constexpr std::size_t kFirstLoad = 64;
  static constexpr std::size_t kRowsPerProbe = 8;
  static constexpr std::size_t kMaxLoadedRows = std::size_t{1} << 20;
  // Probes told ahead are planned from this many on, on a first part of this many rows; a seek
  // costs about as much as reading this many rows in order.
  static constexpr std::size_t kPlannedProbes = 512;
  static constexpr std::size_t kSampleRows = 1024;
  static constexpr double kSeekRows = 10;

  LoadedRelation* loaded() {
    if (cache_ == nullptr) return nullptr;
    if (slot_ == nullptr) slot_ = &cache_->state().readers[&node_];
    auto& slot = *slot_;
    LoadedRelation* held = slot.loaded ? &*slot.loaded : nullptr;
    if (held != nullptr && held->complete()) return held;
    // Probes told ahead and found cheaper to seek read no further rows.
    if (seek_told_ > 0) {
      --seek_told_;
      return held;
    }
    if (slot.too_large || ++slot.probes < kFirstLoad) return held;
    if (held == nullptr) held = &slot.loaded.emplace(node_.relation, tx_);
    if (held->size() >= slot.probes * kRowsPerProbe) return held;
    // Reads on in steps of twice what is held, not a few rows at every probe.
    const std::size_t want =
        std::min(std::max(held->size() * 2, slot.probes * kRowsPerProbe), kMaxLoadedRows);
    if (!held->read_until(want, tick_.flag()) && want >= kMaxLoadedRows) slot.too_large = true;
    return held;
  }

  const NextKeyRange& range_after(std::size_t width) {
    if (ranges_.size() <= width) ranges_.resize(width + 1);
    if (!ranges_[width]) ranges_[width] = next_key_range(node_, width);
    return *ranges_[width];
  }

  RelationPrefixReader* take_reader() {
    if (cache_ != nullptr) {
      auto& slot = cache_->state().readers[&node_];
      if (!slot.busy) {
        if (!slot.reader) slot.reader.emplace(node_.relation, tx_);
        slot.busy = true;
        busy_ = &slot.busy;
        return &*slot.reader;
      }
    }
    own_.emplace(node_.relation, tx_);
    return &*own_;
  }

  // The store matches the key part of the prefix; non-key columns of it are compared here.
  bool matches_prefix(std::span<const DataValue> row) const {
    for (std::size_t i = node_.relation.metadata.keys.size(); i < prefix_.size(); ++i)
      if (i >= row.size() || !(row[i] == prefix_[i])) return false;
    return true;
  }

  const RaStored& node_;
  const ScriptTx& tx_;
  CancelTick tick_;
  RaIterCache* cache_;
  Tuple prefix_;
  std::optional<RelationPrefixReader> own_;
  RelationPrefixReader* reader_ = nullptr;  // own_'s or the cache's
  bool* busy_ = nullptr;                    // the cache's mark of the reader lent to this source
  bool scanning_ = false;
  std::unique_ptr<TupleSequence> seq_;
  std::optional<Tuple> point_;
  bool point_taken_ = true;
  RaIterCache::State::Reader* slot_ = nullptr;  // the cache's entry of this node
  LoadedRelation* loaded_ = nullptr;
  std::size_t seek_told_ = 0;                        // probes told ahead still to come that seek
  std::size_t at_ = 0, end_ = 0;                     // the loaded rows under the prefix
  std::vector<std::optional<NextKeyRange>> ranges_;  // by prefix width, once worked out
  Tuple buf_;  // next_view's row when the rows are not held in memory
  std::vector<DataValue> stack_;
};

// `prefix_join`: the source is a positive join's right side, whose failing rows go unlogged.
std::unique_ptr<LeafSource> leaf_source(const RaNode& node, const RaContext& ctx, bool allow_delta,
                                        bool prefix_join = false) {
  if (const auto* t = std::get_if<RaTempStore>(&node.node)) {
    bool delta = allow_delta && ctx.delta_rule != nullptr && *ctx.delta_rule == t->rule;
    return std::make_unique<TempSource>(store_of(ctx, t->rule), delta, t->compiled_filters,
                                        CancelTick(ctx.cancel), !prefix_join);
  }
  return std::make_unique<StoredSource>(std::get<RaStored>(node.node), ctx.tx,
                                        CancelTick(ctx.cancel), ctx.cache);
}

bool is_leaf(const RaNode& n) {
  return std::holds_alternative<RaTempStore>(n.node) || std::holds_alternative<RaStored>(n.node);
}

// Iterators over a child pull its rows one call deeper per plan level: each looks at the room left
// on the stack first, as building them does.
class LeafIter final : public TupleIter {
 public:
  explicit LeafIter(std::unique_ptr<LeafSource> src) : src_(std::move(src)) { src_->open({}); }
  bool next(Tuple& out) override { return src_->next(out); }
  bool reset() override {
    src_->open({});
    return true;
  }

 private:
  std::unique_ptr<LeafSource> src_;
};

class FixedIter final : public TupleIter {
 public:
  FixedIter(const RaFixed& f) : f_(f), drop_(eliminated_positions(f.bindings, f.eliminated)) {}
  bool next(Tuple& out) override {
    if (i_ >= f_.rows.size()) return false;
    out = f_.rows[i_++];
    remove_eliminated(out, drop_);
    return true;
  }
  bool reset() override {
    i_ = 0;
    return true;
  }

 private:
  const RaFixed& f_;
  Positions drop_;
  std::size_t i_ = 0;
};

// `left` then `right` into `out`, less the columns at `drop` (ascending), each kept column
// assigned once over the row `out` held before (of the same width, as a join's rows are).
void append(Tuple& out, std::span<const DataValue> left, std::span<const DataValue> right,
            const Positions& drop) {
  const std::size_t total = left.size() + right.size();
  if (drop.empty() || drop.back() >= total) {
    out.assign(left.begin(), left.end());
    out.insert(out.end(), right.begin(), right.end());
    if (!drop.empty()) remove_eliminated(out, drop);
    return;
  }
  out.resize(total - drop.size());
  DataValue* w = out.data();
  std::size_t d = 0;
  std::size_t at = 0;
  for (std::span<const DataValue> side : {left, right}) {
    for (const DataValue& v : side) {
      if (d < drop.size() && drop[d] == at)
        ++d;
      else
        *w++ = v;
      ++at;
    }
  }
}

// append's columns for one pair of row widths, worked out once: a join's rows keep their widths,
// so each joined row is then one copy per kept column, with no test against `drop` per column.
class KeptColumns {
 public:
  void fill(Tuple& out, std::span<const DataValue> left, std::span<const DataValue> right,
            const Positions& drop) {
    if (left.size() != left_width_ || right.size() != right_width_) plan(left, right, drop);
    if (!direct_) {
      append(out, left, right, drop);
      return;
    }
    out.resize(left_.size() + right_.size());
    DataValue* w = out.data();
    for (std::uint32_t i : left_) *w++ = left[i];
    for (std::uint32_t i : right_) *w++ = right[i];
  }

 private:
  void plan(std::span<const DataValue> left, std::span<const DataValue> right,
            const Positions& drop) {
    left_width_ = left.size();
    right_width_ = right.size();
    const std::size_t total = left.size() + right.size();
    direct_ = drop.empty() || drop.back() < total;
    left_.clear();
    right_.clear();
    if (!direct_) return;
    std::size_t d = 0;
    for (std::size_t at = 0; at < total; ++at) {
      if (d < drop.size() && drop[d] == at) {
        ++d;
        continue;
      }
      if (at < left.size())
        left_.push_back(static_cast<std::uint32_t>(at));
      else
        right_.push_back(static_cast<std::uint32_t>(at - left.size()));
    }
  }

  std::size_t left_width_ = SIZE_MAX, right_width_ = SIZE_MAX;
  bool direct_ = false;
  std::vector<std::uint32_t> left_, right_;
};

Tuple values_at(const Tuple& t, const Positions& pos) {
  Tuple out;
  out.reserve(pos.size());
  for (std::size_t p : pos) out.push_back(t[p]);
  return out;
}

// values_at into `out`, whose buffer is reused.
void values_into(const Tuple& t, const Positions& pos, Tuple& out) {
  out.clear();
  for (std::size_t p : pos) out.push_back(t[p]);
}

// Joins with constant rows on the right, or a materialised right side: a map from join values
// to the right rows that have them, probed per left row.
class MapJoinIter final : public TupleIter {
 public:
  MapJoinIter(TupleIterBox left, std::map<Tuple, std::vector<Tuple>> right, Positions left_pos,
              Positions drop, CancelTick tick)
      : left_(std::move(left)),
        right_(std::move(right)),
        left_pos_(std::move(left_pos)),
        drop_(std::move(drop)),
        tick_(tick) {}
  bool next(Tuple& out) override {
    check_stack_room();
    while (true) {
      if (matches_ != nullptr && idx_ < matches_->size()) {
        append(out, cur_, (*matches_)[idx_++], drop_);
        return true;
      }
      if (right_.empty() || !left_->next(cur_)) return false;
      tick_();
      auto it = right_.find(values_at(cur_, left_pos_));
      matches_ = it == right_.end() ? nullptr : &it->second;
      idx_ = 0;
    }
  }

 private:
  TupleIterBox left_;
  std::map<Tuple, std::vector<Tuple>> right_;
  Positions left_pos_;
  Positions drop_;
  CancelTick tick_;
  Tuple cur_;
  const std::vector<Tuple>* matches_ = nullptr;
  std::size_t idx_ = 0;
};

class PrefixJoinIter final : public TupleIter {
 public:
  // `lay` is borrowed when it lives in the evaluation's cache, else copied.
  PrefixJoinIter(TupleIterBox left, std::unique_ptr<LeafSource> right, const RaJoinLayout& lay,
                 bool borrowed, CancelTick tick)
      : left_(std::move(left)),
        right_(std::move(right)),
        own_(borrowed ? std::nullopt : std::optional<RaJoinLayout>(lay)),
        prefix_pos_(own_ ? own_->prefix : lay.prefix),
        drop_(own_ ? own_->drop : lay.drop),
        tick_(tick) {}
  bool next(Tuple& out) override {
    while (true) {
      if (open_) {
        std::span<const DataValue> row;
        if (right_->next_view(row)) {
          kept_.fill(out, cur_, row, drop_);
          return true;
        }
        open_ = false;
      }
      // Only the left side goes a level deeper (the right is a leaf's rows).
      check_stack_room();
      if (!next_left()) return false;
      tick_();
      values_into(cur_, prefix_pos_, prefix_);
      right_->open(prefix_);
      open_ = true;
    }
  }
  // The right side is opened again for each left row.
  bool reset() override {
    open_ = false;
    planned_ = false;
    ended_ = false;
    ahead_.clear();
    ahead_at_ = 0;
    ahead_error_ = nullptr;
    return left_->reset();
  }

 private:
  // A right side that plans its probes is told the first left rows' prefixes before the first
  // probe: those rows are read ahead and then taken from here in their order. An error met
  // while reading ahead is thrown where the left rows would have thrown it, after the rows
  // before it; a consumer that stops earlier never sees it.
  static constexpr std::size_t kLookAhead = 16384;

  bool next_left() {
    if (!planned_) {
      planned_ = true;
      if (right_->plans_probes()) look_ahead();
    }
    if (ahead_at_ < ahead_.size()) {
      cur_ = std::move(ahead_[ahead_at_++]);
      if (ahead_at_ == ahead_.size()) {
        ahead_.clear();
        ahead_at_ = 0;
      }
      return true;
    }
    if (ahead_error_) {
      ended_ = true;
      std::rethrow_exception(std::exchange(ahead_error_, nullptr));
    }
    return !ended_ && left_->next(cur_);
  }

  void look_ahead() {
    std::vector<DataValue> prefixes;
    try {
      Tuple row;
      while (ahead_.size() < kLookAhead) {
        if (!left_->next(row)) {
          ended_ = true;
          break;
        }
        for (std::size_t p : prefix_pos_) prefixes.push_back(row[p]);
        ahead_.push_back(std::move(row));
      }
    } catch (...) {
      ahead_error_ = std::current_exception();
    }
    right_->expect_probes(prefixes, prefix_pos_.size(), !ended_ && !ahead_error_);
  }

  TupleIterBox left_;
  std::unique_ptr<LeafSource> right_;
  std::optional<RaJoinLayout> own_;
  const Positions& prefix_pos_;
  const Positions& drop_;
  CancelTick tick_;
  Tuple cur_, prefix_;
  KeptColumns kept_;
  bool open_ = false;
  bool planned_ = false;  // the right side was told of the rows read ahead
  bool ended_ = false;    // the left rows ended while read ahead
  std::vector<Tuple> ahead_;
  std::size_t ahead_at_ = 0;
  std::exception_ptr ahead_error_;
};

class NegPrefixIter final : public TupleIter {
 public:
  NegPrefixIter(TupleIterBox left, std::unique_ptr<LeafSource> right, Positions prefix_pos,
                Positions drop, CancelTick tick)
      : left_(std::move(left)),
        right_(std::move(right)),
        prefix_pos_(std::move(prefix_pos)),
        drop_(std::move(drop)),
        tick_(tick) {}
  bool next(Tuple& out) override {
    check_stack_room();
    while (left_->next(out)) {
      tick_();
      values_into(out, prefix_pos_, prefix_);
      right_->open(prefix_);
      if (right_->next(row_)) continue;
      remove_eliminated(out, drop_);
      return true;
    }
    return false;
  }

 private:
  TupleIterBox left_;
  std::unique_ptr<LeafSource> right_;
  Positions prefix_pos_;
  Positions drop_;
  CancelTick tick_;
  Tuple prefix_, row_;
};

class NegSetIter final : public TupleIter {
 public:
  NegSetIter(TupleIterBox left, std::set<Tuple> right, Positions left_pos, Positions drop,
             CancelTick tick)
      : left_(std::move(left)),
        right_(std::move(right)),
        left_pos_(std::move(left_pos)),
        drop_(std::move(drop)),
        tick_(tick) {}
  bool next(Tuple& out) override {
    check_stack_room();
    while (left_->next(out)) {
      tick_();
      if (right_.contains(values_at(out, left_pos_))) continue;
      remove_eliminated(out, drop_);
      return true;
    }
    return false;
  }

 private:
  TupleIterBox left_;
  std::set<Tuple> right_;
  Positions left_pos_;
  Positions drop_;
  CancelTick tick_;
};

class ReorderIter final : public TupleIter {
 public:
  ReorderIter(TupleIterBox child, Positions pos) : child_(std::move(child)), pos_(std::move(pos)) {}
  bool next(Tuple& out) override {
    check_stack_room();
    if (!child_->next(row_)) return false;
    out = values_at(row_, pos_);
    return true;
  }
  bool reset() override { return child_->reset(); }

 private:
  TupleIterBox child_;
  Positions pos_;
  Tuple row_;
};

class FilterIter final : public TupleIter {
 public:
  FilterIter(TupleIterBox child, const RaFilter& f, Positions drop, CancelTick tick)
      : child_(std::move(child)), f_(f), drop_(std::move(drop)), tick_(tick) {}
  bool next(Tuple& out) override {
    check_stack_room();
    while (child_->next(out)) {
      tick_();
      if (!passes(f_.compiled_filters, out, stack_)) continue;
      remove_eliminated(out, drop_);
      return true;
    }
    return false;
  }
  bool reset() override { return child_->reset(); }

 private:
  TupleIterBox child_;
  const RaFilter& f_;
  Positions drop_;
  CancelTick tick_;
  std::vector<DataValue> stack_;
};

class UnifyIter final : public TupleIter {
 public:
  UnifyIter(TupleIterBox child, const RaUnify& u, Positions drop)
      : child_(std::move(child)), u_(u), drop_(std::move(drop)) {}
  bool next(Tuple& out) override {
    check_stack_room();
    if (!u_.spread) {
      if (!child_->next(out)) return false;
      DataValue v = eval_bytecode(u_.compiled_expr, out, stack_);
      out.push_back(std::move(v));
      remove_eliminated(out, drop_);
      return true;
    }
    while (true) {
      if (idx_ < items_.size()) {
        out = row_;
        out.push_back(items_[idx_++]);
        remove_eliminated(out, drop_);
        return true;
      }
      if (!child_->next(row_)) return false;
      DataValue v = eval_bytecode(u_.compiled_expr, row_, stack_);
      if (!v.is_list()) throw report_bad_spread_unification(u_.span);
      auto items = v.get_list();
      items_.assign(items.begin(), items.end());
      idx_ = 0;
    }
  }

 private:
  TupleIterBox child_;
  const RaUnify& u_;
  Positions drop_;
  std::vector<DataValue> stack_;
  Tuple row_;
  std::vector<DataValue> items_;
  std::size_t idx_ = 0;
};

// The text of a full-text query value: a string, or a list of strings joined by " OR ".
std::string fts_query_text(const DataValue& query) {
  auto refuse = [](const DataValue& v) {
    return adhoc_error("Expected string for FTS search, got " + data_value_text(v));
  };
  if (query.is_str()) return std::string(query.get_str());
  if (!query.is_list()) throw refuse(query);
  std::string text;
  for (const DataValue& item : query.get_list()) {
    if (!item.is_str()) throw refuse(item);
    if (!text.empty()) text += " OR ";
    text += item.get_str();
  }
  return text;
}

// Runs one index search per row of the child, appending each found row to it.
class SearchIter final : public TupleIter {
 public:
  SearchIter(TupleIterBox child, const RaSearch& s, std::size_t query_pos, const ScriptTx& tx,
             const CancelFlag* cancel)
      : child_(std::move(child)), s_(s), query_pos_(query_pos), tx_(tx), cancel_(cancel) {
    const SearchSpec& spec = s.spec;
    // Columns bound to no variable (wildcards) are read by nothing after the search.
    for (const Symbol& b : spec.bindings) unbound_.push_back(b.view().starts_with("~") ? 1 : 0);
    if (spec.kind == SearchKind::Fts || spec.kind == SearchKind::Lsh) {
      const auto& [tokenizer, filters] = std::visit(
          [](const auto& m)
              -> std::pair<const TokenizerConfig&, const std::vector<TokenizerConfig>&> {
            if constexpr (requires { m.tokenizer; }) {
              return {m.tokenizer, m.filters};
            } else {
              static const TokenizerConfig none;
              static const std::vector<TokenizerConfig> no_filters;
              return {none, no_filters};
            }
          },
          spec.manifest);
      pipeline_ = index_pipeline(tx, spec.index.name, tokenizer, filters);
    }
    if (const auto* m = std::get_if<MinHashLshIndexManifest>(&spec.manifest)) {
      for (std::size_t i = 0; i + 3 < m->perms.size(); i += 4)
        seeds_.push_back(static_cast<std::uint32_t>(m->perms[i]) |
                         static_cast<std::uint32_t>(m->perms[i + 1]) << 8 |
                         static_cast<std::uint32_t>(m->perms[i + 2]) << 16 |
                         static_cast<std::uint32_t>(m->perms[i + 3]) << 24);
    }
  }

  bool next(Tuple& out) override {
    check_stack_room();
    while (true) {
      if (idx_ < found_.size()) {
        // Each found row is read once: its values move into the output.
        Tuple& found = found_[idx_++];
        out.assign(row_.begin(), row_.end());
        out.insert(out.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
        return true;
      }
      if (!child_->next(row_)) return false;
      // One search may read many rows that its filter drops.
      if (cancel_ != nullptr) check_cancel(*cancel_);
      found_ = search(row_[query_pos_]);
      idx_ = 0;
    }
  }

 private:
  std::vector<Tuple> search(const DataValue& query) {
    const SearchSpec& spec = s_.spec;
    std::span<const Bytecode> filter;
    SourceSpan filter_span;
    if (s_.compiled_filter) {
      filter = s_.compiled_filter->code;
      filter_span = s_.compiled_filter->span;
    }
    switch (spec.kind) {
      case SearchKind::Hnsw: {
        if (!query.is_vec()) throw adhoc_error("Expected vector, got " + data_value_text(query));
        HnswSearchParams p;
        p.refs =
            HnswIndexRefs{&spec.base, &spec.index, &std::get<HnswIndexManifest>(spec.manifest)};
        p.k = spec.k.value_or(1);
        p.ef = spec.ef;
        p.radius = spec.radius;
        p.filter = filter;
        p.filter_span = filter_span;
        p.bind_field = spec.bind_field.has_value();
        p.bind_field_idx = spec.bind_field_idx.has_value();
        p.bind_distance = spec.bind_distance.has_value();
        p.bind_vector = spec.bind_vector.has_value();
        p.unread = unbound_;
        return hnsw_knn_search(tx_, query.get_vec(), p, stack_);
      }
      case SearchKind::Fts: {
        const std::string text = fts_query_text(query);
        FtsSearchParams p;
        p.base = &spec.base;
        p.index = &spec.index;
        p.kind = spec.score_kind == SearchScoreKind::Tf ? FtsScoreKind::Tf : FtsScoreKind::TfIdf;
        p.k = spec.k;
        p.bind_score = spec.bind_score.has_value();
        p.filter = filter;
        p.filter_span = filter_span;
        return fts_search_rows(tx_, text, p, *pipeline_, stack_, counts_);
      }
      case SearchKind::Lsh: {
        LshSearchParams p;
        p.base = &spec.base;
        p.refs = LshIndexRefs{&spec.index, &spec.inverse,
                              &std::get<MinHashLshIndexManifest>(spec.manifest), seeds_};
        p.k = spec.k;
        p.filter = filter;
        p.filter_span = filter_span;
        return lsh_search(tx_, query, p, *pipeline_, stack_);
      }
    }
    return {};
  }

  TupleIterBox child_;
  const RaSearch& s_;
  std::size_t query_pos_;
  const ScriptTx& tx_;
  const CancelFlag* cancel_;
  TokenPipelinePtr pipeline_;
  std::vector<std::uint32_t> seeds_;
  std::vector<std::uint8_t> unbound_;  // by column of the base relation
  RowCountCache counts_;
  std::vector<DataValue> stack_;
  Tuple row_;
  std::vector<Tuple> found_;
  std::size_t idx_ = 0;
};

// A join over the iterator of its left side.
TupleIterBox join_iter(const RaNode& node, const RaJoin& j, TupleIterBox left,
                       const RaContext& ctx) {
  RaJoinLayout local;
  const RaJoinLayout& lay = layout_of(node, j, ctx, local);
  if (j.negated) {
    if (!is_leaf(*j.right)) throw adhoc_error("program logic error: negated join on a non-leaf");
    auto right = leaf_source(*j.right, ctx, false);
    if (lay.prefix_keys)
      return std::make_unique<NegPrefixIter>(std::move(left), std::move(right), lay.prefix,
                                             lay.drop, CancelTick(ctx.cancel));
    std::set<Tuple> keys;
    right->open({});
    Tuple row;
    while (right->next(row)) keys.insert(values_at(row, lay.right));
    return std::make_unique<NegSetIter>(std::move(left), std::move(keys), lay.left, lay.drop,
                                        CancelTick(ctx.cancel));
  }
  if (const auto* f = std::get_if<RaFixed>(&j.right->node)) {
    Positions right_drop = eliminated_positions(f->bindings, f->eliminated);
    std::map<Tuple, std::vector<Tuple>> rows;
    for (Tuple row : f->rows) {
      remove_eliminated(row, right_drop);
      Tuple key = values_at(row, lay.right);
      rows[std::move(key)].push_back(std::move(row));
    }
    return std::make_unique<MapJoinIter>(std::move(left), std::move(rows), lay.left, lay.drop,
                                         CancelTick(ctx.cancel));
  }
  if (std::holds_alternative<RaReorder>(j.right->node)) throw adhoc_error("joining on reordered");
  if (const auto* r = std::get_if<RaJoin>(&j.right->node); r != nullptr && r->negated)
    throw adhoc_error("joining on NegJoin");
  if (is_leaf(*j.right) && lay.prefix_keys) {
    return std::make_unique<PrefixJoinIter>(std::move(left), leaf_source(*j.right, ctx, true, true),
                                            lay, ctx.cache != nullptr, CancelTick(ctx.cancel));
  }
  // Materialised: read the right side whole, then stream the left.
  if (ra_logger().should_log(spdlog::level::debug)) ra_logger().debug("using materialized join");
  TupleIterBox right = ra_iter(*j.right, ctx);
  std::map<Tuple, std::vector<Tuple>> rows;
  Tuple row;
  while (right->next(row)) rows[values_at(row, lay.right)].push_back(row);
  return std::make_unique<MapJoinIter>(std::move(left), std::move(rows), lay.left, lay.drop,
                                       CancelTick(ctx.cancel));
}

// The input a node's iterator pulls from (a join's left side), or null for a leaf; plans are deep
// along it.
const RaNode* spine_input(const RaNode& n) {
  if (const auto* j = std::get_if<RaJoin>(&n.node)) return j->left.get();
  if (const auto* r = std::get_if<RaReorder>(&n.node)) return r->child.get();
  if (const auto* f = std::get_if<RaFilter>(&n.node)) return f->child.get();
  if (const auto* s = std::get_if<RaSearch>(&n.node)) return s->child.get();
  if (const auto* u = std::get_if<RaUnify>(&n.node)) return u->child.get();
  return nullptr;
}

// The iterator of a node that is no leaf, over the iterator of its input.
TupleIterBox node_iter(const RaNode& node, TupleIterBox input, const RaContext& ctx) {
  if (const auto* j = std::get_if<RaJoin>(&node.node))
    return join_iter(node, *j, std::move(input), ctx);
  if (const auto* r = std::get_if<RaReorder>(&node.node)) {
    auto child_out = output_bindings(*r->child);
    Positions pos;
    for (const Symbol& s : r->order) {
      auto it = std::ranges::find(child_out, s);
      if (it == child_out.end()) throw adhoc_error("program logic error: reorder indices mismatch");
      pos.push_back(static_cast<std::size_t>(it - child_out.begin()));
    }
    return std::make_unique<ReorderIter>(std::move(input), std::move(pos));
  }
  if (const auto* f = std::get_if<RaFilter>(&node.node)) {
    Positions drop = drop_of(node, f->eliminated, ctx);
    return std::make_unique<FilterIter>(std::move(input), *f, std::move(drop),
                                        CancelTick(ctx.cancel));
  }
  if (const auto* s = std::get_if<RaSearch>(&node.node)) {
    auto child_out = output_bindings(*s->child);
    std::size_t query_pos = binding_positions_of(child_out, {s->spec.query}).front();
    return std::make_unique<SearchIter>(std::move(input), *s, query_pos, ctx.tx, ctx.cancel);
  }
  const auto& u = std::get<RaUnify>(node.node);
  Positions drop = drop_of(node, u.eliminated, ctx);
  return std::make_unique<UnifyIter>(std::move(input), u, std::move(drop));
}

}  // namespace

// Built from the leaf of the spine up in one loop, not one call deeper per level; only the
// right side of a materialised join is built by a call of its own.
TupleIterBox ra_iter(const RaNode& node, const RaContext& ctx) {
  check_stack_room();
  std::vector<const RaNode*> spine{&node};
  while (const RaNode* input = spine_input(*spine.back())) spine.push_back(input);
  const RaNode& leaf = *spine.back();
  TupleIterBox it;
  if (const auto* f = std::get_if<RaFixed>(&leaf.node))
    it = std::make_unique<FixedIter>(*f);
  else
    it = std::make_unique<LeafIter>(leaf_source(leaf, ctx, true));
  for (auto n = std::next(spine.rbegin()); n != spine.rend(); ++n)
    it = node_iter(**n, std::move(it), ctx);
  return it;
}

TupleIterBox ra_iter_again(const RaNode& node, const RaContext& ctx) {
  if (ctx.cache != nullptr) {
    auto& kept = ctx.cache->state().kept;
    // The entry stays, emptied, for the iterator's return: no map node per epoch.
    auto it = kept.find({&node, ctx.delta_rule});
    if (it != kept.end() && it->second) {
      TupleIterBox found = std::move(it->second);
      if (found->reset()) return found;
    }
  }
  return ra_iter(node, ctx);
}

void ra_iter_keep(const RaNode& node, const RaContext& ctx, TupleIterBox it) {
  if (ctx.cache != nullptr) ctx.cache->state().kept[{&node, ctx.delta_rule}] = std::move(it);
}

std::string join_kind_name(const RaNode& node) {
  const auto& j = std::get<RaJoin>(node.node);
  JoinPositions pos = join_positions(j);
  bool prefix = keys_form_prefix(pos.right);
  bool temp = std::holds_alternative<RaTempStore>(j.right->node);
  if (j.negated)
    return std::string(temp ? "mem_neg_" : "stored_neg_") + (prefix ? "prefix_join" : "mat_join");
  if (const auto* f = std::get_if<RaFixed>(&j.right->node))
    return f->rows.empty() ? "null_join" : f->rows.size() == 1 ? "singleton_join" : "fixed_join";
  if (is_leaf(*j.right))
    return std::string(temp ? "mem_" : "stored_") + (prefix ? "prefix_join" : "mat_join");
  if (const auto* s = std::get_if<RaSearch>(&j.right->node)) {
    switch (s->spec.kind) {
      case SearchKind::Hnsw:
        return "hnsw_search_join";
      case SearchKind::Fts:
        return "fts_search_join";
      case SearchKind::Lsh:
        return "lsh_search_join";
    }
  }
  if (std::holds_alternative<RaReorder>(j.right->node)) return "joining on reordered";
  if (const auto* r = std::get_if<RaJoin>(&j.right->node); r != nullptr && r->negated)
    return "joining on NegJoin";
  return "generic_mat_join";
}

}  // namespace drelm
