// A build switch between two signed builds with real processes: a keeper running build A from its
// signed content copy in the data folder is asked to switch to build B, whose signed content lies
// in B's bundle. B is verified, copied and published, the keeper hands itself over to B's keeper
// program, and that keeper swaps the host to B's stand-in host. A WebSocket client of A's host
// through the front door and a terminal child of the children service live through the hand-over;
// the swap then ends A's client as every swap does, and a new client reaches B through the same
// door. A switch back to A is refused as a downgrade and B keeps running.
//
// Both builds carry the real keeper program of this (test) build, which trusts the test keys the
// build made; the content is signed with the current one of those keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "../children/harness.h"
#include "handover_fixture.h"
#include "sign.h"
#include "support/test_paths.h"
#include "support/ws_client.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using children_test::Json;

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

content_sign::KeyPair test_key() {
  auto k = content_sign::read_secret_key_file(std::string(NV_TEST_KEYS_DIR) + "/current.key");
  EXPECT_TRUE(k.ok()) << k.message();
  return k.ok() ? k.value() : content_sign::KeyPair{};
}

// <app>/Contents/Resources/content: this build's keeper program and the built stand-in host with
// its own commit, signed as `version`. With a gate file, the host waits for that file to exist
// before it starts, so the test decides when the new host may come up.
std::string make_signed_bundle(const std::string& app, const std::string& version,
                               const std::string& commit, const std::string& gate = {}) {
  const std::string content = app + "/Contents/Resources/content";
  fs::create_directories(content + "/host");
  fs::copy_file(keeper_program(), content + "/norvanta-keeper");
  fs::permissions(content + "/norvanta-keeper", fs::perms(0755));
  const std::string host = content + "/host";
  if (gate.empty()) {
    fs::copy_file(standin_host_dir() + "/main.mjs", host + "/main.mjs");
  } else {
    fs::copy_file(standin_host_dir() + "/main.mjs", host + "/standin.mjs");
    write_text(host + "/main.mjs",
               "import { existsSync } from 'node:fs';\n"
               "const gate = " +
                   Json(gate).dump() +
                   ";\n"
                   "while (!existsSync(gate)) await new Promise((r) => setTimeout(r, 20));\n"
                   "await import('./standin.mjs');\n");
  }
  write_text(host + "/bundle-info.json",
             Json{{"commit", commit}, {"builtAt", "1700000000"}, {"protocolVersion", 1}}.dump());
  auto signed_ = content_sign::sign_folder(content, test_key(), version, "linux-x64", 0);
  EXPECT_TRUE(signed_.ok()) << signed_.message();
  return content;
}

