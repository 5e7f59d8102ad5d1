// Tray icons the page makes, on GTK's status icon (the one tray GTK 3 offers, shown where the
// desktop has a system tray): created, found and removed by id; their icon, menu, title, tooltip,
// visibility and click behaviour set. A click on the icon goes to the page as "tray-event";
// the menu shows on a right click, and on a left click when asked. Main thread.
#pragma once

#include <string>

#include "webview/app.h"

namespace nv {

void register_tray_commands(webview::App& app);

// Tests: the status icon of the tray icon with that id, or null (a GtkStatusIcon*).
void* tray_status_icon_for_test(const std::string& id);

}  // namespace nv
