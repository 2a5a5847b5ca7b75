// The dictionary-based Chinese word segmenter (contract in segmenter.hpp).
//
// Texts are cut into blocks first: runs of Han characters and word characters (ASCII letters and
// digits and + # & . _ % -) are segmented; between them whitespace pieces are kept whole and
// everything else goes one character at a time. The full cut takes only Han runs as blocks and
// keeps runs of ASCII letters, digits, + and # whole. Within a block, each start character has
// the ends of the dictionary words that start there (a DAG); the ordinary cut follows the path of
// largest summed log-frequency, found from the end of the block backwards.
#include "fts/segmenter.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fts/segmenter_data.hpp"
#include "fts/utf8.hpp"

namespace drelm {

// States of the Markov model, in the data's order of keys: Begin, End, Middle, Single.
enum HmmState : int { kB = 0, kE = 1, kM = 2, kS = 3 };

struct SegmenterDictionary {
  // Every word with its frequency, and every proper prefix of a word with frequency 0 (unless it
  // is a word itself). The views point into the embedded data.
  std::unordered_map<std::string_view, std::uint64_t> freq;
  // Natural logarithm of the sum of all frequencies; subtracting it from a word's log-frequency
  // gives the log-probability.
  double log_total = 0;
  // Counts the accepted lines of the word list. The size of `freq` would be too large, because
  // that map also holds prefixes.
  std::size_t words = 0;
  std::array<double, 4> start{};
  // Indexed by the state left and then the state entered.
  std::array<std::array<double, 4>, 4> trans{};
  std::array<std::unordered_map<char32_t, double>, 4> emit;
};

namespace {

// Cost of an emission or start value absent from the data. It is finite, so a path with fewer
// misses still beats one with more, whereas a missing transition gets minus infinity and cannot be
// made up for.
constexpr double kMinFloat = -3.14e100;
constexpr double kMinInf = -std::numeric_limits<double>::infinity();

// Decides by the first letter; an empty or unknown key falls to Single.
int state_of(std::string_view key) {
  switch (key.empty() ? '?' : key[0]) {
    case 'B': return kB;
    case 'E': return kE;
    case 'M': return kM;
    default: return kS;
  }
}

// Reads a Python literal of nested string-keyed maps with number leaves and calls
// `leaf(keys, value)` for each number; strings may hold \uXXXX escapes.
template <class Leaf>
void read_py_maps(std::string_view src, Leaf leaf) {
  std::vector<std::string> path;
  std::string key;
  bool have_key = false;
  // Starting at the first brace skips whatever precedes the map, such as an assignment. In {'B':
  // {'x': -3.5}} the outer brace has no key and pushes nothing, the inner one pushes B, and the
  // leaf is called with path [B], key x and -3.5.
  for (std::size_t i = src.find('{'); i != std::string_view::npos && i < src.size(); ++i) {
    const char ch = src[i];
    if (ch == '{') {
      if (have_key) path.push_back(key);
      have_key = false;
    } else if (ch == '}') {
      if (!path.empty()) path.pop_back();
      have_key = false;
    } else if (ch == '\'' || ch == '"') {
      key.clear();
      for (++i; i < src.size() && src[i] != ch; ++i) {
        // An escape takes six characters, with the hex digits at i + 2 to i + 5. Moving on by 5
        // lands on the last digit, and the loop's own step then leaves it.
        if (src[i] == '\\' && i + 5 < src.size() && src[i + 1] == 'u') {
          unsigned v = 0;
          std::from_chars(src.data() + i + 2, src.data() + i + 6, v, 16);
          utf8::append_utf8(key, static_cast<char32_t>(v));
          i += 5;
        } else {
          key.push_back(src[i]);
        }
      }
      have_key = true;
    } else if (have_key && (ch == '-' || (ch >= '0' && ch <= '9'))) {
      // Digits inside strings never get here, since the branch above consumes a string whole.
      std::size_t j = i;
      while (j < src.size() && src[j] != ',' && src[j] != '}' && src[j] != '\n') ++j;
      // The copy gives `strtod` a terminated string; the view into the data has no terminator
      // after the number.
      const std::string num(src.substr(i, j - i));
      leaf(path, key, std::strtod(num.c_str(), nullptr));
      have_key = false;
      // Steps back by one so that the loop sees the delimiter next: a closing brace skipped here
      // would leave its key on the path.
      i = j - 1;
    }
  }
}

std::shared_ptr<SegmenterDictionary> parse_dictionary() {
  auto d = std::make_shared<SegmenterDictionary>();
  const std::string_view text = embedded(drelm_seg_dict, drelm_seg_dict_end);
  d->freq.reserve(600000);
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    const std::size_t sp = line.find(' ');
    // Blank lines and lines without a word before the first space are skipped.
    if (sp == std::string_view::npos || sp == 0) continue;
    const std::string_view word = line.substr(0, sp);
    std::uint64_t f = 0;
    const std::string_view rest = line.substr(sp + 1);
    // Parsing stops at the space before the tag; without digits the frequency stays 0.
    std::from_chars(rest.data(), rest.data() + rest.size(), f);
    // Assignment here and `try_emplace` below make the order of lines irrelevant: a word
    // overwrites the 0 it got earlier as a prefix, and a prefix never overwrites a word's
    // frequency.
    d->freq[word] = f;
    total += f;
    ++d->words;
    for (std::size_t i = 0; i < word.size();) {
      utf8::utf8_next(word, i);
      if (i < word.size()) d->freq.try_emplace(word.substr(0, i), 0);
    }
  }
  d->log_total = std::log(static_cast<double>(total));
  // These defaults must be set before the data is read, so that entries the data leaves out keep
  // them.
  for (auto& row : d->trans) row.fill(kMinInf);
  d->start.fill(kMinFloat);
  read_py_maps(embedded(drelm_seg_start, drelm_seg_start_end),
               [&](const auto&, const std::string& k, double v) { d->start[state_of(k)] = v; });
  read_py_maps(embedded(drelm_seg_trans, drelm_seg_trans_end),
               [&](const std::vector<std::string>& path, const std::string& k, double v) {
                 if (!path.empty()) d->trans[state_of(path.back())][state_of(k)] = v;
               });
  read_py_maps(embedded(drelm_seg_emit, drelm_seg_emit_end),
               [&](const std::vector<std::string>& path, const std::string& k, double v) {
                 if (path.empty() || k.empty()) return;
                 std::size_t i = 0;
                 d->emit[state_of(path.back())][utf8::utf8_next(k, i)] = v;
               });
  return d;
}

// Both ends are included. Han characters outside this range, such as U+3400, are treated like any
// other separator.
bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_block_char(char32_t c) {
  return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' ||
         c == '_' || c == '%' || c == '-';
}
// The newline counts as well, so "a\nb" leaves the full cut as one slice.
bool is_full_keep_char(char32_t c) { return is_ascii_alnum(c) || c == '+' || c == '#' || c == '\n'; }

// A block of text as characters: their code points and byte offsets (one more than characters).
struct Chars {
  std::string_view text;
  std::vector<char32_t> cp;
  std::vector<std::size_t> off;

