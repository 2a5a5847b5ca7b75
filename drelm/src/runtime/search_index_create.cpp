#include "runtime/search_index_create.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/index_create.hpp"
#include "catalog/vector_cache.hpp"
#include "data/errors.hpp"
#include "data/memcmp.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/fts_index.hpp"
#include "runtime/hnsw.hpp"
#include "runtime/index_build.hpp"
#include "runtime/index_tokenizers.hpp"
#include "runtime/minhash_lsh.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/scratch_file.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/put_new_all.hpp"

namespace drelm {
namespace {

NullableColType simple(ColTypeKind k, bool nullable = false) {
  return NullableColType{ColType::simple(k), nullable};
}

ColumnDef column(std::string name, NullableColType t) {
  return ColumnDef{std::move(name), t, nullptr};
}

// The base handle, locked, after the refusals every creation shares.
RelationHandle checked_base(ScriptTx& tx, const std::string& base, const std::string& index) {
  refuse_temp_index_base(base);
  RelationHandle h = get_relation(tx, base, true);
  if (relation_has_index(h, index)) throw report_index_already_exists(index, h.name);
  return h;
}

// Copies of the base key columns renamed <prefix><name>; with or without their defaults.
void add_key_copies(std::vector<ColumnDef>& out, const RelationHandle& base,
                    const std::string& prefix, bool keep_default) {
  for (const ColumnDef& k : base.metadata.keys) {
    out.push_back(ColumnDef{prefix + k.name, k.typing, keep_default ? k.default_gen : nullptr});
  }
}

// Builds the pipeline and the extractor, then hands each base row, in key order, to `put`. With
// `buffer` the rows are all read into a spill buffer of those limits first, for a `put` that
// writes to the transaction as it goes; without, each is handed over as the scan reads it, for a
// `put` that writes nothing until the scan is over.
template <class Put>
void fill_text_index(ScriptTx& tx, const RelationHandle& base, const std::string& cache_name,
                     const TokenizerConfig& tokenizer, const std::vector<TokenizerConfig>& filters,
                     const std::string& extractor_text, std::optional<SpillLimits> buffer,
                     Put&& put) {
  TokenPipelinePtr pipeline = new_index_pipeline(tx, cache_name, tokenizer, filters);
  const BytecodeList code = compile_index_expr(extractor_text, base.metadata);
  std::vector<DataValue> stack;
  const IndexExtractor extractor{code, &stack};
  std::size_t n = 0;
  auto each = [&](const Tuple& row) {
    if (++n % 256 == 0) check_tx_cancel(tx);
    put(row, extractor, *pipeline);
  };
  if (!buffer) {
    auto scan = relation_scan_all_once(base, tx);
    while (auto row = scan->next()) each(*row);
    return;
  }
  SpillBuffer rows(*buffer);
  buffer_base_rows(tx, base, rows);
  while (auto row = rows.pop()) each(*row);
}

// Lists of integers that only grow at their ends, each integer kept as a varint (seven bits a
// byte, the last byte's high bit clear) in slices cut from a few large blocks: each list's first
// slice is small and each next one twice as large (up to a bound), so that many short lists and
// a few long ones take little more room than their bytes, and growing one moves nothing. A
// slice's last eight bytes hold the address of the list's next slice.
class SliceLists {
 public:
  struct List {
    std::uint8_t* first = nullptr;
    std::uint8_t* at = nullptr;   // the next free byte of the last slice
    std::uint8_t* end = nullptr;  // the last slice's link
    std::uint32_t last_size = 0;  // of the last slice, its link included
    std::uint32_t appends = 0;    // made to the list; the caller keeps them below kMostAppends
  };
  static constexpr std::uint32_t kMostAppends = ~std::uint32_t{0};

