// Terminals in keeper mode outlive the window: the page of a real window makes a terminal through
// its host connection and types into it; the window quits with background mode on; a second
// window finds the terminal listed with that output in its history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class TerminalWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    fs::create_directories(dir_.path() + "/project");
  }

  ProgramOptions options() const {
    return WindowTest::options({"--resources", resources_, "--fast"}, {{"QV_USE_KEEPER", "1"}});
  }

  // A window whose page is connected to the keeper's host.
  Result<ProgramProcess> open_window(bool keep_leftovers) {
    ProgramOptions o = options();
    if (keep_leftovers) o.leftover_marker.clear();  // the keeper and its host stay for the next
    auto p = ProgramProcess::start(std::move(o));
    if (!p) return p.error();
    if (auto page = p->wait_for_page({"host-status"}); !page) return page.error();
    if (auto info = p->poll_until_set("host_info"); !info) return info.error();
    if (auto client = p->js(std::string(kPageHostClient) + R"(
          window.termOutput = "";
          window.onHostFrame = (f) => { if (f.kind === "term") window.termOutput += f.data; };
          return true;)");
        !client)
      return client.error();
    return p;
  }
};

TEST_F(TerminalWindow, ATerminalMadeInOneWindowIsListedWithItsOutputInTheNext) {
  std::string marker = "hello-" + std::to_string(std::random_device{}() % 1000000000u);
  std::string project_path = dir_.path() + "/project";

  auto first = open_window(true);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_OK_VALUE(bg, first->call("set_background_mode", {{"on", true}}));
  ASSERT_EQ(bg, (json{{"ok", true}, {"value", true}}));
  ASSERT_OK_VALUE(made, first->js(R"(
    const project = await window.hostCall("projects.add", { path: )" +
                                  json(project_path).dump() + R"( });
    const t = await window.hostCall("terminal.create", { projectId: project.id });
    await window.hostCall("terminal.input", { terminalId: t.terminalId, data: "echo )" +
                                  marker + R"(\n" });
    return { projectId: project.id, terminalId: t.terminalId };)"));
  // The typed line and the output line: the marker twice. (Typed before the shell is ready, the
  // terminal echoes the line and the output follows the shell's prompt, not a line start.)
  const std::string twice = "(t) => t.split(" + json(marker).dump() + ").length > 2";
  ASSERT_OK_VALUE(seen, first->js(R"(
    for (const until = Date.now() + 15000; Date.now() < until; ) {
      if (()" + twice + R"()(window.termOutput)) break;
      await new Promise((f) => setTimeout(f, 20));
    }
    return window.termOutput;)",
                                  20s));
  const std::string seen_text = seen.get<std::string>();
  ASSERT_NE(seen_text.find(marker, seen_text.find(marker) + 1), std::string::npos) << seen;

  ASSERT_TRUE(first->call_no_wait("quit_app"));
  auto status = first->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  auto second = open_window(false);
  ASSERT_TRUE(second.ok()) << second.message();
  ASSERT_OK_VALUE(listed, second->js(R"(
    const { terminals } = await window.hostCall("terminal.list", { projectId: )" +
                                     made["projectId"].dump() + R"( });
    return terminals.map((t) => ({ terminalId: t.terminalId, alive: t.alive, printed: ()" +
                                     twice + R"()(t.history) }));)"));
  EXPECT_EQ(
      listed,
      (json::array({{{"terminalId", made["terminalId"]}, {"alive", true}, {"printed", true}}})));

  // Quitting with the agents stops the keeper, and the terminal with it.
  ASSERT_TRUE(second->call_no_wait("quit_and_stop_agents"));
  auto second_status = second->wait_exit(20s);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->code, 0);
}

}  // namespace
}  // namespace nv::test
