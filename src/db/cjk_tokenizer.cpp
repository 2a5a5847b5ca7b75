#include "db/cjk_tokenizer.hpp"

#include <sqlite3.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::sql {
namespace {

// The wrapped tokenizer, made from the remaining options of the table.
struct PairTokenizer {
  fts5_tokenizer inner{};
  Fts5Tokenizer* inner_instance = nullptr;
};

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// Hands the wrapped tokenizer's tokens on with offsets into the whole text; `origin`, when
// set, maps each byte offset of the folded text that the wrapped tokenizer read (and its end)
// to the offset in the original.
struct Shifted {
  void* context;
  TokenFn emit;
  int offset;
  const std::vector<int>* origin = nullptr;
};

int shifted_token(void* self, int flags, const char* token, int size, int start, int end) {
  const auto& s = *static_cast<const Shifted*>(self);
  if (s.origin) {
    start = (*s.origin)[static_cast<std::size_t>(start)];
    end = (*s.origin)[static_cast<std::size_t>(end)];
  }
  return s.emit(s.context, flags, token, size, start + s.offset, end + s.offset);
}

constexpr std::string_view SHARP_S = "\u00DF";          // ß
constexpr std::string_view CAPITAL_SHARP_S = "\u1E9E";  // ẞ

// `text` with ß and ẞ written "ss" and "SS" (the spelling without them finds the word, as
// "grosse" finds "Größe"), and in `origin` the original offset of each folded byte and of
// the end. Empty when the text holds neither.
std::string fold_sharp_s(std::string_view text, std::vector<int>& origin) {
  if (text.find(SHARP_S) == std::string_view::npos &&
      text.find(CAPITAL_SHARP_S) == std::string_view::npos) {
    return {};
  }
  std::string folded;
  folded.reserve(text.size());
  origin.clear();
  origin.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    const bool small = rest.starts_with(SHARP_S);
    if (small || rest.starts_with(CAPITAL_SHARP_S)) {
      folded += small ? "ss" : "SS";
      origin.insert(origin.end(), {static_cast<int>(i), static_cast<int>(i + 1)});
      i += small ? SHARP_S.size() : CAPITAL_SHARP_S.size();
    } else {
      folded += text[i];
      origin.push_back(static_cast<int>(i++));
    }
  }
  origin.push_back(static_cast<int>(text.size()));
  return folded;
}

