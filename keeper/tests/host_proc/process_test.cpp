// The host process calls with real children: spawning, the environment overlay, the group, the
// pipes, waiting and the exit codes.
#include "host_proc/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/io.h"
#include "host_proc/reader.h"
#include "support.h"

namespace nv::test {
namespace {

TEST(SpawnHostProcess, RunsInItsOwnGroupWithPipesAndTheEnvironmentLaidOver) {
  ::setenv("NV_HP_INHERITED", "kept", 1);
  LaunchSpec launch_spec = sh_spec(
      "read -r line; printf '%s %s %s %s\\n' \"$line\" \"$NV_HP_A\" \"$NV_HP_INHERITED\" \"$1\"",
      {"arg-one"});
  launch_spec.env = {{"NV_HP_A", "first"}, {"NV_HP_A", "second"}};
  auto host = spawn_host_process(launch_spec);
  ASSERT_TRUE(host.ok()) << host.message();
  EXPECT_EQ(::getpgid(host->pid), host->pid);
  ASSERT_TRUE(write_all_fd(host->stdin_fd.get(), "hello\n").ok());
  auto reader = new_host_reader(std::move(host->stdout_fd));
  auto line = read_host_line(*reader, Clock::now() + 20s);
  ASSERT_TRUE(line.ok()) << line.message();
  EXPECT_EQ(*line, "hello second kept arg-one");
  EXPECT_EQ(wait_host_exit(*host), std::optional<int>(0));
  // A second wait gives the recorded status and never waits again.
  EXPECT_EQ(wait_host_exit(*host), std::optional<int>(0));
}

// A name left out is gone from the host's environment, and only that name: not a longer one that
// starts with it.
TEST(SpawnHostProcess, NamesLeftOutOfTheEnvironmentAreGone) {
  ::setenv("NV_HP_OWN", "window", 1);
  ::setenv("NV_HP_OWN_LONGER", "kept", 1);
  LaunchSpec launch_spec =
      sh_spec("printf '%s|%s|%s\\n' \"${NV_HP_OWN-unset}\" \"$NV_HP_OWN_LONGER\" \"$NV_HP_A\"", {});
  launch_spec.env = {{"NV_HP_A", "laid over"}};
  launch_spec.unset = {"NV_HP_OWN", "NV_HP_NEVER_SET"};
  auto host = spawn_host_process(launch_spec);
  ASSERT_TRUE(host.ok()) << host.message();
  auto reader = new_host_reader(std::move(host->stdout_fd));
  auto line = read_host_line(*reader, Clock::now() + 20s);
  ASSERT_TRUE(line.ok()) << line.message();
  EXPECT_EQ(*line, "unset|kept|laid over");
  EXPECT_EQ(wait_host_exit(*host), std::optional<int>(0));
  ::unsetenv("NV_HP_OWN");
  ::unsetenv("NV_HP_OWN_LONGER");
}

TEST(SpawnHostProcess, ReportsWhyTheProgramCouldNotRun) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string program;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing",
       "failed to run " + (dir / "missing") + ": No such file or directory (os error 2)"},
      {dir / "not-executable",
       "failed to run " + (dir / "not-executable") + ": Permission denied (os error 13)"},
      {"nv-no-such-program",
       "failed to run nv-no-such-program: No such file or directory (os "
       "error 2)"},
  };
  for (const auto& c : cases) {
    auto host = spawn_host_process(LaunchSpec{c.program, {}, {}});
    ASSERT_FALSE(host.ok()) << c.program;
    EXPECT_EQ(host.message(), c.message);
  }
}

TEST(SpawnHostProcess, ABareProgramNameIsLookedUpOnThePath) {
  auto host = spawn_host_process(LaunchSpec{"sh", {"-c", "exit 4"}, {}});
  ASSERT_TRUE(host.ok()) << host.message();
  EXPECT_EQ(wait_host_exit(*host), std::optional<int>(4));
}

TEST(WaitHostExit, GivesTheCodeOrNothingForASignal) {
  auto exits = spawn_host_process(sh_spec("exit 7"));
  auto killed = spawn_host_process(sh_spec("kill -9 $$"));
  ASSERT_TRUE(exits.ok() && killed.ok());
  EXPECT_EQ(wait_host_exit(*exits), std::optional<int>(7));
  EXPECT_EQ(wait_host_exit(*killed), std::nullopt);
}

TEST(WaitHostExit, AnAdoptedHostIsWatchedUntilItGoes) {
  auto child = spawn_host_process(sh_spec("read -r _"));
  ASSERT_TRUE(child.ok());
  HostProcess adopted = adopt_host_process(child->pid, std::move(child->stdin_fd));
  EXPECT_TRUE(host_process_alive(adopted));
  EXPECT_TRUE(pid_alive(child->pid));
  UniqueFd stdin_writer = take_host_pipe(adopted);
  EXPECT_TRUE(stdin_writer.valid());
  EXPECT_FALSE(take_host_pipe(adopted).valid());
  stdin_writer.reset();  // the host reads the end of its input and exits
  HostTiming timing;     // the full ten seconds: the exit must end the wait long before
  auto started = Clock::now();
  EXPECT_EQ(wait_host_exit(adopted, timing), std::nullopt);
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_FALSE(host_process_alive(adopted));
  EXPECT_EQ(wait_host_exit(*child), std::optional<int>(1));  // read at the end of input fails
}

TEST(TerminateProcessGroup, NeverSignalsTheCallersOwnGroupOrLowPids) {
  // The calls below would end this test run if they signalled anything.
  terminate_process_group(::getpgrp());
  terminate_process_group(1);
  terminate_process_group(0);
  terminate_process_group(-5);

  auto host = spawn_host_process(sh_spec("sleep 1000 & wait"));
  ASSERT_TRUE(host.ok());
  terminate_process_group(host->pid);
  EXPECT_EQ(wait_host_exit(*host), std::nullopt);  // ended by SIGTERM
  EXPECT_TRUE(eventually([&] { return live_group_members(host->pid).empty(); }));
}

}  // namespace
}  // namespace nv::test
