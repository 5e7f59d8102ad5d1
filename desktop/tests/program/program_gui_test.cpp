// The window program as a real process under a private X server and session bus: the direct-mode
// host through the real Node.js 22 found by the lookup, its status events, restarts and failure,
// the commands through the page's bridge, and the quit flow down to the process's exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/spawn.h"
#include "context/app_context.h"
#include "host_proc/node_lookup.h"
#include "keeper/carried.h"
#include "keeper/client.h"
#include "keeper/wire.h"
#include "lib/commands.h"
#include "lib/relaunch_readiness.h"
#include "program/program_process.h"
#include "program/window_test.h"
#include "support/ws_client.h"
#include "webview/rasteriser.h"

// Last: its macros (None, Status, Success, ...) would rename words in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WindowProgram : public WindowTest {
 protected:
  std::string stderr_text() const { return file_text(stderr_path()); }

  // An app bundle at app: the test driver and the keeper program (links to the build's files; an
  // update renames a new file over them), the stand-in as the installed host and Info.plist with
  // the version element given. Gives the driver's path.
  std::string make_bundle(const std::string& app, const std::string& version_element) {
    std::string host = app + "/Contents/Resources/resources/host";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(host);
    std::string exe = app + "/Contents/MacOS/norvanta-under-test";
    fs::create_hard_link(under_test_program(), exe);
    fs::create_hard_link(fs::path(under_test_program()).parent_path() / "norvanta-keeper",
                         app + "/Contents/MacOS/norvanta-keeper");
    for (const auto& e : fs::directory_iterator(fs::path(standin_main()).parent_path())) {
      fs::copy(e.path(), host / e.path().filename(), fs::copy_options::recursive);
    }
    std::ofstream(app + "/Contents/Info.plist")
        << "<plist><dict><key>CFBundleShortVersionString</key>" << version_element
        << "</dict></plist>\n";
    return exe;
  }

  // The bundled driver in keeper mode, its page loaded.
  ProgramProcess start_bundled(const std::string& exe) {
    ProgramOptions o = options({"--fast"}, {{"QV_USE_KEEPER", "1"}});
    o.program = exe;
    auto p = start(std::move(o));
    EXPECT_TRUE(p.wait_for_page());
    return p;
  }

  // A host command that prints its last words and exits with 3 at once, for the tests of a host
  // that keeps failing: the supervisor sees what a stand-in started with STANDIN_EXIT_CODE=3 and
  // STANDIN_STDOUT_AT_EXIT shows it, without Node.js loading the stand-in for each of the six
  // starts of a run.
  std::string failing_host_cmd() const {
    std::string path = dir_.path() + "/failing-host";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' 'last words \"quoted\"'\nexit 3\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  ProgramProcess start(ProgramOptions o) {
    auto p = ProgramProcess::start(std::move(o));
    if (!p) ADD_FAILURE() << p.message();
    return std::move(p.value());
  }
};

// The front end's status once it has left the starting screen: {text, message}, the message when
// it shows one. A call that the page's loading cuts short is made again. The limit is for a front
// end that never leaves the starting screen; a loaded machine took over 40 s to get there.
Result<json> front_end_status(ProgramProcess& p) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto r = p.js(R"(
      for (;;) {
        const text = document.getElementById("host-status-text")?.textContent ?? "";
        if (text !== "" && !text.startsWith("Starting")) {
          return {text, message: document.getElementById("host-status-message")?.textContent ?? null};
        }
        await new Promise((f) => setTimeout(f, 20));
      })",
                  120s);
    if (r || std::chrono::steady_clock::now() > deadline) return r;
  }
}

TEST_F(WindowProgram, DirectModeRunsTheInstalledHostThroughNode22AndQuitEndsBoth) {
  auto p = start(options({"--resources", resources_}));
  ASSERT_TRUE(p.wait_for_page({"host-status"}));
  ASSERT_OK_VALUE(mode, p.request({{"mode", true}}));
  EXPECT_EQ(mode, 1);

  ASSERT_OK_VALUE(info, p.poll_until_set("host_info"));
  ASSERT_TRUE(info["port"].is_number_unsigned()) << info;
  ASSERT_TRUE(info["token"].is_string()) << info;
  EXPECT_EQ(info.size(), 2u);

  // The port and token are the host's own: a client greeting with them is let in.
  auto ws = WsClient::connect(info["port"].get<uint16_t>(), 10s);
  ASSERT_TRUE(ws) << ws.message();
  auto hello = host_hello(*ws, info["token"].get<std::string>(), 10s);
  ASSERT_TRUE(hello) << hello.message();
  EXPECT_EQ((*hello)["kind"], "hello_ok");

  // The host is Node.js 22 from the version-manager folder, running the installed host's
  // main.mjs, without QV_DEV (the installation has a host folder).
  auto host = wait_host_child(p.pid());
  ASSERT_TRUE(host) << host.message();
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(*host) + "/exe"), fs::canonical(node22_path()));
  auto argv = proc_words(*host, "cmdline");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[1], resources_ + "/resources/host/main.mjs");
  for (const auto& e : proc_words(*host, "environ")) EXPECT_NE(e.rfind("QV_DEV=", 0), 0u) << e;

  ASSERT_OK_VALUE(error, p.call("host_error"));
  EXPECT_EQ(error, (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_OK_VALUE(build, p.call("host_build"));
  EXPECT_EQ(build, (json{{"ok", true}, {"value", {{"mode", "direct"}}}}));
  // A running host is never restarted by the command.
  ASSERT_OK_VALUE(restart, p.call("restart_host"));
  EXPECT_EQ(restart, (json{{"ok", true}, {"value", false}}));
  EXPECT_TRUE(process_alive(*host));
  ASSERT_OK_VALUE(relaunch, p.call("relaunch_info"));
  EXPECT_EQ(relaunch,
            (json{{"ok", true}, {"value", {{"ready", false}, {"reason", kDirectRelaunchReason}}}}));

  ASSERT_TRUE(p.call_no_wait("quit_app"));
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_gone(*host));
}

TEST_F(WindowProgram, QuitAppSignalsTheHostThenKillsItWhenItStaysAndExitsZero) {
  auto p = start(options({"--no-resources", "--fast"},
                         {{"QV_HOST_CMD", host_cmd()}, {"STANDIN_IGNORE_SIGTERM", "1"}}));
  ASSERT_TRUE(p.wait_for_page());
  ASSERT_OK_VALUE(info, p.poll_until_set("host_info"));
  auto host = wait_host_child(p.pid());
  ASSERT_TRUE(host) << host.message();
  // QV_HOST_CMD words run as they are; without an installed host the host is told it is a
  // development run.
  auto argv = proc_words(*host, "cmdline");
  EXPECT_EQ(argv, (std::vector<std::string>{node22_path(), dir_.path() + "/host/main.mjs",
                                            "--watch-parent"}));
  bool dev = false;
  for (const auto& e : proc_words(*host, "environ")) dev = dev || e == "QV_DEV=1";
  EXPECT_TRUE(dev);

  ASSERT_TRUE(p.call_no_wait("quit_app"));
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_gone(*host));
  EXPECT_NE(stderr_text().find("ignoring SIGTERM"), std::string::npos) << stderr_text();
}