  // Appends `v` as a varint to `out`, which has room for ten bytes; returns the end.
  static std::uint8_t* put_varint(std::uint8_t* out, std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    while (u >= 0x80) {
      *out++ = static_cast<std::uint8_t>(u | 0x80);
      u >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(u);
    return out;
  }
  static constexpr std::size_t kVarintRoom = 10;

  // Appends the varints already encoded in [bytes, bytes + n).
  void append(List& l, const std::uint8_t* bytes, std::size_t n) {
    ++l.appends;
    while (n > 0) {
      if (l.at == l.end) grow(l);
      const std::size_t take = std::min(n, static_cast<std::size_t>(l.end - l.at));
      std::memcpy(l.at, bytes, take);
      l.at += take;
      bytes += take;
      n -= take;
    }
  }

  // Calls `f(bytes, n)` for each slice of the list's bytes, in order.
  template <class F>
  static void each_piece(const List& l, F&& f) {
    const std::uint8_t* at = l.first;
    for (std::size_t size = kFirstSlice;; size = next_size(size)) {
      const std::uint8_t* end = at + size - kLink;
      if (end == l.end) {
        f(at, static_cast<std::size_t>(l.at - at));
        return;
      }
      f(at, static_cast<std::size_t>(end - at));
      std::memcpy(&at, end, sizeof at);
    }
  }

  // The bytes of the slices cut since the lists were made or last forgotten.
  std::size_t used() const { return allocated_ - left_; }

  // Forgets every list. The first blocks, up to `keep_bytes` of them, stay to be cut again for
  // the lists that come next; the rest go.
  void forget_lists(std::size_t keep_bytes) {
    std::size_t kept = 0, size = 0, n = 0;
    for (; n < blocks_.size(); ++n) {
      size = size == 0 ? kFirstBlock : std::min(2 * size, kLargestBlock);
      if (kept + size > keep_bytes) break;
      kept += size;
    }
    blocks_.resize(n);
    next_block_ = 0;
    free_ = nullptr;
    left_ = 0;
    block_size_ = 0;
    allocated_ = 0;
  }
  // Lets go of the kept blocks that no list uses.
  void release_unused() { blocks_.resize(next_block_); }

  // The items of a list from the first, one at a time.
  class Reader {
   public:
    explicit Reader(const List& l)
        : at_(l.first), end_(l.first + kFirstSlice - kLink), size_(kFirstSlice) {}
    std::int64_t next() {
      std::uint64_t u = 0;
      for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = next_byte();
        u |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return static_cast<std::int64_t>(u);
      }
    }

   private:
    std::uint8_t next_byte() {
      if (at_ == end_) {
        std::memcpy(&at_, end_, sizeof at_);
        size_ = next_size(size_);
        end_ = at_ + size_ - kLink;
      }
      return *at_++;
    }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
    std::size_t size_;
  };

 private:
  static constexpr std::size_t kLink = sizeof(std::uint8_t*);
  static constexpr std::size_t kFirstSlice = 32, kLargestSlice = 1 << 15;
  // Blocks grow from the first size to the largest, so that a small build takes little; the
  // largest is kept small beside a build's postings, since the last block's unused part, up to
  // a whole block, adds to the build's peak memory.
  static constexpr std::size_t kFirstBlock = 1 << 17, kLargestBlock = 1 << 20;
  static std::size_t next_size(std::size_t s) { return std::min(2 * s, kLargestSlice); }

  void grow(List& l) {
    const std::size_t size = l.first == nullptr ? kFirstSlice : next_size(l.last_size);
    if (left_ < size) {
      // The blocks' sizes go the same way after lists are forgotten: a kept block is as large
      // as the one it stands for.
      block_size_ = block_size_ == 0 ? kFirstBlock : std::min(2 * block_size_, kLargestBlock);
      if (next_block_ == blocks_.size()) {
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(block_size_));
      }
      free_ = blocks_[next_block_++].get();
      allocated_ += block_size_;
      left_ = block_size_;
    }
    std::uint8_t* slice = free_;
    free_ += size;
    left_ -= size;
    if (l.first == nullptr) {
      l.first = slice;
    } else {
      std::memcpy(l.end, &slice, sizeof slice);
    }
    l.at = slice;
    l.end = slice + size - kLink;
    l.last_size = static_cast<std::uint32_t>(size);
  }

  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::size_t next_block_ = 0;  // the first of blocks_ not cut from yet
  std::uint8_t* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 0;
  std::size_t allocated_ = 0;
};

// The postings of an index build, held compactly until they are written: each row's encoded
// key and token count once, and for each distinct word its postings in the order added, each as
// the row's number, the occurrence count n and the n start offsets, n end offsets and n
// positions. The stored values are made only as each posting is written, word by word, so that
// the writes read the postings of one word after another.
//
// When the words and postings held pass the spill bound, they are written to a temporary file
// as a run, in the order of the words' bytes, and the build goes on with none: each word as its
// length, its bytes and its number of postings, then those postings' varints as held. The writes
// then merge the runs and the words still held word by word, each word's postings taken from
// one run after another in the order they were written, which is the order of the rows.
class FtsBuild {
 public:
  // Past `spill_bytes` of words and postings held, those go to a run in a file in `folder`.
  FtsBuild(std::size_t spill_bytes, std::filesystem::path folder)
      : spill_bytes_(spill_bytes), folder_(std::move(folder)) {}