int create(void* api_pointer, const char** args, int count, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(api_pointer);
  const char* inner_name = count > 0 ? args[0] : "unicode61";
  void* inner_data = nullptr;
  std::unique_ptr<PairTokenizer> self;
  try {
    self = std::make_unique<PairTokenizer>();
  } catch (const std::exception&) {
    return SQLITE_NOMEM;
  }
  if (int rc = api->xFindTokenizer(api, inner_name, &inner_data, &self->inner); rc != SQLITE_OK) {
    return rc;
  }
  const int rest = count > 0 ? count - 1 : 0;
  if (int rc =
          self->inner.xCreate(inner_data, count > 0 ? args + 1 : args, rest, &self->inner_instance);
      rc != SQLITE_OK) {
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(self.release());
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tokenizer) {
  std::unique_ptr<PairTokenizer> self(reinterpret_cast<PairTokenizer*>(tokenizer));
  if (self && self->inner_instance) self->inner.xDelete(self->inner_instance);
}

// The pairs of one run of paired characters; `starts` holds each character's byte offset and,
// last, the run's end. In a document each character is also a token of its own, at the place
// of the pair it begins (the last one at the place of the last pair), so a query of one
// character finds it inside a word; a query's run gives its pairs only.
int emit_pairs(const char* text, const std::vector<int>& starts, bool document, void* context,
               TokenFn emit) {
  const std::size_t chars = starts.size() - 1;
  if (chars == 1)
    return emit(context, 0, text + starts[0], starts[1] - starts[0], starts[0], starts[1]);
  auto single = [&](std::size_t i) {
    return emit(context, FTS5_TOKEN_COLOCATED, text + starts[i], starts[i + 1] - starts[i],
                starts[i], starts[i + 1]);
  };
  for (std::size_t i = 0; i + 1 < chars; ++i) {
    const int start = starts[i];
    const int end = starts[i + 2];
    if (int rc = emit(context, 0, text + start, end - start, start, end); rc != SQLITE_OK) {
      return rc;
    }
    if (!document) continue;
    if (int rc = single(i); rc != SQLITE_OK) return rc;
    if (i + 2 == chars) {
      if (int rc = single(i + 1); rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

int tokenize_text(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
                  TokenFn emit) {
  auto* self = reinterpret_cast<PairTokenizer*>(tokenizer);
  if (!text || size <= 0) return SQLITE_OK;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  std::vector<int> run;  // the current run of paired characters
  int other = 0;         // where the text not yet handed on begins
  std::vector<int> origin;
  auto flush_other = [&](int end) -> int {
    if (end <= other) return SQLITE_OK;
    const std::string folded = fold_sharp_s(std::string_view(text + other, end - other), origin);
    if (folded.empty()) {
      Shifted shifted{context, emit, other};
      return self->inner.xTokenize(self->inner_instance, &shifted, flags, text + other, end - other,
                                   shifted_token);
    }
    Shifted shifted{context, emit, other, &origin};
    return self->inner.xTokenize(self->inner_instance, &shifted, flags, folded.data(),
                                 static_cast<int>(folded.size()), shifted_token);
  };
  const bool document = (flags & FTS5_TOKENIZE_DOCUMENT) != 0;
  auto flush_run = [&](int end) -> int {
    if (run.empty()) return SQLITE_OK;
    run.push_back(end);
    const int rc = emit_pairs(text, run, document, context, emit);
    run.clear();
    other = end;
    return rc;
  };
  int i = 0;
  while (i < size) {
    const int at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    if (c >= 0 && is_paired_char(static_cast<char32_t>(c))) {
      if (run.empty()) {
        if (int rc = flush_other(at); rc != SQLITE_OK) return rc;
      }
      run.push_back(at);
    } else if (!run.empty()) {
      if (int rc = flush_run(at); rc != SQLITE_OK) return rc;
    }
  }
  if (int rc = flush_run(size); rc != SQLITE_OK) return rc;
  return flush_other(size);
}

// No exception leaves into SQLite: the only one possible is a failed allocation.
int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
             TokenFn emit) {
  try {
    return tokenize_text(tokenizer, context, flags, text, size, emit);
  } catch (const std::exception&) {
    return SQLITE_NOMEM;
  }
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

bool is_paired_char(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||                                // CJK and Kangxi radicals
         c == 0x3005 || c == 0x3006 || c == 0x3007 ||                   // 々 〆 〇
         (c >= 0x3021 && c <= 0x3029) ||                                // Hangzhou numerals
         (c >= 0x3031 && c <= 0x3035) ||                                // kana repeat marks
         (c >= 0x303B && c <= 0x303C) ||                                // 〻 〼
         (c >= 0x3041 && c <= 0x309F && c != 0x3099 && c != 0x309A) ||  // hiragana
         (c >= 0x30A1 && c <= 0x30FF && c != 0x30FB) ||  // katakana, ー, not the middle dot
         (c >= 0x31F0 && c <= 0x31FF) ||                 // katakana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||                 // extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||                 // unified ideographs
         (c >= 0xAC00 && c <= 0xD7A3) ||                 // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||                 // compatibility ideographs
         (c >= 0xFF66 && c <= 0xFF9F) ||                 // half-width katakana
         (c >= 0x1B000 && c <= 0x1B16F) ||               // kana supplement and extensions
         (c >= 0x20000 && c <= 0x3134F);                 // extensions B to G, supplement
}

std::expected<void, std::string> register_cjk_tokenizer(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (!api || api->iVersion < 2) {
    return std::unexpected(std::string("full-text search (FTS5) is not available"));
  }
  fts5_tokenizer tokenizer{create, destroy, tokenize};
  if (int rc = api->xCreateTokenizer(api, CJK_TOKENIZER, api, &tokenizer, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errstr(rc)));
  }
  return {};
}

}  // namespace nusk::sql
