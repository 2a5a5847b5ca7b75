/*
 * Parses HTML with Gumbo and lays it out as wrapped plain text with list markers, heading signs
 * and quote marks. The tree is walked depth first with an explicit stack, and each element is met
 * twice, on entering and on leaving. The walk sends words, breaks and prefixes to a TextBuilder,
 * which delays spaces, blank lines and prefixes until there is text to put after them. Wrapping
 * counts characters, while the size limit counts bytes.
 */
#include "docs/html_text.hpp"

#include <gumbo.h>

#include <memory>
#include <vector>

namespace nusk::docs {

namespace {

// Counts UTF-8 characters by passing over continuation bytes, so a two-byte letter counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Builds the text line by line: words are placed with single spaces and wrapped at the width;
// blocks ask for line breaks, which collapse so that at most one blank line separates blocks.
class TextBuilder {
 public:
  explicit TextBuilder(std::size_t width) : width_(width == 0 ? 1 : width) {}

  // A space is only noted here and written before the next word. The note outlives the call, so
  // "One <b>two</b>" keeps its space across text nodes, while "a<b>b</b>" joins into "ab".
  void words(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (is_space(text[i])) {
        pending_space_ = true;
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && !is_space(text[end])) ++end;
      word(text.substr(i, end - i));
      i = end;
    }
  }

  // Preformatted text: kept as written, line by line.
  void verbatim(std::string_view text) {
    for (char c : text) {
      if (c == '\n') {
        end_line();
      } else {
        // Does nothing once the line is open; on a new line it puts the quote marks and any prefix
        // first.
        start_line();
        line_ += c;
      }
    }
  }

  // Ends the current line; with `blank`, also leaves one empty line before what follows.
  void block_break(bool blank) {
    end_line();
    // Nothing is asked for while the output is empty, so the text does not begin with a blank
    // line. Being a flag, several requests in a row still give one.
    if (blank && !out_.empty()) want_blank_ = true;
  }

  // Text that starts the next line (a list marker, a heading's "#"), before its words.
  void prefix(std::string text) {
    end_line();
    pending_prefix_ = std::move(text);
  }

  void cell_separator() {
    // The first cell of a row finds an empty line and gets no separator, so two cells read "a |
    // b".
    if (!line_.empty()) {
      line_ += " | ";
      line_chars_ += 3;
      pending_space_ = false;
    }
  }

  // Takes effect when the next line is opened; a line already begun keeps its marks.
  void quote_depth(int delta) { quote_ += delta; }

  std::string finish() {
    end_line();
    return out_;
  }

  // The text written so far, the current line included.
  std::size_t size() const { return out_.size() + line_.size(); }

 private:
  // Opens a line only when there is text for it, in a fixed order: the owed blank line, the quote
  // marks, then the prefix. The prefix is used once, so lines wrapped from a list item repeat the
  // quote marks but not the marker.
  void start_line() {
    if (!line_.empty() || line_started_) return;
    if (want_blank_) {
      out_ += '\n';
      want_blank_ = false;
    }
    for (int i = 0; i < quote_; ++i) line_ += "> ";
    line_ += pending_prefix_;
    line_chars_ = char_count(line_);
    pending_prefix_.clear();
    // A separate flag is needed because an opened line with no quote or prefix is still empty.
    line_started_ = true;
    pending_space_ = false;
  }

  void word(std::string_view w) {
    start_line();
    const std::size_t n = char_count(w);
    const bool at_start = line_chars_ == 0 || !pending_space_;
    // Wrapping happens only at a space: with width 40, a line of 36 characters and a word of 4
    // would make 41, so the word moves down. A word longer than the width stays whole, and text
    // joined without a space can also run past it.
    if (pending_space_ && line_chars_ > 0 && line_chars_ + 1 + n > width_) {
      end_line();
      start_line();
    } else if (pending_space_ && line_chars_ > 0 && !at_start) {
      line_ += ' ';
      ++line_chars_;
    }
    line_ += w;
    line_chars_ += n;
    pending_space_ = false;
  }

  void end_line() {
    // Ending a line that was never opened writes nothing, so breaks from nested blocks do not pile
    // up.
    if (line_started_) {
      while (!line_.empty() && line_.back() == ' ') line_.pop_back();
      out_ += line_;
      out_ += '\n';
    }
    line_.clear();
    line_chars_ = 0;
    line_started_ = false;
    pending_space_ = false;
  }

  std::size_t width_;
  std::string out_;
  std::string line_;
  // Includes the quote marks and the prefix, so they use up part of the width.
  std::size_t line_chars_ = 0;
  bool line_started_ = false;
  bool pending_space_ = false;
  bool want_blank_ = false;
  std::string pending_prefix_;
  int quote_ = 0;
};

// Elements whose whole subtree is left out of the text.
bool skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
      return true;
    default:
      return false;
  }
}

