// The fixture of the window tests that run the layer in the test's own process: the test page in a
// real window, granted what the program's grant allows and served the program's plugin commands,
// loaded and mapped before each test. call() makes a command call from the page through the
// bridge and gives its settled outcome; open_page_app() starts another such application in the
// same process, as a test of what two applications share needs.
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

// An application showing the test page, with its page and window.
struct PageApp {
  std::unique_ptr<webview::App> app;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
};

// Starts one, loaded and mapped (a fatal failure otherwise).
inline void open_page_app(PageApp& out) {
  webview::AppConfig config = test_app_config({});
  config.acl = build_app_context().webview.acl;
  config.console_to_stdout = false;
  auto created = webview::App::create(std::move(config));
  ASSERT_TRUE(created) << created.message();
  out.app = std::move(created.value());
  register_plugin_commands(*out.app);
  ASSERT_TRUE(out.app->start(nullptr));
  out.view = out.app->web_view("main");
  out.window = out.app->window("main");
  ASSERT_NE(out.view, nullptr);
  ASSERT_TRUE(wait_for_page(out.view, "nv-test://localhost/")) << "the test page did not load";
  GtkWindow* window = out.window;
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
}

// {ok, value} or {ok: false, error, type}, of a call made from that page.
inline nlohmann::json call_in(WebKitWebView* view, const std::string& cmd,
                              const nlohmann::json& args = nlohmann::json::object()) {
  auto r =
      run_js(view, "return await t.call(" + nlohmann::json(cmd).dump() + ", " + args.dump() + ");");
  EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.message());
  return r ? r.value() : nlohmann::json("<script failed>");
}

class TestPageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    PageApp opened;
    open_page_app(opened);
    app = std::move(opened.app);
    view = opened.view;
    window = opened.window;
  }

  void TearDown() override { app.reset(); }

  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    return call_in(view, cmd, args);
  }

  std::unique_ptr<webview::App> app;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
};

}  // namespace nv::test
