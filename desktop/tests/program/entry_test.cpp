// The real `norvanta` executable started with "--keeper": replaced by the keeper program beside it
// (same process, same arguments, the take-over descriptor kept), or running the keeper service in
// its own process when told to, when the keeper program is missing or cannot be started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/spawn.h"
#include "keeper/client.h"
#include "program/program_process.h"

extern char** environ;

namespace nv::test {
namespace {

namespace fs = std::filesystem;

// Records what it was started with, then exits 7.
constexpr const char* kFakeKeeper = R"(#!/bin/sh
{
  echo "pid $$"
  for a in "$0" "$@"; do echo "arg $a"; done
  [ -e /proc/$$/fd/3 ] && echo "fd3 open"
  env | grep -q '^QV_KEEPER_IN_PROCESS=' && echo "in-process variable"
} > "$(dirname "$0")/fake.out"
exit 7
)";

struct Finished {
  pid_t pid = -1;
  WaitStatus status;
};

class KeeperEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    fs::create_directories(bin_);
    exe_ = bin_ + "/norvanta";
    // A hard link keeps the executable's own path in this folder (a symbolic link would resolve
    // back to the build folder).
    fs::create_hard_link(norvanta_program(), exe_);
  }

  void add_fake_keeper(fs::perms perms = fs::perms::owner_all) {
    std::ofstream(bin_ + "/norvanta-keeper") << kFakeKeeper;
    fs::permissions(bin_ + "/norvanta-keeper", perms);
  }

  // Runs the program to its end with the arguments after its name; extra environment entries
  // are added to the test's (without QV_ variables). fd 3 of the child is a pipe when asked.
  Finished run(std::vector<std::string> args, std::vector<std::string> env = {},
               bool with_fd3 = false) {
    SpawnOptions s;
    s.program = exe_;
    s.argv = {exe_};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      if (std::string_view(*p).rfind("QV_", 0) != 0) e.emplace_back(*p);
    }
    e.insert(e.end(), env.begin(), env.end());
    s.env = e;
    UniqueFd err(::open((dir_.path() + "/stderr.txt").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto pipe = make_pipe();
    s.fds = {{2, err.get()}};
    if (with_fd3) s.fds.push_back({3, pipe->read.get()});
    auto child = spawn_process(s);
    EXPECT_TRUE(child) << child.message();
    Finished r;
    r.pid = child->pid;
    r.status = reap(child->pid);
    return r;
  }

  std::string fake_out() { return file_text(bin_ + "/fake.out"); }
  std::string stderr_text() { return file_text(dir_.path() + "/stderr.txt"); }

  TempFolder dir_;
  std::string bin_;
  std::string exe_;
};

TEST_F(KeeperEntry, TheKeeperProgramBesideReplacesTheProcessWithTheSameArguments) {
  add_fake_keeper();
  Finished r = run({"--data-dir", dir_.path() + "/d", "--keeper", "--take-over-fd", "3"}, {}, true);
  EXPECT_EQ(r.status.code, 7);
  std::string expected = "pid " + std::to_string(r.pid) + "\narg " + bin_ +
                         "/norvanta-keeper\narg --data-dir\narg " + dir_.path() +
                         "/d\narg --keeper\narg --take-over-fd\narg 3\nfd3 open\n";
  EXPECT_EQ(fake_out(), expected);
}

TEST_F(KeeperEntry, InProcessVariableRunsTheKeeperHereEvenWithTheProgramBeside) {
  add_fake_keeper();
  // The data folder cannot be created: the keeper service ends at once with its code 1.
  Finished r = run({"--keeper", "--data-dir", "/dev/null/x"}, {"QV_KEEPER_IN_PROCESS="});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(fake_out(), "");
  EXPECT_NE(stderr_text().find("cannot create the data folder /dev/null/x"), std::string::npos)
      << stderr_text();
}

TEST_F(KeeperEntry, WithoutTheProgramBesideTheKeeperRunsHere) {
  Finished r = run({"--keeper", "--data-dir", "/dev/null/x"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(stderr_text().find("could not start"), std::string::npos) << stderr_text();
}

TEST_F(KeeperEntry, AKeeperProgramThatCannotStartIsReportedAndTheKeeperRunsHere) {
  add_fake_keeper(fs::perms::owner_read | fs::perms::owner_write);
  Finished r = run({"--keeper", "--data-dir", "/dev/null/x"});
  EXPECT_EQ(r.status.code, 1);
  std::string line = "[keeper] could not start " + bin_ +
                     "/norvanta-keeper (Permission denied (os error 13)); running the keeper in " +
                     exe_ + "\n";
  EXPECT_EQ(stderr_text().rfind(line, 0), 0u) << stderr_text();
  EXPECT_EQ(fake_out(), "");
}

TEST_F(KeeperEntry, AnArgumentThatOnlyLooksLikeTheSwitchDoesNotMakeAKeeper) {
  add_fake_keeper();
  // Without a display the application cannot start, which ends the program with 101 before any
  // keeper could run.
  std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY="};
  for (const char* arg : {"--keeperx", "--KEEPER"}) {
    Finished r = run({arg}, env);
    EXPECT_EQ(r.status.code, 101) << arg;
    EXPECT_EQ(fake_out(), "") << arg;
  }
}

TEST_F(KeeperEntry, TheInProcessKeeperHidesTheVariableFromTheHostItStarts) {
  std::string home = make_home_with_node22(dir_.path());
  std::string data = dir_.path() + "/data";
  SpawnOptions s;
  s.program = exe_;
  s.argv = {exe_, "--keeper",      "--data-dir",
            data, "--host-source", fs::path(standin_main()).parent_path()};
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string_view v(*p);
    if (v.rfind("QV_", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("SHELL=", 0) == 0) continue;
    e.emplace_back(v);
  }
  e.push_back("HOME=" + home);
  e.push_back("QV_KEEPER_IN_PROCESS=");
  s.env = e;
  UniqueFd err(::open((dir_.path() + "/stderr.txt").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  s.fds = {{2, err.get()}};
  auto keeper = spawn_process(s);
  ASSERT_TRUE(keeper) << keeper.message();

  auto host = wait_host_child(keeper->pid);
  bool stopped = false;
  if (host) {
    bool data_dir = false;
    for (const auto& entry : proc_words(*host, "environ")) {
      EXPECT_NE(entry.rfind("QV_KEEPER_IN_PROCESS", 0), 0u) << entry;
      data_dir = data_dir || entry == "QV_DATA_DIR=" + data;
    }
    EXPECT_TRUE(data_dir);
    stopped = keeper_request(data + "/keeper.sock", {{"op", "stop"}}, 5).ok();
  } else {
    ADD_FAILURE() << host.message() << "\n" << stderr_text();
  }
  if (!stopped) (void)signal_process(keeper->pidfd.get(), keeper->pid, SIGKILL);
  auto status = reap_within(keeper->pidfd.get(), keeper->pid, 20s);
  ASSERT_TRUE(status) << stderr_text();
  if (stopped) {
    EXPECT_EQ(status->code, 0) << stderr_text();
  }
  if (host) {
    EXPECT_TRUE(wait_gone(*host));
  }
}

}  // namespace
}  // namespace nv::test
