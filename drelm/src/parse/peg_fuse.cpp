// Finds the separated lists of the compiled grammar, `(X "sep")* X?` as two neighbours in a
// sequence, and joins each pair into one sep_list node (see PegOp::sep_list); and the runs of
// characters of one class, which become chars nodes (see PegOp::chars).
#include <cstdint>
#include <optional>

#include "parse/peg_program.hpp"
#include "parse/peg_xid.hpp"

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

// The class of a terminal that takes exactly one character, of a choice of such terminals, or
// of a chars node that takes one character. Every alternative takes the same character, so
// the union of what they take is what the choice takes.
std::optional<PegCharClass> class_of(const PegProgram& g, std::uint32_t id) {
  const PegExpr& e = g.exprs[id];
  PegCharClass out;
  switch (e.op) {
    case PegOp::literal:
      // One ASCII byte; longer or wider literals take more than one byte.
      if (e.b != 1 || static_cast<unsigned char>(g.text[e.a]) >= 0x80) return std::nullopt;
      out.ascii.set(static_cast<unsigned char>(g.text[e.a]));
      return out;
    case PegOp::range:
      for (char32_t c = e.a; c <= e.b && c < 0x80; ++c) out.ascii.set(c);
      if (e.b >= 0x80) out.wide.push_back({PegOp::range, e.a, e.b});
      return out;
    case PegOp::xid_start:
    case PegOp::xid_continue:
      for (char32_t c = 0; c < 0x80; ++c) {
        if (e.op == PegOp::xid_start ? is_xid_start(c) : is_xid_continue(c)) out.ascii.set(c);
      }
      out.wide.push_back({e.op});
      return out;
    case PegOp::hex_digit:
      for (char c : std::string_view("0123456789abcdefABCDEF")) out.ascii.set(c);
      return out;
    case PegOp::chars:
      if (e.b != 1 || e.c != 1) return std::nullopt;
      return g.classes[e.a];
    case PegOp::choice:
      for (std::uint32_t i = 0; i < e.b; ++i) {
        auto alt = class_of(g, g.kids[e.a + i]);
        if (!alt) return std::nullopt;
        out.ascii |= alt->ascii;
        out.wide.insert(out.wide.end(), alt->wide.begin(), alt->wide.end());
      }
      return out;
    default:
      return std::nullopt;
  }
}

}  // namespace

void fuse_character_runs(PegProgram& g) {
  // Children are compiled before their parents, so a choice is a chars node before the
  // repetition around it is looked at.
  for (std::size_t id = 0; id < g.exprs.size(); ++id) {
    const PegExpr e = g.exprs[id];
    std::uint32_t inner = static_cast<std::uint32_t>(id);
    std::uint32_t min = 1;
    std::uint32_t max = 1;
    switch (e.op) {
      case PegOp::choice:
      case PegOp::range:
      case PegOp::xid_start:
      case PegOp::xid_continue:
      case PegOp::hex_digit:
        break;
      case PegOp::optional:
        inner = e.a, min = 0;
        break;
      case PegOp::star:
      case PegOp::plus:
        if (e.skip) continue;  // trivia may come between the items
        inner = e.a, min = e.op == PegOp::plus ? 1 : 0, max = UINT32_MAX;
        break;
      default:
        continue;
    }
    auto cls = class_of(g, inner);
    if (!cls) continue;
    g.classes.push_back(std::move(*cls));
    g.exprs[id] = PegExpr{PegOp::chars, false, 0, static_cast<std::uint32_t>(g.classes.size() - 1),
                          min, max};
  }
  // Sequences of such runs and literals with no trivia between them.
  for (PegExpr& e : g.exprs) {
    if (e.op != PegOp::seq || e.skip) continue;
    bool plain = true;
    for (std::uint32_t i = 0; i < e.b && plain; ++i) {
      const PegOp op = g.exprs[g.kids[e.a + i]].op;
      plain = op == PegOp::chars || op == PegOp::literal;
    }
    if (plain) e.op = PegOp::terminals;
  }
}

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
        g.exprs.push_back(PegExpr{PegOp::sep_list, seq.skip, 0, kid, g.kids[seq.a + i + 1], 0});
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
