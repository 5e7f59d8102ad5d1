// The "switch" and "upgrade" requests in process over socket pairs: their refusals, the one
// build-switch slot, the route each request takes (recorded by doubles of the hand-over and
// adoption routes), what happens on routes without those services; and the swap's text helpers.
#include "keeper/service/switch_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "host_proc/reader.h"
#include "host_proc/supervisor.h"
#include "keeper/handoff/successor.h"
#include "keeper/server/control.h"
#include "keeper/server/state.h"
#include "keeper/source.h"
#include "keeper/swap.h"
#include "keeper/swap_hosts.h"
#include "keeper/wire.h"
#include "keeper_harness.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---- The swap's helpers ----

TEST(SwapText, DrainTime) {
  struct Row {
    const char* value;
    uint64_t ms;
  };
  // Spaces around the number and a leading plus are accepted, so " +2500 " gives 2500, and "0" is
  // a real value. A missing, signed-negative, fractional or empty value falls back to 10000 as a
  // whole: "2.5" does not become 2. The long number is 2^64, one more than uint64_t can hold, and
  // gets the fallback too instead of wrapping to 0.
  const Row rows[] = {
      {nullptr, 10000}, {" +2500 ", 2500}, {"2500", 2500}, {"-5", 10000},
      {"2.5", 10000},   {"", 10000},       {"+", 10000},   {"18446744073709551616", 10000},
      {"0", 0},
  };
  for (const auto& row : rows) {
    // A null value is shown as "(none)" because a null char pointer must not be streamed.
    EXPECT_EQ(drain_time_ms(row.value), row.ms) << (row.value ? row.value : "(none)");
  }
  EXPECT_EQ(drain_line(2500), "{\"op\":\"drain\",\"timeoutMs\":2500}\n");
}

// An empty array is a valid, empty list. One item that is not a string spoils the whole list, and
// a bare string is not taken as a list of one. Json{{"a", "b"}} is the object {"a":"b"} here,
// since nlohmann reads a list of string-first pairs as an object.
TEST(SwapText, StringLists) {
  EXPECT_EQ(*json_string_list(Json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_string_list(Json::array())->empty());
  for (const Json& bad : {Json::array({"a", 1}), Json(5), Json{{"a", "b"}}, Json(), Json("a")}) {
    EXPECT_FALSE(json_string_list(bad).ok()) << bad.dump();
  }
}

// Looks at the presence of the key and not at its value, so {"standby":false} is accepted as the
// awaited line too.
bool is_standby(const Json& v) {
  return v.is_object() && v.contains("standby");
}

// Runs read_awaited_line over a pipe that gets `output` and then, unless kept open, its end.
Result<Json> await_from(const std::string& output, bool keep_open,
                        std::chrono::milliseconds wait = 5s) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.ok());
  // The whole output is written before there is a reader. That works only while it fits in the
  // pipe's buffer; a much longer text would block here.
  EXPECT_TRUE(write_all_fd(pipe->write.get(), output).ok());
  // The write end lives in this local until the function returns. With keep_open the reader
  // therefore meets silence and has to run into its time limit, where a closed end would tell it
  // that the process is gone.
  UniqueFd writer = std::move(pipe->write);
  if (!keep_open) writer.reset();
  auto reader = new_host_reader(std::move(pipe->read));
  test::TempFolder tmp;
  UniqueFd log(::open((tmp.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  return read_awaited_line(*reader, wait, is_standby, log.get());
}

// The first line that parses and satisfies the predicate ends the wait. In the first case
// "booting", the empty line and "[1]" are passed over, the last being valid JSON but no object,
// and "later" plays no part in the result.
TEST(SwapText, StartCheck) {
  auto passed = await_from("booting\n\n[1]\n{\"standby\":false}\nlater\n", false);
  ASSERT_TRUE(passed.ok()) << passed.message();
  EXPECT_EQ(*passed, (Json{{"standby", false}}));

  // On failure the message quotes the output that was read, without its blank lines: the line of
  // three spaces between "two" and "three" is gone.
  auto exited = await_from("one\ntwo\n   \nthree\n", false);
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.message(), "it exited\none\ntwo\nthree");

  // Only the last six lines are kept; an unterminated last line counts.
  auto many = await_from("1\n2\n3\n4\n5\n6\n7\n{\"ready\":true}\nlast", false);
  // Nine lines went in, so 1, 2 and 3 drop out. {"ready":true} is JSON but not the awaited object,
  // so it counts as ordinary output and is quoted.
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.message(), "it exited\n4\n5\n6\n7\n{\"ready\":true}\nlast");

  // With no output the message ends after the reason, without a trailing line break.
  auto silent = await_from("", false);
  EXPECT_EQ(silent.message(), "it exited");

  // The wait is shown in whole seconds, rounded down, so 1200 ms reads "1s". The pipe stays open,
  // which makes this the time limit's case and not the exit's.
  auto late = await_from("still starting\n", true, 1200ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.message(), "no answer within 1s\nstill starting");
}