  // Adds the postings of the document `text` of the row whose encoded key values are `src`: each
  // token's word looked up as it comes, then the occurrences of each word, in the order they
  // came, appended to the word's postings.
  void add(std::string_view src, std::string_view text, const TokenPipeline& pipeline) {
    const auto row = static_cast<std::int64_t>(rows_info_.size());
    // A row's key values are counted in 32 bits.
    if (src.size() >= (std::uint64_t{1} << 32)) {
      internal_error("a key too long for a full-text index build");
    }
    // The tokens first, each slot they may take asked for from memory at once, then their words:
    // the table is read after the slots have had time to arrive.
    tokens_.clear();
    doc_texts_.clear();
    if (!pipeline.ascii_runs_lowered) {
      analyse(text, 0, pipeline);
    } else if (const std::size_t cut = cut_ascii_runs(text); cut < text.size()) {
      analyse(text, cut, pipeline);
    }
    if (tokens_.size() >= (std::uint64_t{1} << 32)) internal_error("too many tokens in a document");
    // At most three quarters of the slots taken: a probe seldom passes more than a few, and the
    // table, the largest part of what a build of many short texts holds, spills later.
    while (4 * (words_.size() + tokens_.size()) > 3 * slots_.size()) grow_slots();
    orders_.resize(tokens_.size());
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const Token& t = tokens_[i];
      const std::uint64_t word =
          word_id(std::string_view(doc_texts_).substr(t.text_at, t.text_len), t.hash);
      __builtin_prefetch(&words_[word]);
      orders_[i] = word << 32 | i;
    }
    rows_info_.push_back({rows_.size(), static_cast<std::uint32_t>(src.size()),
                          static_cast<std::uint32_t>(tokens_.size())});
    all_tokens_ += tokens_.size();
    rows_ += src;
    // By word, and within a word in the order the tokens came.
    std::sort(orders_.begin(), orders_.end());
    // The ends of the words' postings asked for ahead of the writes to them.
    for (const std::uint64_t o : orders_) __builtin_prefetch(words_[o >> 32].postings.at, 1);
    auto token = [this](std::size_t k) -> const Token& { return tokens_[orders_[k] & 0xFFFFFFFF]; };
    bool full = false;
    for (std::size_t first = 0; first < orders_.size();) {
      const std::uint64_t word = orders_[first] >> 32;
      std::size_t last = first + 1;
      while (last < orders_.size() && orders_[last] >> 32 == word) ++last;
      SliceLists::List& to = words_[word].postings;
      src_bytes_ += src.size();
      // The posting encoded first, then copied to the end of the word's list at once.
      const std::size_t room = (2 + 3 * (last - first)) * SliceLists::kVarintRoom;
      if (posting_.size() < room) posting_.resize(room);
      std::uint8_t* p = SliceLists::put_varint(posting_.data(), row);
      p = SliceLists::put_varint(p, static_cast<std::int64_t>(last - first));
      for (std::size_t k = first; k < last; ++k) p = SliceLists::put_varint(p, token(k).from);
      for (std::size_t k = first; k < last; ++k) p = SliceLists::put_varint(p, token(k).to);
      for (std::size_t k = first; k < last; ++k) p = SliceLists::put_varint(p, token(k).position);
      lists_.append(to, posting_.data(), static_cast<std::size_t>(p - posting_.data()));
      full = full || to.appends == SliceLists::kMostAppends - 1;
      first = last;
    }
    // A word's postings and the words' texts held are counted in 32 bits: a run ends before
    // either can pass that.
    if (full || texts_.size() > kMostTexts || held() > spill_bytes_) spill();
  }

  // Writes every posting (key: `id`, the encoded word, the row's encoded key values) in key
  // order: words in the order of their encodings, and the postings of a word in the order added.
  // `upper` ends the relation's key range.
  // `read_before_commit` false: as writes the transaction does not read again.
  void write(ScriptTx& tx, const Bytes& id, const Bytes& upper, bool read_before_commit) {
    // What only the adding needed goes before the writes take their own memory.
    std::vector<Slot>().swap(slots_);
    std::vector<Token>().swap(tokens_);
    std::vector<std::uint64_t>().swap(orders_);
    std::vector<std::uint8_t>().swap(posting_);
    std::string().swap(doc_texts_);
    lists_.release_unused();
    const std::vector<std::uint32_t> by_key = words_in_key_order();
    // The number of writes, and their keys and values at their longest.
    const std::size_t room = fts_posting_value_room(id.size(), 0);
    std::size_t count = spilled_rows_;
    std::size_t bytes = src_bytes_ + all_tokens_ * (fts_posting_value_room(id.size(), 1) - room) +
                        spilled_rows_ * (id.size() + room) + spilled_key_bytes_;
    for (const Word& w : words_) {
      count += w.rows();
      bytes += w.rows() * (id.size() + encoded_size(w.text_len) + room);
    }
    Bytes key, value;
    std::size_t left = 0, prefix = 0;
    // The key prefix of the postings of `word`.
    auto start_word = [&](std::string_view word) {
      key = id;
      encode_value_key(key, DataValue::str(word));
      prefix = key.size();
    };
    // The key and value of the posting that `read` gives next.
    auto posting = [&](auto& read, ByteView& k, ByteView& v) {
      const RowInfo& r = rows_info_[static_cast<std::size_t>(read.next())];
      const auto n = static_cast<std::size_t>(read.next());
      key.resize(prefix);
      key.append(rows_.data() + r.at, r.len);
      value.clear();
      // The occurrences' varints are held in the order the value lists them.
      fts_append_posting_value_of(
          value, id, n, [&read] { return read.next(); }, static_cast<std::int64_t>(r.tokens));
      k = key;
      v = value;
      return true;
    };
    if (!runs_.empty()) {
      // Each word's lists from the runs, then from memory; a word's key prefix made once.
      RunMerge merge(*this, by_key);
      auto next = [&](ByteView& k, ByteView& v) {
        while (left == 0) {
          if (!merge.next_list()) return false;
          if (merge.new_word()) start_word(merge.word());
          left = merge.rows();
        }
        --left;
        return merge.in_memory() ? posting(merge.memory(), k, v) : posting(merge.run(), k, v);
      };
      put_new_all(tx.storage(), id, upper, count, bytes, next, read_before_commit);
      return;
    }
    // The postings of one word after another, each read out of its slices as it is written: the
    // rows of a word come in ascending order, so that their keys are read from memory in order.
    std::optional<SliceLists::Reader> read;
    std::size_t next_word = 0;
    auto load_word = [&](std::size_t w) {
      const Word& word = words_[by_key[w]];
      if (w + 1 < by_key.size()) __builtin_prefetch(words_[by_key[w + 1]].postings.first);
      read.emplace(word.postings);
      left = word.rows();
      start_word(text_of(word));
    };
    // The next posting's key and value, in key order.
    auto next = [&](ByteView& k, ByteView& v) {
      while (left == 0) {
        if (next_word == by_key.size()) return false;
        load_word(next_word++);
      }
      --left;
      return posting(*read, k, v);
    };
    put_new_all(tx.storage(), id, upper, count, bytes, next, read_before_commit);
  }

