// The one diagnostic type behind every catalogued kind.
#include "data/errors.hpp"

namespace drelm {

namespace {

// Turns a filled KindParts into an ErrorReport and renders field values as debug text.
// make_kind_report moves the parts into a shared KindDiag, whose overrides answer from that one p_
// without changing it. p_.name is a view and its text is not copied, so that text must outlive the
// report; a string literal does. The debug_field overloads render single values, and debug_tuple
// and debug_named join the results in the order given.
class KindDiag final : public Diagnostic {
 public:
  explicit KindDiag(KindParts p) : p_(std::move(p)) {}
  std::string_view kind_name() const override { return p_.name; }
  std::string debug_form() const override { return p_.debug; }
  std::string message() const override { return p_.message; }
  std::optional<std::string> code() const override { return p_.code; }
  std::optional<std::string> help() const override { return p_.help; }
  std::vector<SpanLabel> labels() const override {
    std::vector<SpanLabel> out;
    out.reserve(p_.spans.size());
    for (const auto& s : p_.spans) out.push_back(SpanLabel{std::nullopt, s});
    return out;
  }
  // The pointer borrows from the report nested in p_, so the caller does not own it.
  std::vector<const Diagnostic*> related() const override {
    if (!p_.related) return {};
    return {&p_.related->diagnostic()};
  }

 private:
  KindParts p_;
};

}  // namespace

ErrorReport make_kind_report(KindParts parts) {
  return ErrorReport(std::make_shared<KindDiag>(std::move(parts)));
}

std::string debug_field(const std::string& s) { return quoted_debug_text(s); }
std::string debug_field(std::uint64_t n) { return std::to_string(n); }
std::string debug_field(const SourceSpan& s) {
  return "SourceSpan(" + std::to_string(s.offset) + ", " + std::to_string(s.length) + ")";
}
std::string debug_field(const DataValue& v) { return data_value_text(v); }
std::string debug_field(const Tuple& t) { return tuple_text(t); }
std::string debug_field(const std::vector<std::string>& s) { return string_list_text(s); }

std::string debug_field(const std::vector<SourceSpan>& spans) {
  std::string out = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_field(spans[i]);
  }
  return out + "]";
}

// Fields arrive already rendered and are joined as they stand. An empty list gives "Name()", so a
// kind without fields passes its bare name instead of calling this.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out(name);
  out += "(";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f;
  }
  return out + ")";
}

std::string debug_named(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [field, text] : fields) {
    if (!first) out += ", ";
    first = false;
    out += field;
    out += ": ";
    out += text;
  }
  return out + " }";
}

// Matching is exact; any other text, such as "Normal", comes back unchanged rather than failing.
std::string access_level_debug(std::string_view level_text) {
  if (level_text == "hidden") return "Hidden";
  if (level_text == "read_only") return "ReadOnly";
  if (level_text == "protected") return "Protected";
  if (level_text == "normal") return "Normal";
  return std::string(level_text);
}

}  // namespace drelm
