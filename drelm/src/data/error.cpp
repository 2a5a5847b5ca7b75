// Error reports: creation, wrapping and the two plain-text renderers.
#include "drelm/error.hpp"

#include <cstdlib>

#include <unicode/utf8.h>

#include "data/value_text.hpp"

namespace drelm {

// ---- the wrapper and one-message diagnostics

namespace {

// Carries a bare message. It overrides just the debug form and the message; the other answers come
// from the base class.
class AdhocDiag final : public Diagnostic {
 public:
  explicit AdhocDiag(std::string m) : message_(std::move(m)) {}
  std::string debug_form() const override {
    return "AdhocDiagnostic { message: " + quoted_debug_text(message_) + " }";
  }
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

// Holds the text of an error that came from outside as a string or a standard exception. It
// differs from AdhocDiag in its debug form alone, so both render alike.
class ForeignDiag final : public Diagnostic {
 public:
  explicit ForeignDiag(std::string m) : message_(std::move(m)) {}
  std::string debug_form() const override {
    return "ForeignError(" + quoted_debug_text(message_) + ")";
  }
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

// Puts a new message in front of an existing report. The old diagnostic becomes the cause, while
// code, severity, help, source text, labels and related reports are passed through, so they
// survive repeated wrapping.
class ContextDiag final : public Diagnostic {
 public:
  ContextDiag(std::string context, ErrorReport inner)
      : context_(std::move(context)), inner_(std::move(inner)) {}
  std::string debug_form() const override {
    return "ErrorContext { context: " + quoted_debug_text(context_) +
           ", inner: " + inner_.diagnostic().debug_form() + " }";
  }
  std::string message() const override { return context_; }
  // Points into the report held by inner_, so the pointer must not be used after this wrapper is
  // gone.
  const Diagnostic* cause() const override { return &inner_.diagnostic(); }
  std::optional<std::string> code() const override { return inner_.diagnostic().code(); }
  std::optional<DiagnosticSeverity> severity() const override {
    return inner_.diagnostic().severity();
  }
  std::optional<std::string> help() const override { return inner_.diagnostic().help(); }
  std::optional<std::string_view> source_text() const override {
    return inner_.diagnostic().source_text();
  }
  std::vector<SpanLabel> labels() const override { return inner_.diagnostic().labels(); }
  std::vector<const Diagnostic*> related() const override { return inner_.diagnostic().related(); }

 private:
  std::string context_;
  ErrorReport inner_;
};

// Attaches source text to a report and otherwise answers as the inner diagnostic does, apart from
// the debug form. Its cause is the inner cause and not the inner diagnostic itself; otherwise the
// same message would appear twice in the cause chain.
class SourceDiag final : public Diagnostic {
 public:
  SourceDiag(std::string source, ErrorReport inner)
      : source_(std::move(source)), inner_(std::move(inner)) {}
  std::string_view kind_name() const override { return inner_.diagnostic().kind_name(); }
  std::string debug_form() const override {
    return "ReportWithSource { source: " + quoted_debug_text(source_) +
           ", inner: " + inner_.diagnostic().debug_form() + " }";
  }
  std::string message() const override { return inner_.diagnostic().message(); }
  const Diagnostic* cause() const override { return inner_.diagnostic().cause(); }
  std::optional<std::string> code() const override { return inner_.diagnostic().code(); }
  std::optional<DiagnosticSeverity> severity() const override {
    return inner_.diagnostic().severity();
  }
  std::optional<std::string> help() const override { return inner_.diagnostic().help(); }
  // Hides whatever text the inner diagnostic had. The view refers to source_, so it is valid while
  // this object lives. The inner labels are offsets into this text.
  std::optional<std::string_view> source_text() const override { return source_; }
  std::vector<SpanLabel> labels() const override { return inner_.diagnostic().labels(); }
  std::vector<const Diagnostic*> related() const override { return inner_.diagnostic().related(); }