  explicit Chars(std::string_view t) : text(t) {
    for (std::size_t i = 0; i < t.size();) {
      off.push_back(i);
      cp.push_back(utf8::utf8_next(t, i));
    }
    // The closing offset lets `sub(i, size())` reach the end of the text without a special case.
    off.push_back(t.size());
  }
  std::size_t size() const { return cp.size(); }
  std::string_view sub(std::size_t i, std::size_t j) const {
    return text.substr(off[i], off[j] - off[i]);
  }
};

// Appends slices to the vector it was given and never clears it. The slices point into the
// caller's text, and both the dictionary and the vector are held by reference, so all of them must
// outlive the cutter's use.
class Cutter {
 public:
  Cutter(const SegmenterDictionary& d, std::vector<std::string_view>& out) : d_(d), out_(out) {}

  // Gives 0 both for unknown strings and for those stored merely as prefixes of longer words.
  std::uint64_t freq(std::string_view w) const {
    auto it = d_.freq.find(w);
    return it == d_.freq.end() ? 0 : it->second;
  }
  bool known(std::string_view w) const { return d_.freq.contains(w); }

  // For each start character, the end characters (inclusive) of the words starting there.
  std::vector<std::vector<std::size_t>> dag(const Chars& s) const {
    std::vector<std::vector<std::size_t>> out(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) {
      for (std::size_t i = k; i < s.size(); ++i) {
        auto it = d_.freq.find(s.sub(k, i + 1));
        // Stopping is right because every proper prefix of a word is in the map: once a slice is
        // missing, no longer word can start at k. An entry with frequency 0 is no word end but
        // keeps the search going.
        if (it == d_.freq.end()) break;
        if (it->second > 0) out[k].push_back(i);
      }
      // A character that starts no word stands for itself, so each start has at least one end and
      // the route can always advance.
      if (out[k].empty()) out[k].push_back(k);
    }
    return out;
  }