 private:
  struct Word {
    // 40 bytes: the table of words is the largest part of a build of many short texts.
    std::uint32_t text_at, text_len;  // in texts_
    SliceLists::List postings;
    std::size_t rows() const { return postings.appends; }  // one append a posting
  };
  static constexpr std::size_t kMostTexts = std::size_t{1} << 31;

  // The numbers of the words held, in the order of their encodings, which is the order of their
  // bytes.
  // Sorted by their first eight bytes (zero-padded, which orders as the bytes do), the whole
  // texts compared only where those are alike.
  std::vector<std::uint32_t> words_in_key_order() const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> heads(words_.size());
    for (std::size_t w = 0; w < heads.size(); ++w) {
      heads[w] = {head_of(text_of(words_[w])), static_cast<std::uint32_t>(w)};
    }
    std::sort(heads.begin(), heads.end(), [this](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return text_of(words_[a.second]) < text_of(words_[b.second]);
    });
    std::vector<std::uint32_t> by_key(heads.size());
    for (std::size_t w = 0; w < heads.size(); ++w) by_key[w] = heads[w].second;
    return by_key;
  }

  // The bytes the words and postings held take.
  std::size_t held() const { return lists_.used() + tables_bytes(); }
  // Of those, the bytes of the words' tables.
  std::size_t tables_bytes() const {
    return words_.capacity() * sizeof(Word) + texts_.capacity() + slots_.capacity() * sizeof(Slot);
  }

  // The words and postings held written as a run, then forgotten. Where the words' tables leave
  // an eighth of the bound to the postings, their room is kept for the words that come next, as
  // are the lists' blocks up to the bound: the next run's words are much like this one's, and
  // making the room again would take as many reallocations, rehashes and fresh pages as this
  // run did. held() counts the kept tables as before the run, so that the next run ends where
  // this one did, and the kept blocks were all cut by earlier runs: a build holds no more than
  // its runs did. Larger tables (a document of very many words) go.
  void spill() {
    if (!file_) file_.emplace(folder_, "full-text postings");
    const std::uint64_t begin = file_->size();
    for (const std::uint32_t w : words_in_key_order()) {
      const Word& word = words_[w];
      file_->append_varint(word.text_len);
      file_->append(texts_.data() + word.text_at, word.text_len);
      file_->append_varint(word.rows());
      SliceLists::each_piece(word.postings, [this](const std::uint8_t* bytes, std::size_t n) {
        file_->append(bytes, n);
      });
      spilled_rows_ += word.rows();
      spilled_key_bytes_ += word.rows() * encoded_size(word.text_len);
    }
    file_->flush();
    runs_.push_back({begin, file_->size()});
    if (tables_bytes() <= spill_bytes_ - spill_bytes_ / 8) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      texts_.clear();
      words_.clear();
    } else {
      std::vector<Slot>().swap(slots_);
      std::string().swap(texts_);
      std::vector<Word>().swap(words_);
    }
    lists_.forget_lists(spill_bytes_);
  }

  // The postings of a run, read from its file.
  struct RunPostings {
    ScratchFile::Reader read;
    std::int64_t next() { return static_cast<std::int64_t>(read.varint()); }
  };

  // The lists of the runs and of the words held (those in `by_key` order), merged: the lists of
  // the least word first, those of one word in the order of the runs, the words held last.
  class RunMerge {
   public:
    RunMerge(const FtsBuild& build, const std::vector<std::uint32_t>& by_key)
        : build_(build), by_key_(by_key) {
      // Each run's reader takes a share of an eighth of the spill bound, from 16 to 128 KiB:
      // the runs are read in order, from the file's cached pages.
      const std::size_t buffer =
          std::clamp<std::size_t>(build.spill_bytes_ / 8 / build.runs_.size(),
                                  std::size_t{16} << 10, std::size_t{128} << 10);
      sources_.reserve(build.runs_.size() + 1);
      for (const auto& [begin, end] : build.runs_) {
        sources_.push_back({});
        sources_.back().run.emplace(RunPostings{{*build.file_, begin, end, buffer}});
      }
      sources_.push_back({});
      for (std::size_t s = 0; s < sources_.size(); ++s) {
        if (advance(s)) heap_.push_back(s);
      }
      std::make_heap(heap_.begin(), heap_.end(), Later{this});
    }

    // Moves to the next list; false after the last.
    bool next_list() {
      if (current_ != kNone && advance(current_)) {
        heap_.push_back(current_);
        std::push_heap(heap_.begin(), heap_.end(), Later{this});
      }
      current_ = kNone;
      if (heap_.empty()) return false;
      std::pop_heap(heap_.begin(), heap_.end(), Later{this});
      current_ = heap_.back();
      heap_.pop_back();
      const Source& s = sources_[current_];
      new_word_ = !any_word_ || s.head != last_head_ || s.word != last_word_;
      if (new_word_) {
        last_word_.assign(s.word);
        last_head_ = s.head;
        any_word_ = true;
      }
      return true;
    }
    // Of the current list: whether its word differs from the list's before, its word, its
    // number of postings, and whether it is held in memory, then its postings.
    bool new_word() const { return new_word_; }
    std::string_view word() const { return last_word_; }
    std::size_t rows() const { return sources_[current_].rows; }
    bool in_memory() const { return !sources_[current_].run; }
    SliceLists::Reader& memory() { return *memory_; }
    RunPostings& run() { return *sources_[current_].run; }

   private:
    struct Source {
      std::optional<RunPostings> run;  // none: the words held
      std::string text;                // a run's current word
      std::string_view word;
      std::uint64_t head = 0;  // of the word, as head_of gives it
      std::size_t rows = 0;
      std::size_t next_word = 0;  // of the words held
    };
    static constexpr std::size_t kNone = ~std::size_t{0};

    // The source's next word and its number of postings; false at its end.
    bool advance(std::size_t at) {
      Source& s = sources_[at];
      if (s.run) {
        ScratchFile::Reader& r = s.run->read;
        if (r.at_end()) return false;
        s.text.clear();
        r.bytes(s.text, static_cast<std::size_t>(r.varint()));
        s.word = s.text;
        s.head = head_of(s.word);
        s.rows = static_cast<std::size_t>(r.varint());
        return true;
      }
      if (s.next_word == by_key_.size()) return false;
      const Word& w = build_.words_[by_key_[s.next_word++]];
      s.word = build_.text_of(w);
      s.head = head_of(s.word);
      s.rows = w.rows();
      memory_.emplace(w.postings);
      __builtin_prefetch(w.postings.first);
      if (s.next_word < by_key_.size()) __builtin_prefetch(&build_.words_[by_key_[s.next_word]]);
      return true;
    }
    // The heap's order: the greater word, of two alike the later source, comes later. Words
    // are compared by their heads first, which order as their bytes do where they differ.
    bool later(std::size_t a, std::size_t b) const {
      const Source& x = sources_[a];
      const Source& y = sources_[b];
      if (x.head != y.head) return x.head > y.head;
      const int order = x.word.compare(y.word);
      return order != 0 ? order > 0 : a > b;
    }
    struct Later {
      const RunMerge* merge;
      bool operator()(std::size_t a, std::size_t b) const { return merge->later(a, b); }
    };

    const FtsBuild& build_;
    const std::vector<std::uint32_t>& by_key_;
    std::vector<Source> sources_;
    std::vector<std::size_t> heap_;
    std::size_t current_ = kNone;
    std::string last_word_;
    std::uint64_t last_head_ = 0;
    bool any_word_ = false, new_word_ = false;
    std::optional<SliceLists::Reader> memory_;
  };
  // A slot of the open-addressed table of words, 16 bytes: the word's first eight bytes
  // (big-endian, zero-padded: the whole word when no longer), its number plus one (0: an empty
  // slot), its length (kLongWord for any longer) and the top 16 bits of its hash.
  struct Slot {
    std::uint64_t head = 0;
    std::uint32_t id = 0;
    std::uint16_t len = 0, check = 0;
  };
  static constexpr std::uint16_t kLongWord = 0xFFFF;
  static Slot slot_of(std::string_view word, std::uint64_t h, std::size_t id) {
    return {head_of(word), static_cast<std::uint32_t>(id + 1),
            static_cast<std::uint16_t>(std::min<std::size_t>(word.size(), kLongWord)),
            static_cast<std::uint16_t>(h >> 48)};
  }

  static std::uint64_t head_of(std::string_view s) {
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      head = head << 8 | (k < s.size() ? static_cast<unsigned char>(s[k]) : 0u);
    }
    return head;
  }

  // The length of the key encoding of a string of `n` bytes: its tag, then 9 bytes for each 8
  // bytes or fewer (at least one group).
  static std::size_t encoded_size(std::size_t n) { return 1 + 9 * (n / 8 + 1); }

  std::string_view text_of(const Word& w) const {
    return std::string_view(texts_).substr(w.text_at, w.text_len);
  }

  static std::uint64_t hash_of(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    std::uint64_t w = 0;
    for (std::size_t k = i; k < s.size(); ++k) {
      w = w << 8 | static_cast<unsigned char>(s[k]);
    }
    h = (h ^ w) * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
  }

  // A token of the document being added, whose text is already at `text_at` of doc_texts_; the
  // slot its word may take is asked for from memory.
  void take_token(std::size_t text_at, std::size_t text_len, std::size_t from, std::size_t to,
                  std::size_t position) {
    const std::uint64_t h = hash_of(std::string_view(doc_texts_).substr(text_at, text_len));
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
    tokens_.push_back({h, text_at, text_len, static_cast<std::int64_t>(from),
                       static_cast<std::int64_t>(to), static_cast<std::int64_t>(position)});
  }

  // The tokens of `text` from its byte `from` on through the pipeline's streams, after those
  // taken before it. `from` begins a token, or follows a byte that no token holds: the streams
  // over the rest then cut what they would cut over the whole text from there.
  void analyse(std::string_view text, std::size_t from, const TokenPipeline& pipeline) {
    const std::size_t first_position = tokens_.size();
    auto stream = pipeline.analyse_text(text.substr(from));
    while (stream->move_next()) {
      const TextToken& t = stream->current_token();
      const std::size_t at = doc_texts_.size();
      doc_texts_ += t.text;
      take_token(at, t.text.size(), from + t.offset_from, from + t.offset_to,
                 first_position + t.position);
    }
  }

  // The tokens of `text` as a pipeline with `ascii_runs_lowered` makes them, cut here in one
  // pass: each maximal run of ASCII letters and digits, lowered, up to the first byte past
  // ASCII. Returns where the rest of the text begins for the streams: the text's size when
  // it is all ASCII, else that byte, or the start of the token it is part of.
  std::size_t cut_ascii_runs(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
      if (bytes[i] >= 0x80) return i;
      if (!kAsciiWordByte[bytes[i]]) {
        ++i;
        continue;
      }
      const std::size_t from = i;
      while (i < n && kAsciiWordByte[bytes[i]]) ++i;
      // A letter past ASCII may go on the token.
      if (i < n && bytes[i] >= 0x80) return from;
      const std::size_t at = doc_texts_.size(), len = i - from;
      // The size kept is returned as counted here: the one the callback is handed may be the
      // grown capacity.
      doc_texts_.resize_and_overwrite(at + len, [&](char* out, std::size_t) {
        for (std::size_t k = 0; k < len; ++k) {
          const unsigned char c = bytes[from + k];
          out[at + k] =
              static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
        }
        return at + len;
      });
      take_token(at, len, from, i, tokens_.size());
    }
    return n;
  }

  // The ASCII letters and digits; every other byte, those past ASCII among them, false.
  static constexpr auto kAsciiWordByte = [] {
    std::array<bool, 256> in{};
    for (int c = 0; c < 256; ++c) {
      in[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return in;
  }();

  // The number of `word`, whose hash is `h`, among words_, added when new. The table has room.
  std::size_t word_id(std::string_view word, std::uint64_t h) {
    // A run ends past kMostTexts of words' texts, so only a document of more than 2 GiB of
    // distinct words comes here.
    if (texts_.size() + word.size() >= (std::size_t{1} << 32) ||
        words_.size() + 1 >= (std::size_t{1} << 32)) {
      internal_error("a word or a number of words too large for a full-text index build");
    }
    const Slot want = slot_of(word, h, words_.size());
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.id == 0) {
        slot = want;
        words_.push_back({static_cast<std::uint32_t>(texts_.size()),
                          static_cast<std::uint32_t>(word.size()),
                          {}});
        texts_ += word;
        return words_.size() - 1;
      }
      // A word of at most eight bytes is its head and length.
      if (slot.check == want.check && slot.head == want.head && slot.len == want.len &&
          (want.len <= 8 || text_of(words_[slot.id - 1]) == word)) {
        return slot.id - 1;
      }
    }
  }

  // Twice the slots, the words placed again from their texts, in the order they came.
  void grow_slots() {
    slots_.assign(slots_.empty() ? 1024 : 2 * slots_.size(), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t w = 0; w < words_.size(); ++w) {
      const std::string_view word = text_of(words_[w]);
      const std::uint64_t h = hash_of(word);
      std::size_t at = h & mask;
      while (slots_[at].id != 0) at = (at + 1) & mask;
      slots_[at] = slot_of(word, h, w);
    }
  }

  // A token of the document being added: its hash and its text in doc_texts_.
  struct Token {
    std::uint64_t hash;
    std::size_t text_at, text_len;
    std::int64_t from, to, position;
  };

  std::vector<Token> tokens_;
  // Of each token of the document, its word's number (high 32 bits) and its own (low).
  std::vector<std::uint64_t> orders_;
  std::vector<std::uint8_t> posting_;  // one posting's varints
  std::string doc_texts_;
  std::vector<Slot> slots_;
  std::string texts_;
  std::vector<Word> words_;
  SliceLists lists_;
  std::string rows_;
  // A row added: its encoded key values in rows_ and its token count. 16 bytes: each posting
  // written reads one, in no order the cache can foresee.
  struct RowInfo {
    std::uint64_t at;
    std::uint32_t len, tokens;
  };
  std::vector<RowInfo> rows_info_;
  // Of all postings: the bytes of their rows' encoded key values, and their tokens.
  std::size_t src_bytes_ = 0, all_tokens_ = 0;
  // The spill bound, the runs' file and folder, each run's range of the file, and of the
  // postings in runs their number and the bytes of their words' encodings.
  std::size_t spill_bytes_;
  std::filesystem::path folder_;
  std::optional<ScratchFile> file_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;
  std::size_t spilled_rows_ = 0, spilled_key_bytes_ = 0;
};

