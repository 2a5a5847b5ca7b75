#pragma once
// The engine's error model.
//
// Contract:
// - Every failure inside the engine is one `ErrorReport`, thrown as a C++ exception and caught at
//   the engine's public API. A report owns one diagnostic value (`Diagnostic`) that answers:
//   debug form, message, cause, code, severity, help, source text, labels and related reports.
// - Catalogued kinds (data/errors.hpp) carry a fixed code "area::name" and a message filled from
//   their fields; ad-hoc reports carry a message only; foreign reports wrap another library's
//   error text and carry no code.
// - Wrapping (`report_wrap_err`, `ErrorReport::wrap`) changes only the message and the chain of
//   causes; code, severity, help, labels, source text and related reports are the inner ones.
// - Three text forms: `message()` (outermost message), `message_with_causes()` (message, then
//   ": " and each cause's message) and `render()` (the whole diagnostic in plain text: code line,
//   "  x " message, causes, snippets, help). `render()` is what reaches the application.
// - Reports are immutable once built; copies share the diagnostic, so a report can be handed
//   between threads and read from several at once.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelm/value.hpp"

namespace drelm {

enum class DiagnosticSeverity : std::uint8_t { Advice, Warning, Error };

// A span of the source text that a diagnostic marks; the engine never sets the label text.
struct SpanLabel {
  std::optional<std::string> label;
  SourceSpan span;
};

class ErrorReport;

// The interface of every diagnostic value.
class Diagnostic {
 public:
  virtual ~Diagnostic() = default;
  // The kind's type name ("ProcessKilled"); empty for ad-hoc and wrapper diagnostics.
  virtual std::string_view kind_name() const { return {}; }
  // Structural text: the kind's name and its fields in declaration order.
  virtual std::string debug_form() const = 0;
  virtual std::string message() const = 0;
  // The next diagnostic in the chain of causes, or null. Owned by this diagnostic.
  virtual const Diagnostic* cause() const { return nullptr; }
  virtual std::optional<std::string> code() const { return std::nullopt; }
  virtual std::optional<DiagnosticSeverity> severity() const { return std::nullopt; }
  virtual std::optional<std::string> help() const { return std::nullopt; }
  virtual std::optional<std::string_view> source_text() const { return std::nullopt; }
  virtual std::vector<SpanLabel> labels() const { return {}; }
  virtual std::vector<const Diagnostic*> related() const { return {}; }
};
using EngineDiagnostic = Diagnostic;

// How a report is turned into text. Chosen from the environment when a report is created:
// "NO_GRAPHICS" set to anything but "0" selects the narrated form; otherwise the graphical form
// in plain ASCII without colours, 80 columns wide.
struct RenderStyle {
  enum class Kind : std::uint8_t { Graphical, Narrated } kind = Kind::Graphical;
  std::size_t width = 80;
  static RenderStyle from_environment();
};

// The one error type of the engine. See the contract at the top of this file.
class ErrorReport : public std::exception {
 public:
  // Takes the diagnostic over and chooses the renderer from the environment.
  explicit ErrorReport(std::shared_ptr<const Diagnostic> diagnostic);
  ErrorReport(std::shared_ptr<const Diagnostic> diagnostic, RenderStyle style);

  const Diagnostic& diagnostic() const { return *diag_; }
  std::shared_ptr<const Diagnostic> shared_diagnostic() const { return diag_; }
  const RenderStyle& style() const { return style_; }

  std::string_view kind_name() const { return diag_->kind_name(); }
  std::string message() const { return message_; }
  std::optional<std::string> code() const { return diag_->code(); }
  std::optional<std::string> help() const { return diag_->help(); }
  std::optional<DiagnosticSeverity> severity() const { return diag_->severity(); }
  std::optional<std::string_view> source_text() const { return diag_->source_text(); }
  std::vector<SpanLabel> labels() const { return diag_->labels(); }
  const Diagnostic* cause() const { return diag_->cause(); }

  std::string message_with_causes() const;
  // The rendered form with this report's renderer.
  std::string render() const;
  std::string render(const RenderStyle& style) const;

  // The message form.
  const char* what() const noexcept override { return message_.c_str(); }

  // A new report whose message is `context` and whose cause is this report; keeps the renderer.
  ErrorReport wrap(std::string context) const;
  // A new report carrying `source` as the text its labels index (renderer chosen anew).
  ErrorReport with_source(std::string source) const;

 private:
  std::shared_ptr<const Diagnostic> diag_;
  RenderStyle style_;
  std::string message_;
};

// A diagnostic made of one message text.
struct AdhocDiagnostic {
  std::string message;
};

ErrorReport report_from_diagnostic(AdhocDiagnostic diagnostic);
// Shorthand for the ad-hoc report of one message.
ErrorReport adhoc_error(std::string message);
// Wraps another library's error: its message is the error's text; no code, no help.
ErrorReport report_from_std_error(const std::exception& error);
ErrorReport report_from_std_error(std::string message);
// Context wrapper: message `context`, cause `inner`.
ErrorReport report_wrap_err(const ErrorReport& inner, std::string context);
// Attaches the script text that the labels index.
ErrorReport report_with_source_code(const ErrorReport& inner, std::string source);

// The fixed contexts of the engine.
ErrorReport wrap_err_executing_against_relation(const ErrorReport& inner,
                                                std::string_view relation_name);
ErrorReport wrap_err_processing_tuple(const ErrorReport& inner, std::span<const DataValue> tuple);
ErrorReport wrap_err_filling_binding_indices(const ErrorReport& inner, std::string_view node_form);

// Runs `f`; an ErrorReport thrown from it is rethrown wrapped in `context`.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return f();
  } catch (const ErrorReport& e) {
    throw e.wrap(std::string(context));
  }
}

// A thrown ErrorReport of an invariant that input cannot break (a corrupt store, a bug).
[[noreturn]] void internal_error(std::string message);

// The status of a failed RocksDB call, as the bridge returns it.
struct RocksDbStatus {
  std::uint8_t code = 0;
  std::uint8_t subcode = 0;
  std::uint8_t severity = 0;
  std::string message;
};
ErrorReport report_rocksdb_status(RocksDbStatus status);

// Text of a string list as messages show it: ["a", "b"].
std::string string_list_text(std::span<const std::string> items);
// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_debug_text(std::string_view text);

}  // namespace drelm