  // The end character of the best word at each start.
  std::vector<std::size_t> route(const Chars& s, const std::vector<std::vector<std::size_t>>& g) const {
    const std::size_t n = s.size();
    std::vector<double> score(n + 1, 0);
    std::vector<std::size_t> end(n, 0);
    // Going backwards means `score[x + 1]`, the best value for the rest of the block, is known
    // when needed. With a total of 1000 and frequencies AB 10, A 20 and B 5, the single word
    // scores ln 0.01 = -4.6 and the two characters -3.9 - 5.3 = -9.2, so AB wins.
    for (std::size_t idx = n; idx-- > 0;) {
      double best = -std::numeric_limits<double>::infinity();
      for (std::size_t x : g[idx]) {
        const std::uint64_t f = freq(s.sub(idx, x + 1));
        // A frequency of 0 is taken as 1, which avoids the logarithm of zero.
        const double v = std::log(static_cast<double>(f == 0 ? 1 : f)) - d_.log_total + score[x + 1];
        // Ends come in ascending order, so on a tie the longer word is taken.
        if (v >= best) {
          best = v;
          end[idx] = x;
        }
      }
      score[idx] = best;
    }
    return end;
  }

  // Walks the best route and holds back single characters, because a run of them may be a word the
  // dictionary lacks. What becomes of the run is decided in `flush`, once a longer word or the end
  // of the block closes it.
  void block(std::string_view text, bool hmm) {
    Chars s(text);
    const auto r = route(s, dag(s));
    std::size_t buf_from = 0, buf_to = 0;  // pending single characters
    auto flush = [&] {
      if (buf_from == buf_to) return;
      const std::string_view buf = s.sub(buf_from, buf_to);
      if (!hmm) {
        out_.push_back(buf);
      } else if (buf_to - buf_from == 1) {
        out_.push_back(buf);
      } else if (freq(buf) == 0) {
        unknown_words(buf);
      } else {
        for (std::size_t k = buf_from; k < buf_to; ++k) out_.push_back(s.sub(k, k + 1));
      }
      buf_from = buf_to;
    };
    for (std::size_t x = 0; x < s.size();) {
      const std::size_t y = r[x] + 1;
      const bool single = y - x == 1;
      // Without the model only single ASCII letters and digits are gathered into one word.
      if (single && (hmm || is_ascii_alnum(s.cp[x]))) {
        if (buf_from == buf_to) buf_from = x;
        buf_to = y;
      } else {
        // The pending run precedes this word in the text, so it has to go out first to keep the
        // slices in order.
        flush();
        out_.push_back(s.sub(x, y));
        buf_from = buf_to = y;
      }
      x = y;
    }
    // A run reaching the end of the block has no following word to trigger its output.
    flush();
  }

  // The Markov model's words of a run of characters the dictionary does not join.
  void unknown_words(std::string_view text) {
    Chars s(text);
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = i;
      if (is_han(s.cp[i])) {
        while (j < s.size() && is_han(s.cp[j])) ++j;
        viterbi(s, i, j);
      } else if (is_ascii_alnum(s.cp[i])) {
        while (j < s.size() && is_ascii_alnum(s.cp[j])) ++j;
        // Keeps decimals and percentages together: in "3.14%" the first scan stops at the point, a
        // digit follows, the fraction is added and then the sign, giving one slice. In "3.x" the
        // point is not followed by a digit and the number ends before it.
        if (j + 1 < s.size() && s.cp[j] == '.' && s.cp[j + 1] >= '0' && s.cp[j + 1] <= '9') {
          j += 2;
          while (j < s.size() && s.cp[j] >= '0' && s.cp[j] <= '9') ++j;
        }
        if (j < s.size() && s.cp[j] == '%') ++j;
        out_.push_back(s.sub(i, j));
      } else {
        while (j < s.size() && !is_han(s.cp[j]) && !is_ascii_alnum(s.cp[j])) ++j;
        out_.push_back(s.sub(i, j));
      }
      i = j;
    }
  }

