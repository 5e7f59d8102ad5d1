// The desktop layer driving a real window under a private X server: the application scheme and
// its policy, the command channel with its refusals, frames and foreign pages kept out, events
// from many threads, close and exit requests, and the process's exit and relaunch.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "context/app_context.h"
#include "gui_harness.h"
#include "webview/app.h"

namespace nv::test {
namespace {

using json = nlohmann::json;
using webview::App;
using webview::ArgType;
using webview::Decision;
using webview::RunEvent;

// Names the page may call. `test_unregistered` is on the list but no code here gives it a handler,
// so a call passes the permission check and then fails the handler lookup. `test_text` gets its
// handler in the one test that uses it.
const std::vector<std::string> kAllowed = {"test_echo", "test_fail",  "test_record",
                                           "test_text", "test_typed", "test_unregistered"};

// Each test gets an app of its own, with its window open and the test page loaded. The handlers
// write `recorded` and `typed_calls` without a lock, which holds only while they run on the test's
// own thread, inside the calls that turn the main loop.
class WindowTest : public ::testing::Test {
 protected:
  // The order matters: the app is created, its commands are added, the window is started, and only
  // then can the view be fetched and the page waited for. A failed assertion here makes the
  // framework skip the test body, so tests may use `app` and `view` unchecked.
  void SetUp() override {
    auto created = App::create(test_app_config(kAllowed));
    ASSERT_TRUE(created) << created.message();
    app = std::move(created.value());
    app->add_command("test_echo", {}, [](const webview::CommandCall& c) -> webview::CommandResult {
      // Sends the arguments back unchanged, so one round trip shows the encoding in both
      // directions.
      return c.args.json();
    });
    app->add_command("test_fail", {}, [](const webview::CommandCall&) -> webview::CommandResult {
      // The quotes in the text show that an error is escaped on its way to the page.
      return Error("it failed: \"quoted\"");
    });
    app->add_command("test_record", {},
                     [this](const webview::CommandCall& c) -> webview::CommandResult {
                       // Leaves a trace of each call that gets through. The tests with foreign
                       // pages rely on this list staying empty.
                       recorded.push_back(c.args.json());
                       return json(nullptr);
                     });
    // Covers a required number, a number that may be absent or null, and a required string. The
    // specs are checked before the handler runs, so it can read `count` and `path` without checks
    // of its own, and `typed_calls` counts only accepted calls.
    app->add_command(
        "test_typed",
        {{"count", ArgType::kU32}, {"line", ArgType::kOptionalU32}, {"path", ArgType::kString}},
        [this](const webview::CommandCall& c) -> webview::CommandResult {
          ++typed_calls;
          auto line = c.args.optional_u32("line");
          return json{{"count", c.args.u32("count")},
                      {"line", line ? json(*line) : json(nullptr)},
                      {"path", c.args.string("path")}};
        });
    ASSERT_TRUE(app->start(nullptr));
    view = app->web_view("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(wait_for_page(view, "nv-test://localhost/")) << "the test page did not load";
  }

  // `app` is the first field and would otherwise be destroyed last, after `recorded`, which the
  // handlers reach through `this`. Resetting it here ends the app while the other fields still
  // exist.
  void TearDown() override { app.reset(); }

  // Runs the body as an async function, so it may use `await` and must `return` its answer. A
  // failed script is reported without ending the test, and the text returned in its place matches
  // none of the expected values.
  json js(const std::string& body) {
    auto r = run_js(view, body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.message());
    return r ? r.value() : json("<script failed>");
  }

  // Waits until the page's received list has n entries.
  bool wait_received(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The count must match exactly: if the page has received more than n entries, the wait runs
      // to its deadline and fails, so surplus events are caught too.
      if (js("return window.received.length;") == n) return true;
      // The condition is never true, so this just runs the main loop for 20 ms, which lets queued
      // events be delivered before the next look.
      pump_until([] { return false; }, 20ms);
    }
    return false;
  }

