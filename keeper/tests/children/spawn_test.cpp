// Starting children for real: what a pipes child and a pty child see (environment, folder,
// descriptors, signal state, session, controlling terminal, window size), the program lookup in
// the request's own PATH, and failed starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "harness.h"

namespace nv::children_test {
namespace {

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Signal state of the keeper that a child must not inherit.
struct NoisySignalState {
  NoisySignalState() {
    old_hup = ::signal(SIGHUP, SIG_IGN);
    old_pipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask);
  }
  ~NoisySignalState() {
    ::signal(SIGHUP, old_hup);
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  sighandler_t old_hup;
  sighandler_t old_pipe;
  sigset_t old_mask;
};

TEST(ChildrenSpawn, PipesChildSeesOnlyWhatItWasGiven) {
  std::unique_ptr<ServiceRun> run;
  {
    // The service thread inherits the blocked signals of the thread that starts it.
    NoisySignalState noisy;
    run = std::make_unique<ServiceRun>();
    auto c = control(run->sock());
    TempDir cwd;
    Json reply = spawn(*c, {{"kind", "pipes"},
                            {"cmd", probe()},
                            {"args", {"report"}},
                            {"cwd", cwd.path()},
                            {"env", {{"A", "1"}, {"B", 2}, {"PATH", "/usr/bin"}, {"Z", "z z"}}}});
    ASSERT_EQ(reply["ok"], true) << reply;
    int pid = reply["child"]["pid"];
    Json report = Json::parse(read_stream(run->sock(), "c1"));
    EXPECT_EQ(report["env"], Json::array({"A=1", "PATH=/usr/bin", "Z=z z"}));
    EXPECT_EQ(report["fds"], Json::array({0, 1, 2}));
    EXPECT_EQ(report["sigign"], "0000000000000000");
    EXPECT_EQ(report["sigblk"], "0000000000000000");
    EXPECT_EQ(report["pid"], pid);
    EXPECT_EQ(report["pgrp"], pid);
    EXPECT_EQ(report["sid"], pid);
    EXPECT_EQ(report["tty_nr"], 0);
    EXPECT_EQ(report["cwd"], cwd.path());
    EXPECT_TRUE(
        run->log->wait_for("c1 started pid " + std::to_string(pid) + " (pipes) " + probe()));
  }
  run.reset();
}

TEST(ChildrenSpawn, PtyChildHasItsTerminal) {
  ServiceRun run;
  auto c = control(run.sock());
  Json reply = spawn(*c, {{"kind", "pty"},
                          {"cmd", probe()},
                          {"args", {"report"}},
                          {"cwd", "/"},
                          {"cols", 120},
                          {"rows", 40}});
  ASSERT_EQ(reply["ok"], true) << reply;
  int pid = reply["child"]["pid"];
  std::string out = read_stream(run.sock(), "c1");
  Json report = Json::parse(out.substr(0, out.find('\r')));
  EXPECT_EQ(report["rows"], 40);
  EXPECT_EQ(report["cols"], 120);
  EXPECT_EQ(report["pgrp"], pid);
  EXPECT_EQ(report["sid"], pid);
  EXPECT_EQ(report["tcpgrp"], pid);
  EXPECT_NE(report["tty_nr"], 0);
  EXPECT_EQ(report["fds"], Json::array({0, 1, 2}));
  EXPECT_EQ(report["env"], Json::array());
  EXPECT_EQ(report["sigblk"], "0000000000000000");
  // No separate stderr, and no input of its own to close.
  Json view = c->request({{"op", "list"}})["children"][0];
  EXPECT_EQ(view["kind"], "pty");
  EXPECT_EQ(c->request({{"op", "close_stdin"}, {"id", "c1"}})["error"],
            "a pty has no stdin of its own to close");
}

TEST(ChildrenSpawn, ProgramIsLookedUpInTheRequestsPath) {
  ServiceRun run;
  auto c = control(run.sock());
  TempDir dir;
  ::mkdir((dir.path() + "/bin").c_str(), 0755);
  write_script(dir.path() + "/bin/tool", "echo tool-ran");
  write_script(dir.path() + "/run.sh", "echo script-ran-in-$(pwd)");

  struct Row {
    Json request;
    std::string cmd;     // the view's cmd, empty when the start fails
    std::string output;  // what the child prints
  } rows[] = {
      {{{"cmd", "sh"},
        {"args", {"-c", "echo via-path"}},
        {"env", {{"PATH", "/nonexistent::/usr/bin"}}}},
       "/usr/bin/sh",
       "via-path\n"},
      // No PATH: the C library's default folders.
      {{{"cmd", "sh"}, {"args", {"-c", "echo default-path"}}}, "sh", "default-path\n"},
      // A relative PATH entry is looked up where the child runs.
      {{{"cmd", "tool"}, {"env", {{"PATH", "bin"}}}, {"cwd", dir.path()}},
       "bin/tool",
       "tool-ran\n"},
      {{{"cmd", "./run.sh"}, {"cwd", dir.path()}},
       "./run.sh",
       "script-ran-in-" + dir.path() + "\n"},
  };
  int n = 0;
  for (Row& row : rows) {
    Json request = row.request;
    request["kind"] = "pipes";
    if (!request.contains("cwd")) request["cwd"] = "/";
    Json reply = spawn(*c, request);
    ASSERT_EQ(reply["ok"], true) << reply;
    ++n;
    EXPECT_EQ(reply["child"]["cmd"], row.cmd);
    EXPECT_EQ(read_stream(run.sock(), "c" + std::to_string(n)), row.output) << row.cmd;
  }
  EXPECT_TRUE(run.log->wait_for("(pipes) /usr/bin/sh"));
  // The keeper's own PATH is never searched.
  Json refused = spawn(
      *c, {{"kind", "pipes"}, {"cmd", "true"}, {"cwd", "/"}, {"env", {{"PATH", "/nonexistent"}}}});
  EXPECT_EQ(refused["error"], "could not start true: No such file or directory (os error 2)");
}

TEST(ChildrenSpawn, FailedStartLeavesNothingBehind) {
  ServiceRun run;
  auto c = control(run.sock());
  TempDir dir;
  std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  size_t fds = open_fd_count();
  for (const char* kind : {"pipes", "pty"}) {
    Json reply = spawn(*c, {{"kind", kind}, {"cmd", "/nonexistent/prog"}, {"cwd", "/"}});
    EXPECT_EQ(reply["error"],
              "could not start /nonexistent/prog: No such file or directory (os error 2)");
    Json denied = spawn(*c, {{"kind", kind}, {"cmd", plain}, {"cwd", "/"}});
    EXPECT_EQ(denied["error"], "could not start " + plain + ": Permission denied (os error 13)");
  }
  EXPECT_EQ(open_fd_count(), fds);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  Json ok = spawn(*c, {{"kind", "pty"}, {"cmd", "/bin/true"}, {"cwd", "/"}});
  EXPECT_EQ(ok["child"]["id"], "c1");
}

// Another thread of the keeper forks and executes programs while the service opens pipes and
// ptys: none of those may leak into the other thread's children.
TEST(ChildrenSpawn, NoDescriptorLeaksIntoConcurrentForks) {
  ServiceRun run;
  auto c = control(run.sock());
  // The child of a fork in a threaded process may only make async-signal-safe calls: building
  // the path there can wait forever on an allocator lock another thread held at the fork.
  const std::string probe_path = probe();
  auto probe_fds = [&probe_path] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::string("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::execl(probe_path.c_str(), probe_path.c_str(), "report", nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return Json::parse(out)["fds"].dump();
  };
  std::string baseline = probe_fds();
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  std::thread forker([&] {
    while (!done.load()) seen.push_back(probe_fds());
  });
  for (int i = 0; i < 40; ++i) {
    Json reply = spawn(*c, {{"kind", i % 2 ? "pty" : "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}});
    ASSERT_EQ(reply["ok"], true);
  }
  done = true;
  forker.join();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s, baseline);
}

}  // namespace
}  // namespace nv::children_test
