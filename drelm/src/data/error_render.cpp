// The two plain-text renderers of error reports.
//
// Graphical (ASCII, no colours): the code and an empty line when there is a code; "  x " and the
// message; the causes ("  |-> ", the last "  `-> "); snippets when the report carries source
// text and labels; "  help: " and the help. Lines are word-wrapped to the width.
// Narrated: the message, the severity line, "    Caused by: " lines, snippets, "diagnostic help: "
// and "diagnostic code: ".
#include <algorithm>

#include "drelm/error.hpp"

namespace drelm {

namespace {

// Splits at spaces alone, so tabs stay inside words. Runs of spaces vanish, and empty or blank
// text gives no words. The results are views into text, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Writes `text` with `first` before its first line and `rest` before every further line, each
// line at most `width` bytes, prefixes included; explicit line feeds start new lines.
void wrap_lines(std::string& out, std::string_view text, std::string_view first,
                std::string_view rest, std::size_t width) {
  bool first_line = true;
  auto start_line = [&] {
    out += first_line ? first : rest;
    first_line = false;
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    // When no line feed is left, npos is passed as the count and substr takes the rest of the
    // text.
    std::string_view para = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    // The longer prefix is subtracted so that first and further lines both fit. With a width of 78
    // and prefixes of four bytes, 74 bytes remain for words.
    std::size_t avail = width > rest.size() ? width - std::max(first.size(), rest.size()) : 1;
    // At least one byte per line is needed, or the splitting loop below would take nothing from
    // the word and not end.
    if (avail == 0) avail = 1;
    // Started before the words are looked at, so an empty paragraph still produces a line with its
    // prefix.
    start_line();
    std::size_t used = 0;
    for (std::string_view word : split_words(para)) {
      // The 1 is the space before the word. On a fresh line used is 0, so a word there does not
      // cause a break that would leave the line empty.
      if (used != 0 && used + 1 + word.size() > avail) {
        out.push_back('\n');
        start_line();
        used = 0;
      }
      // The comparison is strict, so at least one byte remains after the loop and the line just
      // started gets content. With 74 bytes available, a word of 100 is split into 74 and 26.
      while (word.size() > avail) {  // a word longer than a line is split
        if (used != 0) {
          out.push_back('\n');
          start_line();
          used = 0;
        }
        out += word.substr(0, avail);
        word.remove_prefix(avail);
        out.push_back('\n');
        start_line();
      }
      if (used != 0) {
        out.push_back(' ');
        ++used;
      }
      out += word;
      used += word.size();
    }
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

struct LineCol {
  std::size_t line;  // 1-based
  std::size_t col;   // 1-based
};

// Counts columns in bytes. An offset past the end is moved to the end, and one on a line feed
// belongs to the line it closes: in "ab\ncd", offset 2 is 1:3 and offset 3 is 2:1.
LineCol locate(std::string_view src, std::size_t offset) {
  offset = std::min(offset, src.size());
  LineCol lc{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    if (src[i] == '\n') {
      ++lc.line;
      lc.col = 1;
    } else {
      ++lc.col;
    }
  }
  return lc;
}

// Returns one line more than there are line feeds, so at least one even for empty text. That
// matches the counting in locate, whose line number is therefore a valid 1-based index here.
std::vector<std::string_view> source_lines(std::string_view src) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = src.find('\n', pos);
    lines.push_back(src.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// An absent severity compares unequal to both values and falls through to the error mark.
const char* icon(std::optional<DiagnosticSeverity> s) {
  if (s == DiagnosticSeverity::Warning) return "!";
  if (s == DiagnosticSeverity::Advice) return ">";
  return "x";
}

const char* severity_word(std::optional<DiagnosticSeverity> s, bool capital) {
  if (s == DiagnosticSeverity::Warning) return capital ? "Warning" : "warning";
  if (s == DiagnosticSeverity::Advice) return capital ? "Advice" : "advice";
  return capital ? "Error" : "error";
}

// One snippet per label: the lines around the span, one line of context before and after, with
// the span marked under its first line.
void graphical_snippets(std::string& out, const Diagnostic& d) {
  auto src = d.source_text();
  auto labels = d.labels();
  // Labels are offsets into the source text, so without the text there is nothing to draw them on.
  if (!src || labels.empty()) return;
  auto lines = source_lines(*src);
  for (const SpanLabel& label : labels) {
    LineCol at = locate(*src, label.span.offset);
    out += "   ,-[" + std::to_string(at.line) + ":" + std::to_string(at.col) + "]\n";
    // The line before and the line after are dropped at the edges of the text; n stays 1-based,
    // hence the n - 1 below.
    std::size_t from = at.line > 1 ? at.line - 1 : 1;
    std::size_t to = std::min(lines.size(), at.line + 1);
    for (std::size_t n = from; n <= to; ++n) {
      out += " " + std::to_string(n) + " | " + std::string(lines[n - 1]) + "\n";
      if (n == at.line) {
        // Draws at least one caret, even for an empty span, and stops one column past the end of
        // the line when the span runs on. locate keeps col - 1 within the line size, so the
        // subtraction cannot wrap.
        std::size_t width = std::max<std::size_t>(
            1, std::min<std::size_t>(label.span.length, lines[n - 1].size() + 1 - (at.col - 1)));
        // One blank for each digit of the line number puts the ':' under the '|' and the carets
        // under their text.
        out += " " + std::string(std::to_string(n).size(), ' ') + " : " +
               std::string(at.col - 1, ' ') + std::string(width, '^') + "\n";
      }
    }
    out += "   `----\n";
  }
}

void graphical(std::string& out, const Diagnostic& d, std::size_t width) {
  if (auto code = d.code()) {
    out += *code;
    out += "\n\n";
  }
  std::string first = std::string("  ") + icon(d.severity()) + " ";
  wrap_lines(out, d.message(), first, "  | ", width - 2);
  std::vector<const Diagnostic*> causes;
  for (const Diagnostic* c = d.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  for (std::size_t i = 0; i < causes.size(); ++i) {
    bool last = i + 1 == causes.size();
    // Further lines of a cause keep the '|' while more causes follow; under the last one the
    // branch has ended, so blanks are used.
    wrap_lines(out, causes[i]->message(), last ? "  `-> " : "  |-> ", last ? "      " : "  |   ",
               width - 2);
  }
  graphical_snippets(out, d);
  if (auto help = d.help()) wrap_lines(out, *help, "  help: ", "        ", width - 4);
  // Each related report is a full block of its own after an empty line. Its heading has no line
  // feed, so a report without a code starts on the same line: "Error:   x boom".
  for (const Diagnostic* r : d.related()) {
    out += "\n";
    out += severity_word(r->severity(), true);
    out += ": ";
    graphical(out, *r, width);
  }
}

void narrated_snippets(std::string& out, const Diagnostic& d) {
  auto src = d.source_text();
  auto labels = d.labels();
  if (!src || labels.empty()) return;
  auto lines = source_lines(*src);
  for (const SpanLabel& label : labels) {
    LineCol a = locate(*src, label.span.offset);
    // Offset of the last byte in the span, not the one after it. A span of 3 bytes at offset 4 on
    // the first line ends at offset 6 and reads "columns 5 to 7"; an empty span ends where it
    // starts.
    std::size_t end_off = label.span.offset + (label.span.length == 0 ? 0 : label.span.length - 1);
    LineCol b = locate(*src, end_off);
    out += "Begin snippet starting at line " + std::to_string(a.line) + ", column " +
           std::to_string(a.col) + "\n\n";
    // Prints the lines of the span without context. Lines strictly between the first and the last
    // get no label line.
    for (std::size_t n = a.line; n <= std::min(b.line, lines.size()); ++n) {
      out += "snippet line " + std::to_string(n) + ": " + std::string(lines[n - 1]) + "\n";
      if (a.line == b.line) {
        if (a.col == b.col) {
          out +=
              "    label at line " + std::to_string(n) + ", column " + std::to_string(a.col) + "\n";
        } else {
          out += "    label at line " + std::to_string(n) + ", columns " + std::to_string(a.col) +
                 " to " + std::to_string(b.col) + "\n";
        }
      } else if (n == a.line) {
        out += "    label starting at line " + std::to_string(n) + ", column " +
               std::to_string(a.col) + "\n";
      } else if (n == b.line) {
        out += "    label ending at line " + std::to_string(n) + ", column " +
               std::to_string(b.col) + "\n";
      }
    }
  }
}

// A related diagnostic (`nested`) has an empty line between its severity line and the rest.
void narrated(std::string& out, const Diagnostic& d, bool nested = false) {
  // The message is written as it stands: this form does no word wrapping and does not use the
  // width of the style.
  out += d.message();
  out += "\n    Diagnostic severity: ";
  out += severity_word(d.severity(), false);
  out += "\n";
  if (nested) out += "\n";
  for (const Diagnostic* c = d.cause(); c != nullptr; c = c->cause()) {
    out += "    Caused by: " + c->message() + "\n";
  }
  narrated_snippets(out, d);
  if (auto help = d.help()) out += "diagnostic help: " + *help + "\n";
  if (auto code = d.code()) out += "diagnostic code: " + *code + "\n";
  auto related = d.related();
  if (!related.empty()) {
    out += "\n";
    for (const Diagnostic* r : related) {
      out += severity_word(r->severity(), true);
      out += ": ";
      // Passing true adds the empty line after the severity line, at every depth below the
      // outermost report.
      narrated(out, *r, true);
    }
  }
}

}  // namespace

// Uses the style stored in the report; the overload below takes another one without changing the
// report.
std::string ErrorReport::render() const { return render(style_); }

std::string ErrorReport::render(const RenderStyle& style) const {
  std::string out;
  if (style.kind == RenderStyle::Kind::Narrated) {
    narrated(out, *diag_);
  } else {
    graphical(out, *diag_, style.width);
  }
  return out;
}

}  // namespace drelm