std::string_view dtype_text(VecElementType t) { return t == VecElementType::F32 ? "F32" : "F64"; }

}  // namespace

void create_fts_index(ScriptTx& tx, const FtsIndexConfig& config, bool read_before_commit,
                      const FtsSpillLimits& spill) {
  RelationHandle base = checked_base(tx, config.base_relation, config.index_name);
  std::vector<ColumnDef> keys{column("word", simple(ColTypeKind::String))};
  add_key_copies(keys, base, "src_", false);
  const NullableColType ints{ColType::list(simple(ColTypeKind::Int), std::nullopt), false};
  std::vector<ColumnDef> non_keys{column("offset_from", ints), column("offset_to", ints),
                                  column("position", ints),
                                  column("total_length", simple(ColTypeKind::Int))};
  RelationHandle rel =
      create_index_relation(tx, base.name, config.index_name, std::move(keys), std::move(non_keys));
  FtsIndexManifest manifest = config;
  manifest.base_relation = base.name;
  // The postings of every row gathered, then written in key order: word by word, and within a
  // word in the order of the base rows, which are read in key order. The new relation's keys
  // then go to the end of what the transaction holds, and no other transaction can write them.
  FtsBuild build(
      spill.memory_bytes,
      scratch_folder(spill.folder.empty() ? tx.storage().scratch_folder() : spill.folder));
  const std::size_t num_keys = base.metadata.keys.size();
  DataValue doc;
  Bytes src;
  fill_text_index(tx, base, rel.name, manifest.tokenizer, manifest.filters, manifest.extractor,
                  std::nullopt,
                  [&](const Tuple& row, const IndexExtractor& x, const TokenPipeline& p) {
                    if (!fts_document(row, x, doc)) return;
                    src.clear();
                    for (std::size_t i = 0; i < num_keys; ++i) encode_value_key(src, row[i]);
                    build.add(src, *doc.as_str(), p);
                  });
  tx.note_written(rel.id.id);
  build.write(tx, relation_id_bytes(rel.id), relation_id_upper_bytes(rel.id), read_before_commit);
  base.fts_indices.emplace(config.index_name, FtsIndexEntry{rel, std::move(manifest)});
  put_relation_handle(tx, base, false);
}