// ---- The requests ----

// What the doubles of the hand-over and adoption entries were asked.
struct Calls {
  // Guards log, because the doubles are called on the threads that serve requests while the test
  // reads from its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;  // "switch_handoff exe commit", "handoff ...", "adopt ..."

  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(std::move(line));
    changed.notify_all();
  }
  // Returns once n calls are recorded or after 10 s, whichever is first. On a timeout the shorter
  // log comes back as it is, so the caller's comparison is what fails.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 10s, [&] { return log.size() >= n; });
    return log;
  }
  // Does not wait. It suits calls made on the connection's own thread, which exchange() has joined
  // before it returns.
  std::vector<std::string> now() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

// A keeper's state without a running keeper: requests go through the real connection handler and
// its request handlers, while the routes behind them are doubles that only write down their call.
// The doubles do not release the build-switch slot, so after a recorded hand-over or adoption it
// stays taken until a test clears it.
struct Fixture {
  test::TempFolder tmp;
  std::shared_ptr<KeeperState> state = std::make_shared<KeeperState>();
  std::string host_dir;  // a host folder of build "bbbb"
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  explicit Fixture(bool doubles = true) {
    state->data_dir = tmp.path();
    state->info.pid = static_cast<uint32_t>(::getpid());
    state->info.data_dir = tmp.path();
    state->host = new_host_handle();
    // No host may start in these tests: the routes are what is looked at.
    stop_host(*state->host);
    state->started = std::chrono::steady_clock::now();
    state->timing.request_timeout_secs = 2;
    // Ending the keeper would end the test program, as both are one process here, so the exit hook
    // does nothing.
    state->exit_process = [](int) {};
    {
      // The inner block drops the lock as soon as the desired build is set, before the rest of the
      // setup.
      auto shared = state->shared.lock();
      (*shared)->desired = default_build_source();
    }
    host_dir = tmp.path() + "/host";
    ::mkdir(host_dir.c_str(), 0700);
    std::ofstream(host_dir + "/main.mjs") << "\n";
    // The commit in this file is the one that counts: a request that names this folder with commit
    // "x" still ends up with target "bbbb".
    std::ofstream(host_dir + "/bundle-info.json") << R"({"commit":"bbbb","builtAt":"7"})";
    // Starts from the routes of a keeper that has no such services. With doubles the three entries
    // are replaced; without them these stay, and the requests meet their failures.
    SwitchRoutes entries = unavailable_switch_routes();
    if (doubles) {
      // The lambdas hold their own shared pointer to the record, not the fixture, so a call from
      // another thread can still be written down safely if the fixture is already gone.
      auto c = calls;
      entries.spawn_switch_handoff_thread = [c](const std::shared_ptr<KeeperState>&,
                                                const std::string& exe, const BuildSource& t) {
        c->add("switch_handoff " + exe + " " + t.commit);
      };
      entries.spawn_handoff_thread = [c](const std::shared_ptr<KeeperState>&,
                                         const std::string& exe, const BuildSource& t) {
        c->add("handoff " + exe + " " + t.commit);
      };
      entries.adopt_build = [c](const std::shared_ptr<KeeperState>&,
                                std::optional<std::string> folder, const BuildSource& source,
                                AdoptionAsker asker) {
        // A missing folder is written as "-", and the brackets keep an empty commit visible:
        // "adopt upgrade - []".
        c->add(std::string("adopt ") + (asker == AdoptionAsker::kSwitch ? "switch " : "upgrade ") +
               folder.value_or("-") + " [" + source.commit + "]");
      };
    }
    state->build_requests = switch_request_handlers(std::move(entries));
  }

