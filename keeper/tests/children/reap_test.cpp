// Exits and process-group sweeps with real children: exit events and lines, TERM then KILL to
// what a pipes child left in its group, nothing for a pty child or an empty group, and the limit
// of 64 exited children.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "harness.h"

namespace nv::children_test {
namespace {

// A pipes child that leaves a grandchild ignoring TERM and prints the grandchild's pid.
Json leaver() {
  return {{"kind", "pipes"},
          {"cmd", "/bin/sh"},
          {"cwd", "/"},
          {"args", {"-c", "trap '' TERM; sleep 30 >/dev/null 2>&1 & echo $!; exit 0"}},
          {"env", {{"PATH", "/usr/bin:/bin"}}}};
}

TEST(ChildrenReap, ExitEventsAndLines) {
  ServiceRun run;
  auto c = control(run.sock());
  auto other = control(run.sock());
  Json three =
      spawn(*c, {{"kind", "pipes"}, {"cmd", probe()}, {"args", {"exit", "3"}}, {"cwd", "/"}});
  std::string pid = std::to_string(three["child"]["pid"].get<int>());
  std::string expected = R"({"code":3,"event":"exit","id":"c1","signal":null})";
  auto line = c->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, expected);
  // Every control connection hears it; attach connections never do.
  EXPECT_EQ(*other->read_line(), expected);
  EXPECT_TRUE(run.log->wait_for("c1 pid " + pid + " exited (code Some(3), signal None)"));

  Json sleeper =
      spawn(*c, {{"kind", "pty"}, {"cmd", "/bin/sleep"}, {"args", {"30"}}, {"cwd", "/"}});
  auto reader = attach(run.sock(), "c2");
  pid = std::to_string(sleeper["child"]["pid"].get<int>());
  EXPECT_EQ(c->request({{"op", "signal"}, {"id", "c2"}, {"signal", "KILL"}}), Json({{"ok", true}}));
  EXPECT_EQ(c->next_event(),
            Json({{"code", nullptr}, {"event", "exit"}, {"id", "c2"}, {"signal", 9}}));
  EXPECT_TRUE(run.log->wait_for("c2 pid " + pid + " exited (code None, signal Some(9))"));
  Json view = c->request({{"op", "list"}})["children"][1];
  EXPECT_EQ(view["alive"], false);
  EXPECT_EQ(view["exit"], Json({{"code", nullptr}, {"signal", 9}}));
  // The terminal's reader sees the end of its stream, never an event.
  EXPECT_TRUE(reader->wait_eof());
  EXPECT_EQ(reader->data().find("event"), std::string::npos);
  // A pty child's group is never swept.
  EXPECT_FALSE(run.log->wait_for("c2: TERM", 300ms));
}

void check_leftover_swept(ServiceRun& run, std::chrono::milliseconds sweep_delay) {
  // What the child leaves behind becomes this test's own child, so the test can tell which signal
  // ended it however late it looks: a look while the sweep was under way raced with the KILL.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unset {
    ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;
  auto c = control(run.sock());
  Json reply = spawn(*c, leaver());
  ASSERT_EQ(reply["ok"], true);
  int pid = reply["child"]["pid"];
  auto exit = c->next_event();
  EXPECT_EQ(exit["code"], 0);
  int grandchild = std::stoi(read_stream(run.sock(), "c1"));
  EXPECT_TRUE(run.log->wait_for("c1: TERM to what it left in its process group"));
  ASSERT_TRUE(
      run.log->wait_for("KILL to what pid " + std::to_string(pid) + " left in its process group"));
  // The sweep's delay counts from the exit, both as the service logged them.
  auto exited = run.log->logged_at("c1 pid " + std::to_string(pid) + " exited");
  auto killed = run.log->logged_at("KILL to what pid " + std::to_string(pid));
  ASSERT_TRUE(exited && killed);
  EXPECT_GE(*killed - *exited, sweep_delay - 100ms);
  // The grandchild ignores TERM and would sleep on for half a minute: the KILL ended it.
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

TEST(ChildrenReap, LeftoverGroupGetsTermThenKill) {
  ServiceRun run;
  check_leftover_swept(run, 300ms);
}

// The real sweep delay of 2 s.
TEST(ChildrenReap, LeftoverGroupSweepRealTime) {
  ServiceRun run(ChildrenTimings{});
  check_leftover_swept(run, 2000ms);
}

TEST(ChildrenReap, EmptyGroupIsNotSignalled) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}})["ok"], true);
  EXPECT_EQ(c->next_event()["code"], 0);
  EXPECT_FALSE(run.log->wait_for("TERM to what", 600ms));
  EXPECT_EQ(run.log->count("KILL to what"), 0u);
}

TEST(ChildrenReap, AtMostSixtyFourExitedChildrenStay) {
  ServiceRun run;
  auto c = control(run.sock());
  // The oldest exit has a reader that is not reading: it is closed without a word.
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", probe()},
                       {"args", {"lines", "20000", "100"}},
                       {"cwd", "/"}})["ok"],
            true);
  auto idle = attach(run.sock(), "c1");
  EXPECT_EQ(c->next_event()["id"], "c1");
  for (int i = 2; i <= 65; ++i) {
    ASSERT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}})["ok"], true);
    ASSERT_EQ(c->next_event()["id"], "c" + std::to_string(i));
  }
  Json list;
  ASSERT_TRUE(eventually([&] {
    list = c->request({{"op", "list"}});
    return list["children"].size() == 64;
  }));
  EXPECT_EQ(list["children"][0]["id"], "c2");
  EXPECT_EQ(list["children"][63]["id"], "c65");
  ASSERT_TRUE(idle->wait_eof());
  EXPECT_EQ(idle->data().find('{'), std::string::npos);
  EXPECT_LT(idle->data().size(), 2000000u);
  // Releasing an exited child removes it.
  EXPECT_EQ(c->request({{"op", "release"}, {"id", "c2"}}), Json({{"ok", true}}));
  EXPECT_EQ(c->request({{"op", "list"}})["children"].size(), 63u);
}

}  // namespace
}  // namespace nv::children_test