void fill_hnsw_index(ScriptTx& tx, const RelationHandle& base, const RelationHandle& rel,
                     const HnswIndexManifest& manifest, SpillLimits limits,
                     bool read_before_commit) {
  BytecodeList filter;
  if (manifest.index_filter) filter = compile_index_expr(*manifest.index_filter, base.metadata);
  std::vector<DataValue> stack;
  bool built = false;
  {
    // The build writes nothing until it has every row: it takes them as the scan reads them,
    // with room for as many vectors as there are rows.
    const auto rows_held = static_cast<std::size_t>(
        tx.storage().range_count(relation_id_bytes(base.id), relation_id_upper_bytes(base.id)));
    auto rows = relation_scan_all_once(base, tx);
    built = hnsw_build(tx, HnswIndexRefs{&base, &rel, &manifest}, filter, stack, *rows, rows_held,
                       read_before_commit);
  }
  if (!built) {
    // Row by row, which reports the vector the build could not take (or writes the rows of
    // vectors whose NaNs it would not measure alike). The base rows stay as they are meanwhile,
    // so one vector cache serves every row.
    SpillBuffer rows(limits);
    buffer_base_rows(tx, base, rows);
    VectorCache cache(manifest.distance);
    const HnswIndexRefs refs{&base, &rel, &manifest, &cache};
    for (std::size_t n = 0; auto row = rows.pop(); ++n) {
      if (n % 64 == 0) check_tx_cancel(tx);
      hnsw_put(tx, refs, filter, stack, *row);
    }
  }
}

