// The options of HNSW, full-text and MinHash-LSH index creation.
#include <cmath>
#include <functional>

#include "expr/eval.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_expr.hpp"
#include "parse/parse_sys.hpp"

namespace drelm {

namespace {

constexpr std::string_view kBadTokenizer =
    "Tokenizer must be a symbol or a call for an existing tokenizer";

std::string_view trim(std::string_view t) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  std::size_t b = t.find_first_not_of(ws);
  // For text that is all white space both searches fail, and substr at npos would throw.
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

// The integer a value node folds to: an Int, or a Float without a fractional part (saturated).
std::optional<std::int64_t> integer_option(const ParseNode& v, const ParamMap& params) {
  DataValue c = eval_to_const(build_expr(v, params));
  if (c.is_int()) return c.get_int();
  // 16.0 is accepted as 16, while 16.5 falls through to nullopt. NaN is refused too, since it
  // never equals itself.
  if (c.is_float() && std::round(c.get_float()) == c.get_float()) {
    return saturating_f64_to_i64(c.get_float());
  }
  return std::nullopt;
}

std::optional<double> float_option(const ParseNode& v, const ParamMap& params) {
  DataValue c = eval_to_const(build_expr(v, params));
  // Integers pass as well, so a weight may be written 2 or 2.0.
  if (c.is_num()) return c.get_num().as_f64();
  return std::nullopt;
}

// Gives the expression back as text after folding what can be folded, with the parameters already
// applied, so the stored text does not depend on them later.
std::string expression_text(const ParseNode& v, const ParamMap& params) {
  Expr e = build_expr(v, params);
  partial_eval(e);
  return expr_text(e);
}

// Accepts two shapes: a bare name, which becomes a tokenizer without arguments, and a call of a
// name, whose arguments must each evaluate to a constant. Anything else, such as a string or a
// number, is refused. The same reading serves filters.
TokenizerConfig tokenizer_of(const Expr& e) {
  if (e.is_binding()) return TokenizerConfig{std::string(e.as_binding().var.view()), {}};
  if (e.kind() == Expr::Kind::UnboundApply) {
    const ExprUnboundApply& call = e.as_unbound_apply();
    TokenizerConfig t{call.op, {}};
    for (const Expr& arg : call.args) t.args.push_back(eval_to_const(arg));
    return t;
  }
  throw adhoc_error(std::string(kBadTokenizer));
}

TokenizerConfig tokenizer_option(const ParseNode& v, const ParamMap& params) {
  Expr e = build_expr(v, params);
  partial_eval(e);
  return tokenizer_of(e);
}

void filters_option(const ParseNode& v, const ParamMap& params, std::vector<TokenizerConfig>& out) {
  Expr e = build_expr(v, params);
  partial_eval(e);
  // An empty list folds into a constant: it asks for no filter.
  if (e.is_const() && e.as_const().val.is_list() && e.as_const().val.get_list().empty()) return;
  // Names and unbound calls cannot be folded, so a list of them is still an OP_LIST application
  // after partial_eval. A value that is not a list ends up here and is refused.
  if (!e.is_apply_of("OP_LIST")) throw adhoc_error("Filters must be a list of filters");
  // Filters are appended in the order written.
  for (const Expr& item : e.as_apply().args) out.push_back(tokenizer_of(item));
}

// Reads base relation, index name and every option of an index_create_adv node.
void read_options(const ParseNode& node, std::string& base, std::string& index,
                  const std::function<void(std::string_view, const ParseNode&)>& option) {
  std::size_t i = 0;
  for (ParseNode c : node.children()) {
    if (i == 0) {
      base = std::string(c.text());
    } else if (i == 1) {
      index = std::string(c.text());
    } else {
      // From the third child on, each child is a pair of option name and value node. The callback
      // decides what the name means and throws if it does not know it.
      option(c.child(0).text(), c.child(1));
    }
    ++i;
  }
}

// With filter f and extractor e the result is "if(f, e)"; without a filter the extractor is
// returned unchanged.
std::string with_filter(const std::string& filter, std::string extractor) {
  if (filter.empty()) return extractor;
  return "if(" + filter + ", " + extractor + ")";
}

// The options that full-text and MinHash-LSH indices share; false for any other name.
template <class Config>
bool text_option(std::string_view name, const ParseNode& v, const ParamMap& params, Config& c,
                 std::string& filter) {
  if (name == "extractor") {
    c.extractor = expression_text(v, params);
  } else if (name == "extract_filter") {
    filter = expression_text(v, params);
  } else if (name == "tokenizer") {
    c.tokenizer = tokenizer_option(v, params);
  } else if (name == "filters") {
    filters_option(v, params, c.filters);
  } else {
    // Leaves the choice to the caller: the full-text parser rejects the name, while the LSH parser
    // first tries its own options.
    return false;
  }
  return true;
}

// Reads an integer of at least `least`. A value that is no integer is quoted as written, and one
// that is too small is shown as evaluated. The callers pass 1 or 2 as the minimum, so the cast to
// unsigned cannot change the value.
std::uint64_t positive_count(const ParseNode& v, const ParamMap& params, std::string_view what,
                             std::int64_t least) {
  auto i = integer_option(v, params);
  if (!i) throw adhoc_error("Invalid " + std::string(what) + ": " + std::string(trim(v.text())));
  if (*i < least) throw adhoc_error("Invalid " + std::string(what) + ": " + std::to_string(*i));
  return static_cast<std::uint64_t>(*i);
}

}  // namespace

// Options may come in any order, and "ef", "m" and "dist" are short forms of longer names. Counts
// are evaluated as expressions, whereas dtype, distance and the two flags are compared as trimmed
// source words, so their spelling and case must match exactly.
HnswIndexConfig parse_hnsw_index(ParseNode node, const ParamMap& params) {
  HnswIndexConfig c;
  read_options(node, c.base_relation, c.index_name, [&](std::string_view name, const ParseNode& v) {
    std::string_view word = trim(v.text());
    if (name == "dim") {
      c.vec_dim = positive_count(v, params, "vec_dim", 1);
    } else if (name == "ef_construction" || name == "ef") {
      c.ef_construction = positive_count(v, params, "ef_construction", 1);
    } else if (name == "m_neighbours" || name == "m") {
      // A graph layer needs at least two neighbours per node to stay connected.
      c.m_neighbours = positive_count(v, params, "m_neighbours", 2);
    } else if (name == "dtype") {
      if (word == "F32" || word == "Float") {
        c.dtype = VecElementType::F32;
      } else if (word == "F64" || word == "Double") {
        c.dtype = VecElementType::F64;
      } else {
        throw adhoc_error("Invalid dtype: " + std::string(v.text()));
      }
    } else if (name == "distance" || name == "dist") {
      if (word == "L2") {
        c.distance = HnswDistance::L2;
      } else if (word == "IP") {
        c.distance = HnswDistance::InnerProduct;
      } else if (word == "Cosine") {
        c.distance = HnswDistance::Cosine;
      } else {
        throw adhoc_error("Invalid distance: " + std::string(v.text()));
      }
    } else if (name == "fields") {
      // Clearing first makes a repeated fields option replace the earlier list.
      c.vec_fields.clear();
      // The empty ParamMap means the field list cannot draw on the caller's parameters; it has to
      // name the fields directly.
      for (const Symbol& s : to_var_list(build_expr(v, ParamMap{}))) {
        c.vec_fields.emplace_back(s.view());
      }
    } else if (name == "filter") {
      c.index_filter = std::string(v.text());
    } else if (name == "extend_candidates") {
      // Only the word true switches the flag on; any other value switches it off.
      c.extend_candidates = word == "true";
    } else if (name == "keep_pruned_connections") {
      c.keep_pruned_connections = word == "true";
    } else {
      throw adhoc_error("Invalid option: " + std::string(name));
    }
  });
  // positive_count never returns 0, so a zero here means the option was not given. The same holds
  // for m_neighbours below.
  if (c.ef_construction == 0) throw adhoc_error("ef_construction must be set");
  if (c.m_neighbours == 0) throw adhoc_error("m_neighbours must be set");
  return c;
}

FtsIndexConfig parse_fts_index(ParseNode node, const ParamMap& params) {
  FtsIndexConfig c;
  // Kept apart from the config until all options are read, because extract_filter may come before
  // or after extractor.
  std::string filter;
  read_options(node, c.base_relation, c.index_name, [&](std::string_view name, const ParseNode& v) {
    if (!text_option(name, v, params, c, filter)) {
      throw adhoc_error("Unknown option " + std::string(name) + " for FTS index");
    }
  });
  // with_filter takes the extractor by value, so the old string has been moved out before the
  // result is assigned back.
  c.extractor = with_filter(filter, std::move(c.extractor));
  return c;
}

// Collects the LSH options into signed or floating locals, checks them once all are read, and only
// then stores the converted values. Options left out keep the defaults set here or in the config.
MinHashLshIndexConfig parse_lsh_index(ParseNode node, const ParamMap& params) {
  MinHashLshIndexConfig c;
  std::string filter;
  double fp = 1.0;
  double fn = 1.0;
  std::int64_t n_gram = 1;
  std::int64_t n_perm = 200;
  auto integer = [&](const ParseNode& v, const char* what) {
    auto i = integer_option(v, params);
    if (!i) throw adhoc_error(std::string(what) + " must be an integer");
    return *i;
  };
  auto number = [&](const ParseNode& v, const char* what) {
    auto f = float_option(v, params);
    if (!f) throw adhoc_error(std::string(what) + " must be a float");
    return *f;
  };
  read_options(node, c.base_relation, c.index_name, [&](std::string_view name, const ParseNode& v) {
    if (text_option(name, v, params, c, filter)) {
      return;
    } else if (name == "n_gram") {
      n_gram = integer(v, "n_gram");
    } else if (name == "n_perm") {
      n_perm = integer(v, "n_perm");
    } else if (name == "target_threshold") {
      c.target_threshold = number(v, "target_threshold");
    } else if (name == "false_positive_weight") {
      fp = number(v, "false_positive_weight");
    } else if (name == "false_negative_weight") {
      fn = number(v, "false_negative_weight");
    } else {
      throw adhoc_error("Unknown option " + std::string(name) + " for LSH index");
    }
  });
  // Written as a negated comparison so that NaN is refused along with zero and negative weights.
  if (!(fp > 0)) throw adhoc_error("false_positive_weight must be positive");
  if (!(fn > 0)) throw adhoc_error("false_negative_weight must be positive");
  // Checked while still signed; after the cast to unsigned, -1 would look like a huge valid count.
  if (n_gram < 1) throw adhoc_error("n_gram must be positive");
  if (n_perm < 1) throw adhoc_error("n_perm must be positive");
  // Both ends are excluded, so 0 and 1 themselves are errors.
  if (!(c.target_threshold > 0 && c.target_threshold < 1)) {
    throw adhoc_error("target_threshold must be between 0 and 1");
  }
  c.extractor = with_filter(filter, std::move(c.extractor));
  c.n_gram = static_cast<std::uint64_t>(n_gram);
  c.n_perm = static_cast<std::uint64_t>(n_perm);
  // Scales the weights so that they add up to 1: 1 and 3 become 0.25 and 0.75, and the defaults
  // become 0.5 each. Only their ratio matters to the stored config.
  c.false_positive_weight = fp / (fp + fn);
  c.false_negative_weight = fn / (fp + fn);
  return c;
}

}  // namespace drelm