 private:
  std::string source_;
  ErrorReport inner_;
};

// ---- RocksDB status

constexpr std::string_view kCodeNames[] = {"kOk",
                                           "kNotFound",
                                           "kCorruption",
                                           "kNotSupported",
                                           "kInvalidArgument",
                                           "kIOError",
                                           "kMergeInProgress",
                                           "kIncomplete",
                                           "kShutdownInProgress",
                                           "kTimedOut",
                                           "kAborted",
                                           "kBusy",
                                           "kExpired",
                                           "kTryAgain",
                                           "kCompactionTooLarge",
                                           "kColumnFamilyDropped",
                                           "kMaxCode"};
// Indexed by the numeric subcode, so the order of the entries is their meaning. The capital K of
// entry 10 is part of the reported code, and a test compares it.
constexpr std::string_view kSubcodeNames[] = {"kNone",
                                              "kMutexTimeout",
                                              "kLockTimeout",
                                              "kLockLimit",
                                              "kNoSpace",
                                              "kDeadlock",
                                              "kStaleFile",
                                              "kMemoryLimit",
                                              "kSpaceLimit",
                                              "kPathNotFound",
                                              "KMergeOperandsInsufficientCapacity",
                                              "kManualCompactionPaused",
                                              "kOverwritten",
                                              "kTxnNotPrepared",
                                              "kIOFenced",
                                              "kMergeOperatorFailed",
                                              "kMaxSubCode"};
// Indexed by the numeric severity, like the two tables above; an entry inserted in the middle
// would rename those after it.
constexpr std::string_view kSeverityNames[] = {
    "kNoError", "kSoftError", "kHardError", "kFatalError", "kUnrecoverableError", "kMaxSeverity"};

// N is deduced from the table, so the bounds check follows its size. A value past the end is
// printed with its number: 17 in the 17-entry code table gives "StatusCode(17)".
template <std::size_t N>
std::string enum_name(const std::string_view (&names)[N], std::uint8_t v, const char* type) {
  if (v < N) return std::string(names[v]);
  return std::string(type) + "(" + std::to_string(v) + ")";
}

// Presents a RocksDB status as a diagnostic. Code, subcode and severity stay numbers in s_ and are
// turned into names when asked for, so unknown values do not fail.
class RocksDiag final : public Diagnostic {
 public:
  explicit RocksDiag(RocksDbStatus s) : s_(std::move(s)) {}
  std::string_view kind_name() const override { return "RocksDbStatus"; }
  std::string debug_form() const override {
    return "RocksDbStatus { code: " + enum_name(kCodeNames, s_.code, "StatusCode") +
           ", subcode: " + enum_name(kSubcodeNames, s_.subcode, "StatusSubCode") +
           ", severity: " + enum_name(kSeverityNames, s_.severity, "StatusSeverity") +
           ", message: " + quoted_debug_text(s_.message) + " }";
  }
  std::string message() const override {
    // An empty status text would leave nothing after the colon, so the debug form with the three
    // names takes its place.
    return "RocksDB error: " + (s_.message.empty() ? debug_form() : s_.message);
  }
  std::optional<std::string> code() const override {
    // Code 0 is kOk and yields no code. Otherwise both names are joined, so code 1 with subcode 0
    // gives "rocksdb::kNotFound::kNone".
    if (s_.code == 0) return std::nullopt;
    return "rocksdb::" + enum_name(kCodeNames, s_.code, "StatusCode") +
           "::" + enum_name(kSubcodeNames, s_.subcode, "StatusSubCode");
  }
  std::optional<DiagnosticSeverity> severity() const override {
    // The levels above 0 all collapse into Error. Level 0 yields no severity, which the renderers
    // still show as an error.
    if (s_.severity == 0) return std::nullopt;
    return DiagnosticSeverity::Error;
  }
  std::optional<std::string> help() const override {
    return "This error is usually outside Drelm's control";
  }

