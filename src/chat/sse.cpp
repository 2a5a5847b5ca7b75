/*
 * Turns raw body bytes into payload texts in two stages that each keep their own leftovers: the
 * decoder holds back the bytes of an unfinished character, and the caller's buffer holds an
 * unfinished line. For each piece the caller appends the result of feed to the buffer and drains
 * it; at the end it appends the result of finish and then flushes.
 */
#include "chat/sse.hpp"

#include "common/utf8.hpp"

namespace nusk::chat {

namespace {

// The length of the character a lead byte starts, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  // C0 and C1 could only start overlong forms and bytes above F4 would go past U+10FFFF, so none
  // of them starts a character.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  held_.append(bytes);
  // An unfinished character can only start in the last three bytes.
  std::size_t keep_from = held_.size();
  for (std::size_t back = 1; back <= 3 && back <= held_.size(); ++back) {
    const auto byte = static_cast<unsigned char>(held_[held_.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = sequence_length(byte);
    // With "caf\xC3" the last byte leads a two-byte character, 2 > 1, so it waits; once its second
    // byte has come, 2 > 2 fails and everything is decoded.
    if (length > back) keep_from = held_.size() - back;
    break;
  }
  std::string text = utf8_lossy(std::string_view(held_).substr(0, keep_from));
  held_.erase(0, keep_from);
  return text;
}

std::string Utf8StreamDecoder::finish() {
  std::string text = utf8_lossy(held_);
  held_.clear();
  return text;
}

std::optional<std::string> sse_data_payload(std::string_view line) {
  line = trim(line);
  if (line.empty() || !line.starts_with("data:")) return std::nullopt;
  while (line.starts_with("data:")) line.remove_prefix(5);
  return std::string(trim(line));
}

std::vector<std::string> drain_sse_data_lines(std::string& buffer) {
  std::vector<std::string> payloads;
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(buffer.data() + start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto payload = sse_data_payload(line); payload && !payload->empty()) {
      payloads.push_back(std::move(*payload));
    }
  }
  buffer.erase(0, start);
  return payloads;
}

std::vector<std::string> flush_sse_buffer(std::string& buffer) {
  const std::string_view rest = trim(buffer);
  if (rest.empty()) return {};
  auto payload = sse_data_payload(rest);
  // The view in rest points into the buffer, so the payload has to be copied out before this.
  buffer.clear();
  if (payload && !payload->empty()) return {std::move(*payload)};
  return {};
}

}  // namespace nusk::chat
