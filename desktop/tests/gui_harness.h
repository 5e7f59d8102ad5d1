// Helpers for tests that drive a real window: the test page set, the main-loop pump, script
// evaluation in the page, and a loopback HTTP and WebSocket server on the same main loop.
// Main thread only.
#pragma once

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "webview/app_config.h"
#include "webview/assets.h"

namespace nv {

// The test pages (desktop/tests/pages), embedded like the front end.
const webview::AssetTable& test_page_assets();

namespace test {

using namespace std::chrono_literals;

inline constexpr const char* kTestScheme = "nv-test";

// A configuration serving the test pages, with ephemeral website data; the window may call the
// commands named in allowed.
webview::AppConfig test_app_config(const std::vector<std::string>& allowed);

// Runs the main context until done() holds; false when the deadline passes first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// Runs body as an async function in the page's top frame and returns its result as JSON.
Result<nlohmann::json> run_js(WebKitWebView* view, const std::string& body,
                              std::chrono::milliseconds timeout = 20s);

// Waits until the top frame shows a page under url_prefix whose helpers are loaded.
bool wait_for_page(WebKitWebView* view, const std::string& url_prefix,
                   std::chrono::milliseconds timeout = 20s);

// An HTTP server on 127.0.0.1 with a system-chosen port, on the default main context.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Serves html at path.
  void page(const std::string& path, std::string html);
  // Accepts WebSocket connections at path.
  void websocket(const std::string& path);
  // Texts sent to "/report?r=<text>", in arrival order.
  const std::vector<std::string>& reports() const { return reports_; }
  // Waits for the n-th report (1-based) and returns it.
  Result<nlohmann::json> report(size_t n, std::chrono::milliseconds timeout = 20s);

 private:
  static void on_page(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
  static void on_report(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);

  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::vector<std::pair<std::string, std::string>> pages_;
  std::vector<std::string> reports_;
  std::vector<SoupWebsocketConnection*> sockets_;
};

}  // namespace test
}  // namespace nv