  std::unique_ptr<App> app;
  // Borrowed from the app and not released by the fixture; it must not be used once the app has
  // been reset.
  WebKitWebView* view = nullptr;
  std::vector<json> recorded;
  int typed_calls = 0;
};

TEST_F(WindowTest, PageLoadsFromTheAppSchemeWithThePolicyHeader) {
  EXPECT_EQ(js("return location.href;"), "nv-test://localhost/");
  EXPECT_EQ(js("return document.documentElement.dataset.inline;"), "ran");
  EXPECT_EQ(js("return document.documentElement.dataset.module;"), "ran");
  // Fetching the page from within itself shows the real response: status, policy header and type.
  // The policy must equal the text stored with the embedded assets.
  json head =
      js("const r = await fetch('/index.html');"
         "return [r.status, r.headers.get('content-security-policy'), "
         "r.headers.get('content-type')];");
  EXPECT_EQ(head, json::array(
                      {200, std::string(test_page_assets().content_security_policy), "text/html"}));
  // An unknown path gets an error status and does not fall back to the index page.
  EXPECT_EQ(js("return (await fetch('/nothing.js')).status;"), 404);
  // The two `typeof` results are joined into one string, so a missing function would show up as,
  // for example, "functionundefined".
  EXPECT_EQ(js("return typeof window.__nvBridge.invoke + typeof window.__nvBridge.listen;"),
            "functionfunction");
}

TEST_F(WindowTest, InlineScriptChangedByOneByteDoesNotRun) {
  // The timer puts the navigation off until the script has returned. Changing the page at once
  // could destroy the script's context before its answer arrived.
  js("setTimeout(() => { location.href = '/tampered.html'; }, 0); return 1;");
  // Events keep coming while the page changes; they must not hold the navigation back.
  auto emitter = app->emitter();
  // Twenty events about 5 ms apart keep the channel busy for roughly 100 ms, while the old page
  // goes and the new one loads. The result of `emit` is left unchecked because only the navigation
  // matters here.
  for (int i = 0; i < 20; ++i) {
    emitter.emit("tick", json{{"n", i}});
    pump_until([] { return false; }, 5ms);
  }
  ASSERT_TRUE(wait_for_page(view, "nv-test://localhost/tampered.html"));
  EXPECT_EQ(js("return document.documentElement.dataset.inline ?? 'blocked';"), "blocked");
  // The page's own module still ran: only the inline script was refused.
  EXPECT_EQ(js("return document.documentElement.dataset.module;"), "ran");
}

TEST_F(WindowTest, WebSocketsReachLoopbackOnly) {
  LoopbackServer server;
  server.websocket("/ws");
  EXPECT_EQ(js("return await t.socket('" + server.url("/ws").replace(0, 4, "ws") + "');"), "open");

  // A listener on another loopback address: the page must not even connect to it.
  UniqueFd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The port stays zero, so the kernel picks a free one when the socket is bound.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket completes connections without an `accept`, so even a brief attempt by the
  // page would wait in the queue and be found below.
  ASSERT_EQ(listen(other.get(), 8), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose.
  ASSERT_EQ(getsockname(other.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));

  // The first address has a listener the policy does not cover. The second names the working
  // server's own port through `localhost`, so its refusal shows that the policy compares the host
  // as written and not the address it resolves to.
  for (std::string url : {"ws://127.0.0.2:" + port + "/ws",
                          "ws://localhost:" + std::to_string(server.port()) + "/ws"}) {
    json r = js("return await t.socket('" + url + "');");
    EXPECT_NE(r, "open") << url;
  }
  // The socket is non-blocking, so an empty queue gives -1 at once. On a blocking socket this call
  // would hang exactly when the page behaves as it should.
  EXPECT_LT(accept4(other.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
  json directives = js("return window.violations.map(v => v.directive);");
  // The refusal must come from the policy's `connect-src` directive; a connection that merely
  // failed would leave no such entry.
  EXPECT_NE(std::find(directives.begin(), directives.end(), "connect-src"), directives.end())
      << directives.dump();
}

TEST_F(WindowTest, CommandsAnswerValuesAndErrorTexts) {
  EXPECT_EQ(js("return await t.call('test_echo', {a: [1, 'x'], b: null});"),
            json::parse(R"({"ok":true,"value":{"a":[1,"x"],"b":null}})"));
  EXPECT_EQ(js("return await t.call('test_fail');"),
            json::parse(R"({"ok":false,"error":"it failed: \"quoted\"","type":"string"})"));
  EXPECT_EQ(js("return await t.call('test_record', {n: 1});"),
            json::parse(R"({"ok":true,"value":null})"));
  // The handler saw the arguments alone, without the id, command name or secret that travel with a
  // call.
  EXPECT_EQ(recorded, std::vector<json>{json::parse(R"({"n":1})")});
  // Calls are answered one by one, in order.
  EXPECT_EQ(
      js("return await Promise.all([1, 2, 3].map(n => t.call('test_echo', {n})));"),
      json::parse(
          R"([{"ok":true,"value":{"n":1}},{"ok":true,"value":{"n":2}},{"ok":true,"value":{"n":3}}])"));
}

TEST_F(WindowTest, RefusalsReachThePageBeforeAnyHandlerRuns) {
  struct Row {
    std::string call;
    std::string error;
  };
  // The rows follow the order of the checks: permission first, then the handler lookup, then the
  // arguments in the order of their specs. Names must match exactly, so another case or one extra
  // letter is refused. 4294967296 is 2^32, one more than a u32 can hold. With only `count` given,
  // the optional `line` passes and `path` is the key reported.
  const std::vector<Row> rows = {
      {"t.call('nope')", "Command nope not allowed by ACL"},
      {"t.call('Test_echo')", "Command Test_echo not allowed by ACL"},
      {"t.call('test_echoo')", "Command test_echoo not allowed by ACL"},
      {"t.call('test_unregistered')", "Command test_unregistered not found"},
      {"t.call('test_typed', {path: '/a'})",
       "invalid args `count` for command `test_typed`: command test_typed missing required key "
       "count"},
      {"t.call('test_typed', {count: '3', path: '/a'})",
       "invalid args `count` for command `test_typed`: invalid type: string \"3\", expected u32"},
      {"t.call('test_typed', {count: -1, path: '/a'})",
       "invalid args `count` for command `test_typed`: invalid value: integer `-1`, expected u32"},
      {"t.call('test_typed', {count: 1.5, path: '/a'})",
       "invalid args `count` for command `test_typed`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"t.call('test_typed', {count: 4294967296, path: '/a'})",
       "invalid args `count` for command `test_typed`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"t.call('test_typed', {count: 1, line: '12', path: '/a'})",
       "invalid args `line` for command `test_typed`: invalid type: string \"12\", expected u32"},
      {"t.call('test_typed', {count: 1})",
       "invalid args `path` for command `test_typed`: command test_typed missing required key "
       "path"},
      {"t.call('test_typed', new Uint8Array([1, 2]))",
       "command test_typed expected a value for key count but the IPC call used a bytes payload"},
  };
  for (const auto& r : rows) {
    json got = js("return await " + r.call + ";");
    // The whole answer is compared, so an extra or missing field fails as well as a wrong text.
    EXPECT_EQ(got, (json{{"ok", false}, {"error", r.error}, {"type", "string"}})) << r.call;
  }
  // None of the refused calls above may have reached the handler; this must be checked before the
  // accepted calls below raise the count.
  EXPECT_EQ(typed_calls, 0);
  // 4294967295 is 2^32 - 1, the largest accepted count. A null `line` is taken as absent and comes
  // back as null.
  EXPECT_EQ(js("return await t.call('test_typed', {count: 4294967295, path: '/a', line: null});"),
            json::parse(R"({"ok":true,"value":{"count":4294967295,"line":null,"path":"/a"}})"));
  EXPECT_EQ(js("return await t.call('test_typed', {count: 0, path: '', line: 12});"),
            json::parse(R"({"ok":true,"value":{"count":0,"line":12,"path":""}})"));
  EXPECT_EQ(typed_calls, 2);
}

// A frame that tries everything a frame could: its own posts to the message handler, the parent's
// bridge, and catching events with a dispatch function of its own.
const char* kFramePage = R"HTML(<!doctype html><script>
const r = {};
r.bridge = typeof window.__nvBridge;
try { r.top = typeof window.top.__nvBridge; } catch (e) { r.top = "threw " + e.name; }
window.eventsSeen = 0;
window.__nvBridgeDispatch = function () { window.eventsSeen++; };
function post(m) {
  try { window.webkit.messageHandlers.nvBridge.postMessage(typeof m === "string" ? m : JSON.stringify(m)); return "posted"; }
  catch (e) { return "threw " + e.name; }
}
r.plain = post({id: 1, cmd: "test_record", args: {from: "frame"}});
r.guessed = post({id: 2, cmd: "test_record", args: {from: "frame"}, secret: "00000000000000000000000000000000"});
r.text = post("test_record");
fetch("/report?r=" + encodeURIComponent(JSON.stringify(r)));
window.addEventListener("message", () =>
  fetch("/report?r=" + encodeURIComponent(JSON.stringify({eventsSeen: window.eventsSeen}))));
</script>)HTML";

TEST_F(WindowTest, FrameOnLoopbackLoadsButCannotCallOrReceiveEvents) {
  LoopbackServer server;
  server.page("/frame.html", kFramePage);
  // The top page listens before the frame is added, so the later event has a real receiver and the
  // frame's silence cannot be put down to nothing having been sent.
  EXPECT_EQ(
      js("await t.listen('tick'); return await t.addFrame('" + server.url("/frame.html") + "');"),
      "loaded");
  auto first = server.report(1);
  ASSERT_TRUE(first) << first.message();
  // The bridge script is put into the top page only.
  EXPECT_EQ(first.value()["bridge"], "undefined");
  // The frame's origin is the loopback server and the parent's is the application scheme, so
  // reading a property of the parent is a cross-origin access and throws.
  EXPECT_EQ(first.value()["top"], "threw SecurityError");
  // The frame's posts went out before its report; a round trip through the top frame's bridge
  // comes after them on the same channel.
  EXPECT_EQ(js("return (await t.call('test_echo', {})).ok;"), true);
  // An empty list means something only after the round trip above, which gives the frame's earlier
  // posts time to be handled.
  EXPECT_TRUE(recorded.empty()) << json(recorded).dump();

  ASSERT_TRUE(app->emitter().emit("tick", json{{"n", 1}}));
  // Once the top page has the event, its delivery is over and the frame's counter can be read.
  ASSERT_TRUE(wait_received(1));
  // `postMessage` is one of the few calls allowed across origins. It makes the frame send its
  // second report, with the number of events it caught.
  js("document.getElementById('frame').contentWindow.postMessage('report', '*'); return 1;");
  auto second = server.report(2);
  ASSERT_TRUE(second) << second.message();
  EXPECT_EQ(second.value(), json::parse(R"({"eventsSeen":0})"));
  EXPECT_EQ(js("return window.received;"), json::parse(R"([{"event":"tick","payload":{"n":1}}])"));
}

TEST_F(WindowTest, ForeignTopPageCannotCallEvenWithTheSecret) {
  LoopbackServer server;
  std::string page = R"HTML(<!doctype html><script>
window.eventsSeen = 0;
window.__nvBridgeDispatch = function () { window.eventsSeen++; };
const r = {bridge: typeof window.__nvBridge};
try {
  window.webkit.messageHandlers.nvBridge.postMessage(JSON.stringify(
    {id: 1, cmd: "test_record", args: {from: "foreign"}, secret: "@SECRET@"}));
  r.post = "posted";
} catch (e) { r.post = "threw " + e.name; }
fetch("/report?r=" + encodeURIComponent(JSON.stringify(r)));
</script>)HTML";
  // The marker is 8 characters long. With the real secret in the page, a refusal cannot be due to
  // a wrong secret and must depend on where the page came from.
  page.replace(page.find("@SECRET@"), 8, app->bridge_secret_for_test());
  server.page("/foreign.html", page);
  app->load_foreign_uri_for_test(server.url("/foreign.html"));
  auto report = server.report(1);
  ASSERT_TRUE(report) << report.message();
  // The post itself goes out, since the message handler exists in a foreign page too; the call has
  // to be dropped on the native side.
  EXPECT_EQ(report.value(), json::parse(R"({"bridge":"undefined","post":"posted"})"));

  // `emit` reports success although the foreign page must not get the event: accepting an event
  // and delivering it are separate steps.
  ASSERT_TRUE(app->emitter().emit("tick", json{{"n", 1}}));
  // The first round trip follows the page's post and the event's delivery attempt.
  ASSERT_TRUE(run_js(view, "return 1;"));
  EXPECT_TRUE(recorded.empty()) << json(recorded).dump();
  // The page installed a dispatch function of its own under the bridge's name, so a single
  // delivery would have raised this counter.
  EXPECT_EQ(js("return window.eventsSeen;"), 0);
}

TEST_F(WindowTest, EventsFromThreeThreadsArriveInOrderPerThread) {
  js("await t.listen('tick'); return 1;");
  constexpr int kThreads = 3, kPerThread = 1000;
  webview::Emitter emitter = app->emitter();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; ++i) {
    // Each thread works on its own copy of the emitter. Failures are counted in an atomic and
    // asserted after the join, which keeps test assertions on the main thread.
    threads.emplace_back([emitter, i, &failed] {
      for (int n = 0; n < kPerThread; ++n) {
        if (!emitter.emit("tick", json{{"thread", i}, {"n", n}})) ++failed;
      }
    });
  }
  // The main loop does not run while this thread waits, so `emit` must queue the event and return.
  // If it waited for the page, the join would never finish.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(wait_received(kThreads * kPerThread));
  // `next` holds the number expected from each thread, and the threads may interleave freely. If
  // one thread's events arrived as 0, 1, 3, the 3 would count as bad because 2 was expected, and
  // checking would go on from 4. A repeated number counts as bad too.
  json check = js(R"(
    const next = [0, 0, 0];
    let bad = 0;
    for (const e of window.received) {
      if (e.event !== 'tick' || e.payload.n !== next[e.payload.thread]) bad++;
      next[e.payload.thread] = e.payload.n + 1;
    }
    return {bad, next};)");
  EXPECT_EQ(check, json::parse(R"({"bad":0,"next":[1000,1000,1000]})"));
}

TEST_F(WindowTest, WrittenJsonReachesThePageWithItsKeysInTheirOrder) {
  // The keys are deliberately not in alphabetical order, at both levels. A plain `json` value
  // would sort them, so any parse and rewrite on the way would change this text.
  const std::string status =
      R"({"state":"ready","port":4321,"token":"t","n":{"z":[1,{"y":0,"b":"\n"}],"a":null}})";
  std::string answer = status;
  // The handler reads `answer` by reference, so the assignments further down change what the next
  // call returns.
  app->add_command("test_text", {}, [&](const webview::CommandCall&) -> webview::CommandResult {
    return webview::JsonText{answer};
  });
  js("await t.listen('host-status'); return 1;");
  auto emitter = app->emitter();
  ASSERT_TRUE(emitter.emit("host-status", webview::JsonText{status}));
  // Text that is not one JSON value is refused and breaks nothing queued with it; one that would
  // add a message of its own to the batch most of all.
  EXPECT_FALSE(
      emitter.emit("host-status", webview::JsonText{R"({"state":"x"},{"kind":"reply","id":1})"}));
  EXPECT_FALSE(emitter.emit("host-status", webview::JsonText{"{"}));
  EXPECT_FALSE(emitter.emit("host-status", webview::JsonText{""}));
  ASSERT_TRUE(emitter.emit("host-status", webview::JsonText{R"("shutdown")"}));
  // The two accepted events make up the exact count; a refused text that slipped through would
  // raise it and fail the wait.
  ASSERT_TRUE(wait_received(2));
  // `JSON.stringify` writes these keys in the order they were created, so equal text proves that
  // the order survived the whole way.
  EXPECT_EQ(js("return window.received.map((e) => JSON.stringify(e.payload));"),
            json::array({status, "\"shutdown\""}));

  EXPECT_EQ(js("return JSON.stringify((await t.call('test_text')).value);"), status);
  // Two values joined by a comma are not one JSON value, so the page gets an error in place of the
  // text.
  answer = R"({"a":1},{"b":2})";
  EXPECT_EQ(js("return await t.call('test_text');"),
            (json{{"ok", false},
                  {"error", "command test_text answered with text that is not JSON"},
                  {"type", "string"}}));
  // The refused answer left the command usable.
  answer = "[]";
  EXPECT_EQ(js("return JSON.stringify((await t.call('test_text')).value);"), "[]");
}

TEST_F(WindowTest, MenuItemsReportTheirIdsToTheMenuHandler) {
  std::vector<std::string> activated;
  // The handler is set before there is a menu and serves each menu installed later.
  app->on_menu_event([&](App& a, const std::string& id) {
    EXPECT_EQ(&a, app.get());
    activated.push_back(id);
  });
  // Before a menu exists, no id can be activated.
  EXPECT_FALSE(app->activate_menu_item_for_test("qv-quit"));
  // There is no window with this label, so the menu is refused.
  EXPECT_FALSE(app->set_window_menu("other", {{"File", {{"qv-quit", "Quit"}}}}));
  ASSERT_TRUE(app->set_window_menu("main", {{"File", {{"qv-new", "New"}, {"qv-quit", "Quit"}}},
                                            {"Help", {{"qv-about", "About"}}}}));

  // The bar sits above the page, shown, and the page still answers.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(app->window("main")));
  ASSERT_TRUE(GTK_IS_BOX(box));
  // The list returned belongs to the caller but the widgets in it do not, so only the list itself
  // is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  ASSERT_EQ(g_list_length(children), 2u);
  GtkWidget* bar = GTK_WIDGET(children->data);
  g_list_free(children);
  EXPECT_TRUE(GTK_IS_MENU_BAR(bar));
  // A widget is mapped by the main loop, so this has to be waited for.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(bar); }));
  EXPECT_EQ(js("return (await t.call('test_echo', {n: 1})).value;"), json::parse(R"({"n":1})"));

  // `qv-quit` comes twice to show that each activation is reported, repeats included.
  for (const char* id : {"qv-quit", "qv-about", "qv-quit"}) {
    EXPECT_TRUE(app->activate_menu_item_for_test(id));
  }
  EXPECT_FALSE(app->activate_menu_item_for_test("qv-missing"));
  EXPECT_EQ(activated, (std::vector<std::string>{"qv-quit", "qv-about", "qv-quit"}));

  // A new menu replaces the old one; none removes the bar.
  ASSERT_TRUE(app->set_window_menu("main", {{"App", {{"qv-other", "Other"}}}}));
  EXPECT_FALSE(app->activate_menu_item_for_test("qv-quit"));
  EXPECT_TRUE(app->activate_menu_item_for_test("qv-other"));
  EXPECT_EQ(activated.back(), "qv-other");
  ASSERT_TRUE(app->set_window_menu("main", {}));
  EXPECT_FALSE(app->activate_menu_item_for_test("qv-other"));
  // `box` is the same widget as before: removing the menu takes the bar out of it and leaves the
  // page as its only child.
  children = gtk_container_get_children(GTK_CONTAINER(box));
  EXPECT_EQ(g_list_length(children), 1u);
  g_list_free(children);
}

TEST_F(WindowTest, CloseRequestCanBePreventedAndTheWindowStays) {
  int requests = 0;
  bool exit_requested = false;
  // Runs on each close request. It emits an event from inside the handler and then keeps the
  // window open.
  app->on_close_requested([&](App& a, const std::string& label) {
    EXPECT_EQ(label, "main");
    ++requests;
    a.emitter().emit("quit-requested", nullptr);
    return Decision::kPrevent;
  });
  // This should not run at all, since a prevented close must not lead on to an exit request.
  app->on_run_event([&](App&, const RunEvent&) {
    exit_requested = true;
    return Decision::kAllow;
  });
  js("await t.listen('quit-requested'); return 1;");
  // The second round shows that a prevented close leaves the window able to receive another one.
  for (int i = 1; i <= 2; ++i) {
    // GTK handles the close from the main loop, so the handler has not run yet when this returns.
    gtk_window_close(app->window("main"));
    ASSERT_TRUE(pump_until([&] { return requests == i; }));
  }
  ASSERT_TRUE(wait_received(2));
  EXPECT_EQ(
      js("return window.received;"),
      json::parse(
          R"([{"event":"quit-requested","payload":null},{"event":"quit-requested","payload":null}])"));
  ASSERT_NE(app->window("main"), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app->window("main"))));
  EXPECT_FALSE(exit_requested);
}

