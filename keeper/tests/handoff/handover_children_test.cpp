// A hand-over between real keepers under load: a byte stream through the front door, two
// windows, a terminal child printing a counter to an attached reader and a pipes child whose
// output waits with no reader. The children keep their pids, connections and output offsets.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "../children/harness.h"
#include "handover_fixture.h"

namespace nv::test {
namespace {

using children_test::Client;
using children_test::Json;

// The counter values in the terminal's output, in order.
std::vector<long> counters(const std::string& data) {
  static const std::regex kCount("n([0-9]+)\r?\n");
  std::vector<long> out;
  for (auto it = std::sregex_iterator(data.begin(), data.end(), kCount);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

TEST(HandoverUnderLoad, StreamWindowsAndChildrenCarryOnUntouched) {
  KeeperRun k;
  KeeperOptions options;
  options.env = {{"STANDIN_RAW_ECHO", "1"}};
  ASSERT_TRUE(k.start(options).ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << k.log();
  uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  pid_t host = (*view)["hostPid"].get<pid_t>();
  auto w1 = Window::attach(k.sock());
  auto w2 = Window::attach(k.sock());
  ASSERT_TRUE(w1.ok() && w2.ok());
  auto stream = EchoStream::open(door);
  ASSERT_TRUE(stream.ok()) << stream.message();
  std::string sock = k.data() + "/children.sock";
  auto control = children_test::control(sock);
  Json env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
  Json counter = children_test::spawn(
      *control, {{"kind", "pty"},
                 {"cmd", "/bin/sh"},
                 {"cwd", "/"},
                 {"env", env},
                 {"args", {"-c", "i=0; while :; do echo n$i; i=$((i+1)); sleep 0.005; done"}}});
  ASSERT_EQ(counter["ok"], true) << counter.dump();
  Json quiet = children_test::spawn(
      *control,
      {{"kind", "pipes"},
       {"cmd", "/bin/sh"},
       {"cwd", "/"},
       {"env", env},
       {"args", {"-c", "printf 'before\\n'; sleep 0.3; printf 'after\\n'; exec sleep 60"}}});
  ASSERT_EQ(quiet["ok"], true) << quiet.dump();
  int counter_pid = counter["child"]["pid"];
  int quiet_pid = quiet["child"]["pid"];
  auto reader = children_test::attach(sock, counter["child"]["id"]);
  ASSERT_TRUE(reader->read_until([](const std::string& d) { return counters(d).size() >= 20; }));

  auto answer = request_upgrade(k, keeper_program());
  ASSERT_TRUE(answer.ok() && (*answer)["ok"] == true) << k.log();
  ASSERT_EQ(k.wait_exit(20s), 0) << k.log();
  auto next = wait_new_keeper_pid(k, k.pid(), 10s);
  ASSERT_TRUE(next.ok()) << next.message() << k.log();
  EXPECT_NE(k.log().find("[keeper] children: took over " + sock + " from the previous keeper"),
            std::string::npos)
      << k.log();

  EXPECT_TRUE((*stream)->wait_progress(2048, 10s)) << k.log();
  auto status = k.request({{"op", "status"}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["view"]["hostPid"], host);
  EXPECT_EQ((*status)["view"]["status"]["port"], door);
  ASSERT_TRUE(k.request({{"op", "set_background"}, {"on", true}}).ok());
  for (Window* w : {&*w1, &*w2}) {
    auto event = w->event_where([&](const nlohmann::json& e) {
      return e.value("/view/keeper/pid"_json_pointer, 0u) == *next &&
             e.value("/view/background"_json_pointer, false);
    });
    EXPECT_TRUE(event.ok()) << event.message();
  }

  // The attached reader goes on where it was: every count once, in order.
  size_t before = counters(reader->data()).size();
  ASSERT_TRUE(reader->read_until([&](const std::string& d) {
    return counters(d).size() >= before + 100;
  })) << k.log();
  auto seen = counters(reader->data());
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], seen[i - 1] + 1) << "at line " << i;
  }
  // The control connection survived too, and the children are the same processes.
  Json list = control->request({{"op", "list"}});
  ASSERT_TRUE(list["children"].is_array()) << list.dump();
  std::vector<int> pids;
  for (const auto& child : list["children"]) pids.push_back(child.value("pid", -1));
  EXPECT_NE(std::find(pids.begin(), pids.end(), counter_pid), pids.end()) << list.dump();
  EXPECT_NE(std::find(pids.begin(), pids.end(), quiet_pid), pids.end()) << list.dump();
  // The output that waited with no reader is all there, from its first byte.
  auto late = children_test::attach(sock, quiet["child"]["id"]);
  EXPECT_TRUE(late->read_until([](const std::string& d) { return d == "before\nafter\n"; }, 5s))
      << late->data() << control->request({{"op", "list"}}).dump();

  auto finished = (*stream)->finish(10s);
  EXPECT_TRUE(finished.ok()) << finished.message();
  reader.reset();
  late.reset();
  control.reset();
  stop_current_keeper(k);
  EXPECT_TRUE(wait_process_gone(counter_pid, 10s));
}

}  // namespace
}  // namespace nv::test
