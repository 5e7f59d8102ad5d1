// The window's side of keeper mode without a window: the status mirror and the events it sends,
// the build snapshot's text, the attach against real sockets (a keeper stand-in in this process,
// and a socket served by another user), the link's back-off and its giving up, and the small
// tables of the desktop effects and the relaunch check.
#include "lib/keeper_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/json_read.h"
#include "keeper/wire.h"
#include "lib/host_snapshot.h"
#include "lib/keeper_mirror.h"
#include "lib/link_state.h"
#include "lib/relaunch_readiness.h"
#include "plugin_ops/desktop_effects.h"
#include "plugin_ops/front_end_path.h"
#include "program/program_process.h"
#include "support/temp_dir.h"
#include "webview/main_thread.h"
#include "webview/rasteriser.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempFolder;

// The events the page would receive, as (name, payload text), collected on the test's thread.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // guarded by mu
  std::shared_ptr<webview::Outbound> out;

  Events() {
    webview::mark_main_thread();  // the test's thread delivers, as the main loop would
    out = webview::Outbound::create([this](const std::string& batch) {
      std::lock_guard<std::mutex> g(mu);
      for (const auto& m : nlohmann::ordered_json::parse(batch)) {
        seen.emplace_back(m["event"].get<std::string>(), m["payload"].dump());
      }
    });
  }
  webview::Emitter emitter() { return webview::Emitter(out); }
  // Delivers what was posted and takes it.
  std::vector<std::pair<std::string, std::string>> take() {
    out->flush();
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(seen, {});
  }
};

BuildSource build(std::string commit) {
  BuildSource b;
  b.commit = std::move(commit);
  return b;
}

std::shared_ptr<LinkState> new_link(const std::string& data_dir, LinkTiming timing = {}) {
  LaunchFacts facts;
  facts.use_keeper = true;
  return std::make_shared<LinkState>(data_dir, build("abc"), std::nullopt, facts, true, timing);
}

KeeperView view_with(HostStatus status) {
  KeeperView v;
  v.keeper.pid = 42;
  v.keeper.version = "1";
  v.keeper.data_dir = "/d";
  v.status = std::move(status);
  v.source = build("abc");
  return v;
}

json value_of(const KeeperView& v) {
  return keeper_view_json(v);
}

TEST(KeeperMirror, ViewsUpdateTheAddressAndTheFailureAndAnnounceOnlyChanges) {
  auto link = new_link("/tmp/none");
  Events events;
  auto e = events.emitter();

  apply_keeper_view(*link, e, nullptr);
  json no_busy = value_of(view_with(HostStatus::starting()));
  no_busy.erase("busy");
  apply_keeper_view(*link, e, &no_busy);
  json null_view = nullptr;
  apply_keeper_view(*link, e, &null_view);
  EXPECT_TRUE(events.take().empty());
  EXPECT_FALSE((*link->guarded.lock())->last_view);

  KeeperView ready = view_with(HostStatus::ready(4100, "tok"));
  json ready_value = value_of(ready);
  apply_keeper_view(*link, e, &ready_value);
  auto seen = events.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{
                         "host-status", R"({"state":"ready","port":4100,"token":"tok"})"}));
  EXPECT_EQ(seen[1],
            (std::pair<std::string, std::string>{
                "host-build", R"({"mode":"keeper","app":{"commit":"abc"},"host":{"commit":"abc"},)"
                              R"("sameBuild":true,"background":false,"busy":false})"}));
  EXPECT_EQ((*link->guarded.lock())->host_endpoint, (HostInfo{4100, "tok"}));

  // Another window attached and a new host pid: stored, not announced.
  ready.attached = 3;
  ready.host_pid = 77;
  ready_value = value_of(ready);
  apply_keeper_view(*link, e, &ready_value);
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ((*link->guarded.lock())->last_view->attached, 3u);

  json failed = value_of(view_with(HostStatus::failed("it \"broke\"\nhere")));
  apply_keeper_view(*link, e, &failed);
  seen = events.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, R"({"state":"failed","message":"it \"broke\"\nhere"})");
  {
    auto g = link->guarded.lock();
    EXPECT_FALSE((*g)->host_endpoint);
    EXPECT_EQ((*g)->last_error, "it \"broke\"\nhere");
  }
  json restarting = value_of(view_with(HostStatus::restarting(2)));
  apply_keeper_view(*link, e, &restarting);
  EXPECT_EQ(events.take().at(0).second, R"({"state":"restarting","attempt":2})");
  EXPECT_EQ((*link->guarded.lock())->last_error, "it \"broke\"\nhere");
  // Ready clears the failure even when nothing else changed.
  apply_keeper_view(*link, e, &ready_value);
  EXPECT_FALSE((*link->guarded.lock())->last_error);
  EXPECT_EQ(events.take().size(), 2u);

  link->guarded.poison_for_test();
  apply_keeper_view(*link, e, &failed);
  EXPECT_TRUE(events.take().empty());
  std::string text;
  write_host_snapshot(build_host_snapshot(*link), text);
  EXPECT_EQ(text, R"({"mode":""})");
}

