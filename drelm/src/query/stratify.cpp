// Stratification: the rule dependency graph, the rules the entry reaches, strongly connected
// components (Tarjan's algorithm on an explicit stack), levels by a layered topological sort
// in which a forbidden dependency opens a new level, and the lifetimes of rule stores.
#include <algorithm>
#include <set>

#include "data/errors.hpp"
#include "query/compiler.hpp"

namespace drelm {

namespace {

using DepGraph = std::map<Symbol, std::map<Symbol, bool>>;  // rule -> dependency -> forbidden

// True when at least one rule of the set has at least one aggregated position; an empty list gives
// false.
bool has_aggr(const std::vector<NormalRule>& rules) {
  return std::ranges::any_of(rules, [](const NormalRule& r) {
    return std::ranges::any_of(r.aggregations, [](const auto& a) { return a.has_value(); });
  });
}

// Positions without an aggregation pass, so a set with no aggregation at all also gives true.
// Callers pair this with has_aggr to mean aggregated, and by meet aggregations only.
bool all_meet(const std::vector<NormalRule>& rules) {
  return std::ranges::all_of(rules, [](const NormalRule& r) {
    return std::ranges::all_of(r.aggregations,
                               [](const auto& a) { return !a || a->aggr.is_meet; });
  });
}

// The kinds of all rules are gathered in a first pass, because whether an edge is forbidden
// depends on the kind of its target, which may sort after the rule that reads it. Each rule gets a
// node even when it reads nothing; a name that is no rule of the program can be an edge's target
// but has no node.
DepGraph rule_dependency_graph(const std::map<Symbol, NormalRuleSet>& rules) {
  std::set<Symbol> meet_rules;
  std::set<Symbol> fixed_rules;
  for (const auto& [name, set] : rules) {
    if (set.is_fixed()) {
      fixed_rules.insert(name);
    } else {
      const auto& list = std::get<0>(set.node);
      if (has_aggr(list) && all_meet(list)) meet_rules.insert(name);
    }
  }
  DepGraph graph;
  for (const auto& [name, set] : rules) {
    auto& deps = graph[name];
    if (set.is_fixed()) {
      // Edges from a fixed rule to its rule arguments are always forbidden, so these inputs end up
      // in a deeper level than the fixed rule itself.
      for (const FixedRuleArg& arg : std::get<1>(set.node).app.rule_args)
        if (const auto* r = std::get_if<FixedRuleArg::Rule>(&arg.node)) deps[r->name] = true;
      continue;
    }
    const auto& list = std::get<0>(set.node);
    bool aggregated = has_aggr(list);
    bool meet = aggregated && all_meet(list);
    for (const NormalRule& rule : list) {
      for (const BodyAtom& atom : rule.body) {
        const auto* app = std::get_if<RuleAtom>(&atom.node);
        if (app == nullptr) continue;
        const Symbol& t = app->name.name;
        // A plain edge may close a recursion, a forbidden one may not. A meet-aggregated rule d
        // that reads itself gets a plain edge, but d reading e, or e reading d, gets a forbidden
        // one. Any other aggregation makes the edge forbidden even towards the rule itself, and so
        // does negation.
        bool forbidden = app->negated || fixed_rules.contains(t) ||
                         (meet_rules.contains(t) && t != name) || (aggregated && !meet) ||
                         (meet && t != name);
        auto [it, inserted] = deps.emplace(t, forbidden);
        // The strictest use wins: a rule read once plainly and once negated, in either order,
        // leaves a forbidden edge.
        if (!inserted) it->second = it->second || forbidden;
      }
    }
  }
  return graph;
}

// Depth-first walk from the entry. The result holds the entry even if no rule defines it, and
// names without a node, so callers still have to match it against the graph.
std::set<Symbol> reachable_rules(const DepGraph& graph, const Symbol& entry) {
  std::set<Symbol> seen{entry};
  std::vector<Symbol> stack{entry};
  while (!stack.empty()) {
    Symbol cur = std::move(stack.back());
    stack.pop_back();
    auto it = graph.find(cur);
    if (it == graph.end()) continue;
    for (const auto& [dep, _] : it->second)
      if (seen.insert(dep).second) stack.push_back(dep);
  }
  return seen;
}

// Tarjan's algorithm with the recursion replaced by a stack of (node, next successor) frames.
// Components come out in increasing order of their first discovery number.
std::vector<std::vector<std::size_t>> find_strongly_connected(
    const std::vector<std::vector<std::size_t>>& succ) {
  const std::size_t n = succ.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> disc(n, kNone), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::size_t counter = 0;
  // Finished components, keyed by the discovery number of their root, the smallest in the
  // component. With 0 -> 1 -> 2 -> 1 the numbers are 1, 2, 3: {1, 2} closes first under key 2,
  // then {0} under key 1, and the result is {0}, {1, 2}.
  std::map<std::size_t, std::vector<std::size_t>> by_low;
  struct Frame {
    std::size_t v;
    std::size_t next;
  };
  std::vector<Frame> frames;
  auto start = [&](std::size_t v) {
    stack.push_back(v);
    on_stack[v] = true;
    ++counter;
    disc[v] = low[v] = counter;
    frames.push_back({v, 0});
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (disc[root] != kNone) continue;
    start(root);
    while (!frames.empty()) {
      Frame& f = frames.back();
      std::size_t v = f.v;
      if (f.next < succ[v].size()) {
        // The successor index moves on before start pushes a frame: the push may reallocate frames
        // and leave f dangling, so f is not touched after it.
        std::size_t w = succ[v][f.next++];
        if (disc[w] == kNone) {
          start(w);
          continue;
        }
        // A successor already off the stack belongs to a closed component and must not lower
        // low[v], or v would be merged into it.
        if (on_stack[w]) low[v] = std::min(low[v], low[w]);
        continue;
      }
      // Nothing reachable from v leads to an earlier node still on the stack, so v is the root,
      // and the nodes stacked above it down to v make up its component.
      if (low[v] == disc[v]) {
        std::vector<std::size_t> comp;
        std::size_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          low[w] = disc[v];
          comp.push_back(w);
        } while (w != v);
        std::ranges::sort(comp);
        by_low.emplace(disc[v], std::move(comp));
      }
      frames.pop_back();
      if (!frames.empty()) {
        std::size_t parent = frames.back().v;
        if (on_stack[v]) low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  std::vector<std::vector<std::size_t>> out;
  for (auto& [_, comp] : by_low) out.push_back(std::move(comp));
  return out;
}

// Levels of the component graph: a forbidden edge puts its target at least one level deeper.
std::vector<std::vector<std::size_t>> order_components(
    const std::map<std::size_t, std::map<std::size_t, bool>>& graph, std::size_t count) {
  // Counts the components that read each one. The edges must form no cycle, since a component on a
  // cycle would never reach zero and would be missing from the levels.
  std::vector<std::size_t> in_degree(count, 0);
  for (const auto& [_, edges] : graph)
    for (const auto& [t, __] : edges) ++in_degree[t];
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < count; ++i)
    if (in_degree[i] == 0) stack.push_back(i);
  std::vector<std::size_t> current;
  // Targets of forbidden edges met while the current level is filled; they may not join that level
  // even once their count is zero.
  std::set<std::size_t> pending;
  std::vector<std::vector<std::size_t>> levels;
  while (true) {
    if (stack.empty() && !pending.empty()) {
      levels.push_back(current);
      current.clear();
      // A target that still waits for another reader is dropped from pending, not lost: that
      // reader comes in a later level and will push it. With forbidden edges 0 -> 1 and 0 -> 2 and
      // a plain edge 1 -> 2, the levels are {0}, {1, 2}.
      for (std::size_t p : pending)
        if (in_degree[p] == 0) stack.push_back(p);
      pending.clear();
    }
    if (stack.empty()) {
      if (!current.empty()) levels.push_back(std::move(current));
      break;
    }
    std::size_t node = stack.back();
    stack.pop_back();
    current.push_back(node);
    auto it = graph.find(node);
    if (it == graph.end()) continue;
    for (const auto& [t, forbidden] : it->second) {
      --in_degree[t];
      // Goes before the test below, so that a forbidden last edge keeps its target out of this
      // level.
      if (forbidden) pending.insert(t);
      if (in_degree[t] == 0 && !pending.contains(t)) stack.push_back(t);
    }
  }
  return levels;
}

}  // namespace

// Level 0 holds the entry, and what a rule depends on lies in the same level or a deeper one.
// Rules the entry does not reach are dropped before any check, so a forbidden cycle among them
// raises no error.
std::pair<StratifiedProgram, StoreLifetimes> stratify_rules(NormalRuleProgram prog) {
  const Symbol entry("?");
  DepGraph full = rule_dependency_graph(prog.rules);
  std::set<Symbol> reachable = reachable_rules(full, entry);
  DepGraph graph;
  for (auto& [name, deps] : full)
    if (reachable.contains(name)) graph.emplace(name, std::move(deps));

  // Dense numbering in name order; successors in name order, unknown names skipped.
  std::vector<Symbol> names;
  std::map<Symbol, std::size_t> index;
  for (const auto& [name, _] : graph) {
    index.emplace(name, names.size());
    names.push_back(name);
  }
  std::vector<std::vector<std::size_t>> succ(names.size());
  for (const auto& [name, deps] : graph)
    for (const auto& [dep, _] : deps)
      if (auto it = index.find(dep); it != index.end()) succ[index[name]].push_back(it->second);
  auto comps = find_strongly_connected(succ);

  std::vector<std::size_t> comp_of(names.size());
  for (std::size_t c = 0; c < comps.size(); ++c)
    for (std::size_t v : comps[c]) comp_of[v] = c;

  // A forbidden edge inside one component means a rule needs its own finished result, as when p
  // negates q and q reads p, or p negates itself. The error lists the members in name order, since
  // the numbering follows the names.
  for (const auto& [name, deps] : graph) {
    std::size_t c = comp_of[index[name]];
    for (const auto& [dep, forbidden] : deps) {
      auto it = index.find(dep);
      if (!forbidden || it == index.end() || comp_of[it->second] != c) continue;
      std::vector<std::string> members;
      for (std::size_t v : comps[c]) members.emplace_back(names[v].view());
      throw report_un_stratifiable_program(std::string(dep.view()), std::move(members));
    }
  }

  // The graph contracted to components. Inner edges are left out, as they would keep a component's
  // in-degree above zero; parallel edges merge, and one forbidden edge makes the merged edge
  // forbidden.
  std::map<std::size_t, std::map<std::size_t, bool>> comp_graph;
  for (const auto& [name, deps] : graph) {
    std::size_t c = comp_of[index[name]];
    auto& edges = comp_graph[c];
    for (const auto& [dep, forbidden] : deps) {
      auto it = index.find(dep);
      if (it == index.end() || comp_of[it->second] == c) continue;
      auto [e, inserted] = edges.emplace(comp_of[it->second], forbidden);
      if (!inserted) e->second = e->second || forbidden;
    }
  }
  auto levels = order_components(comp_graph, comps.size());
  std::vector<std::size_t> level_of(comps.size(), 0);
  for (std::size_t l = 0; l < levels.size(); ++l)
    for (std::size_t c : levels[l]) level_of[c] = l;

  const std::size_t n = levels.size();
  StoreLifetimes lifetimes;
  for (const auto& [name, deps] : graph) {
    // Positions count from the deepest level, the reverse of the level numbers. With three levels,
    // a rule read from levels 1 and 0 is read at positions 1 and 2, and its lifetime is the
    // larger, 2.
    std::size_t s = n - 1 - level_of[comp_of[index[name]]];
    for (const auto& [dep, _] : deps) {
      auto [it, inserted] = lifetimes.emplace(RuleSymbol::plain(dep), s);
      if (!inserted) it->second = std::max(it->second, s);
    }
  }
  StratifiedProgram out;
  out.disable_magic_rewrite = prog.disable_magic_rewrite;
  out.strata.resize(n);
  for (auto& [name, set] : prog.rules) {
    auto it = index.find(name);
    if (it == index.end()) continue;
    out.strata[level_of[comp_of[it->second]]].emplace(name, std::move(set));
  }
  return {std::move(out), std::move(lifetimes)};
}

}  // namespace drelm
