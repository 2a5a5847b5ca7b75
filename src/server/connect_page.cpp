// GET /connect: the page from which the browser extension takes the auth token (from the meta
// element "nusk-token"). The page shows the token nowhere and carries no CORS header, so no
// other web origin can read it; the token guard does not apply.
#include <string>

#include "server/checks.hpp"
#include "server/routes.hpp"

namespace nusk::server {

namespace {

// Answers GET /connect by filling two slots in a constant HTML page. The handler copies the token
// out of the server state and picks the extensions page's URL from the User-Agent header. It then
// puts the URL into each of its slots, and after that the escaped token into its single one. In
// the browser, the page's own script waits 800 ms and shows the install steps if the status tag
// still says it is checking.
constexpr std::string_view TOKEN_SLOT = "@@TOKEN@@";
// Stands in two places of the page, the button's text and the string that copyUrl puts on the
// clipboard. The URL goes in unescaped, so it must hold nothing that HTML text or a quoted
// JavaScript string treats specially.
constexpr std::string_view URL_SLOT = "@@EXTENSIONS_URL@@";

// The PAGE delimiter is needed because the text itself holds a parenthesis followed by a quote, as
// in the button's onclick, which would end a plain raw string. The token slot must stand here
// exactly once, since the handler fills only the first. The script's timer goes by the class
// "checking" on nusk-status-tag: whatever reports a connection has to remove that class within 800
// ms, or the tag turns to "not detected" and the install section appears. The ids used by the
// script must match those in the markup.
constexpr std::string_view PAGE = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="nusk-token" content="@@TOKEN@@">
<title>Nusk — Connect Extension</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=DM+Sans:opsz,wght@9..40,400;9..40,500;9..40,600;9..40,700&display=swap">
<style>
  * { box-sizing: border-box; }
  html, body { margin: 0; padding: 0; }
  body {
    background: #020A0D;
    color: #C3ECFF;
    font-family: "DM Sans", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
    font-size: 13px;
    line-height: 1.5;
  }
  code, .url-btn { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace; }
  .page { max-width: 480px; margin: 0 auto; padding: 48px 24px; }
  h1 { font-size: 28px; font-weight: 600; letter-spacing: -0.02em; margin: 0 0 32px; }
  section { margin-bottom: 32px; }
  h2 { font-size: 13px; font-weight: 600; margin: 0 0 10px; }
  .secondary { color: rgba(195, 236, 255, 0.6); }
  .tertiary { color: rgba(195, 236, 255, 0.35); }
  .card {
    display: flex; align-items: center; justify-content: space-between;
    padding: 12px 14px; border-radius: 10px;
    background: rgba(195, 236, 255, 0.04); border: 1px solid rgba(195, 236, 255, 0.08);
  }
  .detail { margin-top: 8px; color: rgba(195, 236, 255, 0.6); }
  .status-tag {
    font-size: 11px; font-weight: 500; padding: 2px 10px; border-radius: 999px;
    color: rgba(195, 236, 255, 0.6); background: rgba(195, 236, 255, 0.06);
  }
  .status-tag.checking { color: #FBBF24; background: rgba(251, 191, 36, 0.1); }
  .status-tag.connected { color: #4ADE80; background: rgba(74, 222, 128, 0.1); }
  .status-tag.not-found { color: #F87171; background: rgba(248, 113, 113, 0.1); }
  ol.steps { list-style: none; margin: 0; padding: 0; }
  ol.steps li {
    display: flex; align-items: baseline; gap: 10px; padding: 10px 0;
    border-bottom: 1px solid rgba(195, 236, 255, 0.06);
  }
  ol.steps li:last-child { border-bottom: none; }
  .num {
    flex: none; width: 20px; height: 20px; border-radius: 50%; text-align: center;
    font-size: 11px; line-height: 20px; background: rgba(195, 236, 255, 0.08);
  }
  code { background: rgba(195, 236, 255, 0.06); padding: 1px 4px; border-radius: 4px; }
  .url-btn {
    position: relative; border: none; background: none; padding: 0; cursor: pointer;
    color: rgba(195, 236, 255, 0.8); text-decoration: underline; font-size: 12px;
  }
  .url-btn:hover { color: #C3ECFF; }
  .url-btn .bubble {
    display: none; position: absolute; bottom: 120%; left: 50%; transform: translateX(-50%);
    padding: 2px 8px; border-radius: 6px; font-size: 11px; white-space: nowrap;
    background: rgba(195, 236, 255, 0.08); color: #4ADE80;
  }
  .url-btn.did-copy { color: #4ADE80; }
  .url-btn.did-copy .bubble { display: block; }
  .reload {
    display: inline-block; margin-top: 16px; padding: 8px 14px; border-radius: 8px;
    color: #C3ECFF; text-decoration: none; background: rgba(255, 255, 255, 0.08);
  }
  .reload:hover { background: rgba(255, 255, 255, 0.14); }
</style>
</head>
<body>
<div class="page">
  <h1>Connect Extension</h1>
  <section>
    <h2>Extension status</h2>
    <div class="card">
      <span>Nusk browser extension</span>
      <span id="nusk-status-tag" class="status-tag checking">checking…</span>
    </div>
    <div id="nusk-connect-detail" class="detail">Looking for the Nusk extension in this browser…</div>
  </section>
  <section id="nusk-install-section" style="display: none">
    <h2>How to install</h2>
    <p class="secondary">The Nusk browser extension is a separate program: it does not come with Nusk or in its source tree. When Nusk packs it, it looks for its unpacked folder under the name <code>extension</code>, first in <code>share/nusk/extension</code> of the folder above the Nusk program (where an installation puts its resources), then at the top of the source tree Nusk was built from.</p>
    <ol class="steps">
      <li><span class="num">1</span><span>Open <button class="url-btn" title="Click to copy" onclick="copyUrl(this)">@@EXTENSIONS_URL@@<span class="bubble">Copied!</span></button> in your browser</span></li>
      <li><span class="num">2</span><span>Enable <strong>Developer Mode</strong> using the toggle in the top-right corner</span></li>
      <li><span class="num">3</span><span>Click <strong>Load unpacked</strong> and select the unpacked folder of the Nusk browser extension</span></li>
      <li><span class="num">4</span><span>Return here and reload the page</span></li>
    </ol>
    <a class="reload" href="javascript:location.reload()">&#8635; Reload page</a>
  </section>
</div>
<script>
  function copyUrl(btn) {
    navigator.clipboard.writeText("@@EXTENSIONS_URL@@").then(function () {
      btn.classList.add("did-copy");
      setTimeout(function () { btn.classList.remove("did-copy"); }, 1800);
    });
  }
  setTimeout(function () {
    var tag = document.getElementById("nusk-status-tag");
    if (tag && tag.classList.contains("checking")) {
      tag.className = "status-tag not-found";
      tag.textContent = "not detected";
      document.getElementById("nusk-connect-detail").textContent =
        "The Nusk extension was not found. Follow the steps below to install it.";
      document.getElementById("nusk-install-section").style.display = "";
    }
  }, 800);
</script>
</body>
</html>
)PAGE";

// Changes `text` in place, from left to right. `slot` must not be empty, or the search would match
// at every position and never end; neither view may point into `text`, whose storage can move as
// it grows.
void replace_all(std::string& text, std::string_view slot, std::string_view value) {
  // The search goes on behind the inserted value, so a value that contains the slot is not
  // expanded again. With slot "@@A@@" and value "bc", "x@@A@@y" matches at 1, becomes "xbcy", and
  // the next search starts at 3.
  for (auto at = text.find(slot); at != std::string::npos;
       at = text.find(slot, at + value.size())) {
    text.replace(at, slot.size(), value);
  }
}

}  // namespace

// Works in one pass over the input, so the ampersand of an entity just written is not escaped a
// second time: a"& becomes a&quot;&amp;. Bytes outside the five special characters, those of UTF-8
// sequences included, are copied as they are.
std::string escape_html_attribute(std::string_view text) {
  std::string out;
  // Only a lower bound, as each escaped character takes four to six bytes; the string grows
  // further when needed.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // The token stands in a double-quoted attribute, where a bare quote would end the value
      // early.
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives a page even when the token cannot be copied; its meta element then has empty content.
Response handle_connect_page(const ServerState& state, const Request& request) {
  const auto token = copy_token(*state.token).value_or("");  // poisoned: an empty token
  // The header may be absent. That case and a value that is not visible ASCII both reach the URL
  // choice as empty text.
  const auto agent = request.header("user-agent");
  const auto url = detect_browser_extensions_url(
      agent && is_visible_ascii(*agent) ? *agent : std::string_view());
  // Each request fills its own copy, since PAGE is constant and shared.
  std::string page(PAGE);
  // The URL first: the escaped token cannot then be mistaken for a slot.
  replace_all(page, URL_SLOT, url);
  // Relies on the slot being in PAGE: if it were missing, `at` would be npos and replace would
  // throw std::out_of_range.
  const auto at = page.find(TOKEN_SLOT);
  // A UUID holds only hex digits and dashes, so escaping leaves it unchanged; the escaping matters
  // for a token of any other form.
  page.replace(at, TOKEN_SLOT.size(), escape_html_attribute(token));
  Response r;
  // The charset has to be named because the page holds characters beyond ASCII, such as the dash
  // in its title.
  r.set("content-type", "text/html; charset=utf-8");
  // The body carries the token, so a stored copy would keep it on disk and could hand out the old
  // one after a refresh.
  r.set("cache-control", "no-store");
  r.body = std::move(page);
  return r;
}

}  // namespace nusk::server
