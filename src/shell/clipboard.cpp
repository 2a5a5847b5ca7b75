/*
 * Reads the clipboard through a reader installed for the whole process and guarded by a mutex.
 * gtk_clipboard_text can serve as that reader: it makes the GTK calls on the thread that runs the
 * default main context, and a caller on another thread gets the result through a promise. Its
 * failures come back as the header's texts.
 */
#include "shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace nusk::shell {

namespace {

std::mutex g_mutex;
ClipboardReader g_reader;  // GUARDED_BY(g_mutex)

constexpr std::chrono::seconds MAIN_THREAD_WAIT{5};

using Read = std::expected<std::string, std::string>;

Read read_on_main_thread() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string(CLIPBOARD_NOT_SUPPORTED));
  if (!gtk_clipboard_wait_is_text_available(clipboard)) {
    return std::unexpected(std::string(CLIPBOARD_EMPTY));
  }
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::unexpected(std::string(CLIPBOARD_NOT_CONVERTED));
  std::string out(text);
  // GTK hands over a newly allocated string, so it is copied into out and then freed here.
  g_free(text);
  return out;
}

}  // namespace

void set_clipboard_reader(ClipboardReader reader) {
  std::lock_guard lock(g_mutex);
  g_reader = std::move(reader);
}

Read clipboard_text() {
  ClipboardReader reader;
  {
    // The reader is copied under the lock and called after its release, so a slow read does not
    // hold up set_clipboard_reader.
    std::lock_guard lock(g_mutex);
    reader = g_reader;
  }
  if (!reader) return std::unexpected(std::string(CLIPBOARD_NOT_SUPPORTED));
  return reader();
}

Read gtk_clipboard_text() {
  if (g_main_context_is_owner(g_main_context_default())) return read_on_main_thread();
  auto answer = std::make_shared<std::promise<Read>>();
  auto later = answer->get_future();
  // The callback owns the handle; the promise outlives a waiter that gave up.
  auto task = std::make_unique<std::shared_ptr<std::promise<Read>>>(answer);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::shared_ptr<std::promise<Read>>> owned(
            static_cast<std::shared_ptr<std::promise<Read>>*>(data));
        (*owned)->set_value(read_on_main_thread());
        return G_SOURCE_REMOVE;
      },
      task.release());
  if (later.wait_for(MAIN_THREAD_WAIT) != std::future_status::ready) {
    return std::unexpected(std::string(CLIPBOARD_HELD));
  }
  return later.get();
}

}  // namespace nusk::shell
