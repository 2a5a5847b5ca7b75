// XML read as a stream of events (expat), piece by piece, so a document of any size is read in
// a fixed amount of memory. Element and attribute names are given without their namespace
// prefix ("table:table-cell" as "table-cell"). Documents with a document type declaration are
// refused: no entity of a document's own is ever expanded.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nusk::docs {

class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  // `attributes` holds name, value, name, value, ..., then a null pointer.
  virtual void start(std::string_view name, const char** attributes) = 0;
  virtual void end(std::string_view name) = 0;
  // Character data, possibly in several pieces for one run of text.
  virtual void text(std::string_view text) = 0;
  // True once the handler has seen enough: the parse then ends early, without an error.
  virtual bool done() const { return false; }
};

class XmlStream {
 public:
  explicit XmlStream(XmlEvents& events);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next piece (`last` for the final one). The error is "XML error: " and the
  // reader's message; after one, and once the handler is done, pieces are ignored.
  std::expected<void, std::string> feed(std::string_view piece, bool last = false);
  bool stopped() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The name without its namespace prefix.
std::string_view local_name(std::string_view name);

// The value of the attribute whose local name is `name`, or empty.
std::string_view attribute(const char** attributes, std::string_view name);

}  // namespace nusk::docs