void create_hnsw_index(ScriptTx& tx, const HnswIndexConfig& config, SpillLimits limits,
                       bool read_before_commit) {
  RelationHandle base = checked_base(tx, config.base_relation, config.index_name);
  if (config.vec_fields.empty())
    throw adhoc_error("Cannot create HNSW index without vector fields");
  std::vector<std::uint64_t> positions;
  for (const std::string& name : config.vec_fields) {
    std::size_t pos = 0;
    const ColumnDef* col = find_base_column(base.metadata, name, &pos);
    if (col == nullptr)
      throw adhoc_error("Cannot create HNSW index with non-existent field " + name);
    const ColType* type = &col->typing.coltype;
    if (type->kind == ColTypeKind::List && type->list_eltype) type = &type->list_eltype->coltype;
    if (type->kind != ColTypeKind::Vec) {
      throw adhoc_error("Cannot create HNSW index with non-vector field " + name);
    }
    if (type->vec_eltype != config.dtype) {
      throw adhoc_error("Cannot create HNSW index with field " + name + " of type " +
                        std::string(dtype_text(type->vec_eltype)) + " (expected " +
                        std::string(dtype_text(config.dtype)) + ")");
    }
    if (type->vec_len != config.vec_dim) {
      throw adhoc_error("Cannot create HNSW index with field " + name + " of dimension " +
                        std::to_string(type->vec_len) + " (expected " +
                        std::to_string(config.vec_dim) + ")");
    }
    positions.push_back(pos);
  }
  const NullableColType int_t = simple(ColTypeKind::Int);
  std::vector<ColumnDef> keys{column("layer", int_t)};
  for (const char* end : {"fr", "to"}) {
    add_key_copies(keys, base, std::string(end) + "_", true);
    keys.push_back(column(std::string(end) + "__field", int_t));
    keys.push_back(column(std::string(end) + "__sub_idx", int_t));
  }
  std::vector<ColumnDef> non_keys{column("dist", simple(ColTypeKind::Float)),
                                  column("hash", simple(ColTypeKind::Bytes, true)),
                                  column("ignore_link", simple(ColTypeKind::Bool))};
  RelationHandle rel =
      create_index_relation(tx, base.name, config.index_name, std::move(keys), std::move(non_keys));
  HnswIndexManifest manifest = make_hnsw_manifest(config, std::move(positions));
  fill_hnsw_index(tx, base, rel, manifest, limits, read_before_commit);
  base.hnsw_indices.emplace(config.index_name, HnswIndexEntry{rel, std::move(manifest)});
  put_relation_handle(tx, base, false);
}