  // One request, and everything the keeper wrote before closing.
  std::string exchange(const Json& request) {
    auto pair = make_socket_pair();
    EXPECT_TRUE(pair.ok());
    // A lambda's captures are const by default, so the descriptor sits behind a shared pointer,
    // through which the thread can still move it into the handler.
    auto server = std::make_shared<UniqueFd>(std::move(pair->first));
    std::thread t([s = state, server] { handle_keeper_connection(s, std::move(*server)); });
    UniqueFd fd = std::move(pair->second);
    (void)write_all_fd(fd.get(), request.dump() + "\n");
    std::string out;
    char buf[4096];
    // Reads until the keeper closes its end, so a handler that kept the connection open would hang
    // the test. An empty result means that it closed without an answer.
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // After the join, whatever the connection's thread did to the state or the record is finished
    // and visible to the caller's checks.
    t.join();
    return out;
  }

  // These helpers take the lock for one expression and return a copy, so a test never holds the
  // lock while a request runs.
  bool switching() { return (*state->shared.lock())->switching; }
  void set_switching(bool on) { (*state->shared.lock())->switching = on; }
  std::optional<SwapView> swap_view() { return (*state->shared.lock())->swap; }
  BuildSource desired() { return (*state->shared.lock())->desired; }
};

// Answers are compared byte for byte. nlohmann::json sorts its keys, so refused("x") is
// {"error":"x","ok":false} and a line break.
std::string refused(const std::string& text) {
  return Json{{"ok", false}, {"error", text}}.dump() + "\n";
}
const std::string kOk = "{\"ok\":true}\n";