// Turns an event into short text such as "exit-requested(none)" or "exit(0)", so a whole sequence
// can be compared at once.
std::string describe(const RunEvent& e) {
  std::string s = e.kind == RunEvent::Kind::kExit ? "exit" : "exit-requested";
  return s + "(" + (e.code ? std::to_string(*e.code) : "none") + ")";
}

TEST_F(WindowTest, AllowedCloseEndsTheLoopEvenWhenItsExitIsHeldBack) {
  std::vector<std::string> events;
  // Answers `kPrevent` to everything. By the time the exit request arrives the window is already
  // gone, and with no window left the answer no longer holds the exit back.
  app->on_run_event([&](App& a, const RunEvent& e) {
    events.push_back(describe(e));
    if (e.kind == RunEvent::Kind::kExitRequested) {
      EXPECT_EQ(a.window("main"), nullptr);
    }
    return Decision::kPrevent;
  });
  gtk_window_close(app->window("main"));
  // The close carried no exit code, so the loop returns 0 and the final event reports 0 as well.
  EXPECT_EQ(app->run_loop(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"exit-requested(none)", "exit(0)"}));
}

TEST_F(WindowTest, ExitRequestsMayBeHeldBackAndTheFinalExitCarriesTheCode) {
  std::vector<std::string> events;
  app->on_run_event([&](App&, const RunEvent& e) {
    events.push_back(describe(e));
    // Only a request without a code is held back; the one with code 5 goes through.
    bool codeless = e.kind == RunEvent::Kind::kExitRequested && !e.code;
    return codeless ? Decision::kPrevent : Decision::kAllow;
  });
  // The join finishes before the loop runs, so `request_exit` can only queue the request. It
  // returns true although the handler later prevents that exit.
  std::thread other([&] { EXPECT_TRUE(app->request_exit(std::nullopt)); });
  other.join();
  EXPECT_TRUE(app->request_exit(5));
  // Both queued requests are handled in here, in the order they were made.
  EXPECT_EQ(app->run_loop(), 5);
  EXPECT_EQ(events,
            (std::vector<std::string>{"exit-requested(none)", "exit-requested(5)", "exit(5)"}));
  // After the loop has ended, exit requests and events are refused and the window no longer
  // exists.
  EXPECT_FALSE(app->request_exit(1));
  EXPECT_EQ(app->window("main"), nullptr);
  EXPECT_FALSE(app->emitter().emit("tick", nullptr));
}

