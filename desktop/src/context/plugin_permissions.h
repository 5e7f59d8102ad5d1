// The layer's own operations that the window "main" may call besides the program's commands: the
// notification, opener and window operations the front end uses, as permissions of the manifest
// and their command names. Pure data; any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "webview/permissions.h"

namespace nv {

// The granted operations, each with the permission that allows it.
struct PluginOperation {
  std::string_view permission;
  std::string_view command;
};
std::span<const PluginOperation> plugin_operations();

// One allowing permission per operation.
std::vector<webview::Permission> plugin_permissions();

}  // namespace nv
