// The fixture of the window tests that run the layer in the test's own process: the test page in a
// real window, granted what the program's grant allows and served the program's plugin commands,
// loaded and mapped before each test. call() makes a command call from the page through the
// bridge and gives its settled outcome.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "context/app_context.h"
#include "gui_harness.h"
#include "plugin_ops/plugin_commands.h"
#include "webview/app.h"

namespace nv::test {

class TestPageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    webview::AppConfig config = test_app_config({});
    config.acl = build_app_context().webview.acl;
    config.console_to_stdout = false;
    auto created = webview::App::create(std::move(config));
    ASSERT_TRUE(created) << created.message();
    app = std::move(created.value());
    register_plugin_commands(*app);
    ASSERT_TRUE(app->start(nullptr));
    view = app->web_view("main");
    window = app->window("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(wait_for_page(view, "nv-test://localhost/")) << "the test page did not load";
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  }

  void TearDown() override { app.reset(); }

  // {ok, value} or {ok: false, error, type}.
  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    auto r = run_js(
        view, "return await t.call(" + nlohmann::json(cmd).dump() + ", " + args.dump() + ");");
    EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.message());
    return r ? r.value() : nlohmann::json("<script failed>");
  }

  std::unique_ptr<webview::App> app;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
};

}  // namespace nv::test