TEST_F(WindowProgram, CloseMenuAndCodelessExitOnlyAskTheFrontEnd) {
  auto p = start(options({"--no-resources"}, {{"QV_HOST_CMD", host_cmd()}}));
  ASSERT_TRUE(p.wait_for_page({"quit-requested"}));
  ASSERT_TRUE(p.request({{"close", true}}));
  ASSERT_OK_VALUE(first, p.wait_events("quit-requested", "p === null", 1));
  ASSERT_TRUE(p.request({{"close", true}}));
  ASSERT_TRUE(p.request({{"menu", "another-item"}}));
  ASSERT_TRUE(p.request({{"menu", "qv-quit"}}));
  ASSERT_TRUE(p.request({{"exit_request", true}}));
  ASSERT_OK_VALUE(all, p.wait_events("quit-requested", "p === null", 4));
  // Another round trip lets any stray event arrive before counting.
  ASSERT_TRUE(p.call("take_app_links"));
  ASSERT_OK_VALUE(events, p.events("quit-requested"));
  EXPECT_EQ(events.size(), 4u) << events;

  // The window is still there and answers.
  EXPECT_FALSE(p.wait_exit(0ms));
  ASSERT_OK_VALUE(links, p.call("take_app_links"));
  EXPECT_EQ(links, (json{{"ok", true}, {"value", json::array()}}));
  ASSERT_OK_VALUE(links2, p.call("take_app_links"));
  EXPECT_EQ(links2, links);
}

TEST_F(WindowProgram, TheBuildSwitchInDirectModeAndBadArgumentsAreRefusedByName) {
  auto p = start(options({"--no-resources"}, {{"QV_HOST_CMD", host_cmd()}}));
  ASSERT_TRUE(p.wait_for_page());
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  } cases[] = {
      {"switch_host_build", nullptr, "the host is not held by a keeper in this build"},
      {"set_badge", {{"count", -1}}, "invalid args `count` for command `set_badge`: "},
      {"set_badge", {{"count", 4294967296}}, "invalid args `count` for command `set_badge`: "},
      {"alert",
       {{"kind", "done"}},
       "invalid args `sound` for command `alert`: command alert "
       "missing required key sound"},
      {"open_in_ide",
       {{"path", "/tmp"}, {"line", "12"}},
       "invalid args `line` for command "
       "`open_in_ide`: "},
      {"open_in_ide", {{"line", 3}}, "invalid args `path` for command `open_in_ide`: "},
      {"Host_info", nullptr, "Command Host_info not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = p.call(c.cmd, c.args);
    ASSERT_TRUE(r) << r.message();
    ASSERT_EQ((*r)["ok"], false) << c.cmd << " " << *r;
    EXPECT_EQ((*r)["error"].get<std::string>().rfind(c.error, 0), 0u) << c.cmd << " " << *r;
  }
}

// The host is usually ready before the page listens to "host-status": the page learns the address
// from host_info all the same.
TEST_F(WindowProgram, TheFrontEndShowsTheHostReadyWithItsPort) {
  auto p = start(options({"--front-end", "--resources", resources_}));
  ASSERT_OK_VALUE(status, front_end_status(p));
  ASSERT_OK_VALUE(info, p.js("return await window.__nvBridge.invoke('host_info');"));
  ASSERT_TRUE(info["port"].is_number_unsigned()) << info;
  EXPECT_EQ(status, (json{{"text", "Agent host ready on port " + info["port"].dump()},
                          {"message", nullptr}}));
  // The application has replaced the start-up screen: its header is shown.
  ASSERT_OK_VALUE(title, p.js("return document.querySelector('.nv-title')?.textContent ?? null;"));
  EXPECT_EQ(title, "NORVANTA");
}

// On a machine without a graphics device the page is drawn by the engine's processor rasteriser,
// which the web processes learn from the environment they start with. The host the window runs
// goes without that choice, and so do the terminals it runs.
TEST_F(WindowProgram, WithoutARenderNodeThePagesAreDrawnByTheProcessorRasteriser) {
  if (webview::has_render_node("/dev/dri")) GTEST_SKIP() << "this machine has a render node";
  if (std::getenv(webview::kProcessorRasteriserVariable)) GTEST_SKIP() << "the choice is set here";
  auto p = start(options({"--front-end", "--resources", resources_}));
  ASSERT_OK_VALUE(status, front_end_status(p));
  auto web = web_process_children(p.pid());
  ASSERT_FALSE(web.empty());
  const std::string wanted = std::string(webview::kProcessorRasteriserVariable) + "=1";
  for (pid_t pid : web) {
    auto env = proc_words(pid, "environ");
    EXPECT_NE(std::find(env.begin(), env.end(), wanted), env.end()) << "web process " << pid;
  }
  auto host = wait_host_child(p.pid());
  ASSERT_TRUE(host) << host.message();
  auto host_env = proc_words(*host, "environ");
  EXPECT_EQ(std::find(host_env.begin(), host_env.end(), wanted), host_env.end());
}

// There, too, the emulated GL is spared work: boxes that scroll inside the page are drawn with it
// rather than composited as layers of their own, and the compositor draws only what changed.
TEST_F(WindowProgram, WithoutARenderNodeTheCompositorIsSparedWork) {
  if (webview::has_render_node("/dev/dri")) GTEST_SKIP() << "this machine has a render node";
  auto p = start(options({"--front-end", "--resources", resources_}));
  ASSERT_OK_VALUE(status, front_end_status(p));
  const std::pair<const char*, bool> wanted[] = {{webview::kCompositedScrollingFeature, false},
                                                 {webview::kDamageCompositingFeature, true}};
  for (const auto& [name, value] : wanted) {
    ASSERT_OK_VALUE(on, p.request({{"feature", name}}));
    ASSERT_FALSE(on.is_null()) << "the engine has no feature " << name;
    EXPECT_EQ(on, value) << name;
  }
}

// However the window's compositor draws (on such a machine only what changed since the frame
// before), what the display shows once the page comes to rest is what the page draws: a change in
// one place of the page, drawn by the page or moved by the compositor, leaves nothing behind.
TEST_F(WindowProgram, OnceThePageRestsTheDisplayShowsWhatItDraws) {
  auto p = start(options({"--front-end", "--resources", resources_}));
  ASSERT_OK_VALUE(status, front_end_status(p));
  ASSERT_OK_VALUE(shown, wait_in_page(p, "document.querySelector('.nv-title') !== null"));
  struct Change {
    const char* what;
    const char* js;  // changes the page over some frames and resolves once it is done
  };
  // Helpers of the changes: the next frame, and an element put on top of the page.
  const std::string helpers = R"(
    const frame = () => new Promise((f) => requestAnimationFrame(f));
    const put = (tag, css) => {
      const el = document.createElement(tag);
      el.style.cssText = css + ';z-index:99999';
      document.body.append(el);
      return el;
    };)";
  const Change changes[] = {
      {"a box moved across the page a frame at a time, then taken away", R"(
        const box = put('div', 'position:fixed;width:60px;height:40px');
        for (let i = 0; i < 40; i++) {
          box.style.left = 40 + i * 17 + 'px';
          box.style.top = 120 + (i % 7) * 23 + 'px';
          box.style.background = i % 2 ? '#30e030' : '#e03030';
          await frame();
        }
        box.remove();)"},
      {"a layer the compositor moves and fades, then taken away", R"(
        const box = put('div', 'position:fixed;left:200px;top:200px;width:120px;height:90px;' +
            'background:#3050f0;will-change:transform');
        await box.animate(
            [{ transform: 'translate(0, 0)', opacity: 1 },
             { transform: 'translate(400px, 150px) rotate(30deg)', opacity: 0.4 }],
            { duration: 600 }).finished;
        box.remove();)"},
      {"a box scrolled a frame at a time, then taken away", R"(
        const box = put('div', 'position:fixed;left:500px;top:100px;width:300px;height:200px;' +
            'overflow:auto;background:#202830;color:#fff');
        for (let i = 0; i < 200; i++) {
          const line = document.createElement('div');
          line.textContent = 'line ' + i;
          line.style.background = i % 3 ? 'transparent' : '#604020';
          box.append(line);
        }
        for (let i = 0; i < 30; i++) {
          box.scrollTop = i * 37;
          await frame();
        }
        box.remove();)"},
      {"text written into the page and cleared", R"(
        const note = put('p', 'position:absolute;left:300px;top:60px;font-size:18px;color:#fff');
        for (let i = 0; i < 30; i++) {
          note.textContent += 'word ';
          await frame();
        }
        note.textContent = '';
        note.remove();)"},
  };
  for (const auto& c : changes) {
    ASSERT_OK_VALUE(done, p.js(helpers + c.js + R"(
        document.activeElement?.blur();
        // Rest: a few frames with nothing changing, so the last one has reached the display.
        for (let i = 0; i < 10; i++) await frame();
        await new Promise((f) => setTimeout(f, 200));
        return true;)",
                               20s));
    ASSERT_EQ(done, true) << c.what;
    ASSERT_OK_VALUE(compared, p.request({{"shown_vs_drawn", true}}));
    EXPECT_EQ(compared["differing"], 0) << c.what << ": " << compared;
  }
}