// Blocks that stand apart by a blank line; other block elements only start a new line.
bool paragraph_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_HR:
      return true;
    default:
      return false;
  }
}

bool line_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

// Zero means no heading, which lets the caller use the result as its condition.
int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1:
      return 1;
    case GUMBO_TAG_H2:
      return 2;
    case GUMBO_TAG_H3:
      return 3;
    case GUMBO_TAG_H4:
      return 4;
    case GUMBO_TAG_H5:
      return 5;
    case GUMBO_TAG_H6:
      return 6;
    default:
      return 0;
  }
}

// One step of the walk: with `leaving` false the node is entered, with true its children are done
// and what entering it began is undone.
struct Frame {
  const GumboNode* node;
  bool leaving;
};

// One entry per open list, innermost last; `next` is the number for the coming item of an ordered
// list.
struct ListState {
  bool ordered;
  int next;
};

}  // namespace

std::string html_to_plain_text(std::string_view html, std::size_t width, std::size_t max_bytes) {
  // Parse errors are not kept: each keeps a copy of the open elements, which deep nesting made
  // cost memory in the square of the input.
  static const GumboOptions options = [] {
    GumboOptions o = kGumboDefaultOptions;
    o.max_errors = 0;
    return o;
  }();
  // The output owns the tree, so the node pointers on the stack are valid only while it lives. It
  // is destroyed with the same options it was parsed with.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&options, o); });
  TextBuilder text(width);
  std::vector<ListState> lists;
  int pre = 0;
  std::vector<Frame> stack{{output->root, false}};
  // The limit is tested between nodes, so one long text node can overshoot it; the cut after the
  // loop deals with that.
  while (!stack.empty() && text.size() <= max_bytes) {
    const Frame frame = stack.back();
    stack.pop_back();
    const GumboNode* node = frame.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA ||
        node->type == GUMBO_NODE_WHITESPACE) {
      // A counter rather than a flag, so leaving an inner preformatted block does not end the
      // outer one.
      if (pre > 0) {
        text.verbatim(node->v.text.text);
      } else {
        text.words(node->v.text.text);
      }
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT &&
        node->type != GUMBO_NODE_TEMPLATE) {
      continue;
    }
    // A document node uses another member of the union and has no tag to read.
    const GumboTag tag =
        node->type == GUMBO_NODE_DOCUMENT ? GUMBO_TAG_UNKNOWN : node->v.element.tag;
    if (frame.leaving) {
      if (tag == GUMBO_TAG_PRE) --pre;
      if (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) lists.pop_back();
      if (tag == GUMBO_TAG_BLOCKQUOTE) {
        text.block_break(true);
        text.quote_depth(-1);
      }
      if (paragraph_block(tag)) text.block_break(true);
      if (line_block(tag)) text.block_break(false);
      continue;
    }
    // Skipped elements get no leaving frame, so nothing is undone for them later.
    if (skipped(tag)) continue;
    if (tag == GUMBO_TAG_BR) {
      text.block_break(false);
      continue;
    }
    if (tag == GUMBO_TAG_HR) {
      text.block_break(true);
      text.words("---");
      text.block_break(true);
      continue;
    }
    if (paragraph_block(tag)) text.block_break(true);
    if (line_block(tag)) text.block_break(false);
    if (int level = heading_level(tag)) text.prefix(std::string(level, '#') + " ");
    if (tag == GUMBO_TAG_UL) lists.push_back({false, 1});
    if (tag == GUMBO_TAG_OL) lists.push_back({true, 1});
    if (tag == GUMBO_TAG_LI) {
      std::string marker = "* ";
      if (!lists.empty() && lists.back().ordered)
        marker = std::to_string(lists.back().next++) + ". ";
      // Each outer list indents by two spaces, so an item in a third-level list gets four. The
      // test for an empty list stack covers an item outside any list, where the unsigned
      // subtraction would wrap.
      text.prefix(std::string(lists.empty() ? 0 : 2 * (lists.size() - 1), ' ') + marker);
    }
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) text.cell_separator();
    if (tag == GUMBO_TAG_PRE) ++pre;
    if (tag == GUMBO_TAG_BLOCKQUOTE) text.quote_depth(1);

    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    // The leaving frame goes under the children and so comes up after all of them. The children
    // are pushed last to first, which puts the first on top and keeps document order.
    stack.push_back({node, true});
    for (unsigned int i = children.length; i > 0; --i) {
      stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
    }
  }
  std::string out = text.finish();
  // One byte more than the limit is kept, so a cut text is longer than `max_bytes`; the cut may
  // fall inside a character.
  if (out.size() > max_bytes) out.resize(max_bytes + 1);
  return out;
}

}  // namespace nusk::docs