void create_minhash_lsh_index(ScriptTx& tx, const MinHashLshIndexConfig& config,
                              bool read_before_commit) {
  RelationHandle base = checked_base(tx, config.base_relation, config.index_name);
  std::vector<ColumnDef> keys{column("hash", simple(ColTypeKind::Bytes))};
  add_key_copies(keys, base, "src_", false);
  RelationHandle rel = create_index_relation(tx, base.name, config.index_name, std::move(keys), {});
  RelationHandle inv =
      create_index_relation(tx, base.name, config.index_name + ":inv", base.metadata.keys,
                            {column("minhash", simple(ColTypeKind::Bytes))});
  MinHashLshIndexManifest manifest = make_minhash_lsh_manifest(config, minhash_seed_generator());
  const std::vector<std::uint32_t> seeds = minhash_seeds_from_bytes(manifest.perms);
  const LshIndexRefs refs{&rel, &inv, &manifest, seeds};
  // Every row's band rows and inverse row gathered while the scan reads (nothing is written
  // meanwhile), then each relation's written in key order as one run: the inverse rows come in
  // the base key order already.
  const std::size_t num_keys = base.metadata.keys.size();
  std::vector<std::pair<Bytes, Bytes>> band_rows, inverse_rows;
  std::size_t band_bytes = 0, inverse_bytes = 0;
  fill_text_index(
      tx, base, rel.name, manifest.tokenizer, manifest.filters, manifest.extractor, std::nullopt,
      [&](const Tuple& row, const IndexExtractor& x, const TokenPipeline& p) {
        const auto bands = lsh_row_bands(row, x, p, refs);
        if (!bands) return;
        const auto key = std::span(row).first(num_keys);
        for (const std::string& band : *bands) {
          auto& [k, v] = band_rows.emplace_back(
              encode_key_for_store(rel, lsh_band_row_key(band, key)), Bytes());
          band_bytes += k.size();
        }
        auto& [k, v] =
            inverse_rows.emplace_back(encode_key_for_store(inv, key),
                                      encode_val_only_for_store(inv, lsh_inverse_value(*bands)));
        inverse_bytes += k.size() + v.size();
      });
  std::sort(band_rows.begin(), band_rows.end());
  auto write_run = [&](const RelationHandle& r, const std::vector<std::pair<Bytes, Bytes>>& rows,
                       std::size_t bytes) {
    tx.note_written(r.id.id);
    std::size_t at = 0;
    auto next = [&](ByteView& k, ByteView& v) {
      if (at == rows.size()) return false;
      k = rows[at].first;
      v = rows[at].second;
      ++at;
      return true;
    };
    put_new_all(tx.storage(), relation_id_bytes(r.id), relation_id_upper_bytes(r.id), rows.size(),
                bytes, next, read_before_commit);
  };
  write_run(rel, band_rows, band_bytes);
  write_run(inv, inverse_rows, inverse_bytes);
  base.lsh_indices.emplace(config.index_name, LshIndexEntry{rel, inv, std::move(manifest)});
  put_relation_handle(tx, base, false);
}

}  // namespace drelm
