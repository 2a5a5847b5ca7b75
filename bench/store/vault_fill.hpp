#pragma once
// Conversations of realistic text for the store's benchmarks: words drawn with a skewed
// frequency from a fixed vocabulary (a few very common ones, a long tail), so that searches of
// one to three words meet doclists of the lengths a real vault gives. Deterministic.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/ingest.hpp"
#include "vault/markdown_writer.hpp"

namespace nusk_bench {

class Words {
 public:
  Words() {
    const char* stems[] = {"rsync",   "backup", "station", "kernel", "garden", "lighthouse",
                           "harbour", "tide",   "compile", "python", "recipe", "travel",
                           "invoice", "server", "cache",   "query",  "index",  "market",
                           "weather", "lisbon", "porto",   "engine", "socket", "thread"};
    // The named words stand where a word is in one message of some fifty: as often as "rsync"
    // in a vault of varied conversations.
    while (vocabulary_.size() < 6000) {
      if (vocabulary_.size() == NAMED_AT) {
        for (const char* s : stems) vocabulary_.emplace_back(s);
        continue;
      }
      std::string w;
      for (std::uint32_t x = next() % 5 + 3; x > 0; --x) w += static_cast<char>('a' + next() % 26);
      vocabulary_.push_back(w);
    }
  }

  // A word: skewed towards the start of the vocabulary.
  const std::string& word() {
    const double u = static_cast<double>(next() % 1'000'000) / 1'000'000.0;
    const auto at = static_cast<std::size_t>(u * u * u * static_cast<double>(vocabulary_.size()));
    return vocabulary_[at % vocabulary_.size()];
  }

  std::string sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  }

 private:
  static constexpr std::size_t NAMED_AT = 300;
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::uint32_t state_ = 2463534242u;
  std::vector<std::string> vocabulary_;
};

inline nusk::IngestPayload conversation(Words& words, int i, int messages, int words_each) {
  nusk::IngestPayload p;
  p.conversation_id = "bench-" + std::to_string(i);
  p.platform = "claude";
  p.title = "Conversation " + std::to_string(i) + " " + words.word();
  p.model = "model-x";
  p.created_at = "2024-01-15T10:20:30Z";
  for (int m = 0; m < messages; ++m) {
    nusk::Message message;
    message.role = m % 2 ? "assistant" : "user";
    message.content = words.sentence(words_each);
    p.messages.push_back(std::move(message));
  }
  return p;
}

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nusk-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

}  // namespace nusk_bench
