// The window's side of a build switch in a real window: a keeper of another build (A) serves the
// data folder; a window of this build (B) in keeper mode attaches to it, and switch_host_build
// from its page makes the copy this window carries of its keeper program and host, then moves
// the keeper over to that copy's keeper program and the host to the copy's host folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/spawn.h"
#include "context/app_context.h"
#include "keeper/carried.h"
#include "keeper/client.h"
#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Result<json> keeper_view(const std::string& sock) {
  auto answer = keeper_request(sock, json{{"op", "status"}}, 5);
  if (!answer) return answer.error();
  return (*answer)["view"];
}

// The keeper's view once pred holds for it.
template <typename Pred>
Result<json> wait_view(const std::string& sock, Pred pred,
                       std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto view = keeper_view(sock);
    if (view && pred(*view)) return view;
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("the keeper's view never matched: " + (view ? view->dump() : view.message()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The value at a JSON pointer, null when absent.
json at(const json& v, const char* pointer) {
  json::json_pointer p(pointer);
  return v.contains(p) ? v.at(p) : json();
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class SignedSwitchWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    data_ = dir_.path() + "/data";
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms(0700));
  }

  void TearDown() override {
    WindowTest::TearDown();
    if (HasFailure()) {
      std::fprintf(stderr, "--- keeper A ---\n%s\n---\n", file_text(keeper_log_).c_str());
    }
    (void)keeper_request(data_ + "/keeper.sock", json{{"op", "stop"}}, 2);
    if (keeper_a_ > 0 && !wait_gone(keeper_a_, 10s)) ::kill(keeper_a_, SIGKILL);
    for (pid_t pid : later_keepers_) {
      if (!wait_gone(pid, 10s)) ::kill(pid, SIGKILL);
    }
  }

  // Build A: the stand-in host under a commit of its own, run by the keeper program beside the
  // window, started the way a window of build A would, in a session of its own.
  Result<void> start_keeper_a() {
    const std::string host = dir_.path() + "/build-a";
    fs::create_directories(host);
    write_text(host + "/bundle-info.json",
               json{{"commit", "aaaa"}, {"builtAt", "1700000000"}, {"protocolVersion", 1}}.dump());
    write_text(host + "/main.mjs",
               "await import(" + json("file://" + standin_main()).dump() + ");\n");
    keeper_log_ = dir_.path() + "/keeper-a.txt";
    UniqueFd log(::open(keeper_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions o;
    o.program = (fs::path(under_test_program()).parent_path() / "norvanta-keeper").string();
    o.argv = {o.program, "--keeper", "--data-dir", data_, "--host-source", host};
    o.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    o.group = ProcessGroup::kNewSession;
    o.fds = {{2, log.get()}};
    auto spawned = spawn_process(o);
    if (!spawned) return spawned.error();
    keeper_a_ = spawned->pid;
    return {};
  }

  TempFolder dir_;
  std::string data_, keeper_log_;
  pid_t keeper_a_ = -1;
  std::vector<pid_t> later_keepers_;
};

TEST_F(SignedSwitchWindow, SwitchHostBuildMovesAKeeperOfAnotherBuildToTheWindowsCarriedCopy) {
  const std::string sock = data_ + "/keeper.sock";
  ASSERT_TRUE(start_keeper_a().ok());
  auto a_view = wait_view(sock, [](const json& v) {
    return at(v, "/status/state") == "ready" && at(v, "/hostPid").is_number();
  });
  ASSERT_TRUE(a_view.ok()) << a_view.message();
  EXPECT_EQ((*a_view)["source"]["commit"], "aaaa");
  const pid_t a_host = (*a_view)["hostPid"].get<pid_t>();

  auto window = ProgramProcess::start(options({"--resources", resources_, "--fast"},
                                              {{"QV_USE_KEEPER", "1"}, {"QV_DATA_DIR", data_}}));
  ASSERT_TRUE(window.ok()) << window.message();
  ASSERT_TRUE(window->wait_for_page({"host-build"}));
  // The window attached to keeper A rather than starting one of its own.
  auto attached = window->poll_until_set("host_info");
  ASSERT_TRUE(attached.ok()) << attached.message();
  EXPECT_EQ((*attached)["port"], (*a_view)["status"]["port"]);

  auto answer = window->call("switch_host_build");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, (json{{"ok", true}, {"value", nullptr}}));

  const std::string copy = data_ + "/content/" + std::string(kAppVersion);
  auto b_view = wait_view(sock, [&](const json& v) {
    return at(v, "/keeper/pid") != keeper_a_ && at(v, "/status/state") == "ready" &&
           at(v, "/hostPid").is_number() && at(v, "/source/commit") == "standin";
  });
  ASSERT_TRUE(b_view.ok()) << b_view.message();
  const pid_t b_keeper = (*b_view)["keeper"]["pid"].get<pid_t>();
  later_keepers_.push_back(b_keeper);
  // The new keeper runs from the window's carried copy, and so does the new host.
  EXPECT_EQ(exe_of(b_keeper), copy + "/norvanta-keeper");
  EXPECT_EQ((*b_view)["source"]["hostDir"], copy + "/host");
  EXPECT_EQ((*b_view)["status"]["port"], (*a_view)["status"]["port"]);
  ExpectedDigests digests{
      *sha256_file_hex((fs::path(under_test_program()).parent_path() / "norvanta-keeper").string()),
      *sha256_file_hex(resources_ + "/resources/host/bundle-info.json")};
  auto intact = check_carried_copy(copy, digests);
  EXPECT_TRUE(intact.ok()) << intact.error();
  EXPECT_TRUE(wait_gone(keeper_a_, 20s));
  EXPECT_TRUE(wait_gone(a_host, 20s));

  // The page hears of the host's new build through the same window.
  auto on_page = window->wait_events("host-build", "p.host && p.host.commit === 'standin'", 1);
  ASSERT_TRUE(on_page.ok()) << on_page.message();
  EXPECT_EQ(on_page->back()["sameBuild"], true) << on_page->back();
}

}  // namespace
}  // namespace nv::test
