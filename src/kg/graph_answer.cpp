// The graph page's answer: the whole view when it fits, else the heaviest edges that do. The
// "shared_keywords" edges are counted once by weight and bytes, then met again to write only
// those kept, so a view of millions of pairs costs no more memory than its answer.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "kg/seeded_view.hpp"
#include "records/graph.hpp"

namespace nusk {

namespace {

constexpr std::string_view OMITTED = ",\"omitted_edges\":";

std::size_t digits(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

// The written size of a "shared_keywords" edge between two conversation nodes.
class SharedEdgeSize {
 public:
  SharedEdgeSize(const std::vector<GraphNode>& nodes, std::size_t conversations) {
    base_ = json::to_json(GraphEdge{"", "", "shared_keywords", 0}).size() -
            2 * json::quote("").size() - digits(0);
    quoted_.reserve(conversations);
    for (std::size_t i = 0; i < conversations; ++i)
      quoted_.push_back(json::quote(nodes[i].id).size());
  }
  std::size_t operator()(std::uint32_t a, std::uint32_t b, std::int64_t weight) const {
    return base_ + quoted_[a] + quoted_[b] + digits(static_cast<std::uint64_t>(weight));
  }

 private:
  std::size_t base_ = 0;
  std::vector<std::size_t> quoted_;
};

struct WeightGroup {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

}  // namespace

std::string graph_answer_json(const SeededView& view, std::size_t max_bytes) {
  const SharedEdgeSize shared_size(view.nodes, view.shared.node_count());
  std::vector<WeightGroup> shared_by_weight;  // indexed by weight
  std::uint64_t shared_count = 0;
  std::uint64_t shared_bytes = 0;
  view.shared.for_each_row(2, false, [&](std::uint32_t low, auto highs) {
    for (const auto& high : highs) {
      const auto weight = static_cast<std::size_t>(high.weight);
      if (weight >= shared_by_weight.size()) shared_by_weight.resize(weight + 1);
      const std::size_t size = shared_size(low, high.node, high.weight);
      ++shared_by_weight[weight].count;
      shared_by_weight[weight].bytes += size;
      ++shared_count;
      shared_bytes += size;
    }
  });
  const auto& others = view.other_edges;
  std::vector<std::size_t> other_size;
  other_size.reserve(others.size());
  for (const auto& edge : others) other_size.push_back(json::to_json(edge).size());

  const std::size_t bare =  // {"nodes":[...],"edges":[]}
      graph_export_to_json(GraphExport{view.nodes, {}}).size();
  const std::uint64_t total = shared_count + others.size();
  const std::uint64_t whole =
      bare + shared_bytes +
      std::accumulate(other_size.begin(), other_size.end(), std::uint64_t{0}) +
      (total > 0 ? total - 1 : 0);
  const bool fits = whole <= max_bytes;

  // Heaviest first; at one weight the "shared_keywords" edges come before the others, as in the
  // view, and the first edge that does not fit ends the taking.
  std::uint64_t size = bare + OMITTED.size() + digits(total);
  std::uint64_t taken = 0;
  std::int64_t shared_whole_from = std::numeric_limits<std::int64_t>::max();  // weights kept whole
  struct {
    bool active = false;
    std::int64_t weight = 0;
    std::uint64_t size = 0;
    std::uint64_t taken = 0;
  } cut;
  std::vector<bool> take_other(others.size(), fits);
  if (!fits) {
    std::vector<std::size_t> by_weight(others.size());
    std::iota(by_weight.begin(), by_weight.end(), 0);
    std::ranges::stable_sort(by_weight, [&](std::size_t a, std::size_t b) {
      return others[a].weight > others[b].weight;
    });
    std::vector<std::int64_t> weights;
    for (std::size_t w = 2; w < shared_by_weight.size(); ++w) {
      if (shared_by_weight[w].count > 0) weights.push_back(static_cast<std::int64_t>(w));
    }
    for (const auto& edge : others) weights.push_back(edge.weight);
    std::ranges::sort(weights, std::greater<>());
    weights.erase(std::unique(weights.begin(), weights.end()), weights.end());
    std::size_t next_other = 0;
    bool stopped = false;
    for (const std::int64_t weight : weights) {
      if (weight >= 2 && static_cast<std::size_t>(weight) < shared_by_weight.size() &&
          shared_by_weight[static_cast<std::size_t>(weight)].count > 0) {
        const auto& group = shared_by_weight[static_cast<std::size_t>(weight)];
        const std::uint64_t bytes = group.bytes + group.count - (taken == 0 ? 1 : 0);
        if (size + bytes > max_bytes) {
          cut = {true, weight, size, taken};
          break;
        }
        size += bytes;
        taken += group.count;
        shared_whole_from = weight;
      }
      for (; next_other < by_weight.size() && others[by_weight[next_other]].weight == weight;
           ++next_other) {
        const std::size_t i = by_weight[next_other];
        const std::uint64_t cost = other_size[i] + (taken > 0 ? 1 : 0);
        if (size + cost > max_bytes) {
          stopped = true;
          break;
        }
        size += cost;
        ++taken;
        take_other[i] = true;
      }
      if (stopped) break;
    }
  }

  // The second meeting writes the kept "shared_keywords" edges in view order, straight into
  // the text. Once the cut weight's edges stop fitting, only the weights kept whole are left,
  // so the rows after are met at those alone.
  std::int64_t least = fits ? 2 : cut.active ? cut.weight : shared_whole_from;
  bool cutting = cut.active;
  std::uint64_t written = 0;
  const SharedEdgeFilter keep = [&](std::uint32_t low, std::uint32_t high, std::int64_t weight) {
    if (!fits && weight < shared_whole_from) {
      if (!cutting || weight != cut.weight) return false;
      const std::uint64_t cost = shared_size(low, high, weight) + (cut.taken > 0);
      if (cut.size + cost > max_bytes) {
        cutting = false;
        least = shared_whole_from;
        return false;
      }
      cut.size += cost;
      ++cut.taken;
    }
    ++written;
    return true;
  };
  written += static_cast<std::uint64_t>(std::ranges::count(take_other, true));
  json::JsonWriter out;
  write_view(view, out, least, keep, &take_other);
  std::string text = out.take();
  if (fits) return text;
  text.pop_back();  // the closing brace
  text += OMITTED;
  text += std::to_string(total - written);
  text += '}';
  return text;
}

}  // namespace nusk