// A commit alone does not name a build to run: "abc" without a folder is refused, with or without
// a keeper executable. For an empty folder the two operations differ, as switch names the folder
// and upgrade gives its general refusal.
TEST(SwitchRequests, Refusals) {
  Fixture f;
  const std::string empty_dir = f.tmp.path() + "/empty";
  ::mkdir(empty_dir.c_str(), 0700);
  struct Row {
    Json request;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {{{"op", "switch"}}, refused("switch needs a source")},
      {{{"op", "switch"}, {"source", nullptr}}, refused("switch needs a source")},
      {{{"op", "switch"}, {"source", 5}}, refused("switch needs a source")},
      {{{"op", "switch"}, {"source", "dev"}}, refused("switch needs a source")},
      {{{"op", "switch"}, {"source", {{"hostDir", f.host_dir}}}}, refused("switch needs a source")},
      {{{"op", "switch"}, {"source", {{"commit", "abc"}}}}, refused("switch needs a host folder")},
      {{{"op", "switch"}, {"source", {{"commit", "abc"}}}, {"keeper", {{"exe", "/k"}}}},
       refused("switch needs a host folder")},
      {{{"op", "switch"}, {"source", {{"commit", "abc"}, {"hostDir", empty_dir}}}},
       refused("no host in " + empty_dir)},
      {{{"op", "upgrade"}}, refused("upgrade needs exe")},
      {{{"op", "upgrade"}, {"exe", 3}}, refused("upgrade needs exe")},
      {{{"op", "upgrade"}, {"exe", "/k"}}, refused("upgrade needs a source with a host folder")},
      {{{"op", "upgrade"}, {"exe", "/k"}, {"source", {{"commit", "dev"}}}},
       refused("upgrade needs a source with a host folder")},
      {{{"op", "upgrade"}, {"exe", "/k"}, {"source", {{"commit", "a"}, {"hostDir", empty_dir}}}},
       refused("upgrade needs a source with a host folder")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(f.exchange(row.request), row.answer) << row.request.dump();
    // A refusal must leave the slot free, or one bad request would block the good ones after it.
    EXPECT_FALSE(f.switching()) << row.request.dump();
  }
  EXPECT_TRUE(f.calls->now().empty());
  EXPECT_FALSE(f.swap_view());
}

// stat and exec would see "/x/k" of "/x/k\0junk"; a line break would split the log line.
TEST(SwitchRequests, AnExecutablePathWithAControlCharacterIsRefused) {
  Fixture f;
  const Json source = {{"commit", "x"}, {"hostDir", f.host_dir}};
  struct Row {
    std::string exe;
    std::string shown;
  };
  // The first path is given its length of 9 (4 + 1 + 4 bytes), because a plain literal would stop
  // at the NUL. The last ends in the two UTF-8 bytes of U+0085, a control character beyond ASCII,
  // so looking at single bytes below 0x20 would not find it.
  const std::vector<Row> rows = {
      {std::string("/x/k\0junk", 9), "\"/x/k\\0junk\""},
      {"/x/k\njunk", "\"/x/k\\njunk\""},
      {"/x/k\x7f", "\"/x/k\\u{7f}\""},
      {"/x/k\xc2\x85", "\"/x/k\\u{85}\""},
  };
  for (const Row& row : rows) {
    const std::string answer =
        refused("the executable path " + row.shown + " holds a NUL or a control character");
    EXPECT_EQ(f.exchange({{"op", "upgrade"}, {"exe", row.exe}, {"source", source}}), answer);
    EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}, {"keeper", {{"exe", row.exe}}}}),
              answer);
    EXPECT_FALSE(f.switching());
    // The same rule holds when the path is checked directly, outside a request; only the start of
    // the message differs.
    EXPECT_EQ(refuse_keeper_executable(row.exe), "the new build's executable path " + row.shown +
                                                     " holds a NUL or a control character");
  }
  EXPECT_TRUE(f.calls->now().empty());
  // Ordinary text beyond ASCII is no control character.
  EXPECT_FALSE(has_control_character("/opt/Norvanta \xc3\xa9t\xc3\xa9/k"));
}

TEST(SwitchRequests, PathsFromTheRequestAreLoggedQuoted) {
  Fixture f;
  // Printed raw, the line break in bundlePath would begin a second line that looks like one of the
  // keeper's own. Quoted, it stays within its line as a backslash and an n.
  const Json source = {{"commit", "x"}, {"hostDir", f.host_dir}, {"bundlePath", "/b\n[keeper] x"}};
  // The keeper's code runs in this process, so its log lines can be caught from the test's own
  // stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}}), kOk);
  f.set_switching(false);
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}, {"keeper", {{"exe", "/k/a\"b"}}}}),
            kOk);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[keeper] switching the host to bbbb (from \"/b\\n[keeper] x\")\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[keeper] switching to bbbb: the keeper first, from \"/k/a\\\"b\"\n"),
            std::string::npos)
      << log;
}

