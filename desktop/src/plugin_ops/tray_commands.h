// Tray icons the page makes, on GTK's status icon (the one tray GTK 3 offers, shown where the
// desktop has a system tray): created, found and removed by id; their icon, menu, title, tooltip,
// visibility and click behaviour set. A click on the icon goes to the page as "tray-event";
// the menu shows on a right click, and on a left click when asked. Main thread.
#pragma once

#include <memory>
#include <string>

#include "plugin_ops/plugin_resources.h"
#include "webview/app.h"

namespace nv {

void register_tray_commands(webview::App& app, std::shared_ptr<PluginResources> resources);

// Tests: the status icon of the application's tray icon with that id, or null (a GtkStatusIcon*).
void* tray_status_icon_for_test(webview::App& app, const std::string& id);

}  // namespace nv