  // Finds the most probable state sequence for the characters `from` to `to` (exclusive) and cuts
  // words from it. The range must not be empty, as the last column of the table is read without a
  // check.
  void viterbi(const Chars& s, std::size_t from, std::size_t to) {
    // The two states that may precede each state, in the order Begin, End, Middle, Single. A word
    // can begin only after another has ended, so the states always describe whole words.
    static constexpr int kPrev[4][2] = {{kE, kS}, {kB, kM}, {kM, kB}, {kS, kE}};
    const std::size_t n = to - from;
    auto emit = [&](int st, std::size_t t) {
      auto it = d_.emit[st].find(s.cp[from + t]);
      return it == d_.emit[st].end() ? kMinFloat : it->second;
    };
    std::vector<std::array<double, 4>> v(n);
    std::vector<std::array<int, 4>> back(n);
    for (int y = 0; y < 4; ++y) v[0][y] = d_.start[y] + emit(y, 0);
    for (std::size_t t = 1; t < n; ++t) {
      for (int y = 0; y < 4; ++y) {
        const double em = emit(y, t);
        double best = kMinInf;
        // Starting from a listed predecessor keeps the backward walk valid even if every candidate
        // is minus infinity.
        int arg = kPrev[y][0];
        for (int y0 : kPrev[y]) {
          const double p = v[t - 1][y0] + d_.trans[y0][y] + em;
          // On equal scores the higher-numbered state is chosen, which makes the result
          // independent of the order in `kPrev`.
          if (p > best || (p == best && y0 > arg)) {
            best = p;
            arg = y0;
          }
        }
        v[t][y] = best;
        back[t][y] = arg;
      }
    }
    // A run can finish only with a completed word, so Begin and Middle are not considered; a tie
    // goes to Single.
    int st = v[n - 1][kS] >= v[n - 1][kE] ? kS : kE;
    std::vector<int> states(n);
    for (std::size_t t = n; t-- > 0;) {
      states[t] = st;
      if (t > 0) st = back[t][st];
    }
    std::size_t begin = 0, next = 0;
    // Begin marks where a word starts, Middle adds nothing, and End or Single puts a slice out.
    // The states B, M, E, S give one word of three characters and one of a single character.
    for (std::size_t t = 0; t < n; ++t) {
      if (states[t] == kB) {
        begin = t;
      } else if (states[t] == kE) {
        out_.push_back(s.sub(from + begin, from + t + 1));
        next = t + 1;
      } else if (states[t] == kS) {
        out_.push_back(s.sub(from + t, from + t + 1));
        next = t + 1;
      }
    }
    if (next < n) out_.push_back(s.sub(from + next, to));
  }

  void full_block(std::string_view text) {
    Chars s(text);
    const auto g = dag(s);
    // Last character covered by the latest word put out; signed, so that -1 lets character 0 count
    // as uncovered.
    std::ptrdiff_t old_j = -1;
    for (std::size_t k = 0; k < s.size(); ++k) {
      // A lone character is put out only if no earlier word covers it and nothing longer starts
      // there. If AB and BC are words, ABC gives AB and BC: C has one end, itself, but is already
      // covered.
      if (g[k].size() == 1 && static_cast<std::ptrdiff_t>(k) > old_j) {
        out_.push_back(s.sub(k, g[k][0] + 1));
        old_j = static_cast<std::ptrdiff_t>(g[k][0]);
      } else {
        for (std::size_t j : g[k]) {
          if (j > k) {
            out_.push_back(s.sub(k, j + 1));
            old_j = static_cast<std::ptrdiff_t>(j);
          }
        }
      }
    }
  }