std::vector<long> counters(const std::string& data) {
  static const std::regex kCount("n([0-9]+)\r?\n");
  std::vector<long> out;
  for (auto it = std::sregex_iterator(data.begin(), data.end(), kCount);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

// The swap view of the first status event the predicate accepts.
Result<Json> swap_where(Window& w, const std::function<bool(const Json&)>& pred,
                        std::chrono::milliseconds timeout = 60s) {
  auto ev = w.event_where(
      [&](const Json& e) {
        return e.contains("view") && e["view"].contains("swap") && e["view"]["swap"].is_object() &&
               pred(e["view"]["swap"]);
      },
      timeout);
  if (!ev) return ev.error();
  return (*ev)["view"]["swap"];
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST(SignedBuildSwitch, VerifiesCopiesHandsOverAndSwapsTheHostThenRefusesTheDowngrade) {
  KeeperRun k("signed");
  const std::string data = k.data();
  const std::string gate = k.root() + "/b-host-may-start";
  const std::string a_content = make_signed_bundle(k.root() + "/A.app", "1.0.0", "aaaa");
  make_signed_bundle(k.root() + "/B.app", "1.1.0", "bbbb", gate);
  ASSERT_FALSE(testing::Test::HasFailure());

  // Build A is installed in the data folder as its signed content copy, and runs from there.
  fs::create_directories(data + "/content");
  ::chmod(data.c_str(), 0700);
  const std::string a_copy = data + "/content/1.0.0";
  fs::copy(a_content, a_copy, fs::copy_options::recursive);
  KeeperOptions options;
  options.program = a_copy + "/norvanta-keeper";
  options.host_source = a_copy + "/host";
  ASSERT_TRUE(k.start(options).ok()) << k.log();
  auto view = k.wait_ready_view(60s);
  ASSERT_TRUE(view.ok()) << view.message() << k.log();
  const uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  const std::string token = (*view)["status"]["token"].get<std::string>();
  const pid_t a_host = (*view)["hostPid"].get<pid_t>();
  EXPECT_EQ((*view)["source"]["commit"], "aaaa");

  auto window = Window::attach(k.sock());
  ASSERT_TRUE(window.ok()) << window.message();
  auto ws = WsClient::connect(door, 10s);
  ASSERT_TRUE(ws.ok()) << ws.message();
  auto hello = host_hello(*ws, token, 10s);
  ASSERT_TRUE(hello.ok()) << hello.message();
  EXPECT_EQ((*hello)["build"]["commit"], "aaaa");

  const std::string children_sock = data + "/children.sock";
  auto control = children_test::control(children_sock);
  Json counter = children_test::spawn(
      *control, {{"kind", "pty"},
                 {"cmd", "/bin/sh"},
                 {"cwd", "/"},
                 {"env", {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}}},
                 {"args", {"-c", "i=0; while :; do echo n$i; i=$((i+1)); sleep 0.005; done"}}});
  ASSERT_EQ(counter["ok"], true) << counter.dump();
  const int counter_pid = counter["child"]["pid"];
  auto reader = children_test::attach(children_sock, counter["child"]["id"]);
  ASSERT_TRUE(reader->read_until([](const std::string& d) { return counters(d).size() >= 20; }));

  // The switch to B: accepted at once, then verified, copied and handed over.
  auto answer = k.request(
      {{"op", "switch"}, {"source", {{"commit", "bbbb"}, {"bundlePath", k.root() + "/B.app"}}}});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, Json({{"ok", true}}));
  ASSERT_EQ(k.wait_exit(60s), 0) << k.log();
  auto b_keeper = wait_new_keeper_pid(k, k.pid(), 20s);
  ASSERT_TRUE(b_keeper.ok()) << b_keeper.message() << k.log();
  const std::string b_copy = data + "/content/1.1.0";
  EXPECT_EQ(exe_of(static_cast<pid_t>(*b_keeper)), b_copy + "/norvanta-keeper");
  EXPECT_NE(k.log().find("verified and copied 4 files into " + b_copy), std::string::npos)
      << k.log();
  struct stat st {};
  ASSERT_EQ(::stat(b_copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((b_copy + "/norvanta-keeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  // The new keeper records its version as started once it has taken over.
  EXPECT_TRUE(children_test::eventually([&] {
    return read_text(data + "/content/highest-started") == "1.1.0\n";
  })) << read_text(data + "/content/highest-started");

  // B's host waits for the gate: A's host still serves the same connection under B's keeper.
  auto echoed = host_call(*ws, "across", "echo", {{"after", "hand-over"}}, 10s);
  ASSERT_TRUE(echoed.ok()) << echoed.message() << k.log();
  EXPECT_EQ((*echoed)["result"], Json({{"after", "hand-over"}})) << echoed->dump();

  write_text(gate, "go");
  auto done = swap_where(*window, [](const Json& s) {
    return s["target"]["commit"] == "bbbb" && (s["phase"] == "done" || s["phase"] == "failed");
  });
  ASSERT_TRUE(done.ok()) << done.message() << k.log();
  EXPECT_EQ((*done)["phase"], "done") << done->dump();

  // The swap ends A's client; a new one through the same door reaches B's host.
  EXPECT_TRUE(ws->wait_eof(20s));
  auto ws_b = WsClient::connect(door, 10s);
  ASSERT_TRUE(ws_b.ok()) << ws_b.message();
  auto hello_b = host_hello(*ws_b, token, 10s);
  ASSERT_TRUE(hello_b.ok()) << hello_b.message();
  EXPECT_EQ((*hello_b)["build"]["commit"], "bbbb");
  auto status = k.request({{"op", "status"}});
  ASSERT_TRUE(status.ok()) << status.message();
  const Json b_view = (*status)["view"];
  EXPECT_EQ(b_view["keeper"]["pid"], *b_keeper);
  EXPECT_EQ(b_view["status"]["port"], door);
  EXPECT_EQ(b_view["source"]["commit"], "bbbb");
  EXPECT_EQ(b_view["source"]["hostDir"], b_copy + "/host");
  EXPECT_TRUE(wait_process_gone(a_host, 20s));

  // The terminal child lived through both: the same process, every count once and in order.
  size_t before = counters(reader->data()).size();
  ASSERT_TRUE(reader->read_until([&](const std::string& d) {
    return counters(d).size() >= before + 50;
  })) << k.log();
  auto seen = counters(reader->data());
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "at line " << i;
  Json list = control->request({{"op", "list"}});
  ASSERT_TRUE(list["children"].is_array()) << list.dump();
  bool listed = false;
  for (const auto& child : list["children"])
    listed = listed || child.value("pid", -1) == counter_pid;
  EXPECT_TRUE(listed) << list.dump();

  // Back to A: refused as a downgrade; B's keeper and host stay.
  answer = k.request(
      {{"op", "switch"}, {"source", {{"commit", "aaaa"}, {"bundlePath", k.root() + "/A.app"}}}});
  ASSERT_TRUE(answer.ok()) << answer.message();
  auto refused = swap_where(
      *window, [](const Json& s) { return s.contains("refused") && s["refused"].is_string(); });
  ASSERT_TRUE(refused.ok()) << refused.message() << k.log();
  EXPECT_EQ((*refused)["refused"], "downgrade");
  EXPECT_EQ((*refused)["phase"], "failed");
  EXPECT_EQ((*refused)["message"],
            "Norvanta 1.0.0 is older than 1.1.0, which has already run here; an older version "
            "starts only when rolled back on purpose");
  EXPECT_EQ((*refused)["target"]["commit"], "aaaa");
  EXPECT_EQ((*refused)["from"]["commit"], "bbbb");
  status = k.request({{"op", "status"}});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ((*status)["view"]["keeper"]["pid"], *b_keeper);
  EXPECT_EQ((*status)["view"]["hostPid"], b_view["hostPid"]);
  EXPECT_EQ((*status)["view"]["source"]["commit"], "bbbb");
  auto still = host_call(*ws_b, "still", "echo", {{"on", "b"}}, 10s);
  ASSERT_TRUE(still.ok()) << still.message();
  EXPECT_EQ((*still)["result"], Json({{"on", "b"}}));

  reader.reset();
  control.reset();
  stop_current_keeper(k);
  EXPECT_TRUE(wait_process_gone(counter_pid, 10s));
}

}  // namespace
}  // namespace nv::test
