/*
 * Assembles the application context from tables fixed at compile time. The command names and the
 * plugin operations each feed two lists, a manifest that defines permissions and a grant that
 * gives them to the main window. Once both lists are complete they are resolved into the access
 * list of the webview configuration, so a permission added after that step would have no effect
 * there. The public builder is the test builder with no extra grants.
 */
#include "context/app_context.h"

#include <array>
#include <stdexcept>

#include "context/front_end_assets.h"
#include "context/plugin_permissions.h"

namespace nv {
namespace {

// Holds the same names as the command table in commands.cpp. A command needs an entry in both:
// here for its permission, there for its body.
constexpr std::array<std::string_view, 22> kCommands = {
    "alert",
    "apply_update_relaunch",
    "background_mode",
    "file_manager_name",
    "focus_window",
    "host_build",
    "host_error",
    "host_info",
    "open_in_ide",
    "quit_and_stop_agents",
    "quit_app",
    "relaunch_info",
    "restart_host",
    "restart_keeper",
    "reveal_path",
    "set_background_mode",
    "set_badge",
    "shortcut_keys",
    "switch_host_build",
    "take_app_links",
    "trash_path",
    "window_controls_inset",
};

constexpr int kIconSize = 32;

// A ring in the accent colour around a dark disc, on a transparent square.
constexpr std::array<uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Doubling puts the centre between two pixels: x = 0 gives -31, 15 gives -1, 16 gives 1 and
      // 31 gives 31, so the drawing is symmetric.
      int dx = 2 * x + 1 - kIconSize;  // half-pixel units from the centre
      int dy = 2 * y + 1 - kIconSize;
      int d2 = dx * dx + dy * dy;
      uint8_t* p = &px[static_cast<size_t>((y * kIconSize + x) * 4)];
      // 30 half pixels are a radius of 15 pixels. A corner has 31² + 31² = 1922, above 900, and
      // keeps the zeroed, transparent bytes.
      if (d2 > 30 * 30) continue;
      bool ring = d2 >= 20 * 20;
      p[0] = ring ? 0x4f : 0x14;
      p[1] = ring ? 0x8c : 0x14;
      p[2] = ring ? 0xff : 0x14;
      p[3] = 0xff;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

std::span<const std::string_view> app_command_names() {
  return kCommands;
}

std::span<const uint8_t> default_window_icon() {
  return kIcon;
}

AppContext build_app_context() {
  return build_app_context_with_grant_for_test({});
}

AppContext build_app_context_with_grant_for_test(const std::vector<std::string>& extra) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  ctx.identifier = kAppIdentifier;
  ctx.description = kAppDescription;
  ctx.package_name = kPackageName;

  ctx.manifest = webview::command_permissions(kCommands);
  ctx.grant.window = kMainWindow;
  for (auto c : kCommands) ctx.grant.permissions.push_back(webview::permission_id("allow", c));
  for (auto& p : plugin_permissions()) {
    // The id is copied into the grant before the permission is moved into the manifest; the other
    // order would read a moved-from string.
    ctx.grant.permissions.push_back(p.id);
    ctx.manifest.push_back(std::move(p));
  }
  // Added to the grant only. An id that the manifest does not define therefore makes the resolve
  // step below fail.
  ctx.grant.permissions.insert(ctx.grant.permissions.end(), extra.begin(), extra.end());

  webview::AppConfig& w = ctx.webview;
  w.identifier = kAppIdentifier;
  // The launcher badge addresses the desktop entry "<package name>.desktop".
  w.program_name = kPackageName;
  w.scheme = kAppScheme;
  w.assets = &front_end_assets();
#ifdef NV_FRONT_END_DEV_SERVER
  w.dev_url = "http://127.0.0.1:5173/";
#endif
  w.window.label = kMainWindow;
  w.window.title = kProductName;
  w.window.width = 1280;
  w.window.height = 840;
  w.window.min_width = 900;
  w.window.min_height = 600;
  w.window.background = {20, 20, 20, 255};
  w.window.icon_rgba = kIcon;
  w.window.icon_size = kIconSize;
  w.window.title_bar = webview::TitleBar::kOverlay;
  w.window.controls_x = 19;
  w.window.controls_y = 12;
  w.website_data = webview::WebsiteData::kPersistent;
#ifndef NDEBUG
  w.dev_tools = webview::DevTools::kOn;
#endif
  auto acl = webview::CommandAcl::resolve(ctx.manifest, ctx.grant);
  // The tables above are fixed; a failure here is a broken build, which the context thread
  // reports and ends the program on.
  if (!acl) throw std::runtime_error("application context: " + acl.message());
  w.acl = std::move(acl.value());
  return ctx;
}

}  // namespace nv