// Only the owner (this user or root) can change the program and every folder on its way, links
// followed; a root-owned sticky folder such as /tmp is safe.
TEST(SwitchRequests, TheNewKeeperProgramAndItsFoldersMustBeSafeFromOtherUsers) {
  test::TempFolder tmp;
  const std::string root = tmp.path();
  // The mode given to mkdir is cut by the umask, so chmod sets the exact one; otherwise 0777 could
  // quietly become 0755 and the refusals below would not be tested.
  auto folder = [&](const std::string& rel, mode_t mode) {
    const std::string p = root + "/" + rel;
    ::mkdir(p.c_str(), 0700);
    ::chmod(p.c_str(), mode);
    return p;
  };
  auto program = [&](const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string safe = folder("safe", 0755);
  const std::string open = folder("open", 0777);
  const std::string group = folder("group", 0775);
  const std::string sticky = folder("sticky", 01777);
  const std::string others = folder("others", 0755);
  // The folder itself has a strict mode, but its parent can be changed by anyone, who could then
  // put another folder in its place.
  const std::string inner = folder("open/inner", 0755);
  // Giving a folder to another user needs root, so the test stops here when it runs as an ordinary
  // user.
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);

  const std::string ok = program(safe + "/k", 0755);
  const std::string ok_sticky = program(sticky + "/k", 0755);
  const std::string in_open = program(open + "/k", 0755);
  const std::string in_group = program(group + "/k", 0755);
  const std::string below_open = program(inner + "/k", 0755);
  const std::string in_others = program(others + "/k", 0755);
  const std::string writable = program(safe + "/w", 0775);
  const std::string foreign = program(safe + "/f", 0755);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // Two links, one for each way to go wrong: this one lies in an open folder and points to a good
  // program, the next lies in a good folder and points into an open one. Checking only the link's
  // path or only its target would let one of them through.
  const std::string link_in_open = open + "/link";
  ASSERT_EQ(::symlink(ok.c_str(), link_in_open.c_str()), 0);
  const std::string link_to_open = safe + "/to-open";
  ASSERT_EQ(::symlink(in_open.c_str(), link_to_open.c_str()), 0);

  EXPECT_EQ(refuse_keeper_executable(ok), std::nullopt);
  EXPECT_EQ(refuse_keeper_executable(ok_sticky), std::nullopt);
  const std::string changed = "can be changed by other users";
  // The message names the path as it was asked for and the folder at fault. These can be far
  // apart: for link_to_open the path lies in "safe" and the folder is "open", and for below_open
  // it is the parent and not "inner".
  auto lies_in = [&](const std::string& exe, const std::string& dir) {
    return "the new build's executable at " + exe + " lies in " + dir +
           ", which other users can change";
  };
  EXPECT_EQ(refuse_keeper_executable(in_open), lies_in(in_open, open));
  EXPECT_EQ(refuse_keeper_executable(in_group), lies_in(in_group, group));
  EXPECT_EQ(refuse_keeper_executable(below_open), lies_in(below_open, open));
  EXPECT_EQ(refuse_keeper_executable(in_others), lies_in(in_others, others));
  EXPECT_EQ(refuse_keeper_executable(link_in_open), lies_in(link_in_open, open));
  EXPECT_EQ(refuse_keeper_executable(link_to_open), lies_in(link_to_open, open));
  EXPECT_EQ(refuse_keeper_executable(writable),
            "the new build's executable at " + writable + " " + changed);
  EXPECT_EQ(refuse_keeper_executable(foreign),
            "the new build's executable at " + foreign + " " + changed);
  // A folder is not accepted as a program, and a bare name such as "k" is not found through a
  // search path.
  EXPECT_EQ(refuse_keeper_executable(safe), "the new build's executable is not at " + safe);
  EXPECT_EQ(refuse_keeper_executable("k"), "the new build's executable is not at k");
}

// The slot is set by hand, as if another switch were running, and is shared by the host-only
// switch, the keeper-first switch and the upgrade.
TEST(SwitchRequests, OneSlot) {
  Fixture f;
  f.set_switching(true);
  const Json source = {{"commit", "x"}, {"hostDir", f.host_dir}};
  const Json requests[] = {
      {{"op", "switch"}, {"source", source}},
      {{"op", "switch"}, {"source", source}, {"keeper", {{"exe", "/new/keeper"}}}},
      {{"op", "upgrade"}, {"exe", "/new/keeper"}, {"source", source}},
  };
  for (const Json& request : requests) {
    EXPECT_EQ(f.exchange(request), refused("a build switch is already in progress"))
        << request.dump();
    // The slot belongs to the switch that took it, so a refused request must not release it on its
    // way out.
    EXPECT_TRUE(f.switching());
  }
  EXPECT_EQ(f.exchange({{"op", "restart"}}), refused("a build switch is in progress"));
  EXPECT_TRUE(f.calls->now().empty());
}