TEST(HostSnapshot, KeysInOrderAbsentOnesLeftOut) {
  auto link = new_link("/tmp/none");
  std::string text;
  (*link->guarded.lock())->attach_same_build = false;
  write_host_snapshot(build_host_snapshot(*link), text);
  EXPECT_EQ(text, R"({"mode":"keeper","app":{"commit":"abc"},"sameBuild":false})");

  KeeperView v = view_with(HostStatus::starting());
  v.source = build("other");
  v.keeper.build = build("abc");
  v.background = true;
  v.keeps_agents = true;
  SwapView swap;
  swap.phase = SwapPhase::kStandby;
  swap.target = build("t");
  swap.started_at = 9;
  swap.refused = "no-content";
  v.swap = swap;
  {
    auto g = link->guarded.lock();
    (*g)->last_view = v;
    (*g)->was_relaunched = true;
  }
  text.clear();
  write_host_snapshot(build_host_snapshot(*link), text);
  EXPECT_EQ(
      text,
      R"({"mode":"keeper","app":{"commit":"abc"},"host":{"commit":"other"},"sameBuild":false,)"
      R"("keeper":{"commit":"abc"},"keeperSameBuild":true,"background":true,)"
      R"("swap":{"phase":"standby","target":{"commit":"t"},"rolledBack":false,)"
      R"("refused":"no-content","startedAt":9},"keepsAgents":true,"busy":false,)"
      R"("relaunched":true})");
}

// A keeper stand-in on a real socket: answers "status" and the attach with the given line, then
// pushes the given lines and keeps the attached connection open until the test closes it.
class FakeKeeper {
 public:
  FakeKeeper(std::string path, std::string attach_answer, std::vector<std::string> pushed = {})
      : path_(std::move(path)), answer_(std::move(attach_answer)), pushed_(std::move(pushed)) {
    auto addr = unix_address(path_);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr->addr), addr->len), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeKeeper() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    drop_attached();
  }
  int attaches() const { return attaches_.load(); }
  // Ends every attached connection, as a keeper that stops does.
  void drop_attached() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& fd : attached_) ::shutdown(fd.get(), SHUT_RDWR);
    attached_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      UniqueFd dup(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
      ConnectionReader reader(std::move(dup));
      auto line = read_request_line(reader);
      if (!line || !line->has_value()) continue;
      auto request = parse_json(**line);
      if (!request) continue;
      std::string op = (*request)["op"];
      if (op == "status") {
        (void)write_all_fd(conn.get(), R"({"ok":true,"view":null})"
                                       "\n");
        continue;
      }
      ++attaches_;
      std::string out = answer_ + "\n";
      for (const auto& p : pushed_) out += p + "\n";
      (void)write_all_fd(conn.get(), out);
      std::lock_guard<std::mutex> g(mu_);
      attached_.push_back(std::move(conn));
    }
  }

  std::string path_;
  std::string answer_;
  std::vector<std::string> pushed_;
  UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> attaches_{0};
  std::mutex mu_;
  std::vector<UniqueFd> attached_;  // guarded by mu_
};

