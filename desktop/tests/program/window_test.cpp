/*
 * Ties each program launch to one temporary folder and waits on other processes by polling the
 * files they write. SetUp fills home_ and resources_, which the option builders copy, so a derived
 * fixture has to run it before asking for options. The fake peer counts as started once its log
 * holds the ready line, and from then on its object owns the process.
 */
#include "program/window_test.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/spawn.h"

namespace nv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WindowTest::SetUp() {
  ignore_sigpipe();
  home_ = make_home_with_node22(dir_.path());
  resources_ = make_resources_with_standin(dir_.path());
  fs::create_directory_symlink(fs::path(standin_main()).parent_path(), dir_.path() + "/host");
}

void WindowTest::TearDown() {
  // The folder is a member, so it still exists here and the error file can be read.
  if (HasFailure()) print_stderr_tail(stderr_path());
}

ProgramOptions WindowTest::options(std::vector<std::string> args, Env env) const {
  ProgramOptions o;
  o.args = std::move(args);
  o.home = home_;
  o.env = std::move(env);
  o.stderr_file = stderr_path();
  // host_cmd() names its script through the link in this folder, so that command line contains the
  // marker too.
  o.leftover_marker = dir_.path();
  return o;
}

ProgramOptions WindowTest::front_end_options(Env env) const {
  return options({"--front-end", "--resources", resources_}, std::move(env));
}

std::string WindowTest::host_cmd() const {
  return node22_path() + " " + dir_.path() + "/host/main.mjs --watch-parent";
}

Result<std::string> wait_file_has(const std::string& path, const std::string& text,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string content = file_text(path);
    if (content.find(text) != std::string::npos) return content;
    // Checked only after a failed look, so even a zero timeout reads the file once.
    if (std::chrono::steady_clock::now() > deadline) {
      return Error(path + " did not come to hold " + text + ": " + content);
    }
    std::this_thread::sleep_for(20ms);
  }
}

Result<FakeDesktopPeer> FakeDesktopPeer::start(const std::string& log_path) {
  SpawnOptions o;
  o.program = (fs::path(under_test_program()).parent_path() / "desktop/fake-desktop-peer").string();
  o.argv = {o.program, log_path};
  auto spawned = spawn_process(o);
  if (!spawned) return spawned.error();
  // Built before the wait, so that a peer which never becomes ready is killed by the destructor on
  // the error return.
  FakeDesktopPeer peer(spawned->pid, log_path);
  auto ready = wait_file_has(log_path, "ready\n");
  if (!ready) return ready.error();
  return peer;
}

void FakeDesktopPeer::stop() {
  // A moved-from or already stopped peer holds -1, and kill(-1, SIGKILL) would hit every process
  // this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)reap(pid_);
  // Once reaped, the number may pass to another process, so a second stop() or the destructor must
  // not use it.
  pid_ = -1;
}

}  // namespace nv::test