 private:
  RocksDbStatus s_;
};

}  // namespace

// ---- ErrorReport

RenderStyle RenderStyle::from_environment() {
  RenderStyle style;
  const char* v = std::getenv("NO_GRAPHICS");
  if (v != nullptr) {
    std::string_view text(v);
    bool valid = true;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    // U8_NEXT works with signed 32-bit indexes, hence the conversion of the length.
    auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t k = 0; k < n && valid;) {
      UChar32 c;
      // Moves k past one code point and sets c to a negative value for an ill-formed sequence,
      // which ends the loop.
      U8_NEXT(p, k, n, c);
      valid = c >= 0;
    }
    // For an empty value the loop above does not run, so valid is still true and the narrated kind
    // is chosen.
    if (valid && text != "0") style.kind = Kind::Narrated;
  }
  return style;
}

// Reads the environment at the moment the report is created, so a later change of the variable
// does not affect reports that already exist.
ErrorReport::ErrorReport(std::shared_ptr<const Diagnostic> diagnostic)
    : ErrorReport(std::move(diagnostic), RenderStyle::from_environment()) {}

// The message is read through diag_ because the parameter has been moved from by then. This needs
// diag_ to be declared before message_ in the class, and a diagnostic that is not null.
ErrorReport::ErrorReport(std::shared_ptr<const Diagnostic> diagnostic, RenderStyle style)
    : diag_(std::move(diagnostic)), style_(style), message_(diag_->message()) {}

// Follows the cause chain from the outermost message inwards and joins with ": ". Wrapping "boom"
// in "ctx" gives "ctx: boom".
std::string ErrorReport::message_with_causes() const {
  std::string out = message_;
  for (const Diagnostic* c = diag_->cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

// Copies this report into the wrapper and leaves the original unchanged. The style is handed on so
// that the wrapped report renders in the same way.
ErrorReport ErrorReport::wrap(std::string context) const {
  return ErrorReport(std::make_shared<ContextDiag>(std::move(context), *this), style_);
}

ErrorReport ErrorReport::with_source(std::string source) const {
  return ErrorReport(std::make_shared<SourceDiag>(std::move(source), *this));
}

ErrorReport report_from_diagnostic(AdhocDiagnostic diagnostic) {
  return ErrorReport(std::make_shared<AdhocDiag>(std::move(diagnostic.message)));
}

ErrorReport adhoc_error(std::string message) {
  return report_from_diagnostic(AdhocDiagnostic{std::move(message)});
}

// A report that arrives as a plain exception is recognised by its dynamic type and copied whole.
// Going through what() would reduce it to text and lose its code, help and labels.
ErrorReport report_from_std_error(const std::exception& error) {
  if (const auto* r = dynamic_cast<const ErrorReport*>(&error)) return *r;
  // The text is copied into a string of its own, since the pointer from what() belongs to the
  // exception.
  return report_from_std_error(std::string(error.what()));
}

ErrorReport report_from_std_error(std::string message) {
  return ErrorReport(std::make_shared<ForeignDiag>(std::move(message)));
}

ErrorReport report_wrap_err(const ErrorReport& inner, std::string context) {
  return inner.wrap(std::move(context));
}

ErrorReport report_with_source_code(const ErrorReport& inner, std::string source) {
  return inner.with_source(std::move(source));
}

ErrorReport wrap_err_executing_against_relation(const ErrorReport& inner,
                                                std::string_view relation_name) {
  return inner.wrap("when executing against relation '" + std::string(relation_name) + "'");
}

// The tuple is written out as text at once, so the report does not refer to the caller's values
// later. A tuple of 1 and "a" gives "when processing tuple [1, "a"]".
ErrorReport wrap_err_processing_tuple(const ErrorReport& inner, std::span<const DataValue> tuple) {
  return inner.wrap("when processing tuple " + tuple_text(tuple));
}

ErrorReport wrap_err_filling_binding_indices(const ErrorReport& inner, std::string_view node_form) {
  return inner.wrap("error encountered when filling binding indices for " + std::string(node_form));
}

// Does not return: the report is thrown by value, so callers can catch it as an ErrorReport.
void internal_error(std::string message) { throw adhoc_error(std::move(message)); }

ErrorReport report_rocksdb_status(RocksDbStatus status) {
  return ErrorReport(std::make_shared<RocksDiag>(std::move(status)));
}

std::string quoted_debug_text(std::string_view text) {
  std::string out;
  quoted_str_text(text, out);
  return out;
}

// Quotes and escapes the items one by one, so a comma or quote inside an item cannot be taken for
// a separator. An empty list gives "[]".
std::string string_list_text(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    quoted_str_text(items[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace drelm
