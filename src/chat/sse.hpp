// The event-stream line reader: bytes of a "text/event-stream" body, decoded as one continuous
// UTF-8 stream, become the payloads of its "data:" lines. Each "data:" line is a payload of its
// own (the data lines of one event are not joined); blank lines, comments and "event:", "id:"
// and "retry:" lines carry nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::chat {

// Decodes UTF-8 that arrives in pieces: a character split between two pieces is completed by
// the next one; malformed input becomes U+FFFD.
class Utf8StreamDecoder {
 public:
  // The text of `bytes`, less an unfinished character at its end, which waits for the next.
  std::string feed(std::string_view bytes);
  // What is still held at the end of the stream.
  std::string finish();

 private:
  std::string held_;
};

// The payload of one "data:" line, trimmed; none for any other line.
std::optional<std::string> sse_data_payload(std::string_view line);

// Takes every complete line from the front of `buffer` (a trailing "\r" removed) and returns
// the non-empty payloads in order; at most the unfinished last line stays.
std::vector<std::string> drain_sse_data_lines(std::string& buffer);

// What is left at the end of the body, read as a last line: at most one payload.
std::vector<std::string> flush_sse_buffer(std::string& buffer);

}  // namespace nusk::chat
