// The layer's own operations that the window "main" may call besides the program's commands, as
// permissions of the manifest and their command names, grouped by area: application information,
// events, images, menus, paths, resources, tray, webviews, window queries and changes, dialogs,
// notifications, global shortcuts and the opener. Pure data; any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "webview/permissions.h"

namespace nv {

// The granted operations, each with the permission that allows it and its area.
struct PluginOperation {
  std::string_view permission;
  std::string_view command;
  std::string_view area;
};
std::span<const PluginOperation> plugin_operations();

// One allowing permission per operation.
std::vector<webview::Permission> plugin_permissions();

}  // namespace nv
