// The dialog plugin's operations in GTK: a message box and the system's file chooser, shown
// over the calling window without blocking the event loop; each answers its call once the user
// has closed it. Main thread only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace nusk::shell {

class Responder;

// `message`: {message, title?, kind? ("info", "warning", "error"), buttons? ("ok", "ok_cancel",
// "yes_no"), okLabel?, cancelLabel?}; answers true for the affirmative button, else false.
// `open`: {options: {title?, defaultPath?, directory?, multiple?, filters?: [{name,
// extensions}]}}; answers the chosen path (a list of them with `multiple`) or null.
// `save`: the same options but directory and multiple; answers the path or null. Another
// command is refused as not available.
void run_dialog_command(GtkWindow* parent, std::string_view command, const nlohmann::json& args,
                        Responder responder);

}  // namespace nusk::shell
