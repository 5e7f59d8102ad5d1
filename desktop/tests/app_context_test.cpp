// The application context as built into the program: identity, the window, the embedded front end
// with its policy, and the permissions of the window "main".
#include "context/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "context/front_end_assets.h"
#include "context/plugin_permissions.h"
#include "webview/csp.h"

namespace nv {
namespace {

// Pins the built-in values as literals, so a deliberate change of identity or window has to be
// made here too. The version is the exception: it is compared with kAppVersion and follows that
// constant.
TEST(AppContext, IdentityAndWindow) {
  AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Norvanta");
  EXPECT_EQ(c.version, kAppVersion);
  EXPECT_EQ(c.identifier, "app.norvanta");
  EXPECT_EQ(c.description, "Agent control tower");
  EXPECT_EQ(c.package_name, "norvanta");
  const auto& w = c.webview.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Norvanta");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.background.r, 20);
  EXPECT_EQ(w.background.g, 20);
  EXPECT_EQ(w.background.b, 20);
  EXPECT_EQ(w.background.a, 255);
  EXPECT_EQ(w.icon_size, 32);
  // 32 x 32 pixels at 4 bytes each make 4096. MainWindow's set_icon returns without setting an
  // icon when the byte count and icon_size disagree, so the two values must change together.
  EXPECT_EQ(w.icon_rgba.size(), 4096u);
  // The overlay choice decides how other fields are used: controls_x and controls_y become the
  // margins of the button bar, and the minimum size becomes a size request on the page's side of
  // the frame instead of a geometry hint.
  EXPECT_EQ(w.title_bar, webview::TitleBar::kOverlay);
  EXPECT_EQ(w.controls_x, 19);
  EXPECT_EQ(w.controls_y, 12);
  EXPECT_EQ(c.webview.program_name, "norvanta");
  EXPECT_EQ(c.webview.website_data, webview::WebsiteData::kPersistent);
  EXPECT_FALSE(c.webview.dev_url.has_value());
}

TEST(AppContext, PermissionsGrantExactlyTheCommands) {
  AppContext c = build_app_context();
  auto names = app_command_names();
  ASSERT_EQ(names.size(), 22u);
  auto ops = plugin_operations();
  // Each application command has two manifest entries, one to allow and one to deny it, hence 2 x
  // 22 = 44; each plugin operation adds one.
  EXPECT_EQ(c.manifest.size(), 44u + ops.size());
  EXPECT_EQ(c.grant.window, "main");
  // The resolved list counts commands, not permissions, so the deny entries add nothing: 22
  // application commands and one for each operation.
  EXPECT_EQ(c.webview.acl.commands().size(), 22u + ops.size());
  for (auto n : names) EXPECT_TRUE(c.webview.acl.allows("main", n)) << n;
  for (const auto& op : ops) EXPECT_TRUE(c.webview.acl.allows("main", op.command)) << op.command;
  // Window changes beyond those granted, and the opener's path opening, are refused.
  for (auto n : {"plugin:window|set_position", "plugin:window|close", "plugin:opener|open_path"}) {
    EXPECT_FALSE(c.webview.acl.allows("main", n)) << n;
  }
  // Names are matched whole and by case: a capital letter or a trailing "s" is enough for a
  // refusal.
  const char* refused[] = {"Host_info", "host_infos", "plugin:window|set_size", "set_title", ""};
  for (auto n : refused) EXPECT_FALSE(c.webview.acl.allows("main", n)) << n;
  // The window label is part of the lookup. The grant names "main" only, so another window gets
  // nothing from it.
  EXPECT_FALSE(c.webview.acl.allows("other", "host_info"));
  // Every permission id follows the allow-/deny- form of its command.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string dashed(names[i]);
    for (char& ch : dashed)
      if (ch == '_') ch = '-';
    // The manifest starts with the application's pairs in the order of app_command_names():
    // command 0 sits at 0 and 1, command 3 at 6 and 7. Underscores become dashes in the id alone,
    // so host_info would give "allow-host-info". Reordering either list breaks this pairing.
    EXPECT_EQ(c.manifest[2 * i].id, "allow-" + dashed);
    EXPECT_EQ(c.manifest[2 * i + 1].id, "deny-" + dashed);
  }
}

// The resolved grant area by area: how many commands each allows, a few names of each in the form
// the bridge calls them, and nothing denied.
TEST(AppContext, ResolvedGrantAllowsEachAreaAndDeniesNothing) {
  AppContext c = build_app_context();
  std::map<std::string, size_t> counts;
  for (const auto& op : plugin_operations()) ++counts[std::string(op.area)];
  // These counts add up to 122 operations, and with the 22 application commands they give the 144
  // checked below. Adding an operation changes both its area's count and that total.
  const std::map<std::string, size_t> expected = {{"app", 8},
                                                  {"events", 4},
                                                  {"images", 5},
                                                  {"menus", 22},
                                                  {"paths", 8},
                                                  {"resources", 1},
                                                  {"tray", 12},
                                                  {"webviews", 4},
                                                  {"window queries", 28},
                                                  {"window changes", 6},
                                                  {"dialogs", 3},
                                                  {"notifications", 16},
                                                  {"global shortcuts", 3},
                                                  {"opener", 2}};
  // Comparing whole maps also catches an area that is missing here or one that nobody listed.
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(c.webview.acl.commands().size(), 144u);
  for (const auto& p : c.manifest) {
    // The manifest also holds deny entries that are not meant to be in force, so a permission is
    // examined only when the grant lists its id.
    bool granted = std::find(c.grant.permissions.begin(), c.grant.permissions.end(), p.id) !=
                   c.grant.permissions.end();
    if (granted) {
      EXPECT_TRUE(p.deny.empty()) << p.id << " denies a command";
    }
  }
  struct Row {
    const char* command;
    bool allowed;
  };
  // The refused rows show that a grant covers single commands and not a whole plugin:
  // plugin:window|internal_toggle_maximize is allowed while plugin:window|maximize is not.
  const Row rows[] = {
      {"plugin:app|version", true},
      {"plugin:app|supports_multiple_windows", true},
      {"plugin:event|emit_to", true},
      {"plugin:image|from_bytes", true},
      {"plugin:menu|set_as_window_menu", true},
      {"plugin:menu|popup", true},
      {"plugin:path|resolve_directory", true},
      {"plugin:path|is_absolute", true},
      {"plugin:resources|close", true},
      {"plugin:tray|set_show_menu_on_left_click", true},
      {"plugin:webview|internal_toggle_devtools", true},
      {"plugin:window|inner_size", true},
      {"plugin:window|monitor_from_point", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:dialog|message", true},
      {"plugin:notification|list_channels", true},
      {"plugin:window|set_size", false},
      {"plugin:window|set_position", false},
      {"plugin:window|set_title", false},
      {"plugin:window|maximize", false},
      {"plugin:webview|set_webview_size", false},
      {"plugin:global-shortcut|register_all", false},
      {"plugin:global-shortcut|unregister_all", false},
      {"plugin:opener|open_path", false},
      {"plugin:path|read_file", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(c.webview.acl.allows("main", r.command), r.allowed) << r.command;
}

// Recomputes the policy from the embedded page and compares it with the one stored beside the
// assets. A change to the inline script changes its hash, so a stored policy that was not
// regenerated fails here.
TEST(AppContext, EmbeddedFrontEndPolicyMatchesItsInlineScript) {
  const auto& assets = front_end_assets();
  const auto* index = webview::find_asset(assets, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string::npos);
  auto scripts = webview::inline_scripts(index->bytes);
  ASSERT_TRUE(scripts);
  // Exactly one, because only the first script is hashed below; a second inline script would need
  // its own hash in the list.
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_NE((*scripts)[0].find("qv-theme"), std::string::npos);
  std::vector<std::string> hashes = {webview::script_hash_source((*scripts)[0])};
  // The comparison is of the full text, so the order and spacing of the directives count as well
  // as the hash.
  EXPECT_EQ(assets.content_security_policy, webview::content_security_policy(hashes));
  // The page's module scripts and styles are embedded too.
  size_t scripts_and_styles = 0;
  for (const auto& a : assets.assets) {
    if (a.mime == "text/javascript" || a.mime == "text/css") ++scripts_and_styles;
  }
  // A lower bound on scripts and styles together, so further chunks in the bundle do not fail the
  // test.
  EXPECT_GE(scripts_and_styles, 2u);
}

}  // namespace
}  // namespace nv