// The window's close (the close button, Alt+F4, the window manager's) asks the front end, which
// approves the quit: the program ends with 0 and takes its host with it.
TEST_F(WindowProgram, ClosingTheFrontEndsWindowQuitsWithZero) {
  auto p = start(options({"--front-end", "--resources", resources_}));
  ASSERT_OK_VALUE(status, front_end_status(p));
  auto host = wait_host_child(p.pid());
  ASSERT_TRUE(host) << host.message();
  // Once the application shows, closing the window opens the quit dialog; its default button
  // quits. Waiting for the application first makes that the path every run takes.
  ASSERT_OK_VALUE(shown, p.js(R"(
    for (;;) {
      if (document.querySelector('.nv-title')) return true;
      await new Promise((f) => setTimeout(f, 20));
    })",
                              20s));
  ASSERT_EQ(shown, true);
  ASSERT_TRUE(p.request({{"close", true}}));
  (void)p.js(R"(
    for (;;) {
      const quit = document.querySelector(
          '[data-testid="quit-dialog"] .nv-danger, [data-testid="quit-dialog"] .nv-primary');
      if (quit) { quit.click(); return true; }
      await new Promise((f) => setTimeout(f, 20));
    })",
             10s);
  auto exited = p.wait_exit(20s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
  EXPECT_TRUE(wait_gone(*host));
}

TEST_F(WindowProgram, TheFrontEndShowsAStartFailureWithTheHostsLastOutput) {
  auto p = start(
      options({"--front-end", "--no-resources", "--fast"}, {{"QV_HOST_CMD", failing_host_cmd()}}));
  ASSERT_OK_VALUE(status, front_end_status(p));
  EXPECT_EQ(status, (json{{"text", "Could not start the agent host"},
                          {"message", "agent-host exited (code Some(3))\nlast words \"quoted\""}}));
}

TEST_F(WindowProgram, AKilledHostIsRestartedAndReadyAgain) {
  auto p = start(options({"--resources", resources_, "--fast"}));
  ASSERT_TRUE(p.wait_for_page({"host-status"}));
  ASSERT_OK_VALUE(info, p.poll_until_set("host_info"));
  auto host = wait_host_child(p.pid());
  ASSERT_TRUE(host) << host.message();
  ASSERT_EQ(::kill(*host, SIGKILL), 0);

  // The first ready that follows the restart (an earlier one may still arrive before it), as
  // the page received it: the text of each payload, "state" first.
  ASSERT_OK_VALUE(after, p.js(R"(
    for (;;) {
      const seen = window.received.filter((e) => e.event === "host-status").map((e) => e.payload);
      const i = seen.findIndex((p) => p.state === "restarting");
      const ready = i >= 0 ? seen.slice(i + 1).find((p) => p.state === "ready") : undefined;
      if (ready) return [JSON.stringify(seen[i]), JSON.stringify(ready)];
      await new Promise((f) => setTimeout(f, 20));
    })",
                              40s));
  EXPECT_EQ(after[0], json(R"({"state":"restarting","attempt":1})"));
  ASSERT_OK_VALUE(again, p.poll_until_set("host_info"));
  ASSERT_TRUE(again["port"].is_number_unsigned()) << again;
  ASSERT_TRUE(again["token"].is_string()) << again;
  std::string address = "\"port\":" + again["port"].dump() + ",\"token\":" + again["token"].dump();
  EXPECT_EQ(after[1], json("{\"state\":\"ready\"," + address + "}"));
  // The command's answer as the page received it: "port", then "token".
  ASSERT_OK_VALUE(text,
                  p.js("return JSON.stringify(await window.__nvBridge.invoke('host_info'));"));
  EXPECT_EQ(text, json("{" + address + "}"));
  EXPECT_TRUE(wait_gone(*host));
  auto next = wait_host_child(p.pid());
  ASSERT_TRUE(next) << next.message();
  EXPECT_NE(*next, *host);
}

TEST_F(WindowProgram, AHostThatKeepsFailingEndsFailedWithItsLastOutputAndCanBeStartedAgain) {
  auto p = start(options({"--no-resources", "--fast"}, {{"QV_HOST_CMD", failing_host_cmd()}}));
  ASSERT_TRUE(p.wait_for_page({"host-status"}));
  ASSERT_OK_VALUE(failure, p.poll_until_set("host_error"));
  std::string expected = "agent-host exited (code Some(3))\nlast words \"quoted\"";
  EXPECT_EQ(failure, expected);
  ASSERT_OK_VALUE(info, p.call("host_info"));
  EXPECT_EQ(info["value"], nullptr);

  // Started again, the failure is cleared and the same sequence reaches the page.
  ASSERT_OK_VALUE(restart, p.call("restart_host"));
  EXPECT_EQ(restart, (json{{"ok", true}, {"value", true}}));
  // The first run's last status may reach the page after this call; the second run is what
  // follows its "starting".
  ASSERT_OK_VALUE(second, p.js(R"(
    for (;;) {
      const seen = window.received.filter((e) => e.event === "host-status").map((e) => e.payload);
      const run = seen.slice(seen.map((p) => p.state).lastIndexOf("starting"));
      if (run.length > 0 && run[0].state === "starting" && run[run.length - 1].state === "failed") {
        return run;
      }
      await new Promise((f) => setTimeout(f, 20));
    })",
                               40s));
  std::vector<std::string> states;
  for (const auto& s : second) states.push_back(s["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "restarting", "restarting", "restarting",
                                              "restarting", "restarting", "failed"}));
  EXPECT_EQ(second.back(), (json{{"message", expected}, {"state", "failed"}}));
  ASSERT_OK_VALUE(failed_text, p.js(R"(
    const seen = window.received.filter((e) => e.event === "host-status").map((e) => e.payload);
    return JSON.stringify(seen[seen.length - 1]);)"));
  EXPECT_EQ(
      failed_text,
      json(
          R"({"state":"failed","message":"agent-host exited (code Some(3))\nlast words \"quoted\""})"));
  ASSERT_OK_VALUE(error, p.call("host_error"));
  EXPECT_EQ(error["value"], expected);
}