LinkTiming fast_timing() {
  LinkTiming t;
  t.backoff_base = std::chrono::milliseconds(1);
  t.backoff_cap = std::chrono::milliseconds(10);
  t.keeper_start_wait = std::chrono::milliseconds(200);
  t.keeper_probe_pause = std::chrono::milliseconds(5);
  return t;
}

// Waits until the link thread has ended.
bool wait_link_ended(LinkState& link,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!(*link.guarded.lock())->link_running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(KeeperLink, SixRefusedAttachesGiveUpWithTheRefusalAndRestartingAttemptsOneToFive) {
  TempFolder dir;
  auto link = new_link(dir.path(), fast_timing());
  FakeKeeper keeper(link->sock_path, R"({"ok":false})");
  Events events;
  start_keeper_link(link, events.emitter());
  ASSERT_TRUE(wait_link_ended(*link));
  std::vector<std::string> statuses;
  for (auto& [name, payload] : events.take()) statuses.push_back(payload);
  EXPECT_EQ(statuses,
            (std::vector<std::string>{
                R"({"state":"restarting","attempt":1})", R"({"state":"restarting","attempt":2})",
                R"({"state":"restarting","attempt":3})", R"({"state":"restarting","attempt":4})",
                R"({"state":"restarting","attempt":5})",
                R"({"state":"failed","message":"the keeper refused the attach"})"}));
  EXPECT_EQ(keeper.attaches(), 6);
  EXPECT_EQ((*link->guarded.lock())->last_error, "the keeper refused the attach");
}

TEST(KeeperLink, AttachedConnectionsThatEndGiveUpAsLostAndKeepRelaunchedAndSameBuild) {
  TempFolder dir;
  auto link = new_link(dir.path(), fast_timing());
  KeeperView v = view_with(HostStatus::ready(5000, "t"));
  std::string answer =
      R"({"ok":true,"sameBuild":false,"relaunched":true,"view":)" + value_of(v).dump() + "}";
  // Unknown lines and other events are ignored; the pushed status replaces the answer's view.
  KeeperView pushed = view_with(HostStatus::ready(5001, "u"));
  FakeKeeper keeper(link->sock_path, answer,
                    {"not json", R"({"event":"other"})",
                     R"({"event":"status","view":)" + value_of(pushed).dump() + "}"});
  Events events;
  start_keeper_link(link, events.emitter());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!wait_link_ended(*link, std::chrono::milliseconds(5)) &&
         std::chrono::steady_clock::now() < deadline) {
    {
      auto g = link->guarded.lock();
      // Once attached with an address, the connection ends, as a stopping keeper ends it. (The
      // pushed view and the answer's may be applied in either order.)
      if ((*g)->attached_fd < 0 || !(*g)->host_endpoint) continue;
      EXPECT_TRUE((*g)->host_endpoint->port == 5000 || (*g)->host_endpoint->port == 5001);
    }
    keeper.drop_attached();
  }
  ASSERT_FALSE((*link->guarded.lock())->link_running);
  EXPECT_EQ(keeper.attaches(), 6);
  auto g = link->guarded.lock();
  EXPECT_EQ((*g)->last_error, std::string(kLostConnectionText));
  EXPECT_TRUE((*g)->was_relaunched);
  EXPECT_EQ((*g)->attach_same_build, false);
  EXPECT_EQ((*g)->attached_fd, -1);
  EXPECT_FALSE((*g)->last_view);
}

// A view's text with one more key given twice: `repeat` ("\"busy\":true") put first into the
// object found at `at` ("{" for the view itself, "\"keeper\":{" for a record inside it).
std::string with_repeat(const KeeperView& v, const std::string& at, const std::string& repeat) {
  std::string text = value_of(v).dump();
  size_t pos = text.find(at);
  EXPECT_NE(pos, std::string::npos) << text;
  return text.insert(pos + at.size(), repeat + ",");
}

