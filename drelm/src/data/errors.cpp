// The one diagnostic type behind every catalogued kind.
#include "data/errors.hpp"

namespace drelm {

namespace {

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

std::string span_debug(const SourceSpan& s) {
  return "SourceSpan(" + std::to_string(s.offset) + ", " + std::to_string(s.length) + ")";
}

std::string span_list_debug(std::span<const SourceSpan> spans) {
  std::string out = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i != 0) out += ", ";
    out += span_debug(spans[i]);
  }
  return out + "]";
}

std::string string_list_debug(std::span<const std::string> s) { return string_list_text(s); }

std::string access_level_debug(std::string_view level_text) {
  if (level_text == "hidden") return "Hidden";
  if (level_text == "read_only") return "ReadOnly";
  if (level_text == "protected") return "Protected";
  if (level_text == "normal") return "Normal";
  return std::string(level_text);
}

}  // namespace drelm