TEST(SwitchRequests, OfTwoRacingRequestsOneGetsTheSlot) {
  // One round may happen to run the two requests one after the other; repeating with a fresh
  // fixture gives real overlaps a chance.
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    // The request takes the keeper-first route because its double keeps the slot. A host-only
    // switch without a ready host releases it before it ends, so both requests could rightly get
    // an ok.
    const Json request = {{"op", "switch"},
                          {"source", {{"commit", "x"}, {"hostDir", f.host_dir}}},
                          {"keeper", {{"exe", "/new/keeper"}}}};
    std::string a, b;
    std::thread ta([&] { a = f.exchange(request); });
    std::thread tb([&] { b = f.exchange(request); });
    ta.join();
    tb.join();
    // Which thread wins is open, so the answers are compared without their order.
    std::multiset<std::string> answers = {a, b};
    EXPECT_EQ(answers,
              (std::multiset<std::string>{kOk, refused("a build switch is already in progress")}));
    EXPECT_EQ(f.calls->now().size(), 1u);
  }
}

TEST(SwitchRequests, Routes) {
  Fixture f;
  const Json source = {{"commit", "ignored"}, {"hostDir", f.host_dir}, {"bundlePath", "/b/B.app"}};
  // The expected target is read from the same folder, so the commit "ignored" in the request has
  // no effect on it.
  const BuildSource target = read_build_info(f.host_dir, "/b/B.app", std::nullopt);
  ASSERT_EQ(target.commit, "bbbb");

  // Host only, no ready host: the target becomes the desired build, nothing swaps.
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}}), kOk);
  EXPECT_EQ(f.desired(), target);
  EXPECT_FALSE(f.switching());
  EXPECT_FALSE(f.swap_view());

  // "dev" stands for the default build and is accepted without a host folder, unlike other
  // commits.
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", {{"commit", "dev"}}}}), kOk);
  EXPECT_EQ(f.desired(), default_build_source());

  // The keeper already is the target build: host only, though an executable was named.
  f.state->info.build = target;
  // The route depends on whether the keeper's own build equals the target, not on whether an
  // executable was named; with equal builds there is nothing to hand over.
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}, {"keeper", {{"exe", "/k/same"}}}}),
            kOk);
  EXPECT_EQ(f.desired(), target);
  EXPECT_TRUE(f.calls->now().empty());

  // Another build: the keeper first, holding the slot.
  f.state->info.build = default_build_source();
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}, {"keeper", {{"exe", "/k/new"}}}}),
            kOk);
  EXPECT_EQ(f.calls->now(), (std::vector<std::string>{"switch_handoff /k/new bbbb"}));
  EXPECT_TRUE(f.switching());

  f.set_switching(false);
  // An upgrade uses the plain hand-over entry and not the one for switches, so the two can go on
  // differently afterwards.
  EXPECT_EQ(f.exchange({{"op", "upgrade"}, {"exe", "/k/up"}, {"source", source}}), kOk);
  EXPECT_EQ(f.calls->now().back(), "handoff /k/up bbbb");
  EXPECT_TRUE(f.switching());
}