TEST_F(WindowProgram, NoNode22ForTheInstalledHostEndsFailedWithTheLookupsMessage) {
  // A home without version managers: only the system's Node.js 20 is found, which is too old.
  fs::create_directories(dir_.path() + "/bare");
  ProgramOptions o = options({"--resources", resources_, "--fast"});
  o.home = dir_.path() + "/bare";
  auto p = start(std::move(o));
  ASSERT_TRUE(p.wait_for_page());
  ASSERT_OK_VALUE(failure, p.poll_until_set("host_error"));
  std::string text = failure.get<std::string>();
  EXPECT_TRUE(text.rfind("Node 22 or newer is required", 0) == 0 ||
              text.rfind("Could not find Node.js. Norvanta requires Node ", 0) == 0)
      << text;
  EXPECT_TRUE(host_children(p.pid()).empty());
}

void write_text(const std::string& path, const std::string& text,
                fs::perms perms = fs::perms(0644)) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  fs::permissions(path, perms);
}

// The keeper's own view, read through keeper.sock as any client reads it.
Result<json> keeper_view(const std::string& sock) {
  auto answer = keeper_request(sock, json{{"op", "status"}}, 5);
  if (!answer) return answer.error();
  return (*answer)["view"];
}

// One request on a new children.sock connection after its hello; the reply (events skipped).
Result<json> children_request(const std::string& sock, const json& request) {
  auto conn = connect_unix(sock);
  if (!conn) return conn.error();
  UniqueFd fd = std::move(conn).value();
  if (auto t = set_socket_timeouts(fd.get(), 10); !t) return t.error();
  for (const json& line : {json{{"op", "hello"}, {"protocol", 1}}, request}) {
    if (auto w = write_json_line(fd.get(), line); !w) return w.error();
  }
  ConnectionReader reader(std::move(fd));
  int replies = 0;
  for (;;) {
    auto line = read_request_line(reader);
    if (!line) return line.error();
    if (!line->has_value()) return Error("children.sock closed before the reply");
    auto j = json::parse(**line, nullptr, false);
    if (!j.is_object() || !j.contains("ok")) continue;
    if (++replies == 2) return j;
  }
}

// The ids of the children children.sock lists.
std::vector<std::string> listed_children(const std::string& sock) {
  std::vector<std::string> ids;
  auto list = children_request(sock, {{"op", "list"}});
  if (!list) return ids;
  for (const auto& c : (*list)["children"]) ids.push_back(c["id"].get<std::string>());
  return ids;
}

// Waits until the keeper at sock answers with a ready host and gives its view.
Result<json> wait_keeper_ready(const std::string& sock, std::chrono::milliseconds timeout = 40s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto view = keeper_view(sock);
    if (view && (*view)["status"]["state"] == "ready" && (*view)["hostPid"].is_number()) {
      return view;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("the keeper at " + sock +
                   " did not report a ready host: " + (view ? view->dump() : view.message()));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The page's host address once it matches the keeper's published front door.
Result<json> wait_page_address(ProgramProcess& p, const json& status) {
  auto deadline = std::chrono::steady_clock::now() + 40s;
  for (;;) {
    auto info = p.poll_until_set("host_info");
    if (!info) return info;
    if ((*info)["port"] == status["port"] && (*info)["token"] == status["token"]) return info;
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("host_info " + info->dump() + " is not the keeper's " + status.dump());
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(WindowProgram, KeeperModeStartsAKeeperThatOutlivesTheWindowInBackgroundMode) {
  std::string data = home_ + "/.norvanta";
  std::string sock = data + "/keeper.sock";
  ProgramOptions first_options =
      options({"--resources", resources_, "--fast"}, {{"QV_USE_KEEPER", "1"}});
  first_options.leftover_marker.clear();  // the keeper and its host stay for the second window
  // A copy left broken by an earlier window: it is copied again, never started from.
  const std::string copy = data + "/content/" + std::string(kAppVersion);
  fs::create_directories(copy + "/host");
  { std::ofstream(copy + "/content-manifest.json") << "{\"format\": 1"; }
  auto first = start(std::move(first_options));
  ASSERT_TRUE(first.wait_for_page({"host-status", "host-build"}));
  ASSERT_OK_VALUE(mode, first.request({{"mode", true}}));
  EXPECT_EQ(mode, 2);

  ASSERT_OK_VALUE(view, wait_keeper_ready(sock));
  pid_t keeper = view["keeper"]["pid"].get<pid_t>();
  pid_t host = view["hostPid"].get<pid_t>();
  ASSERT_OK_VALUE(info, wait_page_address(first, view["status"]));
  // The window started the copy it carries of the keeper program beside it, in a session of its
  // own, with the data folder, the copy of the installed host folder, the bundle path and the
  // version.
  auto argv = proc_words(keeper, "cmdline");
  ASSERT_GE(argv.size(), 1u);
  EXPECT_EQ(argv[0], copy + "/norvanta-keeper");
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"--keeper", "--data-dir", data, "--host-source",
                                            copy + "/host", "--bundle-path", under_test_program(),
                                            "--app-version", std::string(kAppVersion)}));
  ExpectedDigests digests{
      *sha256_file_hex((fs::path(under_test_program()).parent_path() / "norvanta-keeper").string()),
      *sha256_file_hex(resources_ + "/resources/host/bundle-info.json")};
  auto intact = check_carried_copy(copy, digests);
  EXPECT_TRUE(intact.ok()) << intact.error();
  EXPECT_EQ(::getsid(keeper), keeper);
  EXPECT_TRUE(fs::exists(data + "/keeper.log"));

  // The first status may reach the window before the page listens; the page asks for the
  // snapshot as well.
  ASSERT_OK_VALUE(build_text,
                  first.js("return JSON.stringify(await window.__nvBridge.invoke('host_build'));"));
  EXPECT_EQ(build_text.get<std::string>().rfind(R"({"mode":"keeper","app":{"commit":)", 0), 0u)
      << build_text;
  ASSERT_OK_VALUE(error, first.call("host_error"));
  EXPECT_EQ(error, (json{{"ok", true}, {"value", nullptr}}));
  // The window outside an app bundle is never ready to relaunch.
  ASSERT_OK_VALUE(
      relaunch,
      first.js("return JSON.stringify(await window.__nvBridge.invoke('relaunch_info'));"));
  EXPECT_EQ(relaunch, json(R"({"ready":false,"reason":")" + std::string(kNotInBundleReason) +
                           R"(","bundlePath":")" + under_test_program() + R"("})"));
  ASSERT_OK_VALUE(apply, first.call("apply_update_relaunch"));
  EXPECT_EQ(apply, (json{{"ok", false}, {"error", kNotInBundleReason}, {"type", "string"}}));

  // The background setting lives in the keeper.
  ASSERT_OK_VALUE(bg0, first.call("background_mode"));
  EXPECT_EQ(bg0, (json{{"ok", true}, {"value", false}}));
  ASSERT_OK_VALUE(bg1, first.call("set_background_mode", {{"on", true}}));
  EXPECT_EQ(bg1, (json{{"ok", true}, {"value", true}}));
  ASSERT_OK_VALUE(settings, keeper_request(sock, json{{"op", "settings"}}, 5));
  EXPECT_EQ(settings["background"], true);
  // The changed view reaches the page as a new snapshot.
  ASSERT_OK_VALUE(on_page, first.wait_events("host-build", "p.background === true", 1));
  EXPECT_EQ(on_page.back()["mode"], "keeper");
  EXPECT_EQ(on_page.back()["app"]["commit"], "standin") << on_page.back();
  EXPECT_EQ(on_page.back()["host"]["commit"], "standin") << on_page.back();
  EXPECT_EQ(on_page.back()["sameBuild"], true) << on_page.back();

  // A terminal child of the keeper's children service, as the host starts them.
  std::string children_sock = data + "/children.sock";
  ASSERT_OK_VALUE(spawned,
                  children_request(children_sock, {{"op", "spawn"},
                                                   {"kind", "pty"},
                                                   {"cmd", "/bin/sh"},
                                                   {"args", {"-c", "sleep 300 # " + dir_.path()}},
                                                   {"cwd", "/"}}));
  ASSERT_EQ(spawned["ok"], true) << spawned;
  std::string child_id = spawned["child"]["id"];
  pid_t child_pid = spawned["child"]["pid"].get<pid_t>();

  // A running host is not restarted.
  ASSERT_OK_VALUE(restart, first.call("restart_host"));
  EXPECT_EQ(restart, (json{{"ok", true}, {"value", false}}));

  ASSERT_TRUE(first.call_no_wait("quit_app"));
  auto status = first.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // In background mode the keeper and its host stay.
  ASSERT_OK_VALUE(after, wait_keeper_ready(sock));
  EXPECT_EQ(after["keeper"]["pid"], keeper);
  EXPECT_EQ(after["hostPid"], host);
  EXPECT_TRUE(process_alive(keeper));
  EXPECT_TRUE(process_alive(host));
  EXPECT_TRUE(process_alive(child_pid));
  EXPECT_EQ(listed_children(children_sock), std::vector<std::string>{child_id});

  // A second window attaches to the same keeper: the same front door, the same host.
  auto second = start(options({"--resources", resources_, "--fast"}, {{"QV_USE_KEEPER", "1"}}));
  ASSERT_TRUE(second.wait_for_page({"host-status"}));
  ASSERT_OK_VALUE(info2, wait_page_address(second, after["status"]));
  EXPECT_EQ(info2, info);
  ASSERT_OK_VALUE(again, keeper_view(sock));
  EXPECT_EQ(again["keeper"]["pid"], keeper);
  EXPECT_EQ(again["hostPid"], host);
  EXPECT_EQ(listed_children(children_sock), std::vector<std::string>{child_id});

  // A killed keeper: the link reports it lost, starts a new keeper and the page is ready again
  // without a window restart.
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_OK_VALUE(lost, second.wait_events("host-status", "p.state === 'restarting'", 1));
  EXPECT_EQ(lost.front(), (json{{"state", "restarting"}, {"attempt", 1}}));
  ASSERT_OK_VALUE(renewed, second.js(R"(
    for (;;) {
      const seen = window.received.filter((e) => e.event === "host-status").map((e) => e.payload);
      const i = seen.findIndex((p) => p.state === "restarting");
      const ready = i >= 0 ? seen.slice(i + 1).find((p) => p.state === "ready") : undefined;
      if (ready) return ready;
      await new Promise((f) => setTimeout(f, 20));
    })",
                                     40s));
  ASSERT_OK_VALUE(view3, wait_keeper_ready(sock));
  EXPECT_NE(view3["keeper"]["pid"], keeper);
  EXPECT_EQ(renewed["port"], view3["status"]["port"]);
  pid_t keeper3 = view3["keeper"]["pid"].get<pid_t>();

  // restart_keeper stops this keeper; the link starts the next one.
  ASSERT_OK_VALUE(stopped, second.call("restart_keeper"));
  EXPECT_EQ(stopped, (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(wait_gone(keeper3));
  ASSERT_OK_VALUE(view4, wait_keeper_ready(sock));
  pid_t keeper4 = view4["keeper"]["pid"].get<pid_t>();
  EXPECT_NE(keeper4, keeper3);
  ASSERT_TRUE(wait_page_address(second, view4["status"]));

  // quit_and_stop_agents stops the keeper and ends the window.
  ASSERT_TRUE(second.call_no_wait("quit_and_stop_agents"));
  auto second_status = second.wait_exit(20s);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->code, 0);
  EXPECT_TRUE(wait_gone(keeper4));
  EXPECT_FALSE(keeper_is_answering(sock));
}

