// The permission model: permissions name the commands they allow or deny, and a grant gives a set
// of permissions to one window for the application's own content. Resolved once at start-up into
// the set of command names that window may call; nothing outside it is callable. Pure, any thread.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nv::webview {

struct Permission {
  std::string id;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct Grant {
  std::string window;                    // the window label
  std::vector<std::string> permissions;  // permission ids
};

// "allow-" or "deny-" followed by the command with every "_" replaced by "-".
std::string permission_id(std::string_view prefix, std::string_view command);

// Two permissions per command: the one allowing exactly it and the one denying exactly it.
std::vector<Permission> command_permissions(std::span<const std::string_view> commands);

class CommandAcl {
 public:
  // Allowed commands minus denied ones. Fails on a grant naming an unknown permission.
  static Result<CommandAcl> resolve(std::span<const Permission> manifest, const Grant& grant);

  bool allows(std::string_view window, std::string_view command) const;
  const std::string& window() const { return window_; }
  const std::set<std::string, std::less<>>& commands() const { return commands_; }

 private:
  std::string window_;
  std::set<std::string, std::less<>> commands_;
};

}  // namespace nv::webview
