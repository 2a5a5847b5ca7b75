/*
 * Connects expat's C callbacks to an XmlEvents handler. feed pushes bytes into the parser, which
 * calls back into the handler during that call; after each event the handler is asked whether it
 * is done. One stopped flag covers both a finished handler and a refused document, and the error
 * text tells the two apart.
 */
#include "docs/xml_stream.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>

namespace nusk::docs {

// expat holds a raw pointer to this object as its user data, so it must stay at one address; it
// lives on the heap for that. The handler is held by reference and must outlive the stream.
struct XmlStream::State {
  XmlEvents& events;
  XML_Parser parser = XML_ParserCreate(nullptr);
  bool stopped = false;
  std::string error;

  explicit State(XmlEvents& e) : events(e) {}
  ~State() {
    if (parser) XML_ParserFree(parser);
  }

  void stop_if_done() {
    if (!stopped && events.done()) {
      stopped = true;
      // XML_FALSE makes the stop final. expat may still deliver a few callbacks afterwards, which
      // is why the handlers test `stopped` first.
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view attribute(const char** attributes, std::string_view name) {
  // The first match wins, and a missing attribute looks the same as an empty one. The view points
  // into expat's memory, so it must be copied to be kept beyond the start event.
  for (const char** a = attributes; a && a[0] && a[1]; a += 2) {
    if (local_name(a[0]) == name) return a[1];
  }
  return {};
}

XmlStream::XmlStream(XmlEvents& events) : state_(std::make_unique<State>(events)) {
  XML_Parser p = state_->parser;
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(data);
        if (s->stopped) return;
        s->events.start(local_name(name), attributes);
        s->stop_if_done();
      },
      [](void* data, const XML_Char* name) {
        auto* s = static_cast<State*>(data);
        if (s->stopped) return;
        s->events.end(local_name(name));
        s->stop_if_done();
      });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* text, int length) {
    auto* s = static_cast<State*>(data);
    if (s->stopped) return;
    s->events.text(std::string_view(text, static_cast<std::size_t>(length)));
    s->stop_if_done();
  });
  XML_SetStartDoctypeDeclHandler(
      p, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* s = static_cast<State*>(data);
        // Set before the parser stops, so that feed returns this text instead of treating the stop
        // as a normal early end.
        s->error = "XML error: document type declarations are not read";
        s->stopped = true;
        XML_StopParser(s->parser, XML_FALSE);
      });
}

XmlStream::~XmlStream() = default;

bool XmlStream::stopped() const { return state_->stopped; }

std::expected<void, std::string> XmlStream::feed(std::string_view piece, bool last) {
  auto& s = *state_;
  if (!s.error.empty()) return std::unexpected(s.error);
  if (s.stopped) return {};
  while (true) {
    // XML_Parse takes an int length, so a huge piece goes in steps, and only the step that takes
    // the rest may be marked final. An empty last piece still makes one call, which lets expat
    // report an unfinished document.
    const int length = static_cast<int>(std::min<std::size_t>(piece.size(), INT_MAX / 2));
    const bool final_piece = last && static_cast<std::size_t>(length) == piece.size();
    if (XML_Parse(s.parser, piece.data(), length, final_piece) == XML_STATUS_ERROR) {
      // A stop also comes back as XML_STATUS_ERROR; without an error text it means the handler was
      // done, which is success.
      if (s.error.empty() && !s.stopped) {
        s.error = std::string("XML error: ") + XML_ErrorString(XML_GetErrorCode(s.parser));
      }
      if (!s.error.empty()) return std::unexpected(s.error);
      return {};
    }
    piece.remove_prefix(static_cast<std::size_t>(length));
    if (piece.empty() || s.stopped) return {};
  }
}

}  // namespace nusk::docs
