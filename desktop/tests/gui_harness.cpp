/*
 * Everything here waits by turning the default main context on the calling thread, and pump_until
 * is the one place that does so. Web view callbacks and the loopback server's handlers therefore
 * run only while some wait is pumping. run_js starts an evaluation and pumps until its callback
 * has filled a shared record; wait_for_page alternates between watching the load state and asking
 * the page through run_js. The server's handlers append to its lists, and report pumps until
 * enough entries are there.
 */
#include "gui_harness.h"

#include <gtest/gtest.h>

#include <memory>

namespace nv::test {

webview::AppConfig test_app_config(const std::vector<std::string>& allowed) {
  webview::AppConfig c;
  c.identifier = "app.norvanta.test";
  c.scheme = kTestScheme;
  c.assets = &test_page_assets();
  c.window.title = "layer test";
  c.window.width = 640;
  c.window.height = 480;
  c.window.background = {20, 20, 20, 255};
  c.website_data = webview::WebsiteData::kEphemeral;
  c.console_to_stdout = true;
  std::vector<webview::Permission> manifest;
  webview::Grant grant{"main", {}};
  // Manifest and grant are filled in the same pass, so each granted id has its entry. A name
  // "ping" gives the permission "allow-ping", which allows just the command "ping" and denies
  // nothing.
  for (const auto& name : allowed) {
    manifest.push_back({"allow-" + name, {name}, {}});
    grant.permissions.push_back("allow-" + name);
  }
  c.acl = webview::CommandAcl::resolve(manifest, grant).value();
  return c;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout, and one met during the last turn still counts.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* ctx = g_main_context_default();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Wakes at least every 50 ms so that the deadline is checked.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    g_main_context_iteration(ctx, TRUE);
    // Another source may have ended the iteration before the timer fired, so the timer is removed
    // by hand; otherwise unfired timers would pile up in the context. Destroying one that has
    // already fired does no harm.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

namespace {

struct JsCall {
  bool done = false;
  std::string json;  // the result as JSON text ("null" for undefined)
  std::string error;
};

void on_js_done(GObject* object, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<JsCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object),
                                                                          result, &error);
  if (!value) {
    call->error = error ? error->message : "no result";
    if (error) g_error_free(error);
  } else {
    // Undefined has no JSON form, so a script without a return value reads as JSON null. g_free
    // accepts the null pointer this leaves.
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    call->json = text ? text : "null";
    g_free(text);
    g_object_unref(value);
  }
  call->done = true;
}

}  // namespace

Result<nlohmann::json> run_js(WebKitWebView* view, const std::string& body,
                              std::chrono::milliseconds timeout) {
  // Shared with the callback, which may run after a time-out.
  auto call = std::make_shared<JsCall>();
  // The C callback carries a single pointer, so a shared_ptr on the heap travels as its data. It
  // keeps the record alive when run_js has already returned on a time-out, and the callback
  // deletes it.
  auto* keep = new std::shared_ptr<JsCall>(call);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* r, gpointer d) {
        auto* held = static_cast<std::shared_ptr<JsCall>*>(d);
        on_js_done(o, r, held->get());
        delete held;
      },
      keep);
  if (!pump_until([&] { return call->done; }, timeout))
    return Error("script did not settle: " + body);
  if (!call->error.empty()) return Error(call->error);
  return nlohmann::json::parse(call->json);
}

bool wait_for_page(WebKitWebView* view, const std::string& url_prefix,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // No script runs in the page until its load has finished: evaluations kept up during a
  // navigation can hold it back.
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    bool loaded = pump_until(
        [&] {
          const char* uri = webkit_web_view_get_uri(view);
          // Both tests are needed: before a navigation starts the view is idle too, but its
          // address is still null or that of the previous page.
          return !webkit_web_view_is_loading(view) && uri &&
                 std::string(uri).starts_with(url_prefix);
        },
        left);
    if (!loaded) return false;
    // The double negation turns the helper object into a boolean, so the result can be compared
    // with JSON true. A failed evaluation is not fatal; the loop tries again.
    auto r = run_js(view, "return document.readyState === 'complete' && !!window.t;", 5s);
    if (r && r.value() == true) return true;
    // A condition that never holds makes this a 50 ms pause that keeps the main loop turning,
    // which a plain sleep would not.
    pump_until([] { return false; }, 50ms);
  }
  return false;
}

LoopbackServer::LoopbackServer() {
  server_ = soup_server_new(nullptr, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system pick a free port, which is read back from the server's address below.
  // ADD_FAILURE only records the failure, so the constructor returns by itself and port_ stays 0.
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    ADD_FAILURE() << "cannot listen: " << (error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  soup_server_add_handler(server_, "/report", &LoopbackServer::on_report, this, nullptr);
}

// The handlers hold a plain pointer to this object, so the server is disconnected and released
// before the members go. The socket references were taken in websocket().
LoopbackServer::~LoopbackServer() {
  for (auto* s : sockets_) g_object_unref(s);
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::page(const std::string& path, std::string html) {
  pages_.emplace_back(path, std::move(html));
  soup_server_add_handler(server_, path.c_str(), &LoopbackServer::on_page, this, nullptr);
}

void LoopbackServer::on_page(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                             gpointer self) {
  auto* me = static_cast<LoopbackServer*>(self);
  for (const auto& [p, html] : me->pages_) {
    // libsoup also calls a handler for paths below its own, so the path is compared exactly and
    // anything else gets a 404. If a path was added twice, the first page is served.
    if (p == path) {
      soup_server_message_set_status(msg, 200, nullptr);
      // The body is copied, so the response does not depend on pages_, whose strings may move when
      // another page is added.
      soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, html.data(),
                                       html.size());
      return;
    }
  }
  soup_server_message_set_status(msg, 404, nullptr);
}

void LoopbackServer::on_report(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query,
                               gpointer self) {
  auto* me = static_cast<LoopbackServer*>(self);
  const char* r = query ? static_cast<const char*>(g_hash_table_lookup(query, "r")) : nullptr;
  // A request without "r" is still recorded, as an empty text, so it counts towards the number
  // report waits for.
  me->reports_.push_back(r ? r : "");
  soup_server_message_set_status(msg, 204, nullptr);
}

void LoopbackServer::websocket(const std::string& path) {
  soup_server_add_websocket_handler(
      server_, path.c_str(), nullptr, nullptr,
      [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn,
         gpointer self) {
        // The connection is only lent to the handler; without this reference it could be released
        // once the handler returns.
        static_cast<LoopbackServer*>(self)->sockets_.push_back(
            static_cast<SoupWebsocketConnection*>(g_object_ref(conn)));
      },
      this, nullptr);
}

Result<nlohmann::json> LoopbackServer::report(size_t n, std::chrono::milliseconds timeout) {
  if (!pump_until([&] { return reports_.size() >= n; }, timeout)) {
    return Error("report " + std::to_string(n) + " did not arrive");
  }
  // With exceptions turned off, malformed text yields a discarded value, which becomes an error
  // carrying the text. The index is n - 1: report(2) waits for two entries and reads the second.
  auto j = nlohmann::json::parse(reports_[n - 1], nullptr, false);
  if (j.is_discarded()) return Error("report is not JSON: " + reports_[n - 1]);
  return j;
}

}  // namespace nv::test