TEST_F(WindowTest, ExitAskedByACommandIsHandledAfterItsReply) {
  std::vector<std::string> events;
  bool in_command = false;
  app->on_run_event([&](App&, const RunEvent& e) {
    // Fails if the run event is delivered from inside `request_exit`, while the command is still
    // working on its answer.
    EXPECT_FALSE(in_command);
    events.push_back(describe(e));
    return Decision::kPrevent;  // also an exit request with a code may be held back
  });
  // Replaces the handler that `SetUp` gave this name, as the answer "bye" below shows.
  app->add_command("test_echo", {}, [&](const webview::CommandCall& c) -> webview::CommandResult {
    in_command = true;
    EXPECT_TRUE(c.app.request_exit(0));
    in_command = false;
    return json("bye");
  });
  EXPECT_EQ(js("return await t.call('test_echo');"), json::parse(R"({"ok":true,"value":"bye"})"));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector<std::string>{"exit-requested(0)"});
  EXPECT_NE(app->window("main"), nullptr);
  // An exit that was held back leaves the window and the command channel working.
  EXPECT_EQ(js("return (await t.call('test_record', {})).ok;"), true);
}

// Runs the demo program with the given arguments and waits up to 60 seconds for it. A run that
// does not end is recorded as a failure, then killed and reaped, so no process outlives the test.
WaitStatus run_demo(const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.program = NV_DEMO_PROGRAM;
  opts.argv = {opts.program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Hands down standard output and standard error under their own numbers, so the demo's messages
  // appear in the test log.
  opts.fds = {{1, 1}, {2, 2}};
  auto child = spawn_process(opts);
  EXPECT_TRUE(child) << opts.program << ": " << child.message();
  if (!child) return {};
  auto status = reap_within(child->pidfd.get(), child->pid, 60s);
  if (!status) {
    ADD_FAILURE() << "the demo did not exit";
    (void)signal_process(child->pidfd.get(), child->pid, SIGKILL);
    return reap(child->pid);
  }
  return *status;
}

TEST(WindowProcess, ExitsWithTheRequestedCode) {
  auto status = run_demo({"--exit-with", "3"});
  EXPECT_EQ(status.code, 3);
}

TEST(WindowProcess, RelaunchStartsTheProgramAgainWithItsArgumentsAndExitsZero) {
  // `mkdtemp` writes the chosen name over the six X characters, so this must be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/nvrl.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/runs";
  // The argument with a space would split in two if the relaunch went through an unquoted command
  // line.
  auto status = run_demo({"--relaunch", file, "two words", ""});
  ASSERT_EQ(status.code, 0);

  // Each run adds a "pid" line followed by one "arg" line per argument. A "pid" line opens a new
  // group and later lines join the latest group.
  auto read_runs = [&] {
    std::ifstream in(file);
    std::vector<std::vector<std::string>> runs;
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("pid ")) runs.push_back({});
      if (!runs.empty()) runs.back().push_back(line);
    }
    return runs;
  };
  // The second run writes the file while this test reads it, so a half-written group is possible.
  // Five lines, one pid and four arguments, mean that it is complete.
  ASSERT_TRUE(pump_until(
      [&] {
        auto runs = read_runs();
        return runs.size() == 2 && runs[1].size() == 5;
      },
      30s))
      << "the program was not started again";
  auto runs = read_runs();
  // Different process ids show that a new process was started.
  EXPECT_NE(runs[0][0], runs[1][0]);
  std::vector<std::string> args(runs[0].begin() + 1, runs[0].end());
  EXPECT_EQ(args,
            (std::vector<std::string>{"arg --relaunch", "arg " + file, "arg two words", "arg "}));
  EXPECT_EQ(std::vector<std::string>(runs[1].begin() + 1, runs[1].end()), args);

  // The started run is not this test's child; wait for it to end through its pidfd.
  pid_t second = std::stoi(runs[1][0].substr(4));
  // Fails when the process has already ended and been reaped, in which case there is nothing to
  // wait for.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, second, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends, so `poll` works as a wait of at most 30
    // seconds for a process that cannot be reaped from here.
    EXPECT_EQ(poll(&p, 1, 30000), 1) << "the started run did not end";
    close(pidfd);
  }
  std::filesystem::remove_all(dir);
}

