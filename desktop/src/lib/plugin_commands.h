// The layer's operations that the front end calls besides the program's commands: desktop
// notifications over D-Bus, opening a URL within the opener's scope and revealing an item, and
// the window changes it may make (background colour, focus, theme, show, dragging, unminimise).
// Main thread.
#pragma once

#include <string>
#include <string_view>

#include "webview/app.h"

namespace nv {

void register_plugin_commands(webview::App& app);

// Whether the opener may open the URL: mailto:, tel:, http:// and https:// URLs, and the editor's
// links to a folder on a remote machine over SSH.
bool url_in_opener_scope(std::string_view url);

// The notification's body as the notification server's markup reads it: the text escaped.
std::string notification_body_markup(std::string_view text);

}  // namespace nv
