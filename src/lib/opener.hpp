// Opening an address in the default browser: the system's opener started with an argument
// vector (never through a shell). Tests install their own opener.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace nusk::lib {

using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// Opens `url` with the installed opener (by default "xdg-open", not waited for).
std::expected<void, std::string> open_url(const std::string& url);

// Installs `opener` for the process; an empty one restores the default.
void set_url_opener(UrlOpener opener);

// The loopback server's connect page with `query` ("close=1&stop=1").
std::string connect_page_url(const std::string& query);

// `text` with every byte outside letters, digits and "-._~," percent-encoded.
std::string url_query_escape(const std::string& text);

}  // namespace nusk::lib