TEST_F(WindowProgram, TheFrontEndShowsTheKeepersHostReadyAndItsBuild) {
  auto p = start(
      options({"--front-end", "--resources", resources_, "--fast"}, {{"QV_USE_KEEPER", "1"}}));
  ASSERT_OK_VALUE(status, front_end_status(p));
  ASSERT_OK_VALUE(view, wait_keeper_ready(home_ + "/.norvanta/keeper.sock"));
  EXPECT_EQ(status, (json{{"text", "Agent host ready on port " + view["status"]["port"].dump()},
                          {"message", nullptr}}));
  // The window and its keeper run the same build: the snapshot says so and the build bar stays
  // away once the application shows.
  ASSERT_OK_VALUE(snapshot, p.js(R"(
    for (;;) {
      if (document.querySelector('.nv-title')) break;
      await new Promise((f) => setTimeout(f, 20));
    }
    const s = await window.__nvBridge.invoke('host_build');
    return {mode: s.mode, sameBuild: s.sameBuild, bar: document.querySelector('[data-testid="build-bar"]') !== null};)"));
  EXPECT_EQ(snapshot, (json{{"mode", "keeper"}, {"sameBuild", true}, {"bar", false}}));
}

// A window inside an app bundle whose host folder an update replaced: ready to relaunch with the
// bundle's version, and the relaunch tells the keeper to hold the agents, then starts the program
// again.
TEST_F(WindowProgram, ABundleWhoseHostWasReplacedRelaunchesThroughTheKeeper) {
  std::string app = dir_.path() + "/N.app";
  std::string host = app + "/Contents/Resources/resources/host";
  std::string exe = make_bundle(app, "\n  <string> 9.9.9 </string>");
  auto p = start_bundled(exe);
  std::string sock = home_ + "/.norvanta/keeper.sock";
  ASSERT_OK_VALUE(view, wait_keeper_ready(sock));
  ASSERT_OK_VALUE(same,
                  p.js("return JSON.stringify(await window.__nvBridge.invoke('relaunch_info'));"));
  EXPECT_EQ(same, json(R"({"ready":false,"reason":")" + not_replaced_reason(app) +
                       R"(","bundlePath":")" + app + R"("})"));

  // The update replaces the bundle's host.
  write_text(host + "/bundle-info.json",
             R"({"commit":"next","builtAt":"later","protocolVersion":1})");
  ASSERT_OK_VALUE(ready,
                  p.js("return JSON.stringify(await window.__nvBridge.invoke('relaunch_info'));"));
  EXPECT_EQ(ready, json(R"({"ready":true,"version":"9.9.9","bundlePath":")" + app + R"("})"));

  ASSERT_TRUE(p.call_no_wait("apply_update_relaunch"));
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_file_has(home_ + "/.norvanta/keeper.log", "the app announced a relaunch"));
  // The keeper holds its host through the relaunch.
  ASSERT_OK_VALUE(held, keeper_view(sock));
  EXPECT_EQ(held["hostPid"], view["hostPid"]);
}