// A view with a key given twice cannot be read: the attach answer goes ahead without its view,
// and a pushed status carrying one is ignored; the next well-formed view applies.
TEST(KeeperLink, ViewsWithAKeyGivenTwiceAreIgnoredAndTheAttachGoesAhead) {
  TempFolder dir;
  auto link = new_link(dir.path(), fast_timing());
  std::string answer =
      R"({"ok":true,"relaunched":true,"view":)" +
      with_repeat(view_with(HostStatus::ready(5000, "a")), "\"keeper\":{", "\"pid\":7") + "}";
  KeeperView busy = view_with(HostStatus::ready(5001, "b"));
  busy.busy = false;
  std::string repeated_busy = with_repeat(busy, "{", "\"busy\":true");
  ASSERT_TRUE(parse_json(repeated_busy));  // well-formed JSON: only the repeat makes it unreadable
  KeeperView good = view_with(HostStatus::ready(5002, "c"));
  FakeKeeper keeper(link->sock_path, answer,
                    {R"({"event":"status","view":)" + repeated_busy + "}",
                     R"({"event":"status","view":)" + value_of(busy).dump() + R"(,"view":)" +
                         value_of(busy).dump() + "}",
                     R"({"event":"status","view":)" + value_of(good).dump() + "}"});
  Events events;
  start_keeper_link(link, events.emitter());
  // The well-formed view's status event is what the wait is for: the reader announces a view
  // after it has stored it, so the stored address alone can come before the event does. The
  // answer's "relaunched" is stored by the attach, which may come after the reader's events.
  const std::string good_status = R"({"state":"ready","port":5002,"token":"c"})";
  std::vector<std::string> statuses;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    for (auto& [name, payload] : events.take()) {
      if (name == "host-status") statuses.push_back(payload);
    }
    bool relaunched = (*link->guarded.lock())->was_relaunched;
    if (relaunched && !statuses.empty() && statuses.back() == good_status) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the well-formed view never applied; statuses: " << ::testing::PrintToString(statuses);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(keeper.attaches(), 1);
  EXPECT_EQ((*link->guarded.lock())->host_endpoint, (HostInfo{5002, "c"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{good_status}));
  close_link_for_exit(*link);
  ASSERT_TRUE(wait_link_ended(*link));
}

TEST(KeeperLink, FinalExitEndsTheAttachedLinkWithoutAnotherAttempt) {
  TempFolder dir;
  auto link = new_link(dir.path(), fast_timing());
  FakeKeeper keeper(link->sock_path, R"({"ok":true})");
  Events events;
  start_keeper_link(link, events.emitter());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((*link->guarded.lock())->attached_fd < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close_link_for_exit(*link);
  ASSERT_TRUE(wait_link_ended(*link));
  EXPECT_EQ(keeper.attaches(), 1);
  for (auto& [name, payload] : events.take())
    EXPECT_EQ(payload.find("restarting"), std::string::npos);
  // A stopped link does not start again.
  start_keeper_link(link, events.emitter());
  EXPECT_FALSE((*link->guarded.lock())->link_running);
}

// The final exit stops a link that waits out a long pause between attempts, and has joined its
// thread when it returns: nothing of the link runs on past the window.
TEST(KeeperLink, TheFinalExitEndsALinkInItsPauseAndJoinsItsThread) {
  TempFolder dir;
  LinkTiming timing = fast_timing();
  timing.backoff_base = std::chrono::minutes(10);
  timing.backoff_cap = std::chrono::minutes(10);
  auto link = new_link(dir.path(), timing);
  FakeKeeper keeper(link->sock_path, R"({"ok":false})");
  Events events;
  start_keeper_link(link, events.emitter());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (keeper.attaches() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(keeper.attaches(), 1);
  close_link_for_exit(*link);
  EXPECT_FALSE((*link->guarded.lock())->link_running);
  EXPECT_EQ(link->thread.count(), 0u);
  EXPECT_EQ(keeper.attaches(), 1);
}

// The window hands its build to the keeper and receives host tokens: a socket served by another
// user is refused before anything is written.
TEST(KeeperLink, ASocketServedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process under another user";
  TempFolder dir;
  std::string shared = dir.path() + "/shared";
  fs::create_directory(shared);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  auto link = new_link(shared, fast_timing());
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto addr = unix_address(link->sock_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr->addr), addr->len) != 0 || ::listen(fd, 4)) {
      ::_exit(4);
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) (void)!::write(c, "{\"ok\":true}\n", 12);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Events events;
  auto error = attach_keeper(link, events.emitter());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(error, "cannot reach the keeper at " + link->sock_path +
                       ": the socket is served by another user (Ok(65534))");
  EXPECT_TRUE(events.take().empty());
}

TEST(KeeperLink, AttachFailureTexts) {
  TempFolder dir;
  auto link = new_link(dir.path(), fast_timing());
  Events events;
  EXPECT_EQ(attach_keeper(link, events.emitter()), "cannot reach the keeper at " + link->sock_path +
                                                       ": No such file or directory (os error 2)");
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {R"x({"ok":false,"error":"keeper protocol mismatch (keeper 2, app 1)"})x",
       "keeper protocol mismatch (keeper 2, app 1)"},
      {R"({"ok":false})", "the keeper refused the attach"},
      {R"("ok")", "the keeper refused the attach"},
      // A key given twice outside the view refuses the answer.
      {R"({"ok":true,"ok":true})", "the keeper's answer is not JSON: duplicate field `ok`"},
      {R"({"ok":true,"sameBuild":{"a":1,"a":2}})",
       "the keeper's answer is not JSON: duplicate field `sameBuild`"},
  };
  for (const auto& c : cases) {
    fs::remove(link->sock_path);
    FakeKeeper keeper(link->sock_path, c.answer);
    EXPECT_EQ(attach_keeper(link, events.emitter()), c.error) << c.answer;
  }
  fs::remove(link->sock_path);
  FakeKeeper not_json(link->sock_path, "{nope");
  auto error = attach_keeper(link, events.emitter());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("the keeper's answer is not JSON: ", 0), 0u) << *error;
}

