/*
 * Answers a page's dialog requests with GTK message boxes and native file choosers.
 * run_dialog_command picks the dialog from the command name and passes on the JSON arguments and
 * the Responder. The dialog is shown without waiting, so the call returns before the user has
 * answered. The Responder therefore moves to the heap, owned by the "response" signal connection,
 * and the handler resolves it with JSON text. Arguments that are missing or of the wrong type fall
 * back to defaults instead of failing the request.
 */
#include "shell/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "shell/app.hpp"
#include "shell/call.hpp"

namespace nusk::shell {

namespace {

// The contains test must come before object[key], since reading an absent key of a const json
// object is undefined. An empty string that is present is returned as it is, not replaced by the
// fallback.
std::string text_of(const nlohmann::json& object, const char* key, std::string fallback = "") {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return fallback;
  return object[key].get<std::string>();
}

// Only a JSON true counts: 1 or "true" gives false.
bool flag_of(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() &&
         object[key].get<bool>();
}

void show_message(GtkWindow* parent, const nlohmann::json& args, Responder responder) {
  const std::string kind = text_of(args, "kind", "info");
  const std::string buttons = text_of(args, "buttons", "ok");
  // An explicit warning or error kind wins over the buttons. Otherwise the buttons decide: "info"
  // with "yes_no" shows a question, "info" with "ok" an information box.
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                              : buttons == "ok" ? GTK_MESSAGE_INFO
                                                : GTK_MESSAGE_QUESTION;
  // The message goes through "%s" because the parameter is a printf format: a percent sign in the
  // page's text would otherwise be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type, GTK_BUTTONS_NONE, "%s", text_of(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_of(args, "title", "Nusk").c_str());
  const bool yes_no = buttons == "yes_no";
  if (buttons != "ok") {
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          text_of(args, "cancelLabel", yes_no ? "No" : "Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        text_of(args, "okLabel", yes_no ? "Yes" : "OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* owned = new Responder(std::move(responder));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        // Closing the dialog by other means than a button gives another response code, which also
        // answers "false". The answer is sent before the destroy, which drops the connection that
        // owns the Responder.
        static_cast<Responder*>(data)->resolve(response == GTK_RESPONSE_OK ? "true" : "false");
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      owned, +[](gpointer data, GClosure*) { delete static_cast<Responder*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

// Extensions come without a dot: "png" becomes the pattern "*.png". A lone "*" stays as it is,
// since "*.*" would miss names without a dot.
void add_filters(GtkFileChooser* chooser, const nlohmann::json& filters) {
  if (!filters.is_array()) return;
  for (const auto& entry : filters) {
    if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array())
      continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(entry, "name", "Files").c_str());
    for (const auto& extension : entry["extensions"]) {
      if (!extension.is_string()) continue;
      const std::string text = extension.get<std::string>();
      gtk_file_filter_add_pattern(filter, text == "*" ? "*" : ("*." + text).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Starts the chooser at `path`: inside it when it is a folder, else in its folder with its name
// (saving) or on the file itself (opening).
void start_at(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  // The error_code overloads report an unreadable path as false instead of throwing.
  std::error_code error;
  const std::filesystem::path at(path);
  if (std::filesystem::is_directory(at, error)) {
    gtk_file_chooser_set_current_folder(chooser, at.c_str());
    return;
  }
  // For "/tmp/out/report.txt" the folder is /tmp/out if it exists. A bare "report.txt" has no
  // parent path, so the chooser keeps its own folder.
  if (at.has_parent_path() && std::filesystem::is_directory(at.parent_path(), error))
    gtk_file_chooser_set_current_folder(chooser, at.parent_path().c_str());
  if (save) {
    gtk_file_chooser_set_current_name(chooser, at.filename().c_str());
  } else if (std::filesystem::exists(at, error)) {
    gtk_file_chooser_set_filename(chooser, at.c_str());
  }
}

struct Chosen {
  Responder responder;
  bool multiple = false;
};

void show_chooser(GtkWindow* parent, bool save, const nlohmann::json& options,
                  Responder responder) {
  // Saving yields one file name, so "directory" and "multiple" are ignored there; when opening,
  // "directory" selects folders.
  const bool directory = !save && flag_of(options, "directory");
  const bool multiple = !save && flag_of(options, "multiple");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = text_of(options, "title", save ? "Save" : "Open");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
  add_filters(chooser, options.is_object() && options.contains("filters") ? options["filters"]
                                                                          : nlohmann::json());
  start_at(chooser, text_of(options, "defaultPath"), save);
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
        auto* chosen = static_cast<Chosen*>(data);
        nlohmann::json paths = nlohmann::json::array();
        if (response == GTK_RESPONSE_ACCEPT) {
          // The caller owns both the list and its strings; the JSON array copies each name before
          // they are freed.
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          for (GSList* at = names; at; at = at->next) {
            paths.push_back(static_cast<const char*>(at->data));
          }
          g_slist_free_full(names, g_free);
        }
        // The shape follows the request, not the number chosen: with multiple, one file still
        // gives an array, otherwise a plain string. Cancelling gives null in both cases.
        if (chosen->multiple) {
          chosen->responder.resolve(paths.empty() ? "null" : paths.dump());
        } else {
          chosen->responder.resolve(paths.empty() ? "null" : paths[0].dump());
        }
        // A native chooser is no widget and no window holds it, so this reference keeps it alive
        // until the user answers.
        g_object_unref(self);  // the reference the chooser was made with
      }),
      new Chosen{std::move(responder), multiple},
      +[](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

// Call on the main thread, as it makes GTK calls directly. A null parent is accepted and leaves
// the dialog without an owner window. "message" reads its fields from args itself, while "open"
// and "save" read them from args["options"].
void run_dialog_command(GtkWindow* parent, std::string_view command, const nlohmann::json& args,
                        Responder responder) {
  if (command == "message") return show_message(parent, args, std::move(responder));
  if (command == "open" || command == "save") {
    const nlohmann::json options =
        args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    return show_chooser(parent, command == "save", options, std::move(responder));
  }
  responder.reject(not_available_text("plugin:dialog|" + std::string(command)));
}

}  // namespace nusk::shell
