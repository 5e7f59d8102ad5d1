// The application context as built into the program: identity, the window, the embedded front end
// with its policy, and the permissions of the window "main".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/app_context.h"
#include "context/plugin_permissions.h"
#include "context/front_end_assets.h"
#include "webview/csp.h"

namespace nv {
namespace {

TEST(AppContext, IdentityAndWindow) {
  AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Norvanta");
  EXPECT_EQ(c.version, "0.1.0-beta.15");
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
  EXPECT_EQ(w.icon_rgba.size(), 4096u);
  EXPECT_EQ(c.webview.website_data, webview::WebsiteData::kPersistent);
  EXPECT_FALSE(c.webview.dev_url.has_value());
}

TEST(AppContext, PermissionsGrantExactlyTheCommands) {
  AppContext c = build_app_context();
  auto names = app_command_names();
  ASSERT_EQ(names.size(), 22u);
  auto ops = plugin_operations();
  EXPECT_EQ(c.manifest.size(), 44u + ops.size());
  EXPECT_EQ(c.grant.window, "main");
  EXPECT_EQ(c.webview.acl.commands().size(), 22u + ops.size());
  for (auto n : names) EXPECT_TRUE(c.webview.acl.allows("main", n)) << n;
  for (const auto& op : ops) EXPECT_TRUE(c.webview.acl.allows("main", op.command)) << op.command;
  // Window changes beyond those granted, and the opener's path opening, are refused.
  for (auto n : {"plugin:window|set_position", "plugin:window|close", "plugin:opener|open_path"}) {
    EXPECT_FALSE(c.webview.acl.allows("main", n)) << n;
  }
  const char* refused[] = {"Host_info", "host_infos", "plugin:window|set_size", "set_title", ""};
  for (auto n : refused) EXPECT_FALSE(c.webview.acl.allows("main", n)) << n;
  EXPECT_FALSE(c.webview.acl.allows("other", "host_info"));
  // Every permission id follows the allow-/deny- form of its command.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string dashed(names[i]);
    for (char& ch : dashed) if (ch == '_') ch = '-';
    EXPECT_EQ(c.manifest[2 * i].id, "allow-" + dashed);
    EXPECT_EQ(c.manifest[2 * i + 1].id, "deny-" + dashed);
  }
}

TEST(AppContext, EmbeddedFrontEndPolicyMatchesItsInlineScript) {
  const auto& assets = front_end_assets();
  const auto* index = webview::find_asset(assets, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string::npos);
  auto scripts = webview::inline_scripts(index->bytes);
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_NE((*scripts)[0].find("qv-theme"), std::string::npos);
  std::vector<std::string> hashes = {webview::script_hash_source((*scripts)[0])};
  EXPECT_EQ(assets.content_security_policy, webview::content_security_policy(hashes));
  // The page's module scripts and styles are embedded too.
  size_t scripts_and_styles = 0;
  for (const auto& a : assets.assets) {
    if (a.mime == "text/javascript" || a.mime == "text/css") ++scripts_and_styles;
  }
  EXPECT_GE(scripts_and_styles, 2u);
}

}  // namespace
}  // namespace nv
