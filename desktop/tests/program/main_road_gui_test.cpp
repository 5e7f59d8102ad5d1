// The main road in the real window: norvanta-under-test under a private X server with the stand-in
// host, from the start-up screen into the main layout, a project and a session made on the host,
// a message sent from the composer, the scripted answer streaming in, an approval answered by key,
// the command palette, and the close button's quit dialog down to the program's exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "program/program_process.h"
#include "support/ws_client.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ignore_sigpipe();
    home_ = make_home_with_node22(dir_.path());
    resources_ = make_resources_with_standin(dir_.path());
    work_ = dir_.path() + "/work";
    fs::create_directory(work_);
  }

  void TearDown() override {
    if (HasFailure()) print_stderr_tail(dir_.path() + "/stderr.txt");
  }

  ProgramOptions options() {
    ProgramOptions o;
    o.args = {"--front-end", "--resources", resources_};
    o.home = home_;
    o.stderr_file = dir_.path() + "/stderr.txt";
    o.leftover_marker = dir_.path();
    return o;
  }

  TempFolder dir_;
  std::string home_;
  std::string resources_;
  std::string work_;
};

// Key presses as the page sees them: a keydown on the element (or the window), bubbling.
std::string key_js(const std::string& target, const std::string& key,
                   const std::string& mods = "") {
  return "{ const el = " + target + "; el.dispatchEvent(new KeyboardEvent('keydown', {key: '" +
         key + "', bubbles: true, cancelable: true" + mods + "})); }";
}

// Types into the composer the way a user's input arrives: the native value setter and an input
// event, so React sees the change.
std::string type_js(const std::string& text) {
  return "{ const c = document.querySelector('[data-testid=\"composer\"]'); c.focus();"
         " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(c, " +
         json(text).dump() + "); c.dispatchEvent(new Event('input', {bubbles: true})); }";
}

