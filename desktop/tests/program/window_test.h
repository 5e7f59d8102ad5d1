// The fixture every window test of the program starts from: a private folder holding a home whose
// version manager has the real Node.js 22, a resource folder whose installed host is the stand-in,
// and the stand-in's own folder linked as <folder>/host, so that a host the program leaves behind
// is found by its path. A test that fails prints the end of the program's standard error. Fixtures
// of a test file derive from it and add only what their tests need.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "program/program_process.h"

namespace nv::test {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  using Env = std::vector<std::pair<std::string, std::string>>;
  // The program (norvanta-under-test unless set later) with these arguments and additions to
  // its environment, in the fixture's home, its standard error in the fixture's folder.
  ProgramOptions options(std::vector<std::string> args, Env env = {}) const;
  // The front end, with the stand-in as the installed host.
  ProgramOptions front_end_options(Env env = {}) const;
  // QV_HOST_CMD running the stand-in from <folder>/host through the real Node.js 22.
  std::string host_cmd() const;
  std::string stderr_path() const { return dir_.path() + "/stderr.txt"; }

  TempFolder dir_;
  std::string home_;
  std::string resources_;
};

// The wait the window tests' page scripts share: `until(what, cond, ms)` polls cond until it gives
// a value and gives it, or fails naming what it waited for and the page's toast (often the why).
inline constexpr const char* kPageUntil = R"JS(
  const until = async (what, cond, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = cond();
      if (v) return v;
      if (Date.now() > end) {
        const toast = document.querySelector('[data-testid="toast"]')?.textContent ?? "no toast";
        throw new Error("timed out waiting for " + what + " (" + toast + ")");
      }
      await new Promise((f) => setTimeout(f, 20));
    }
  };
)JS";

// Waits until the file holds the text; gives the file's content.
Result<std::string> wait_file_has(const std::string& path, const std::string& text,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The desktop's services on the test's private session bus (fake-desktop-peer): a file manager
// and a notification server that log each call to a file. Ended with the object.
class FakeDesktopPeer {
 public:
  // Started and owning its bus names.
  static Result<FakeDesktopPeer> start(const std::string& log_path);
  FakeDesktopPeer(FakeDesktopPeer&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)) {}
  FakeDesktopPeer& operator=(FakeDesktopPeer&&) = delete;
  ~FakeDesktopPeer() { stop(); }

  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }
  // Killed now (its bus names go with it).
  void stop();

 private:
  FakeDesktopPeer(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_ = -1;
  std::string log_;
};

}  // namespace nv::test
