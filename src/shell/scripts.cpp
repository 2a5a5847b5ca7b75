/*
 * Holds the JavaScript that runs in the pages as constant text, and builds the call that hands an
 * event to it. The first script creates window.__NUSK__; the later ones look that object up, add
 * one property through its __attach, and do nothing where it is absent. Page calls leave through
 * invoke and come back as text whose first character tells success from failure. Events travel the
 * other way: deliver_script writes a call of __deliver, which runs the callbacks that listen and
 * event.listen have kept in the page.
 */
#include "shell/scripts.hpp"

#include "shell/call.hpp"

namespace nusk::shell {

namespace {

// The guard at the top keeps a second run in the same page from replacing the object and losing
// its listeners. attach ignores a name that is already present and defines the rest as read-only,
// so an attached function cannot be replaced later. A reply of 1{"a":2} resolves with the object,
// while 0"no" rejects with the string no. deliver gathers the callbacks into a new array before
// calling them, so one that unsubscribes meanwhile does not disturb the loop, and one that throws
// is logged without stopping the rest.
constexpr std::string_view GLOBAL_INTERFACE = R"JS((function () {
  if (window.__NUSK__) return;
  var listeners = {};
  function invoke(cmd, args) {
    // The message channel clones plain values only: the page's reactive state (proxies) goes
    // through JSON, the form the backend reads anyway, and a value JSON cannot carry rejects.
    var message;
    try {
      message = { cmd: cmd, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) };
    } catch (e) {
      return Promise.reject("Invalid arguments for " + cmd + ": " + e);
    }
    return window.webkit.messageHandlers.ipc
      .postMessage(message)
      .then(function (reply) {
        // "1" or "0" (success or failure) followed by the answer's JSON text
        var value = JSON.parse(reply.slice(1));
        if (reply.charAt(0) === "1") return value;
        throw value;
      });
  }
  function listen(name, callback) {
    (listeners[name] = listeners[name] || []).push(callback);
    return function () {
      listeners[name] = (listeners[name] || []).filter(function (c) { return c !== callback; });
    };
  }
  // Listeners the shell keeps (plugin:event|listen), by the page's handler number.
  var handlers = {}, nextHandler = 1;
  function listenShell(name, callback, target) {
    var handler = nextHandler++;
    var args = { event: name, handler: handler, target: target || { kind: "Any" } };
    return invoke("plugin:event|listen", args).then(function (eventId) {
      handlers[handler] = { event: name, callback: callback };
      return function () {
        delete handlers[handler];
        return invoke("plugin:event|unlisten", { event: name, eventId: eventId });
      };
    });
  }
  function deliver(name, payloadText) {
    var payload = JSON.parse(payloadText);
    var callbacks = (listeners[name] || []).slice();
    Object.keys(handlers).forEach(function (h) {
      if (handlers[h].event === name) callbacks.push(handlers[h].callback);
    });
    callbacks.forEach(function (callback) {
      try { callback({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  var api = {};
  function attach(name, value) {
    if (Object.prototype.hasOwnProperty.call(api, name)) return;
    Object.defineProperty(api, name, { value: Object.freeze(value), enumerable: true });
  }
  attach("invoke", invoke);
  attach("listen", listen);
  attach("__deliver", deliver);
  attach("event", {
    listen: listenShell,
    emit: function (name, payload) {
      return invoke("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload });
    },
    emitTo: function (target, name, payload) {
      if (typeof target === "string") target = { kind: "AnyLabel", label: target };
      return invoke("plugin:event|emit_to",
                    { target: target, event: name, payload: payload === undefined ? null : payload });
    }
  });
  attach("__attach", attach);
  attach("pattern", "brownfield");
  Object.defineProperty(window, "__NUSK__", { value: api });
})();)JS";

// message, ask and confirm are one shell operation told apart by `buttons`. Object.assign takes
// the fixed fields last, so options from the page cannot override the text or the buttons, and the
// page's own options object is left unchanged.
constexpr std::string_view DIALOG = R"JS((function () {
  var n = window.__NUSK__;
  if (!n) return;
  function call(c, a) { return n.invoke("plugin:dialog|" + c, a || {}); }
  n.__attach("dialog", {
    message: function (message, options) {
      return call("message", Object.assign({}, options || {}, { message: String(message), buttons: "ok" }));
    },
    ask: function (message, options) {
      return call("message", Object.assign({}, options || {}, { message: String(message), buttons: "yes_no" }));
    },
    confirm: function (message, options) {
      return call("message", Object.assign({}, options || {}, { message: String(message), buttons: "ok_cancel" }));
    },
    open: function (options) { return call("open", { options: options || {} }); },
    save: function (options) { return call("save", { options: options || {} }); }
  });
})();)JS";

// The page's `icon` travels under the name `image`, and as null when it is missing or empty.
constexpr std::string_view DRAG = R"JS((function () {
  var n = window.__NUSK__;
  if (!n) return;
  n.__attach("drag", {
    startDrag: function (item, icon) {
      return n.invoke("plugin:drag|start_drag", { item: item, image: icon || null });
    }
  });
})();)JS";

// String() turns a URL object or another value into text first, so the operation receives a string
// in either field.
constexpr std::string_view OPENER = R"JS((function () {
  var n = window.__NUSK__;
  if (!n) return;
  n.__attach("opener", {
    openUrl: function (url) { return n.invoke("plugin:opener|open_url", { url: String(url) }); },
    revealItemInDir: function (path) {
      return n.invoke("plugin:opener|reveal_item_in_dir", { path: String(path) });
    }
  });
})();)JS";

constexpr std::string_view PROCESS = R"JS((function () {
  var n = window.__NUSK__;
  if (!n) return;
  n.__attach("process", {
    restart: function () { return n.invoke("plugin:process|restart", {}); }
  });
})();)JS";

// An undefined `rid` disappears in invoke's JSON round trip, so the shell then sees arguments
// without that key rather than a null.
constexpr std::string_view UPDATER = R"JS((function () {
  var n = window.__NUSK__;
  if (!n) return;
  function call(c, a) { return n.invoke("plugin:updater|" + c, a || {}); }
  n.__attach("updater", {
    check: function (options) { return call("check", options); },
    download: function (rid) { return call("download", { rid: rid }); },
    install: function (rid) { return call("install", { rid: rid }); },
    downloadAndInstall: function (rid) { return call("download_and_install", { rid: rid }); }
  });
})();)JS";

}  // namespace

const std::vector<std::string_view>& init_scripts() {
  // GLOBAL_INTERFACE has to stay first, because the others return early without window.__NUSK__.
  // The list is built once, on the first call, and its views point at string literals.
  static const std::vector<std::string_view> scripts = {GLOBAL_INTERFACE, DIALOG,  DRAG,
                                                        OPENER,           PROCESS, UPDATER};
  return scripts;
}

}  // namespace nusk::shell

namespace nusk::shell {

// The payload is quoted a second time, since __deliver parses it from a string: the name done with
// the payload {"n":1} gives __deliver("done","{\"n\":1}"). The && makes the script do nothing in a
// page that has no window.__NUSK__.
std::string deliver_script(std::string_view name, std::string_view payload_json) {
  return "window.__NUSK__&&window.__NUSK__.__deliver(" + json_string(name) + "," +
         json_string(payload_json) + ")";
}

}  // namespace nusk::shell