TEST(DevServerWindow, TheDevelopmentOriginGetsTheBridge) {
  LoopbackServer server;
  server.page("/", "<!doctype html><script>window.t = true;</script>");
  webview::AppConfig config = test_app_config({"test_echo"});
  // Without embedded assets, the page can come only from the development address set below.
  config.assets = nullptr;
  config.dev_url = server.url("/");
  auto created = App::create(config);
  ASSERT_TRUE(created) << created.message();
  App& app = *created.value();
  app.add_command("test_echo", {}, [](const webview::CommandCall& c) -> webview::CommandResult {
    return c.args.json();
  });
  ASSERT_TRUE(app.start(nullptr));
  WebKitWebView* view = app.web_view("main");
  ASSERT_TRUE(wait_for_page(view, server.url("/")));
  // This page has no `t` helper, so the bridge is called directly. The answer shows that the
  // server's origin is accepted for calls.
  auto r = run_js(view, "return await window.__nvBridge.invoke('test_echo', {a: 1});");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r.value(), json::parse(R"({"a":1})"));
}

TEST(FrontEndWindow, ShowsHostStatusUnderItsPolicyAndKeepsItsSizes) {
  AppContext ctx = build_app_context();
  ctx.webview.website_data = webview::WebsiteData::kEphemeral;
  auto created = App::create(ctx.webview);
  ASSERT_TRUE(created) << created.message();
  App& app = *created.value();
  // Until it answers with an address, the page waits, whatever the events it missed.
  json address = nullptr;
  // The handler reads `address` by reference, so the test decides when the host counts as ready.
  app.add_command("host_info", {},
                  [&](const webview::CommandCall&) -> webview::CommandResult { return address; });
  ASSERT_TRUE(app.start(nullptr));
  WebKitWebView* view = app.web_view("main");
  // A failed script or a missing element gives null. With the limit of 2 seconds per try, the
  // waits below can call this while the page is still loading and simply try again.
  auto text = [&]() -> json {
    auto r = run_js(view,
                    "return document.getElementById('host-status-text')?.textContent ?? null;", 2s);
    return r ? r.value() : json(nullptr);
  };
  ASSERT_TRUE(pump_until([&] { return text() == "Starting the agent host…"; }));
  // Puts the error message into the returned text, so a failed comparison shows why the script
  // failed.
  auto js = [&](const std::string& body) {
    auto r = run_js(view, body);
    return r ? r.value() : json("<script failed: " + r.message() + ">");
  };
  EXPECT_EQ(js("return location.origin + location.pathname;"), "norvanta-app://localhost/");
  // The first-paint script ran under the policy: the root carries the dark floor.
  EXPECT_EQ(js("return document.documentElement.style.backgroundColor;"), "rgb(20, 20, 20)");

  // No event is sent here, so the page reaches the ready state only by asking `host_info` again.
  address = json{{"port", 4321}, {"token", "t"}};
  EXPECT_TRUE(pump_until([&] { return text() == "Agent host ready on port 4321"; }));
  auto emitter = app.emitter();
  // The first payload is a bare string and the second an object, and the page must cope with both.
  // The final text and message reflect the failed state, which came last.
  emitter.emit("host-status", "shutdown");
  emitter.emit("host-status", json{{"state", "failed"}, {"message", "node exited"}});
  EXPECT_TRUE(pump_until([&] { return text() == "The agent host stopped"; }));
  EXPECT_EQ(js("return document.getElementById('host-status-message').textContent;"),
            "node exited");

  EXPECT_EQ(
      js("try { await window.__nvBridge.invoke('nope'); return 'ok'; } catch (e) { return e; }"),
      "Command nope not allowed by ACL");
  // The application's own permissions allow this command but the test adds no handler for it, so
  // the error differs from the one for a name that is not allowed.
  EXPECT_EQ(js("try { await window.__nvBridge.invoke('host_error'); return 'ok'; } catch (e) { "
               "return e; }"),
            "Command host_error not found");

  GtkWindow* w = app.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(gtk_window_get_title(w), "Norvanta");
  EXPECT_NE(gtk_window_get_icon(w), nullptr);
  int width = 0, height = 0;
  // The size settles only as the main loop runs. The variables live outside the lambda so that a
  // failure can print the last size seen.
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1280 && height == 840;
  })) << width
      << "x" << height;
  // Asks for less than the window's minimum, so it should stop at 900 by 600.
  gtk_window_resize(w, 500, 400);
  // Waits for any change from 1280 and leaves the exact size to the checks below, which then show
  // the wrong value in place of a timeout.
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width != 1280;
  })) << width
      << "x" << height;
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 600);
}

}  // namespace
}  // namespace nv::test

// Window tests need a display and a session bus of their own: when started without them (as
// CTest does), the program starts itself again under the wrapper that provides both. Listing the
// tests needs neither.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing |= std::string_view(argv[i]).starts_with("--gtest_list_tests");
  // The wrapper has to set this variable. Without it the restarted program would take this branch
  // again and never reach the tests.
  if (!listing && std::getenv("NV_GUI_SESSION") == nullptr) {
    std::vector<char*> args;
    // The wrapper's own path comes first, followed by the whole original command line with this
    // program's name, so test filters and other flags survive the restart.
    args.push_back(const_cast<char*>(NV_RUN_GUI));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    // `execv` finds the end of the list by this null pointer.
    args.push_back(nullptr);
    // Returns only on failure, so the lines after it are the error path.
    execv(NV_RUN_GUI, args.data());
    std::perror(NV_RUN_GUI);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