  // Splits `text` into blocks and segments each; `full` selects the full cut.
  void run(std::string_view text, bool full, bool hmm) {
    Chars s(text);
    std::size_t i = 0;
    // The cuts differ in what forms a block, so Latin letters reach the dictionary in the ordinary
    // cut but not in the full one.
    auto in_block = [&](char32_t c) { return full ? is_han(c) : is_block_char(c); };
    while (i < s.size()) {
      std::size_t j = i;
      if (in_block(s.cp[i])) {
        while (j < s.size() && in_block(s.cp[j])) ++j;
        if (full) {
          full_block(s.sub(i, j));
        } else {
          block(s.sub(i, j), hmm);
        }
      } else if (full) {
        while (j < s.size() && !in_block(s.cp[j])) ++j;
        for (std::size_t k = i; k < j;) {
          std::size_t e = k;
          while (e < j && is_full_keep_char(s.cp[e])) ++e;
          if (e > k) {
            out_.push_back(s.sub(k, e));
            k = e;
          } else {
            ++k;  // a separator of the full cut is dropped
          }
        }
      } else {
        while (j < s.size() && !in_block(s.cp[j])) ++j;
        // Each separator gives its own slice, so two spaces give two; only a carriage return
        // directly followed by a newline stays together.
        for (std::size_t k = i; k < j; ++k) {
          if (s.cp[k] == '\r' && k + 1 < j && s.cp[k + 1] == '\n') {
            out_.push_back(s.sub(k, k + 2));
            ++k;
          } else {
            out_.push_back(s.sub(k, k + 1));
          }
        }
      }
      i = j;
    }
  }

 private:
  const SegmenterDictionary& d_;
  std::vector<std::string_view>& out_;
};

std::shared_ptr<const SegmenterDictionary> shared_dictionary() {
  static std::once_flag once;
  static std::shared_ptr<const SegmenterDictionary> dict;
  // Concurrent first callers wait here for one parse. Should it throw, the flag stays unset and
  // the next call tries again.
  std::call_once(once, [] { dict = parse_dictionary(); });
  return dict;
}

std::size_t char_count(std::string_view w) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < w.size(); ++n) utf8::utf8_next(w, i);
  return n;
}

}  // namespace

std::shared_ptr<const SegmenterDictionary> load_segmenter_dictionary() { return parse_dictionary(); }

ChineseSegmenter::ChineseSegmenter() : dict_(shared_dictionary()) {}

std::size_t ChineseSegmenter::dictionary_size() const { return dict_->words; }

// The slices are views into `text`, which must therefore outlive the result.
std::vector<std::string_view> ChineseSegmenter::cut(std::string_view text, bool hmm) const {
  std::vector<std::string_view> out;
  Cutter(*dict_, out).run(text, false, hmm);
  return out;
}

std::vector<std::string_view> ChineseSegmenter::cut_all(std::string_view text) const {
  std::vector<std::string_view> out;
  Cutter(*dict_, out).run(text, true, false);
  return out;
}

std::vector<std::string_view> ChineseSegmenter::cut_for_search(std::string_view text,
                                                               bool hmm) const {
  std::vector<std::string_view> words = cut(text, hmm);
  std::vector<std::string_view> out;
  std::vector<std::string_view> scratch;
  // The cutter serves only for its frequency lookup here, so `scratch` stays empty.
  Cutter c(*dict_, scratch);
  for (std::string_view w : words) {
    const std::size_t n = char_count(w);
    if (n > 2) {
      Chars s(w);
      for (std::size_t i = 0; i + 2 <= n; ++i) {
        // Requiring a frequency above 0 leaves out entries that are mere prefixes. For a word ABCD
        // the order is AB, BC, CD, then ABC, BCD, as far as the dictionary has them, and ABCD
        // last.
        if (c.freq(s.sub(i, i + 2)) > 0) out.push_back(s.sub(i, i + 2));
      }
      // A word of exactly three characters is left out, since it would otherwise appear twice: as
      // its own sub-word and as the word itself.
      if (n > 3) {
        for (std::size_t i = 0; i + 3 <= n; ++i) {
          if (c.freq(s.sub(i, i + 3)) > 0) out.push_back(s.sub(i, i + 3));
        }
      }
    }
    out.push_back(w);
  }
  return out;
}

}  // namespace drelm
