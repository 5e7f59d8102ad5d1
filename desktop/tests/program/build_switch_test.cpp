// The "switch" request a window sends for switch_host_build: which keeper program and host folder
// it names (the carried copy, the program beside the window, or the window itself), and what the
// command answers for the keeper's answers, against a keeper stand-in on keeper.sock.
#include "lib/build_switch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "base/json_read.h"
#include "keeper/carried.h"
#include "keeper/wire.h"
#include "lib/link_state.h"
#include "program/program_process.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempFolder;

// Answers one request on the socket with the given line and keeps the request line.
class OneShotKeeper {
 public:
  OneShotKeeper(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    auto addr = unix_address(path);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr->addr), addr->len), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this] {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      ConnectionReader reader(UniqueFd(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0)));
      auto line = read_request_line(reader);
      if (line.ok() && line->has_value()) request_ = **line;
      (void)write_all_fd(conn.get(), answer_ + "\n");
    });
  }
  // The request line, once the connection was served.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  ~OneShotKeeper() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

 private:
  UniqueFd listener_;
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

void put(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

class BuildSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    put(install() + "/norvanta", "window");
    put(install() + "/norvanta-keeper", "keeper one");
    put(install() + "/host/main.mjs", "main");
    put(install() + "/host/bundle-info.json", R"({"commit":"abc"})");
    fs::create_directories(data());
  }
  std::string install() { return dir_.path() + "/install"; }
  std::string data() { return dir_.path() + "/data"; }
  std::string copy() { return data() + "/content/0.1.0-beta.15"; }
  std::string exe() { return install() + "/norvanta"; }

  LinkState link(bool no_installed_host = false) {
    LaunchFacts facts;
    facts.use_keeper = true;
    facts.installed_host = !no_installed_host;
    BuildSource window;
    window.commit = "abc";
    window.host_dir = install() + "/host";
    window.version = "0.1.0-beta.15";
    return LinkState(data(), window, install() + "/host", facts, no_installed_host);
  }

  TempFolder dir_;
};

json source_with_host(const std::string& host) {
  return {{"commit", "abc"}, {"hostDir", host}, {"version", "0.1.0-beta.15"}};
}

TEST_F(BuildSwitch, AWindowCarryingAKeeperNamesItsCopyInTheDataFolder) {
  LinkState l = link();
  json request = build_switch_request(l, exe());
  EXPECT_EQ(request, (json{{"op", "switch"},
                           {"keeper", {{"exe", copy() + "/norvanta-keeper"}}},
                           {"source", source_with_host(copy() + "/host")}}));
  ExpectedDigests digests{*sha256_file_hex(install() + "/norvanta-keeper"),
                          *sha256_file_hex(install() + "/host/bundle-info.json")};
  EXPECT_TRUE(check_carried_copy(copy(), digests).ok());
}

TEST_F(BuildSwitch, ACopyOfAnotherBuildInUseIsLeftAloneAndTheInstalledFilesAreNamed) {
  LinkState l = link();
  ASSERT_TRUE(build_switch_request(l, exe()).contains("keeper"));
  const std::string other = *read_file(copy() + "/content-manifest.json");
  put(install() + "/norvanta-keeper", "keeper two");

  json request = build_switch_request(l, exe());
  EXPECT_EQ(request, (json{{"op", "switch"},
                           {"keeper", {{"exe", install() + "/norvanta-keeper"}}},
                           {"source", source_with_host(install() + "/host")}}));
  EXPECT_EQ(*read_file(copy() + "/content-manifest.json"), other);
}

TEST_F(BuildSwitch, WhichKeeperProgramIsNamed) {
  // Without a keeper program beside it the window's own executable is the keeper, and nothing
  // is copied.
  fs::remove(install() + "/norvanta-keeper");
  LinkState l = link();
  EXPECT_EQ(build_switch_request(l, exe()),
            (json{{"op", "switch"},
                  {"keeper", {{"exe", exe()}}},
                  {"source", source_with_host(install() + "/host")}}));
  EXPECT_FALSE(fs::exists(copy()));

  // An executable that cannot be found names no keeper program.
  EXPECT_FALSE(build_switch_request(l, std::nullopt).contains("keeper"));

  // A development window never asks for another keeper program, not even the one it carries.
  put(install() + "/norvanta-keeper", "keeper one");
  LinkState dev = link(true);
  json request = build_switch_request(dev, exe());
  EXPECT_FALSE(request.contains("keeper")) << request;
  EXPECT_EQ(request["op"], "switch");
}

TEST_F(BuildSwitch, TheRequestGoesToKeeperSockAndTheAnswerIsPassedOn) {
  LinkState l = link(true);
  {
    OneShotKeeper keeper(l.sock_path, R"({"ok":true})");
    EXPECT_TRUE(request_build_switch(l).ok());
    // One compact line, keys in byte order.
    EXPECT_EQ(keeper.request(), R"({"op":"switch","source":{"commit":"abc","hostDir":")" +
                                    install() +
                                    R"(/host","version":"0.1.0-beta.15"}})"
                                    "\n");
  }
  fs::remove(l.sock_path);
  {
    OneShotKeeper keeper(l.sock_path,
                         R"({"ok":false,"error":"a build switch is already in progress"})");
    auto refused = request_build_switch(l);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "a build switch is already in progress");
  }
  fs::remove(l.sock_path);
  auto unreachable = request_build_switch(l);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.message().rfind("cannot reach the keeper at " + l.sock_path, 0), 0u)
      << unreachable.message();
}

}  // namespace
}  // namespace nv