TEST(SwitchRequests, SignedKeepersVerifyEveryBuildFirst) {
  Fixture f;
  // With this carried build in place, switches and upgrades go to adopt_build and not to the
  // hand-over entries.
  f.state->carried = CarriedBuild{f.tmp.path() + "/content/1.0.0", "1.0.0", true};
  struct Row {
    Json request;
    std::string call;
  };
  // The content folder comes from the keeper executable's bundle if there is one, else from
  // bundlePath, else it is absent. The last row names both, N.app by its executable and M.app by
  // its path, and N.app wins; "/x/y" lies in no bundle and gives "-". Here "abc" needs no host
  // folder, since the folder to run comes out of the adoption.
  const std::vector<Row> rows = {
      {{{"op", "switch"},
        {"source", {{"commit", "abc"}}},
        {"keeper", {{"exe", "/b/N.app/Contents/MacOS/norvanta-keeper"}}}},
       "adopt switch /b/N.app/Contents/Resources/content [abc]"},
      {{{"op", "switch"}, {"source", {{"commit", "abc"}, {"bundlePath", "/b/M.app"}}}},
       "adopt switch /b/M.app/Contents/Resources/content [abc]"},
      {{{"op", "switch"}, {"source", {{"commit", "abc"}}}}, "adopt switch - [abc]"},
      {{{"op", "upgrade"}, {"exe", "/x/y"}}, "adopt upgrade - []"},
      {{{"op", "upgrade"},
        {"exe", "/b/N.app/Contents/MacOS/norvanta-keeper"},
        {"source", {{"commit", "abc"}, {"bundlePath", "/b/M.app"}}}},
       "adopt upgrade /b/N.app/Contents/Resources/content [abc]"},
  };
  size_t n = 0;
  for (const auto& row : rows) {
    f.set_switching(false);
    EXPECT_EQ(f.exchange(row.request), kOk) << row.request.dump();
    // Waits for the nth call, as the adoption may be recorded after the answer was sent. The
    // refused repeat below adds no call, so n stays in step with the rows.
    EXPECT_EQ(f.calls->wait_for(++n).back(), row.call);
    EXPECT_TRUE(f.switching());
    EXPECT_EQ(f.exchange(row.request), refused("a build switch is already in progress"));
  }
  // Refusals still come first.
  f.set_switching(false);
  EXPECT_EQ(f.exchange({{"op", "switch"}}), refused("switch needs a source"));
  EXPECT_EQ(f.exchange({{"op", "upgrade"}}), refused("upgrade needs exe"));
}

TEST(SwitchRequests, WithoutHandOverOrVerificationTheRequestEndsAsThoseFailures) {
  Fixture f(/*doubles=*/false);
  const Json source = {{"commit", "x"}, {"hostDir", f.host_dir}};
  const std::string reason(kNoHandoffReason);

  // An upgrade: a failed view, the slot released.
  EXPECT_EQ(f.exchange({{"op", "upgrade"}, {"exe", "/k/up"}, {"source", source}}), kOk);
  auto view = f.swap_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->phase, SwapPhase::kFailed);
  // The view holds the reason twice: inside a full sentence for the failed switch, and bare in
  // keeper_message.
  EXPECT_EQ(view->message, "could not hand over to the new build's keeper: " + reason);
  EXPECT_EQ(view->keeper_message, reason);
  EXPECT_EQ(view->target.commit, "bbbb");
  EXPECT_FALSE(f.switching());

  // A switch falls back to the host alone, carrying the reason.
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}, {"keeper", {{"exe", "/k/new"}}}}),
            kOk);
  view = f.swap_view();
  ASSERT_TRUE(view);
  // The keeper's part failed but the host's part went through, so the phase is done and
  // keeper_message is the only trace of the failure.
  EXPECT_EQ(view->phase, SwapPhase::kDone);
  EXPECT_EQ(view->keeper_message, reason);
  EXPECT_EQ(f.desired().commit, "bbbb");
  EXPECT_FALSE(f.switching());

  // A signed keeper refuses what it cannot verify.
  f.state->carried = CarriedBuild{f.tmp.path() + "/content/1.0.0", "1.0.0", true};
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}}), kOk);
  // The refusal can come after the ok, so this polls for up to 5 s (500 times 10 ms). The view is
  // read only once the slot is free, and must show the failure by then, not the "done" of the
  // switch before.
  for (int i = 0; i < 500 && f.switching(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.switching());
  view = f.swap_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->phase, SwapPhase::kFailed);
  EXPECT_EQ(view->refused, "content");
}