// An installer replaces the program file itself (a new file renamed over the old one): from then
// on /proc/self/exe names a deleted file, but the path the window was started from holds the new
// build. The relaunch is judged by that path and starts the program now found there.
TEST_F(WindowProgram, AProgramFileReplacedByAnInstallerIsTheBuildTheRelaunchStarts) {
  std::string app = dir_.path() + "/N.app";
  std::string host = app + "/Contents/Resources/resources/host";
  std::string exe = make_bundle(app, "<string>9.9.10</string>");
  auto p = start_bundled(exe);
  std::string sock = home_ + "/.norvanta/keeper.sock";
  ASSERT_OK_VALUE(view, wait_keeper_ready(sock));

  // The update: a new host build, and a new program written beside the old one and renamed over
  // it. The new program here records how it was started.
  write_text(host + "/bundle-info.json",
             R"({"commit":"next","builtAt":"later","protocolVersion":1})");
  std::string started = dir_.path() + "/new-program-started";
  write_text(exe + ".new", "#!/bin/sh\necho \"$0 $*\" > '" + started + "'\n", fs::perms(0755));
  fs::rename(exe + ".new", exe);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p.pid()) + "/exe").string(),
            exe + " (deleted)");

  ASSERT_OK_VALUE(ready,
                  p.js("return JSON.stringify(await window.__nvBridge.invoke('relaunch_info'));"));
  EXPECT_EQ(ready, json(R"({"ready":true,"version":"9.9.10","bundlePath":")" + app + R"("})"));
  ASSERT_TRUE(p.call_no_wait("apply_update_relaunch"));
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_file_has(started, exe + " --fast")) << file_text(started);
  EXPECT_TRUE(wait_file_has(home_ + "/.norvanta/keeper.log", "the app announced a relaunch"));
}

// A program in a folder whose name is not UTF-8 attaches to its keeper: the paths in its records
// carry replacement characters, and the page reaches the keeper's ready host.
TEST_F(WindowProgram, AProgramInAFolderNamedWithBytesThatAreNotUtf8ReachesItsKeepersHost) {
  std::string folder = dir_.path() + "/caf\xE9";
  fs::create_directories(folder);
  std::string exe = folder + "/norvanta-under-test";
  fs::create_hard_link(under_test_program(), exe);
  fs::create_hard_link(fs::path(under_test_program()).parent_path() / "norvanta-keeper",
                       folder + "/norvanta-keeper");
  ProgramOptions o = options({"--resources", resources_, "--fast"}, {{"QV_USE_KEEPER", "1"}});
  o.program = exe;
  auto p = start(std::move(o));
  ASSERT_TRUE(p.wait_for_page({"host-status"}));
  ASSERT_OK_VALUE(view, wait_keeper_ready(home_ + "/.norvanta/keeper.sock"));
  ASSERT_OK_VALUE(info, wait_page_address(p, view["status"]));
  ASSERT_OK_VALUE(build_text,
                  p.js("return JSON.stringify(await window.__nvBridge.invoke('host_build'));"));
  json snapshot = json::parse(build_text.get<std::string>());
  EXPECT_EQ(snapshot["app"]["bundlePath"], dir_.path() + "/caf\uFFFD/norvanta-under-test")
      << snapshot;
  EXPECT_EQ(snapshot["sameBuild"], true) << snapshot;
}

// What the X server holds for a window, as a window manager or a launcher reads it.
struct XWindowFacts {
  std::vector<unsigned long> icon;   // _NET_WM_ICON: width, height, ARGB pixels (and more icons)
  std::vector<unsigned long> motif;  // _MOTIF_WM_HINTS: flags, functions, decorations, ...
  std::string res_name, res_class;   // WM_CLASS
};

std::vector<unsigned long> x_cardinals(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, AnyPropertyType,
                         &type, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    // Format 32 comes as longs, sign-extended: only the low 32 bits are the value.
    auto* items = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < n; ++i) out.push_back(items[i] & 0xffffffffUL);
  }
  if (data) XFree(data);
  return out;
}

XWindowFacts x_window_facts(Window w) {
  XWindowFacts f;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return f;
  f.icon = x_cardinals(d, w, "_NET_WM_ICON");
  f.motif = x_cardinals(d, w, "_MOTIF_WM_HINTS");
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    f.res_name = hint.res_name ? hint.res_name : "";
    f.res_class = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XCloseDisplay(d);
  return f;
}

// The window manager's close: WM_DELETE_WINDOW sent to the window, as the close button of its
// frame sends it.
void window_manager_close(Window w) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

// Waits until the application has replaced the start-up screen.
Result<json> wait_application_shown(ProgramProcess& p) {
  return js_settled(p, R"(
    for (;;) {
      if (document.querySelector('.nv-title')) return true;
      await new Promise((f) => setTimeout(f, 20));
    })");
}

// The application's own look: its icon and class on the X window, no title bar from the window
// system, and the window buttons in a header bar over the page's top-left corner with the page
// drawing the whole window beneath them.
TEST_F(WindowProgram, TheWindowHasItsIconItsOwnTitleBarOverThePageAndNoSystemTitleBar) {
  auto p = start(options({"--front-end", "--resources", resources_}));
  ASSERT_OK_VALUE(shown, wait_application_shown(p));
  ASSERT_OK_VALUE(look, p.request({{"look", true}}));
  ASSERT_TRUE(look["buttons"].is_array()) << look;
  // The page fills the window: the same inset on every side (the frame GTK draws around a window
  // that decorates itself, where no compositor draws its shadow), no title bar above it.
  const json& view = look["view"];
  int inset = view[0].get<int>();
  EXPECT_EQ(view[1], inset) << look;
  EXPECT_EQ(view[2], look["width"].get<int>() - 2 * inset) << look;
  EXPECT_EQ(view[3], look["height"].get<int>() - 2 * inset) << look;
  ASSERT_OK_VALUE(page, p.js("return [window.innerWidth, window.innerHeight];"));
  EXPECT_EQ(page, (json{view[2], view[3]}));
  // Close, minimise and maximise over the page, the first one's corner at 19, 12 in it.
  ASSERT_EQ(look["buttons"].size(), 3u) << look;
  EXPECT_EQ(look["buttons"][0][0], inset + 19) << look;
  EXPECT_EQ(look["buttons"][0][1], inset + 12) << look;
  EXPECT_EQ(look["titleShown"], false);
  // The page's header starts its title past the buttons: the inset the window answers reaches
  // beyond the last button's right edge (in the page's coordinates), and the title drawn with it
  // begins there.
  const json& last = look["buttons"][2];
  int buttons_end = last[0].get<int>() + last[2].get<int>() - inset;
  ASSERT_OK_VALUE(controls,
                  p.js("return await window.__nvBridge.invoke('window_controls_inset');"));
  EXPECT_GT(controls.get<int>(), buttons_end) << look;
  ASSERT_OK_VALUE(title_left,
                  p.js("return document.querySelector('.nv-title').getBoundingClientRect().left;"));
  EXPECT_GE(title_left.get<double>(), buttons_end) << look;

  XWindowFacts x = x_window_facts(look["xid"].get<Window>());
  std::span<const uint8_t> rgba = default_window_icon();
  ASSERT_GE(x.icon.size(), 2 + rgba.size() / 4);
  EXPECT_EQ(x.icon[0], 32u);
  EXPECT_EQ(x.icon[1], 32u);
  size_t differing = 0;
  for (size_t i = 0; i < rgba.size() / 4; ++i) {
    const uint8_t* px = &rgba[i * 4];
    unsigned long argb =
        (static_cast<unsigned long>(px[3]) << 24) | (px[0] << 16) | (px[1] << 8) | px[2];
    if (x.icon[2 + i] != argb && differing++ == 0) {
      ADD_FAILURE() << "pixel " << i << ": " << std::hex << x.icon[2 + i] << " for " << argb;
    }
  }
  EXPECT_EQ(differing, 0u);
  // Decorations off: the window system draws no title bar or frame of its own.
  ASSERT_GE(x.motif.size(), 3u);
  EXPECT_TRUE(x.motif[0] & 2u);
  EXPECT_EQ(x.motif[2], 0u);
  // The class a launcher matches to the desktop entry norvanta.desktop.
  EXPECT_EQ(x.res_name, "norvanta");
  EXPECT_EQ(x.res_class, "Norvanta");
}

