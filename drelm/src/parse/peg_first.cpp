// First-byte sets of rule bodies (see PegFirstBytes). The analysis is conservative: whatever
// it cannot bound (the match stack, cycles, a rule call in first position of a rule that
// records its inner failures) leaves the rule unfiltered.
//
// The quick pass keeps no failure record, so there every rule call is transparent and any
// expression that cannot match empty gets a guard: the bytes its match can begin with.
#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "parse/peg_program.hpp"

namespace drelm::parse {
namespace {

struct First {
  std::bitset<256> bytes;
  bool nullable = false;  // may match without consuming
  bool bounded = true;    // false: may start anywhere, or may call a recording rule first
};

class FirstAnalysis {
 public:
  // `cache_rules`: keep each rule body's outcome once computed with calls transparent. One
  // computed inside a cycle is cut short there to "anything, maybe empty", a superset: safe.
  FirstAnalysis(const PegProgram& program, bool cache_rules)
      : g_(program), cache_rules_(cache_rules) {}

  // `calls_ok`: rule calls are transparent (inside an atomic rule nothing is recorded).
  First of(std::uint32_t id, bool calls_ok) {
    const PegExpr& e = g_.exprs[id];
    First out;
    switch (e.op) {
      case PegOp::seq:
      case PegOp::terminals:
        out.nullable = true;
        for (std::uint32_t i = 0; i < e.b && out.nullable; ++i) {
          // Past a nullable element, trivia may come first.
          if (i > 0 && e.skip) set_trivia(out);
          First item = of(g_.kids[e.a + i], calls_ok);
          out.bytes |= item.bytes;
          out.bounded = out.bounded && item.bounded;
          out.nullable = item.nullable;
        }
        return out;
      case PegOp::choice:
        for (std::uint32_t i = 0; i < e.b; ++i) {
          First alt = of(g_.kids[e.a + i], calls_ok);
          out.bytes |= alt.bytes;
          out.bounded = out.bounded && alt.bounded;
          out.nullable = out.nullable || alt.nullable;
        }
        return out;
      case PegOp::optional:
      case PegOp::star:
        out = of(e.a, calls_ok);
        out.nullable = true;
        return out;
      case PegOp::plus:
      case PegOp::push:
        return of(e.a, calls_ok);
      case PegOp::repeat:
        out = of(e.a, calls_ok);
        out.nullable = out.nullable || e.b == 0;
        return out;
      case PegOp::pos_look:
      case PegOp::neg_look:
        // Consumes nothing; what it calls may still record.
        out = of(e.a, calls_ok);
        out.bytes.reset();
        out.nullable = true;
        return out;
      case PegOp::literal:
      case PegOp::literal_ci: {
        if (e.b == 0) {
          out.nullable = true;
          return out;
        }
        auto c = static_cast<unsigned char>(g_.text[e.a]);
        out.bytes.set(c);
        if (e.op == PegOp::literal_ci && c >= 'a' && c <= 'z') out.bytes.set(c - 'a' + 'A');
        if (e.op == PegOp::literal_ci && c >= 'A' && c <= 'Z') out.bytes.set(c - 'A' + 'a');
        return out;
      }
      case PegOp::range:
        for (std::uint32_t c = e.a; c <= e.b && c < 0x80; ++c) out.bytes.set(c);
        if (e.b >= 0x80) set_non_ascii(out);
        return out;
      case PegOp::xid_start:
      case PegOp::xid_continue:
        for (int c = 'a'; c <= 'z'; ++c) out.bytes.set(c).set(c - 'a' + 'A');
        if (e.op == PegOp::xid_continue) {
          for (int c = '0'; c <= '9'; ++c) out.bytes.set(c);
          out.bytes.set('_');
        }
        set_non_ascii(out);
        return out;
      case PegOp::chars: {
        const PegCharClass& cls = g_.classes[e.a];
        for (std::size_t c = 0; c < 0x80; ++c) out.bytes.set(c, cls.ascii.test(c));
        if (!cls.wide.empty()) set_non_ascii(out);
        out.nullable = e.b == 0;
        return out;
      }
      case PegOp::hex_digit:
        for (int c = '0'; c <= '9'; ++c) out.bytes.set(c);
        for (int c = 'a'; c <= 'f'; ++c) out.bytes.set(c).set(c - 'a' + 'A');
        return out;
      case PegOp::any:
        out.bytes.set();
        return out;
      case PegOp::soi:
        out.nullable = true;
        return out;
      case PegOp::pop:
      case PegOp::peek:
        out.bytes.set();
        out.nullable = true;  // an empty entry matches anywhere
        return out;
      case PegOp::sep_list: {
        // As the sequence of its star and its optional: both may match nothing.
        out = of(e.a, calls_ok);
        if (e.skip) set_trivia(out);
        First tail = of(e.b, calls_ok);
        out.bytes |= tail.bytes;
        out.bounded = out.bounded && tail.bounded;
        out.nullable = true;
        return out;
      }
      case PegOp::call: {
        if (!calls_ok) {
          out.bounded = false;
          out.nullable = true;
          return out;
        }
        if (visiting_[e.a]) {
          out.bytes.set();
          out.nullable = true;
          return out;
        }
        if (cache_rules_ && rules_[e.a]) return *rules_[e.a];
        visiting_[e.a] = true;
        out = of(g_.body[e.a], calls_ok);
        visiting_[e.a] = false;
        if (cache_rules_) rules_[e.a] = out;
        return out;
      }
    }
    return out;
  }

