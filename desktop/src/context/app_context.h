// The application context: Norvanta's identity, its one window, the application scheme with the
// embedded front end and its content security policy, and the command permissions of the window
// "main". Fixed when the program is built; nothing is read from files or the environment.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_version.h"
#include "webview/app_config.h"
#include "webview/permissions.h"

namespace nv {

inline constexpr std::string_view kProductName = "Norvanta";
inline constexpr std::string_view kAppIdentifier = "app.norvanta";
inline constexpr std::string_view kAppDescription = "Agent control tower";
inline constexpr std::string_view kPackageName = "norvanta";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAppScheme = "norvanta-app";

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  // The program's own permission manifest and the grant to the window "main".
  std::vector<webview::Permission> manifest;
  webview::Grant grant;
  // What the webview layer is built from (the grant resolved into its command list).
  webview::AppConfig webview;
};

// The window program's commands, in byte order.
std::span<const std::string_view> app_command_names();

// The 32 x 32 RGBA window icon (4,096 bytes).
std::span<const uint8_t> default_window_icon();

// Throws when the fixed tables do not resolve (a broken build).
AppContext build_app_context();
// The same with more permission ids granted to the window (an unknown one makes it throw).
AppContext build_app_context_with_grant_for_test(const std::vector<std::string>& extra);

}  // namespace nv
