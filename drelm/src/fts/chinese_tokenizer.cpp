// The Chinese word-segmentation tokenizer (contract in chinese_tokenizer.hpp).
#include "fts/chinese_tokenizer.hpp"

#include <spdlog/spdlog.h>

#include "data/log.hpp"
#include "drelm/error.hpp"
#include "fts/segmenter.hpp"
#include "fts/utf8.hpp"

namespace drelm {
namespace {

std::shared_ptr<spdlog::logger> trace_logger() {
  static const std::shared_ptr<spdlog::logger> made =
      named_logger("drelm::fts::cangjie::tokenizer");
  return made;
}

// Walks a finished list of segments, refilling one token each time. The segments are views, so the
// text they were cut from must outlive the cursor.
class SegmentCursor final : public TokenCursor {
 public:
  explicit SegmentCursor(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}
  bool move_next() override {
    if (index_ == segments_.size()) return false;
    const std::string_view seg = segments_[index_];
    token_.text.assign(seg);
    // Offsets are in bytes and are a running sum of segment lengths: segments of 3 and 6 bytes
    // give 0 to 3 and then 3 to 9. The position counts segments from 0.
    token_.offset_from = offset_;
    token_.offset_to = offset_ + seg.size();
    token_.position = index_;
    ++index_;
    offset_ = token_.offset_to;
    return true;
  }
  const TextToken& current_token() const override { return token_; }
  TextToken& current_token_mut() override { return token_; }

 private:
  std::vector<std::string_view> segments_;
  TextToken token_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// Clones share one segmenter through the shared pointer, so cloning does not build another.
class ChineseTokenizer final : public Tokenizer {
 public:
  ChineseTokenizer(std::shared_ptr<const ChineseSegmenter> seg, ChineseCutKind kind, bool hmm)
      : seg_(std::move(seg)), kind_(kind), hmm_(hmm) {}
  std::unique_ptr<Tokenizer> clone_tokenizer() const override {
    return std::make_unique<ChineseTokenizer>(seg_, kind_, hmm_);
  }
  std::unique_ptr<TokenCursor> open_token_stream(std::string_view text) const override {
    std::vector<std::string_view> segments;
    // The `hmm_` flag matters only to the Default and Search cuts.
    switch (kind_) {
      case ChineseCutKind::All:
        segments = seg_->cut_all(text);
        break;
      case ChineseCutKind::Default:
        segments = seg_->cut(text, hmm_);
        break;
      case ChineseCutKind::Search:
        segments = seg_->cut_for_search(text, hmm_);
        break;
      case ChineseCutKind::Unicode:
        for (std::size_t i = 0; i < text.size();) {
          const std::size_t from = i;
          // Advances `i` past one character, so each segment is a single code point: "a" is 1 byte
          // long and "中" is 3.
          utf8::utf8_next(text, i);
          segments.push_back(text.substr(from, i - from));
        }
        break;
    }
    auto log = trace_logger();
    // Quoting every segment costs time on each text, so the list is built only when trace output
    // is on. It has to happen before the segments are moved into the cursor.
    if (log->should_log(spdlog::level::trace)) {
      std::string list = "[";
      for (std::size_t k = 0; k < segments.size(); ++k) {
        if (k > 0) list += ", ";
        list += quoted_debug_text(segments[k]);
      }
      list += "]";
      log->trace("{}->{}", quoted_debug_text(text), list);
    }
    return std::make_unique<SegmentCursor>(std::move(segments));
  }

 private:
  std::shared_ptr<const ChineseSegmenter> seg_;
  ChineseCutKind kind_;
  bool hmm_;
};

}  // namespace

// Matches the exact lower-case names; "All" or an empty text gives none, and the caller decides
// how to report it.
std::optional<ChineseCutKind> chinese_cut_kind_from_text(std::string_view text) {
  if (text == "all") return ChineseCutKind::All;
  if (text == "default") return ChineseCutKind::Default;
  if (text == "search") return ChineseCutKind::Search;
  if (text == "unicode") return ChineseCutKind::Unicode;
  return std::nullopt;
}

// Each call constructs a new segmenter, so copies are better made with `clone_tokenizer`, which
// reuses it.
std::unique_ptr<Tokenizer> make_chinese_tokenizer(ChineseCutKind kind, bool use_hmm) {
  return std::make_unique<ChineseTokenizer>(std::make_shared<const ChineseSegmenter>(), kind,
                                            use_hmm);
}

}  // namespace drelm
