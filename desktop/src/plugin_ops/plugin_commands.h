// The layer's operations that the front end calls besides the program's commands: file and message
// dialogs, global shortcuts, application information, events, images, menus, paths, resources,
// tray icons, window queries and desktop notifications (their own files), opening a URL within
// the opener's scope and revealing an item, and the window changes it may make (background
// colour, focus, theme, show, dragging, unminimise).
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

}  // namespace nv