 private:
  static void set_trivia(First& out) {
    for (char c : {' ', '\t', '\r', '\n', '/', '#'}) out.bytes.set(static_cast<unsigned char>(c));
  }

  static void set_non_ascii(First& out) {
    for (int c = 0x80; c < 0x100; ++c) out.bytes.set(c);
  }

  const PegProgram& g_;
  bool cache_rules_;
  std::vector<bool> visiting_ = std::vector<bool>(GRAMMAR_RULE_COUNT, false);
  std::vector<std::optional<First>> rules_ = std::vector<std::optional<First>>(GRAMMAR_RULE_COUNT);
};

// Terminals test their byte themselves; a guard pays off where matching costs calls.
bool worth_guarding(PegOp op) {
  return op == PegOp::seq || op == PegOp::choice || op == PegOp::plus || op == PegOp::repeat ||
         op == PegOp::push || op == PegOp::call || op == PegOp::sep_list;
}

// The index in `program.guard_sets` of `bytes`, added if new.
std::uint16_t guard_index(PegProgram& program, const std::bitset<256>& bytes) {
  auto& sets = program.guard_sets;
  auto found = std::find(sets.begin() + 1, sets.end(), bytes);
  if (found == sets.end()) {
    if (sets.size() > UINT16_MAX) throw std::logic_error("too many distinct guards");
    found = sets.insert(sets.end(), bytes);
  }
  return static_cast<std::uint16_t>(found - sets.begin());
}

void compute_guards(PegProgram& program, FirstAnalysis& analysis) {
  program.guard_sets.assign(1, {});
  // A rule body is entered from its calls, whose guards are the body's own.
  std::vector<bool> body(program.exprs.size(), false);
  for (std::uint32_t id : program.body) body[id] = true;
  for (std::size_t id = 0; id < program.exprs.size(); ++id) {
    if (body[id] || !worth_guarding(program.exprs[id].op)) continue;
    First first = analysis.of(static_cast<std::uint32_t>(id), true);
    if (first.nullable || first.bytes.all()) continue;
    program.exprs[id].guard = guard_index(program, first.bytes);
  }
  program.guarded = program.exprs.size();
}

bool is_terminal(PegOp op) {
  return op == PegOp::literal || op == PegOp::literal_ci || op == PegOp::chars ||
         op == PegOp::terminals;
}

// The quick pass's dispatch tables, from the guards.
void compute_dispatch(PegProgram& program, FirstAnalysis& analysis) {
  program.choice_alternatives.clear();
  for (PegExpr& e : program.exprs) {
    if (e.op != PegOp::choice) continue;
    e.c = 0;
    if (e.b > 32) continue;
    std::array<std::uint32_t, 257> table{};
    for (std::uint32_t i = 0; i < e.b; ++i) {
      const PegExpr& alt = program.exprs[program.kids[e.a + i]];
      for (std::size_t byte = 0; byte < 256; ++byte) {
        if (alt.guard == 0 || program.guard_sets[alt.guard].test(byte)) table[byte] |= 1u << i;
      }
      if (alt.guard == 0) table[256] |= 1u << i;
    }
    program.choice_alternatives.push_back(table);
    e.c = static_cast<std::uint32_t>(program.choice_alternatives.size());
  }
  for (std::size_t rule = 0; rule < GRAMMAR_RULE_COUNT; ++rule) {
    program.leaf[rule] =
        program.kind[rule] != RuleKind::silent && is_terminal(program.exprs[program.body[rule]].op);
  }
  for (std::size_t rule = 0; rule < GRAMMAR_RULE_COUNT; ++rule) {
    program.leading[rule] = {};
    const PegExpr& body = program.exprs[program.body[rule]];
    if (program.kind[rule] != RuleKind::normal || body.op != PegOp::seq || body.b < 2) continue;
    const PegExpr& head = program.exprs[program.kids[body.a]];
    if (head.op != PegOp::call || !program.leaf[head.a]) continue;
    First next = analysis.of(program.kids[body.a + 1], true);
    if (next.nullable || next.bytes.all()) continue;
    program.leading[rule] = {static_cast<std::uint16_t>(head.a + 1),
                             guard_index(program, next.bytes)};
  }
}

}  // namespace

void compute_first_bytes(PegProgram& program) {
  FirstAnalysis analysis(program, false);
  for (std::size_t rule = 0; rule < GRAMMAR_RULE_COUNT; ++rule) {
    RuleKind kind = program.kind[rule];
    if (kind == RuleKind::silent) continue;  // what it calls records in the caller's place
    First first = analysis.of(program.body[rule], kind == RuleKind::atomic);
    if (first.bounded && !first.nullable) program.first[rule] = {true, first.bytes};
  }
  FirstAnalysis transparent(program, true);
  compute_guards(program, transparent);
  compute_dispatch(program, transparent);
}

}  // namespace drelm::parse