// A keeper-first switch goes on in the new keeper, which starts the swap with no message. When
// its host is not ready there is nothing to swap: the switch still ends, and windows see it end.
TEST(SwitchRequests, ASwitchThatContinuesAHandOverEndsItsPhaseWithoutASwap) {
  Fixture f;
  auto pair = make_socket_pair();
  ASSERT_TRUE(pair.ok());
  auto server = std::make_shared<UniqueFd>(std::move(pair->first));
  std::thread window_thread(
      [s = f.state, server] { handle_keeper_connection(s, std::move(*server)); });
  UniqueFd window = std::move(pair->second);
  ASSERT_TRUE(write_all_fd(window.get(), "{\"op\":\"attach\",\"protocol\":1}\n").ok());
  // The reader gets its own copy of the descriptor, while window keeps the original for the end of
  // the test.
  ConnectionReader lines(window.duplicate(3).value());
  // An error and the end of the stream both come back as an empty string.
  auto next_line = [&] {
    auto line = read_request_line(lines);
    return line.ok() && *line ? **line : std::string();
  };
  // Both lines must be read off first, or the check further down would see the attach's event in
  // place of the switch's.
  next_line();  // the reply
  next_line();  // the attach's own event

  const BuildSource target = read_build_info(f.host_dir, std::nullopt, std::nullopt);
  {
    // The guard must be gone before start_switch, which works on the same shared state.
    auto shared = f.state->shared.lock();
    KeeperShared& s = **shared;
    s.status = HostStatus::failed("the host kept exiting");
    SwapView handing_over;
    handing_over.phase = SwapPhase::kHandingOver;
    handing_over.target = target;
    // An arbitrary start time that a new view would not have: finding 1234 again shows that the
    // hand-over's view was carried on.
    handing_over.started_at = 1234;
    s.swap = handing_over;
    s.switching = true;  // taken by the hand-over, held across it
  }
  start_switch(f.state, target, std::nullopt, -1);

  auto view = f.swap_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->phase, SwapPhase::kDone);
  EXPECT_EQ(view->target.commit, "bbbb");
  EXPECT_EQ(view->started_at, 1234u);
  EXPECT_FALSE(f.switching());
  EXPECT_EQ(f.desired(), target);
  const Json event = Json::parse(next_line(), nullptr, false);
  EXPECT_EQ(event["view"]["swap"]["phase"], "done") << event.dump();

  // A plain switch without a ready host and without a running switch's view publishes none.
  (*f.state->shared.lock())->swap.reset();
  // Same call, but with no view to bring to an end: the desired build may change, yet windows are
  // not shown a swap that never happened.
  start_switch(f.state, target, std::nullopt, -1);
  EXPECT_FALSE(f.swap_view());

  // The keeper's side sees the end of the connection only when both copies of the descriptor are
  // closed, the reader's and the window's. With one left open, the join below would wait forever.
  lines = ConnectionReader(UniqueFd());
  window.reset();
  window_thread.join();
}

// Once the shared state is poisoned, none of the three routes may act on it or report success: the
// connection just closes, which exchange() returns as an empty string.
TEST(SwitchRequests, APoisonedStateGetsNoAnswer) {
  Fixture f;
  f.state->shared.poison_for_test();
  const Json source = {{"commit", "x"}, {"hostDir", f.host_dir}};
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}}), "");
  EXPECT_EQ(f.exchange({{"op", "switch"}, {"source", source}, {"keeper", {{"exe", "/k"}}}}), "");
  EXPECT_EQ(f.exchange({{"op", "upgrade"}, {"exe", "/k"}, {"source", source}}), "");
  // Looks at the doubles' own record, since switching() or swap_view() would have to lock the
  // poisoned state.
  EXPECT_TRUE(f.calls->now().empty());
}

}  // namespace
}  // namespace nv
