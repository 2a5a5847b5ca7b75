// Finds the separated lists of the compiled grammar, `(X "sep")* X?` as two neighbours in a
// sequence, and joins each pair into one sep_list node (see PegOp::sep_list).
#include "parse/peg_program.hpp"

namespace drelm::parse {
namespace {

// Whether `star` followed by `opt` reads (X "sep")* X? with X a rule call.
bool is_separated_list(const PegProgram& g, std::uint32_t star, std::uint32_t opt) {
  const PegExpr& s = g.exprs[star];
  const PegExpr& o = g.exprs[opt];
  if (s.op != PegOp::star || o.op != PegOp::optional) return false;
  const PegExpr& item = g.exprs[s.a];
  if (item.op != PegOp::seq || item.b != 2) return false;
  const PegExpr& x = g.exprs[g.kids[item.a]];
  const PegExpr& sep = g.exprs[g.kids[item.a + 1]];
  const PegExpr& tail = g.exprs[o.a];
  return x.op == PegOp::call && tail.op == PegOp::call && x.a == tail.a &&
         sep.op == PegOp::literal && sep.b > 0;
}

}  // namespace

void fuse_separated_lists(PegProgram& g) {
  const std::size_t count = g.exprs.size();
  for (std::size_t id = 0; id < count; ++id) {
    const PegExpr seq = g.exprs[id];
    if (seq.op != PegOp::seq) continue;
    std::vector<std::uint32_t> kids;
    bool fused = false;
    for (std::uint32_t i = 0; i < seq.b; ++i) {
      std::uint32_t kid = g.kids[seq.a + i];
      if (i + 1 < seq.b && is_separated_list(g, kid, g.kids[seq.a + i + 1])) {
        g.exprs.push_back(PegExpr{PegOp::sep_list, seq.skip, kid, g.kids[seq.a + i + 1], 0});
        kid = static_cast<std::uint32_t>(g.exprs.size() - 1);
        ++i;
        fused = true;
      }
      kids.push_back(kid);
    }
    if (!fused) continue;
    g.exprs[id].a = static_cast<std::uint32_t>(g.kids.size());
    g.exprs[id].b = static_cast<std::uint32_t>(kids.size());
    g.kids.insert(g.kids.end(), kids.begin(), kids.end());
  }
}

}  // namespace drelm::parse
