/*
 * Turns command names into permissions and a window's grant into a flat set of callable commands.
 * Resolving gathers the allowed and denied names of each granted permission separately and
 * subtracts at the end. Calls are then checked by the window label and a lookup in that set.
 */
#include "webview/permissions.h"

#include <algorithm>

namespace nv::webview {

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id = std::string(prefix) + "-" + std::string(command);
  // Starts after the prefix and its hyphen, so only the command part changes: "allow" and
  // "open_file" replace from index 6 and give "allow-open-file".
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1, id.end(), '_', '-');
  return id;
}

std::vector<Permission> command_permissions(std::span<const std::string_view> commands) {
  std::vector<Permission> out;
  out.reserve(commands.size() * 2);
  for (auto c : commands) {
    out.push_back({permission_id("allow", c), {std::string(c)}, {}});
    out.push_back({permission_id("deny", c), {}, {std::string(c)}});
  }
  return out;
}

Result<CommandAcl> CommandAcl::resolve(std::span<const Permission> manifest, const Grant& grant) {
  CommandAcl acl;
  acl.window_ = grant.window;
  std::set<std::string, std::less<>> denied;
  for (const auto& id : grant.permissions) {
    auto it = std::find_if(manifest.begin(), manifest.end(),
                           [&](const Permission& p) { return p.id == id; });
    if (it == manifest.end()) return Error("the grant names an unknown permission " + id);
    acl.commands_.insert(it->allow.begin(), it->allow.end());
    denied.insert(it->deny.begin(), it->deny.end());
  }
  // Subtracted after the loop, so a denial wins whatever the order of the grant's permissions.
  for (const auto& d : denied) acl.commands_.erase(d);
  return acl;
}

bool CommandAcl::allows(std::string_view window, std::string_view command) const {
  return window == window_ && commands_.find(command) != commands_.end();
}

}  // namespace nv::webview