TEST(FrontEndPath, ChecksInOrder) {
  TempFolder dir;
  std::string d = dir.path();
  fs::create_directory(d + "/real");
  std::ofstream(d + "/real/f") << "x";
  fs::create_directory_symlink(d + "/real", d + "/link");
  fs::create_symlink(d + "/real/f", d + "/real/flink");
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"/", ""},
      {d + "/real/f", ""},
      {d + "//real/./f/", ""},
      {"", "path is not absolute: "},
      {"rel/f", "path is not absolute: rel/f"},
      {"~/f", "path is not absolute: ~/f"},
      {"/tmp/../etc/passwd", "path contains parent traversal: /tmp/../etc/passwd"},
      {d + "/nope/f",
       "could not inspect path component " + d + "/nope: No such file or directory (os error 2)"},
      {d + "/link/f", "path component is a symbolic link: " + d + "/link"},
      {d + "/real/flink", "path component is a symbolic link: " + d + "/real/flink"},
  };
  for (const auto& c : cases) {
    auto r = validate_front_end_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.message();
      if (r) {
        EXPECT_EQ(*r, c.path);
      }
    } else {
      EXPECT_FALSE(r) << c.path;
      if (!r) {
        EXPECT_EQ(r.message(), c.error);
      }
    }
  }
}