TEST_F(MainRoad, StartSendApproveAndQuitInTheRealWindow) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = started.value();

  // The start-up screen gives way to the main layout.
  ASSERT_OK_VALUE(title, wait_in_page(p, "document.querySelector('.nv-title')?.textContent", 90s));
  EXPECT_EQ(title, "NORVANTA");
  ASSERT_OK_VALUE(
      counter,
      wait_in_page(p, "document.querySelector('[data-testid=\"waiting-counter\"]')?.textContent"));
  EXPECT_EQ(counter, "00");
  auto host_pid = wait_host_child(p.pid());
  ASSERT_TRUE(host_pid) << host_pid.message();

  // A project and a session, made on the host as another client would.
  ASSERT_OK_VALUE(info, p.js("return await window.__nvBridge.invoke('host_info');"));
  auto ws = WsClient::connect(info["port"].get<uint16_t>(), 10s);
  ASSERT_TRUE(ws) << ws.message();
  ASSERT_TRUE(host_hello(*ws, info["token"].get<std::string>(), 10s));
  auto project = host_call(*ws, "1", "projects.add", {{"path", work_}}, 10s);
  ASSERT_TRUE(project) << project.message();
  std::string project_id = (*project)["result"]["id"];
  auto session = host_call(*ws, "2", "agents.createSession",
                           {{"projectId", project_id}, {"cwd", work_}, {"tool", "standin"}}, 10s);
  ASSERT_TRUE(session) << session.message();
  std::string session_id = (*session)["result"]["id"];
  ASSERT_TRUE(host_call(*ws, "3", "sessions.rename",
                        {{"sessionId", session_id}, {"name", "window road"}}, 10s));

  // A project made elsewhere is not announced to windows, so the page starts over and reads the
  // host's projects and sessions; the sidebar lists the session and opening it shows it.
  (void)p.js("setTimeout(() => location.reload(), 0); return true;", 5s);
  ASSERT_OK_VALUE(again,
                  wait_in_page(p, "document.querySelector('.nv-session-row')?.textContent", 40s));
  ASSERT_OK_VALUE(row, wait_in_page(p, R"((() => {
      const row = [...document.querySelectorAll('.nv-session-row')].find((r) => r.textContent.includes('window road'));
      row?.click();
      return !!row;
    })())"));
  ASSERT_OK_VALUE(head,
                  wait_in_page(p, "document.querySelector('.nv-session-head h2')?.textContent"));
  EXPECT_EQ(head, "window road");

  // A message from the composer; the scripted answer streams in.
  ASSERT_TRUE(p.js(type_js("hello from the window") +
                   key_js("document.querySelector('[data-testid=\"composer\"]')", "Enter") +
                   " return true;"));
  ASSERT_OK_VALUE(reply,
                  wait_in_page(p, R"([...document.querySelectorAll('[data-testid="assistant-row"]')]
      .map((r) => r.textContent).find((t) => t === 'Stand-in reply to: hello from the window'))"));
  ASSERT_OK_VALUE(
      user,
      p.js("return document.querySelector('[data-testid=\"user-row\"]')?.textContent ?? null;"));
  EXPECT_NE(user.get<std::string>().find("hello from the window"), std::string::npos) << user;

  // An approval: the counter shows it, and y from the stream allows.
  ASSERT_TRUE(p.js(type_js("needs approval") +
                   key_js("document.querySelector('[data-testid=\"composer\"]')", "Enter") +
                   " return true;"));
  ASSERT_OK_VALUE(
      card, wait_in_page(p, "document.querySelector('[data-testid=\"approval-card\"]') !== null"));
  ASSERT_OK_VALUE(
      waiting,
      wait_in_page(
          p, "document.querySelector('[data-testid=\"waiting-counter\"]')?.textContent === '01'"));
  ASSERT_TRUE(p.js("document.querySelector('[data-testid=\"stream\"]').focus();" +
                   key_js("document.querySelector('[data-testid=\"stream\"]')", "y") +
                   " return true;"));
  ASSERT_OK_VALUE(answered,
                  wait_in_page(p, "!document.querySelector('[data-testid=\"approval-card\"]')"));
  ASSERT_OK_VALUE(after,
                  wait_in_page(p, R"([...document.querySelectorAll('[data-testid="assistant-row"]')]
      .map((r) => r.textContent).find((t) => t === 'Stand-in reply to: needs approval'))"));
  ASSERT_OK_VALUE(
      cleared,
      wait_in_page(
          p, "document.querySelector('[data-testid=\"waiting-counter\"]')?.textContent === '00'"));

  // The palette opens on Ctrl+K and closes on Escape.
  ASSERT_TRUE(
      p.js("document.body.focus();" + key_js("window", "k", ", ctrlKey: true") + " return true;"));
  ASSERT_OK_VALUE(
      palette,
      wait_in_page(
          p,
          "document.querySelector('[data-testid=\"palette\"] input') === document.activeElement"));
  ASSERT_TRUE(p.js(key_js("document.activeElement", "Escape") + " return true;"));
  ASSERT_OK_VALUE(closed, wait_in_page(p, "!document.querySelector('[data-testid=\"palette\"]')"));

  // The close button asks first; Enter quits completely, the program ends with 0 and stops its
  // host.
  ASSERT_TRUE(p.request({{"close", true}}));
  ASSERT_OK_VALUE(
      dialog,
      wait_in_page(
          p,
          "document.querySelector('[data-testid=\"quit-dialog\"]')?.getAttribute('aria-label')"));
  EXPECT_EQ(dialog, "Quit Norvanta?");
  // The dialog has taken the focus once its keys are live.
  ASSERT_OK_VALUE(
      focused,
      wait_in_page(p, "!!document.activeElement?.closest('[data-testid=\"quit-dialog\"]')"));
  EXPECT_TRUE(process_alive(p.pid()));
  // From nowhere in particular (the default button holds the focus and Enter is its own there),
  // Enter confirms the default quit.
  (void)p.js("document.activeElement?.blur();" + key_js("document.body", "Enter") + " return true;",
             5s);
  auto exited = p.wait_exit(20s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
  EXPECT_TRUE(wait_gone(*host_pid));
}

}  // namespace
}  // namespace nv::test