// The bundle carries the four packaging icons and a desktop entry named after the application id
// that the launcher badge addresses, naming the icon and the window class; the entry is valid.
TEST_F(WindowProgram, TheBundleHasItsIconsAndAValidDesktopEntry) {
  fs::path resources =
      fs::path(norvanta_program()).parent_path() / "Norvanta.app/Contents/Resources";
  struct Icon {
    const char* name;
    uint32_t size;
  } icons[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
  for (const auto& icon : icons) {
    std::string png = file_text((resources / "icons" / icon.name).string());
    ASSERT_GE(png.size(), 24u) << icon.name;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << icon.name;
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
             (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), icon.size) << icon.name;
    EXPECT_EQ(be32(20), icon.size) << icon.name;
  }
  std::string entry = (resources / "norvanta.desktop").string();
  std::string text = file_text(entry);
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Norvanta\n",
                           "\nIcon=norvanta\n", "\nStartupWMClass=norvanta\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  SpawnOptions o;
  o.program = "desktop-file-validate";
  o.argv = {"desktop-file-validate", entry};
  std::string out = dir_.path() + "/validate.txt";
  UniqueFd log(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  o.fds = {{1, log.get()}, {2, log.get()}};
  auto spawned = spawn_process(o);
  ASSERT_TRUE(spawned) << spawned.message() << " (scripts/setup.sh installs desktop-file-utils)";
  WaitStatus status = reap(spawned->pid);
  EXPECT_EQ(status.code, 0) << file_text(out);
  EXPECT_EQ(file_text(out), "");
}

// A folder picker the page opened ("Add project") holds GTK's grab, under which GTK drops the
// window's close request: the window manager's close still reaches the page, which asks whether
// to quit, and the picker closes as cancelled.
TEST_F(WindowProgram, TheWindowManagersCloseReachesThePageWhileAFolderPickerIsOpen) {
  auto p = start(options({"--front-end", "--resources", resources_}));
  ASSERT_OK_VALUE(shown, wait_application_shown(p));
  ASSERT_OK_VALUE(opened, p.js(R"(
    window.__picked = window.__nvBridge
        .invoke('plugin:dialog|open', {options: {directory: true, title: 'Add project'}})
        .then((value) => ({value}), (error) => ({error: String(error)}));
    return true;)"));
  auto picker_open = [&]() -> bool {
    auto list = p.request({{"toplevels", true}});
    if (!list) return false;
    for (const auto& w : *list) {
      if (w["title"] == "Add project" && w["visible"] == true && w["modal"] == true) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!picker_open()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the folder picker did not open";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_OK_VALUE(look, p.request({{"look", true}}));
  window_manager_close(look["xid"].get<Window>());
  ASSERT_OK_VALUE(asked, p.js(R"(
    for (;;) {
      if (document.querySelector('[data-testid="quit-dialog"]')) return true;
      await new Promise((f) => setTimeout(f, 20));
    })",
                              20s));
  EXPECT_EQ(asked, true);
  ASSERT_OK_VALUE(picked, p.js("return await window.__picked;"));
  EXPECT_EQ(picked, (json{{"value", nullptr}}));
  EXPECT_FALSE(picker_open());
  // The window stays until the user answers the page.
  EXPECT_FALSE(p.wait_exit(0ms));
}

TEST_F(WindowProgram, KeeperCommandsInDirectModeAnswerTheirTexts) {
  auto p = start(options({"--no-resources"}, {{"QV_HOST_CMD", host_cmd()}}));
  ASSERT_TRUE(p.wait_for_page());
  struct Case {
    std::string cmd;
    json args;
    json answer;
  } cases[] = {
      {"restart_keeper",
       nullptr,
       {{"ok", false}, {"error", kNotHeldByKeeperText}, {"type", "string"}}},
      {"background_mode",
       nullptr,
       {{"ok", false}, {"error", kBackgroundNeedsKeeperText}, {"type", "string"}}},
      {"set_background_mode",
       {{"on", true}},
       {{"ok", false}, {"error", kBackgroundNeedsKeeperText}, {"type", "string"}}},
      {"apply_update_relaunch",
       nullptr,
       {{"ok", false}, {"error", kDirectRelaunchReason}, {"type", "string"}}},
  };
  for (const auto& c : cases) {
    auto r = p.call(c.cmd, c.args);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(*r, c.answer) << c.cmd;
  }
}

// Each effect observed where it lands: the user's XDG trash, a file manager and the launcher
// entry's listeners on the session bus (a test peer), and the editor command on PATH.
TEST_F(WindowProgram, DesktopEffectsLandWhereTheDesktopKeepsThem) {
  std::string d = dir_.path();
  fs::create_directories(d + "/files");
  fs::create_directories(d + "/bin");
  fs::create_directories(d + "/xdg");
  fs::create_directory_symlink(d + "/files", d + "/link");
  write_text(d + "/files/a.txt", "to the trash\n");
  write_text(d + "/files/b.txt", "to show\n");
  write_text(d + "/bin/code", "#!/bin/sh\necho \"$@\" >>" + d + "/code.log\n", fs::perms(0755));

  auto peer = FakeDesktopPeer::start(d + "/peer.log");
  ASSERT_TRUE(peer) << peer.message();

  auto p = start(options({"--no-resources"}, {{"QV_HOST_CMD", host_cmd()},
                                              {"XDG_DATA_HOME", d + "/xdg"},
                                              {"PATH", d + "/bin:/usr/bin:/bin"}}));
  ASSERT_TRUE(p.wait_for_page());
  json ok_null = {{"ok", true}, {"value", nullptr}};

  ASSERT_OK_VALUE(trashed, p.call("trash_path", {{"path", d + "/files/a.txt"}}));
  EXPECT_EQ(trashed, ok_null);
  EXPECT_FALSE(fs::exists(d + "/files/a.txt"));
  EXPECT_EQ(file_text(d + "/xdg/Trash/files/a.txt"), "to the trash\n");
  std::string info = file_text(d + "/xdg/Trash/info/a.txt.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + d + "/files/a.txt\nDeletionDate=", 0), 0u) << info;

  ASSERT_OK_VALUE(revealed, p.call("reveal_path", {{"path", d + "/files/b.txt"}}));
  EXPECT_EQ(revealed, ok_null);
  EXPECT_TRUE(wait_file_has(d + "/peer.log", "ShowItems (['file://" + d + "/files/b.txt'], '')"));

  ASSERT_OK_VALUE(badge, p.call("set_badge", {{"count", 5}}));
  EXPECT_EQ(badge, ok_null);
  EXPECT_TRUE(wait_file_has(d + "/peer.log",
                            "Update ('application://norvanta.desktop', {'count': <int64 5>, "
                            "'count-visible': <true>})"));
  ASSERT_TRUE(p.call("set_badge", {{"count", 0}}));
  EXPECT_TRUE(wait_file_has(d + "/peer.log",
                            "Update ('application://norvanta.desktop', {'count': <int64 0>, "
                            "'count-visible': <false>})"));

  ASSERT_OK_VALUE(opened, p.call("open_in_ide", {{"path", d + "/files/b.txt"}, {"line", 12}}));
  EXPECT_EQ(opened, ok_null);
  EXPECT_TRUE(wait_file_has(d + "/code.log", "-g " + d + "/files/b.txt:12\n"));
  ASSERT_TRUE(p.call("open_in_ide", {{"path", d + "/files/b.txt"}}));
  EXPECT_TRUE(wait_file_has(d + "/code.log", "-g " + d + "/files/b.txt\n"));

  // Every path from the page is checked before anything is done with it.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"files/b.txt", "path is not absolute: files/b.txt"},
      {"", "path is not absolute: "},
      {"~/b.txt", "path is not absolute: ~/b.txt"},
      {d + "/files/../files/b.txt",
       "path contains parent traversal: " + d + "/files/../files/b.txt"},
      {d + "/nope/b.txt",
       "could not inspect path component " + d + "/nope: No such file or directory (os error 2)"},
      {d + "/link/b.txt", "path component is a symbolic link: " + d + "/link"},
  };
  for (const char* cmd : {"trash_path", "reveal_path", "open_in_ide"}) {
    for (const auto& c : cases) {
      auto r = p.call(cmd, {{"path", c.path}});
      ASSERT_TRUE(r) << r.message();
      EXPECT_EQ(*r, (json{{"ok", false}, {"error", c.error}, {"type", "string"}})) << cmd;
    }
  }
  EXPECT_TRUE(fs::exists(d + "/files/b.txt"));

  ASSERT_OK_VALUE(keys,
                  p.js("return JSON.stringify(await window.__nvBridge.invoke('shortcut_keys'));"));
  EXPECT_EQ(keys, R"({"mod":"Ctrl","alt":"Alt","join":"+"})");
  ASSERT_OK_VALUE(name, p.call("file_manager_name"));
  EXPECT_EQ(name["value"], "file manager");
  ASSERT_OK_VALUE(inset, p.call("window_controls_inset"));
  EXPECT_EQ(inset["value"], 0);
  ASSERT_OK_VALUE(alerted, p.call("alert", {{"kind", "done"}, {"sound", false}}));
  EXPECT_EQ(alerted, ok_null);
  ASSERT_OK_VALUE(focused, p.call("focus_window"));
  EXPECT_EQ(focused, ok_null);

  // A notification reaches the notification server with its body escaped for the server's markup.
  ASSERT_OK_VALUE(notified, p.call("plugin:notification|notify",
                                   {{"options", {{"title", "Done <b>"}, {"body", "a<b>&c"}}}}));
  EXPECT_EQ(notified, ok_null);
  auto notify_log = wait_file_has(d + "/peer.log",
                                  "Notify ('Norvanta', 0, '', 'Done <b>', "
                                  "'a&lt;b&gt;&amp;c', [], {}, -1)");
  EXPECT_TRUE(notify_log) << notify_log.message();
  // The opener opens only the URLs of its scope.
  for (const char* url :
       {"file:///etc/passwd", "vscode://file/etc/passwd", "javascript:alert(1)"}) {
    auto r = p.call("plugin:opener|open_url", {{"url", url}});
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(*r, (json{{"ok", false},
                        {"error", std::string("url not allowed by the opener's scope: ") + url},
                        {"type", "string"}}));
  }
  ASSERT_OK_VALUE(coloured, p.call("plugin:window|set_background_color", {{"color", {1, 2, 3}}}));
  EXPECT_EQ(coloured, ok_null);
  ASSERT_OK_VALUE(sized, p.call("plugin:window|set_size", {{"width", 10}}));
  EXPECT_EQ(sized["ok"], false);

  // Without a file manager or a portal on the bus, the bus's error is the answer.
  peer->stop();
  ASSERT_OK_VALUE(unrevealed, p.call("reveal_path", {{"path", d + "/files/b.txt"}}));
  EXPECT_EQ(unrevealed["ok"], false) << unrevealed;

  // No editor anywhere: every candidate is named.
  fs::remove(d + "/bin/code");
  ASSERT_OK_VALUE(missing, p.call("open_in_ide", {{"path", d + "/files/b.txt"}}));
  EXPECT_EQ(missing["error"],
            "VS Code's `code` command was not found (looked in: " + d +
                "/bin/code, /usr/bin/code, /bin/code, /usr/bin/code, /usr/local/bin/code, "
                "/snap/bin/code). In VS Code, run \"Shell Command: Install 'code' command in "
                "PATH\".");
}

TEST_F(WindowProgram, QuitAndStopAgentsInDirectModeQuits) {
  auto p = start(options({"--resources", resources_}));
  ASSERT_TRUE(p.wait_for_page());
  ASSERT_TRUE(p.poll_until_set("host_info"));
  auto host = wait_host_child(p.pid());
  ASSERT_TRUE(host) << host.message();
  ASSERT_TRUE(p.call_no_wait("quit_and_stop_agents"));
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_gone(*host));
}

TEST_F(WindowProgram, ATerminatingSignalStopsTheHostAndExitsZero) {
  auto p = start(options({"--no-resources"},
                         {{"QV_HOST_CMD", node22_path() + " " + dir_.path() + "/host/main.mjs"}}));
  ASSERT_TRUE(p.wait_for_page());
  ASSERT_TRUE(p.poll_until_set("host_info"));
  auto host = wait_host_child(p.pid());
  ASSERT_TRUE(host) << host.message();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // This host does not watch its standard input: only the window's exit path ends it.
  EXPECT_TRUE(wait_gone(*host));
}

TEST_F(WindowProgram, TheBundledProgramRunsItsInstalledHostThroughTheLookupsNode22) {
  std::string bundle = fs::path(norvanta_program()).parent_path() / "Norvanta.app";
  std::string host_main = bundle + "/Contents/Resources/resources/host/main.mjs";
  ASSERT_TRUE(fs::exists(host_main));
  std::string plist = file_text(bundle + "/Contents/Info.plist");
  EXPECT_NE(plist.find("<key>CFBundleShortVersionString</key>\n  <string>" +
                       std::string(kAppVersion) + "</string>"),
            std::string::npos)
      << plist;

  ProgramOptions o = options({});
  o.program = bundle + "/Contents/MacOS/norvanta";
  // The login shell is asked first; in this home it finds only the system's too old Node.js.
  o.env.emplace_back("SHELL", "/bin/bash");
  o.leftover_marker = host_main;
  auto p = start(std::move(o));
  auto host = wait_host_child(p.pid(), 60s);
  ASSERT_TRUE(host) << host.message();
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(*host) + "/exe"), fs::canonical(node22_path()));
  auto argv = proc_words(*host, "cmdline");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[1], host_main);

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_gone(*host));
}

}  // namespace
}  // namespace nv::test