TEST(DesktopEffects, SoundsAndEditorCandidates) {
  struct Sound {
    std::string kind;
    std::string_view sound;
    bool critical;
  } sounds[] = {{"done", "complete", false},     {"all_done", "complete", false},
                {"error", "dialog-error", true}, {"Error", "message", true},
                {"", "message", true},           {"done ", "message", true}};
  for (const auto& s : sounds) {
    EXPECT_EQ(alert_sound(s.kind).sound, s.sound) << s.kind;
    EXPECT_EQ(alert_sound(s.kind).critical, s.critical) << s.kind;
  }
  std::vector<std::string> fixed = {"/usr/bin/code", "/usr/local/bin/code", "/snap/bin/code"};
  EXPECT_EQ(editor_candidates(std::nullopt), fixed);
  std::vector<std::string> from_path = {"/opt/x/code", "/usr/bin/code"};
  from_path.insert(from_path.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(editor_candidates("/opt/x::bin:/usr/bin"), from_path);
}

TEST(RelaunchCheck, BundleVersionFromInfoPlist) {
  TempFolder dir;
  std::string root = dir.path() + "/N.app";
  fs::create_directories(root + "/Contents");
  std::string key = "<key>CFBundleShortVersionString</key>\n";
  struct Case {
    std::string plist;
    std::optional<std::string> version;
  } cases[] = {
      {key + "<string> 1.2.3 </string>", "1.2.3"},
      {key + "<string>\xC2\xA0"
             "2.0\t</string>",
       "2.0"},
      {key + "<string></string>", std::nullopt},
      {key + "<string>" + std::string(65, 'v') + "</string>", std::nullopt},
      {key + "<string>" + std::string(64, 'v') + "</string>", std::string(64, 'v')},
      {"<string>1</string>", std::nullopt},
      {key + "<string>\xFF</string>", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(root + "/Contents/Info.plist", std::ios::trunc) << c.plist;
    EXPECT_EQ(bundle_version(root), c.version) << c.plist;
  }
  fs::remove(root + "/Contents/Info.plist");
  EXPECT_EQ(bundle_version(root), std::nullopt);
}

// Which folder entries count as a graphics device the web processes could draw with, and so
// composite the page with as the engine does by default.
TEST(Rasteriser, ARenderNodeIsARenderEntryThatCanBeOpened) {
  struct Row {
    const char* what;
    std::vector<std::string> files;
    bool render_node;
  };
  const std::vector<Row> rows = {
      {"no folder", {}, false},
      {"an empty folder", {""}, false},
      {"a card without a render node", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const auto& row : rows) {
    test::TempDir tmp;
    std::string dri = tmp / "dri";
    if (!row.files.empty()) std::filesystem::create_directory(dri);
    for (const auto& f : row.files) {
      if (!f.empty()) std::ofstream(dri + "/" + f).put('\n');
    }
    EXPECT_EQ(webview::has_render_node(dri), row.render_node) << row.what;
    // The engine's defaults stand only where there is one.
    EXPECT_EQ(webview::emulated_gl_features(dri).empty(), row.render_node) << row.what;
  }
}

// The choice is made only on a machine without a render node, never over the user's own, and the
// keeper the window starts does not inherit it.
TEST(Rasteriser, ChosenWithoutARenderNodeOnlyAndKeptFromTheKeeper) {
  const std::string var = webview::kProcessorRasteriserVariable;
  const char* was = std::getenv(var.c_str());
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  auto in_keeper_env = [&](const std::string& value) {
    auto env = keeper_environment(*new_link("/tmp/none"));
    return std::find(env.begin(), env.end(), var + "=" + value) != env.end();
  };
  test::TempDir with_gpu;
  std::filesystem::create_directory(with_gpu / "dri");
  std::ofstream(with_gpu / "dri/renderD128").put('\n');
  test::TempDir without_gpu;

  ::unsetenv(var.c_str());
  EXPECT_FALSE(webview::choose_rasteriser(with_gpu / "dri"));
  EXPECT_EQ(std::getenv(var.c_str()), nullptr);

  ::setenv(var.c_str(), "0", 1);
  EXPECT_FALSE(webview::choose_rasteriser(without_gpu / "dri"));
  EXPECT_STREQ(std::getenv(var.c_str()), "0");
  EXPECT_TRUE(in_keeper_env("0")) << "a choice of the user's own goes to the keeper as it is";

  ::unsetenv(var.c_str());
  EXPECT_TRUE(webview::choose_rasteriser(without_gpu / "dri"));
  EXPECT_STREQ(std::getenv(var.c_str()), "1");
  EXPECT_TRUE(webview::rasteriser_chosen_here());
  EXPECT_FALSE(in_keeper_env("1"));
  // A relaunched window starts without it too, and chooses for itself.
  auto rest = webview::environment_without_choice();
  EXPECT_EQ(std::find(rest.begin(), rest.end(), var + "=1"), rest.end());
  EXPECT_FALSE(rest.empty());

  if (saved) {
    ::setenv(var.c_str(), saved->c_str(), 1);
  } else {
    ::unsetenv(var.c_str());
  }
}

}  // namespace
}  // namespace nv
