/*
 * Keeps one constant table that pairs each permission id with the plugin command it allows, and
 * offers it both as a view and as newly built permission objects. A new row therefore reaches both
 * forms without further changes.
 */
#include "context/plugin_permissions.h"

#include <array>

namespace nv {
namespace {

constexpr std::array<PluginOperation, 11> kOperations = {{
    {"notification:allow-is-permission-granted", "plugin:notification|is_permission_granted"},
    {"notification:allow-request-permission", "plugin:notification|request_permission"},
    {"notification:allow-notify", "plugin:notification|notify"},
    {"opener:allow-open-url", "plugin:opener|open_url"},
    {"opener:allow-reveal-item-in-dir", "plugin:opener|reveal_item_in_dir"},
    {"core:window:allow-set-background-color", "plugin:window|set_background_color"},
    {"core:window:allow-set-focus", "plugin:window|set_focus"},
    {"core:window:allow-set-theme", "plugin:window|set_theme"},
    {"core:window:allow-show", "plugin:window|show"},
    {"core:window:allow-start-dragging", "plugin:window|start_dragging"},
    {"core:window:allow-unminimize", "plugin:window|unminimize"},
}};

}  // namespace

std::span<const PluginOperation> plugin_operations() { return kOperations; }

std::vector<webview::Permission> plugin_permissions() {
  std::vector<webview::Permission> out;
  for (const auto& op : kOperations) {
    // One command per permission, so each operation can be granted alone. The texts are copied
    // into strings, which lets the caller move the objects away.
    out.push_back({std::string(op.permission), {std::string(op.command)}, {}});
  }
  return out;
}

}  // namespace nv
