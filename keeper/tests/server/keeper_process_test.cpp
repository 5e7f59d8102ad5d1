// The real keeper program in private data folders: start-up and its failures, the host launched
// from the keeper's copy with the keeper's environment, the front door, the control requests,
// attached windows and their events, and the stop and idle rules.
// Options are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/io.h"
#include "keeper/wire.h"
#include "keeper_harness.h"
#include "support/test_paths.h"
#include "support/ws_client.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The "=" in the prefix keeps QV_KEEPER from matching QV_KEEPER_IDLE_SECS. The marker tells a
// variable that is absent from one set to an empty value.
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  }
  return "<unset>";
}

// Follows one keeper from start to stop and compares four accounts of the same host: the status
// view, keeper.json, the process's command line and its environment.
TEST(KeeperProcess, RunsTheHostFromItsCopyWithTheKeepersEnvironment) {
  KeeperRun k;
  ASSERT_TRUE(k.start().ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message();
  // The file is waited for separately from the view, as a ready answer on the socket does not
  // prove that keeper.json has been rewritten yet.
  auto json = k.wait_keeper_json_state("ready");
  ASSERT_TRUE(json.ok()) << json.message();

  std::string copy = k.data() + "/hosts/standin";
  EXPECT_EQ((*view)["source"]["copyDir"], copy);
  EXPECT_EQ((*view)["source"]["hostDir"], standin_host_dir());
  EXPECT_TRUE(exists(copy + "/main.mjs"));
  EXPECT_TRUE(exists(copy + "/bundle-info.json"));
  EXPECT_TRUE(exists(k.data() + "/children.sock"));
  // The presence of children.sock is not enough on its own; the log must also be free of the
  // message that the service could not run.
  EXPECT_EQ(k.count_in_log("child service unavailable"), 0u) << k.log();

  // This pid links the accounts: it must equal the one in keeper.json, and it selects the /proc
  // entries read below.
  pid_t host = (*view)["hostPid"].get<pid_t>();
  EXPECT_EQ((*json)["host"]["pid"], host);
  EXPECT_EQ((*json)["host"]["source"]["copyDir"], copy);
  EXPECT_EQ((*json)["pid"], k.pid());
  EXPECT_EQ((*json)["sock"], k.sock());
  // The door's port and token come from the view, since the port differs from run to run. They are
  // reused for the environment checks and the client connection.
  uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  std::string token = (*view)["status"]["token"].get<std::string>();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ((*json)["frontDoor"], "ws://127.0.0.1:" + std::to_string(door));
  EXPECT_FALSE(json->contains("token")) << "keeper.json must not hold the door token";

  std::vector<std::string> expected_args = {
      k.home() + "/.local/bin/node", copy + "/main.mjs", "--port", "0", "--watch-parent", "--db",
      k.data() + "/store.db"};
  // The whole list is compared, so an added, missing or reordered argument fails the test.
  EXPECT_EQ(process_cmdline(host), expected_args);
  auto env = process_environ(host);
  EXPECT_EQ(env_value(env, "QV_DATA_DIR"), k.data());
  EXPECT_EQ(env_value(env, "QV_KEEPER"), "1");
  EXPECT_EQ(env_value(env, "QV_HOST_TOKEN"), token);
  EXPECT_EQ(env_value(env, "QV_FRONT_DOOR"), "ws://127.0.0.1:" + std::to_string(door));
  // Compared as text, so the order of the JSON keys and the absence of spaces matter too.
  EXPECT_EQ(env_value(env, "QV_HOST_SOURCE"),
            "{\"commit\":\"standin\",\"builtAt\":\"development\",\"version\":\"0.1.0-beta.15\","
            "\"protocolVersion\":1,\"hostDir\":\"" +
                standin_host_dir() + "\",\"copyDir\":\"" + copy + "\"}");

  // The host holds nothing of the keeper's: no lock file, no socket and no pipe of the keeper
  // beyond its own standard input and output.
  auto keeper_fds = open_descriptors(k.pid());
  // A descriptor inherited by the host would outlive the keeper. An inherited keeper.lock, for
  // one, would keep a flock on it held after the keeper has gone.
  for (const auto& [fd, target] : open_descriptors(host)) {
    if (fd <= 2) continue;
    EXPECT_EQ(target.find("keeper.lock"), std::string::npos) << fd << " -> " << target;
    for (const auto& [kfd, ktarget] : keeper_fds) {
      // Sockets and pipes carry their inode; event descriptors cannot be told apart.
      bool shareable = ktarget.rfind("socket:", 0) == 0 || ktarget.rfind("pipe:", 0) == 0;
      // Names such as "socket:[123]" hold an inode number, so equal text in both processes means
      // the very same socket or pipe.
      if (shareable && ktarget.find('[') != std::string::npos) {
        EXPECT_NE(target, ktarget) << "host fd " << fd << " is the keeper's fd " << kfd;
      }
    }
  }

  // A client through the front door reaches the host.
  auto ws = WsClient::connect(door, 10s);
  ASSERT_TRUE(ws.ok()) << ws.message();
  // The token from the view must be accepted by the host behind the door, which shows that the
  // keeper and the host agree on it.
  auto hello = host_hello(*ws, token, 10s);
  ASSERT_TRUE(hello.ok()) << hello.message();
  EXPECT_EQ((*hello)["kind"], "hello_ok");

  auto stopped = k.request({{"op", "stop"}});
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  // A requested stop counts as success, hence code 0. The files are checked only after the exit,
  // when the keeper can no longer be removing them.
  EXPECT_EQ(k.wait_exit(20s), 0);
  EXPECT_FALSE(exists(k.sock()));
  EXPECT_FALSE(exists(k.data() + "/keeper.json"));
  EXPECT_FALSE(exists(k.data() + "/children.sock"));
  // The lock file stays on purpose of the check: the lock belongs to the open file, not to the
  // name, so a leftover file does not block a later keeper.
  EXPECT_TRUE(exists(k.data() + "/keeper.lock"));
  // The host is the keeper's child, not the test's, so it cannot be reaped here and is watched by
  // pid instead.
  EXPECT_TRUE(wait_gone(host, 10s));
  EXPECT_NE(k.log().find("[keeper] stopping: asked to stop (Quit completely, or Restart "
                         "completely)"),
            std::string::npos);
  EXPECT_NE(k.log().find("[keeper] stopped (pid " + std::to_string(k.pid()) + ")"),
            std::string::npos);
}

// Checks the full start line together with what a start leaves on disk: the pid in the lock file
// and the permission bits of the socket and the data folder.
TEST(KeeperProcess, StartLineAndLockFile) {
  KeeperRun k;
  ASSERT_TRUE(k.start({.args = {"--keeper"}}).ok());
  ASSERT_TRUE(k.wait_log("started (pid").ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message();
  std::string door = std::to_string((*view)["status"]["port"].get<int>());
  // The door's port must be taken from the view first to build the expected line. The idle limit
  // is the default, because start() removes QV_ variables inherited from the test's environment.
  EXPECT_NE(k.log().find("[keeper] keeper 0.1.0-beta.15 started (pid " + std::to_string(k.pid()) +
                         ", data " + k.data() + ", front door ws://127.0.0.1:" + door +
                         ", background false, idle limit 1800s)"),
            std::string::npos)
      << k.log();
  EXPECT_EQ(*read_file(k.data() + "/keeper.lock"), std::to_string(k.pid()) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(k.sock().c_str(), &st), 0);
  // The mask leaves out the file type, so only the permission bits are compared: the owner may
  // read and write, others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(k.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*view)["keeper"]["version"], "0.1.0-beta.15");
  EXPECT_EQ((*view)["keeper"]["protocol"], 1);
  EXPECT_EQ((*view)["keeper"]["dataDir"], k.data());
  EXPECT_EQ((*view)["keeper"]["build"]["commit"], "standin");
}

// A host that already lies under the data folder's content/<version>/host is used where it is: the
// view's copyDir is the source folder itself, and no copy appears under hosts.
TEST(KeeperProcess, ContentCopyHostRunsInPlace) {
  KeeperRun k;
  std::string host_dir = k.data() + "/content/1.2.3/host";
  fs::create_directories(host_dir);
  fs::copy(standin_host_dir(), host_dir, fs::copy_options::recursive);
  ASSERT_TRUE(k.start({.host_source = host_dir}).ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message();
  EXPECT_EQ((*view)["source"]["copyDir"], host_dir);
  EXPECT_FALSE(exists(k.data() + "/hosts/standin"));
  pid_t host = (*view)["hostPid"].get<pid_t>();
  // Entry 0 is the Node.js program and entry 1 the script, so this shows which main.mjs is really
  // running.
  EXPECT_EQ(process_cmdline(host).at(1), host_dir + "/main.mjs");
}

// One window stays attached and sees the effects of requests made on other connections: the
// background switch, then a second window coming and going. The relaunch rules are tried at the
// end, when it leaves.
TEST(KeeperProcess, AttachedWindowsGetAnEventAfterEachChange) {
  KeeperRun k;
  ASSERT_TRUE(k.start().ok());
  ASSERT_TRUE(k.wait_ready_view().ok());
  auto a =
      Window::attach(k.sock(), {{"build", {{"commit", "standin"}, {"builtAt", "development"}}}});
  ASSERT_TRUE(a.ok()) << a.message();
  // The reply already counts the window that is attaching, and so does the first pushed event
  // below.
  EXPECT_EQ(a->reply()["view"]["attached"], 1);
  EXPECT_EQ(a->reply()["sameBuild"], true);
  EXPECT_EQ(a->reply()["keeperSameBuild"], true);
  EXPECT_EQ(a->reply()["relaunched"], false);
  auto first = a->next_event();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ((*first)["event"], "status");
  EXPECT_EQ((*first)["view"]["attached"], 1);

  auto set = k.request({{"op", "set_background"}, {"on", true}});
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_EQ((*set)["background"], true);
  // Status events for other changes may come in between, so the test looks for the one it needs
  // rather than taking the next.
  auto ev = a->event_where([](const nlohmann::json& e) { return e["view"]["background"] == true; });
  ASSERT_TRUE(ev.ok()) << ev.message();
  EXPECT_EQ((*k.request({{"op", "settings"}}))["background"], true);
  // The setting is read back twice, through the socket and as exact file text, so a change kept
  // only in memory would fail.
  EXPECT_EQ(*read_file(k.data() + "/keeper-settings.json"), "{\n  \"background\": true\n}\n");
  ASSERT_TRUE(k.wait_log("[keeper] background mode on").ok());

  {
    // The inner block ends the second window's life: its descriptors close there, and the first
    // window must then see the count go from 2 back to 1.
    auto b = Window::attach(k.sock());
    ASSERT_TRUE(b.ok()) << b.message();
    // This window sent no build, so there is nothing to compare and the answer is null rather than
    // false.
    EXPECT_EQ(b->reply()["sameBuild"], nullptr);
    EXPECT_EQ(b->reply()["view"]["attached"], 2);
    ASSERT_TRUE(
        a->event_where([](const nlohmann::json& e) { return e["view"]["attached"] == 2; }).ok());
  }
  ASSERT_TRUE(
      a->event_where([](const nlohmann::json& e) { return e["view"]["attached"] == 1; }).ok());

  auto restart = k.request({{"op", "restart"}});
  ASSERT_TRUE(restart.ok());
  // The host is already running, so the request is accepted but starts nothing.
  EXPECT_EQ((*restart)["started"], false);

  struct GraceRow {
    nlohmann::json grace;
    uint64_t answer;
  };
  // Whole numbers are held between 1 and 300: 0 becomes 1 and 1000 becomes 300. A negative number
  // or a string gives 60. The row with 7 must be last, as it sets the grace that the windows below
  // rely on.
  for (const auto& row : std::vector<GraceRow>{{0, 1}, {1000, 300}, {-5, 60}, {"10", 60}, {7, 7}}) {
    auto r = k.request({{"op", "relaunching"}, {"graceSecs", row.grace}});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ((*r)["graceSecs"], row.answer) << row.grace;
  }

  // With background on, the last window leaving stops nothing.
  a->close();
  // An answer here shows that the keeper outlived its last window.
  auto still = k.request({{"op", "status"}});
  ASSERT_TRUE(still.ok());
  auto again = Window::attach(k.sock());
  ASSERT_TRUE(again.ok());
  // The grace from the last row, 7 s, is still running, so this window counts as the one that was
  // announced.
  EXPECT_EQ(again->reply()["relaunched"], true) << "attached within the announced grace";
  auto third = Window::attach(k.sock());
  ASSERT_TRUE(third.ok());
  // The first window to return used up the announcement, so the next is an ordinary one even if
  // the 7 s are not over.
  EXPECT_EQ(third->reply()["relaunched"], false);
  EXPECT_EQ(k.count_in_log("a window attached after the announced relaunch"), 1u);
}

// Background mode is off by default, so a single window coming and going is enough to end the
// keeper and its host.
TEST(KeeperProcess, TheLastWindowLeavingStopsTheKeeper) {
  KeeperRun k;
  ASSERT_TRUE(k.start().ok());
  ASSERT_TRUE(k.wait_ready_view().ok());
  // The host's pid must be fetched while the keeper still answers; after the stop there is no
  // socket to ask.
  pid_t host = (*k.wait_ready_view())["hostPid"].get<pid_t>();
  {
    // The window lives only in this block, and leaving it closes the connection.
    auto w = Window::attach(k.sock());
    ASSERT_TRUE(w.ok()) << w.message();
  }
  EXPECT_EQ(k.wait_exit(20s), 0);
  EXPECT_NE(k.log().find("[keeper] stopping: the last window closed and background mode is off"),
            std::string::npos)
      << k.log();
  EXPECT_FALSE(exists(k.sock()));
  EXPECT_FALSE(exists(k.data() + "/keeper.json"));
  EXPECT_TRUE(wait_gone(host, 10s));
}

// The announcement must come before the window leaves. Otherwise the keeper would see an ordinary
// last close and stop for that reason.
TEST(KeeperProcess, TheRelaunchGraceHoldsTheKeeperThenRunsOut) {
  KeeperRun k;
  ASSERT_TRUE(k.start().ok());
  ASSERT_TRUE(k.wait_ready_view().ok());
  {
    auto w = Window::attach(k.sock());
    ASSERT_TRUE(w.ok());
    // One second is the shortest grace the keeper grants, which keeps the test brief.
    auto r = k.request({{"op", "relaunching"}, {"graceSecs", 1}});
    ASSERT_TRUE(r.ok());
  }
  // This line proves that the keeper entered the waiting state, so the stop that follows comes
  // from the grace running out and not from the close itself.
  ASSERT_TRUE(k.wait_log("the last window closed for an announced relaunch; waiting for it to "
                         "come back")
                  .ok());
  EXPECT_EQ(k.wait_exit(20s), 0);
  EXPECT_NE(k.log().find("stopping: no window came back within the relaunch grace and "
                         "background mode is off"),
            std::string::npos)
      << k.log();
}

// Uses the real program, as the idle limit is an ordinary setting given in the environment.
TEST(KeeperProcess, BackgroundModeStopsAfterTheIdleLimit) {
  KeeperRun k;
  ASSERT_TRUE(k.start({.env = {{"QV_KEEPER_IDLE_SECS", "1"}}}).ok());
  ASSERT_TRUE(k.wait_ready_view().ok());
  // Background mode goes on before the window's short visit, since without it the close would stop
  // the keeper at once. The visit is needed too: a keeper that has had no window stops under a
  // different rule.
  ASSERT_TRUE(k.request({{"op", "set_background"}, {"on", true}}).ok());
  { ASSERT_TRUE(Window::attach(k.sock()).ok()); }
  auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(k.wait_exit(20s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 1s);
  EXPECT_NE(k.log().find("stopping: no window and no activity for the idle limit"),
            std::string::npos)
      << k.log();
}

TEST(KeeperProcess, ABusyHostHoldsABackgroundKeeper) {
  // Two keepers alike but for the busy host, with no idle time allowed and a fast watcher: the
  // idle one stopping shows that the rule has been applied since the busy keeper's window left.
  auto options = [](std::string host_output) {
    // An idle limit of 0 makes a quiet keeper due to stop at the watcher's next tick, and a 10 ms
    // tick brings that soon. Only the test program reads the tick setting.
    KeeperOptions o{
        .program = test_keeper_program(),
        .env = {{"QV_KEEPER_IDLE_SECS", "0"}, {"NV_TEST_KEEPER_TIMING", "idle_tick_ms=10"}}};
    if (!host_output.empty()) o.env.emplace_back("STANDIN_STDOUT_AFTER_READY", host_output);
    return o;
  };
  KeeperRun busy("busy");
  KeeperRun idle("idle");
  ASSERT_TRUE(busy.start(options("{\"swap\":{\"keepsAgents\":true}}\n"
                                 "{\"activity\":{\"busy\":true}}\n"))
                  .ok());
  ASSERT_TRUE(idle.start(options("")).ok());
  for (KeeperRun* k : {&busy, &idle}) {
    ASSERT_TRUE(k->wait_ready_view().ok()) << k->log();
    // Background mode must be on in both, or closing the windows would stop either keeper whatever
    // its host is doing.
    ASSERT_TRUE(k->request({{"op", "set_background"}, {"on", true}}).ok());
  }
  auto busy_window = Window::attach(busy.sock());
  ASSERT_TRUE(busy_window.ok());
  auto idle_window = Window::attach(idle.sock());
  ASSERT_TRUE(idle_window.ok());
  // The window may leave only after the keeper has taken in the busy report; closed earlier, the
  // keeper could rightly find its host idle and stop.
  auto busy_event = busy_window->event_where([](const nlohmann::json& e) {
    return e["view"]["busy"] == true && e["view"]["keepsAgents"] == true;
  });
  ASSERT_TRUE(busy_event.ok()) << busy_event.message() << busy.log();
  // The busy keeper's window goes first, so by the time the other keeper has stopped, the busy one
  // has been without a window for longer.
  busy_window->close();
  idle_window->close();

  EXPECT_EQ(idle.wait_exit(20s), 0) << idle.log();
  EXPECT_NE(idle.log().find("stopping: no window and no activity for the idle limit"),
            std::string::npos)
      << idle.log();
  // Both checks are needed: the process must be alive, and the log must show that no stop has
  // begun.
  EXPECT_TRUE(busy.running()) << busy.log();
  EXPECT_EQ(busy.count_in_log("stopping:"), 0u);
}

// Background mode protects a keeper only after a window has been there. The setting is on from the
// first moment here, yet the keeper still ends.
TEST(KeeperProcess, AKeeperNoWindowAttachedToStopsEvenInBackground) {
  KeeperRun k;
  // The settings file must exist before the start, and the harness does not make the data folder,
  // so the test does.
  fs::create_directories(k.data());
  ASSERT_TRUE(write_all_fd(::open((k.data() + "/keeper-settings.json").c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                           "{\"background\": true}")
                  .ok());
  // The wait for a first window is cut to 1.5 s and checked every 50 ms, so the rule is seen
  // without the real minute.
  ASSERT_TRUE(
      k.start({.program = test_keeper_program(),
               .env = {{"NV_TEST_KEEPER_TIMING", "never_attached_ms=1500,idle_tick_ms=50"}}})
          .ok());
  // Confirms that the file was read. Without this the test could pass on a keeper that ran with
  // background mode off.
  ASSERT_TRUE(k.wait_log("background true").ok());
  EXPECT_EQ(k.wait_exit(20s), 0);
  EXPECT_NE(k.log().find("stopping: no window attached since the keeper started"),
            std::string::npos)
      << k.log();
}

// Each block gives a fresh keeper one obstacle and expects its own exit code, with the log naming
// the cause where a message is checked: 1 for the data folder, 5 for the control socket, 6 for the
// front door, 7 for a failed takeover.
TEST(KeeperProcess, StartFailuresEndWithTheirExitCodes) {
  {
    KeeperRun k;
    fs::create_directories(k.root() + "/file-parent");
    // A plain file stands where a parent folder would have to be, so no folder can be created
    // below it, not even by root.
    ASSERT_TRUE(
        write_all_fd(::open((k.root() + "/plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                     "x")
            .ok());
    // The harness's own --data-dir is switched off so that the option appears only once on the
    // command line.
    ASSERT_TRUE(
        k.start({.args = {"--data-dir", k.root() + "/plain/data"}, .data_dir_arg = false}).ok());
    EXPECT_EQ(k.wait_exit(20s), 1);
    EXPECT_NE(k.log().find("cannot create the data folder " + k.root() + "/plain/data: "),
              std::string::npos)
        << k.log();
  }
  {
    KeeperRun k;
    // A folder name of 100 characters is valid, but a Unix socket path on Linux has room for 108
    // bytes. The part after the root alone takes 1 + 100 + 12 = 113, so the folder can be made
    // while the socket cannot.
    std::string deep = k.root() + "/" + std::string(100, 'd');
    ASSERT_TRUE(k.start({.args = {"--data-dir", deep}, .data_dir_arg = false}).ok());
    EXPECT_EQ(k.wait_exit(20s), 5);
    EXPECT_NE(k.log().find("cannot listen on " + deep +
                           "/keeper.sock: File name too long (os "
                           "error 36)"),
              std::string::npos)
        << k.log();
  }
  {
    KeeperRun k;
    // A limit of 6 allows descriptors 0 to 5. Standard input, output and error take three, and the
    // rest run out by the time the front door is opened.
    ASSERT_TRUE(k.start({.wrapper = {"/usr/bin/prlimit", "--nofile=6", "--"}}).ok());
    EXPECT_EQ(k.wait_exit(20s), 6);
    EXPECT_NE(k.log().find("cannot open the front door: "), std::string::npos) << k.log();
  }
  {
    KeeperRun k;
    // Descriptor 3 is named for a takeover although start() sets up only 1 and 2 for the child, so
    // there is no keeper at the other end.
    ASSERT_TRUE(k.start({.args = {"--keeper", "--take-over-fd", "3"}}).ok());
    EXPECT_EQ(k.wait_exit(20s), 7);
    // A takeover that fails must not leave a control socket behind, where clients would look for a
    // keeper.
    EXPECT_FALSE(exists(k.sock()));
  }
}

// The second keeper has its own root and log but is pointed at the first one's data folder. Code 3
// means that the holder answered; a holder that stays silent leads to code 4 instead.
TEST(KeeperProcess, ASecondKeeperLeavesTheDataFolderToTheFirst) {
  KeeperRun first;
  ASSERT_TRUE(first.start().ok());
  ASSERT_TRUE(first.wait_ready_view().ok());
  KeeperRun second;
  ASSERT_TRUE(second.start({.args = {"--data-dir", first.data()}, .data_dir_arg = false}).ok());
  EXPECT_EQ(second.wait_exit(20s), 3);
  EXPECT_NE(second.log().find("another keeper (pid " + std::to_string(first.pid()) +
                              ") already holds " + first.data() + "; leaving the host to it"),
            std::string::npos)
      << second.log();
  // The first keeper must not be disturbed by the attempt.
  EXPECT_TRUE(first.running());
}

TEST(KeeperProcess, ARequestFromAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  KeeperRun k;
  ASSERT_TRUE(k.start().ok());
  // The socket has to exist before its mode can be changed below.
  ASSERT_TRUE(k.wait_log("started (pid").ok());
  // Let the other user reach the socket at all; the keeper's own check must refuse it.
  ASSERT_EQ(::chmod(k.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(k.data().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(k.sock().c_str(), 0666), 0);
  // The child leaves only through _exit. A normal return would run the copied KeeperRun's
  // destructor and the rest of the test run a second time. Codes 10 to 13 tell which step failed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid the process is no longer root and may not
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto fd = connect_unix(k.sock());
    if (!fd) ::_exit(11);
    std::string req = "{\"op\":\"status\"}\n";
    // The keeper may close the refused connection before the request is even sent: a close at
    // any moment is the refusal.
    if (::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) {
      ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
    }
    char buf[64];
    // Bounds the read: if the keeper neither answers nor closes, recv fails after 10 s with
    // another error and the child reports 13.
    struct timeval tv {
      10, 0
    };
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    // Closed unread, the connection may end in a reset rather than an end of stream.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer or no clean close";
  // The log must give the user id the child switched to, which shows that the refusal rests on the
  // peer's identity and not on file permissions.
  EXPECT_TRUE(k.wait_log("[keeper] refused a connection from another user (Ok(65534))").ok())
      << k.log();
  // The refusal concerns that one connection; the keeper's own user is still served.
  EXPECT_TRUE(k.request({{"op", "status"}}).ok());
}

// A TCP connection to the front door, or nothing when it cannot be made within 5 s.
UniqueFd connect_door(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // On Linux the send time-out also limits connect, so a full backlog cannot hold the caller
  // longer than this.
  struct timeval tv {
    5, 0
  };
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Opens more connections than the keeper may have descriptors, then checks that both control
// sockets still answer and that the door works again once the flood is gone.
TEST(KeeperProcess, AFloodAtTheFrontDoorLeavesTheControlSocketsRoom) {
  KeeperRun k;
  // Both the soft and the hard limit are set to 256, so the keeper cannot simply raise its own.
  ASSERT_TRUE(k.start({.wrapper = {"prlimit", "--nofile=256:256", "--"}}).ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message() << k.log();
  uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  std::string token = (*view)["status"]["token"].get<std::string>();
  std::string children_sock = k.data() + "/children.sock";
  const std::string hello = "{\"op\":\"hello\",\"protocol\":1}\n";

  std::vector<UniqueFd> flood;
  for (int i = 0; i < 400; ++i) {
    UniqueFd fd = connect_door(door);
    // A connection that fails is left out. The successful ones are kept open in the vector, as
    // closing them would free the keeper's descriptors again.
    if (fd) flood.push_back(std::move(fd));
  }
  // The kernel completes connections before the program accepts them, so the client can hold more
  // than 256. At 300 the flood is certain to exceed what the keeper can hold.
  EXPECT_GE(flood.size(), 300u);
  // The door has taken all the relays it may hold and turns the rest away.
  EXPECT_TRUE(k.wait_log("[keeper] front door is full: closing new connections while ").ok())
      << k.log();
  // Asked while the flood is still open, so an answer needs a descriptor that the door has left
  // free.
  auto status = k.request({{"op", "status"}});
  EXPECT_TRUE(status.ok()) << status.message() << "\n" << k.log();
  auto children = raw_exchange(children_sock, hello);
  ASSERT_TRUE(children.ok()) << children.message();
  EXPECT_EQ(children->rfind("{\"keeperPid\":", 0), 0u) << *children;

  // Closes the whole flood at once. The client below then gets through only if the keeper has
  // given up those relays and accepts again.
  flood.clear();
  auto ws = WsClient::connect(door, 10s);
  ASSERT_TRUE(ws.ok()) << ws.message();
  auto answer = host_hello(*ws, token, 10s);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ((*answer)["kind"], "hello_ok");
  EXPECT_TRUE(k.request({{"op", "status"}}).ok());
  // Turning connections away must happen by the door's own count. A failed accept would mean that
  // the descriptor limit itself had been reached.
  EXPECT_EQ(k.count_in_log("accept failed"), 0u) << k.log();
}

// Sends broken or unexpected requests one after another on separate connections, and after each
// asks for the status on a new one.
TEST(KeeperProcess, BadInputEndsOnlyItsOwnConnection) {
  KeeperRun k;
  // A receive time-out of one second lets the silent client below be dropped within the test's
  // run.
  ASSERT_TRUE(k.start({.program = test_keeper_program(),
                       .env = {{"NV_TEST_KEEPER_TIMING", "request_timeout_secs=1"}}})
                  .ok());
  ASSERT_TRUE(k.wait_log("started (pid").ok());
  // A client that never sends: closed after the receive time-out, while others are served.
  auto silent = connect_unix(k.sock());
  ASSERT_TRUE(silent.ok());

  struct Row {
    std::string bytes;
    bool shut;
    std::string answer;  // exact, or a prefix when it ends with '*'
  };
  // Sizes the padding so that the whole request, newline included, is exactly 262144 bytes: the
  // frame takes 23, leaving 262121. It is the longest line the rows expect an answer to.
  std::string pad(262144 - std::string("{\"op\":\"status\",\"p\":\"\"}\n").size(), 'x');
  // The first row has the same 262144 bytes but no newline, and is closed unanswered with the
  // sending side still open. Invalid UTF-8 also gets no answer. A protocol that is a string or a
  // fraction is reported as app 0. A last line without a newline is still read when the client
  // shuts its side.
  std::vector<Row> rows = {
      {std::string(262144, 'x'), false, ""},
      {"{\"op\":\"status\"}\xff\n", true, ""},
      {"{\"op\":\"hello\"}\n", true, "{\"error\":\"unknown op \\\"hello\\\"\",\"ok\":false}\n"},
      {"[1,2]\n", true, "{\"error\":\"unknown op \\\"\\\"\",\"ok\":false}\n"},
      {"{\"op\":5}\n", true, "{\"error\":\"unknown op \\\"\\\"\",\"ok\":false}\n"},
      {"{\"op\":\"sta", true, "{\"error\":\"not JSON: *"},
      {"{\"op\":\"set_background\",\"on\":\"true\"}\n", true,
       "{\"error\":\"set_background needs on: true|false\",\"ok\":false}\n"},
      {"{\"op\":\"attach\",\"protocol\":\"1\"}\n", true,
       "{\"error\":\"keeper protocol mismatch (keeper 1, app 0)\",\"ok\":false}\n"},
      {"{\"op\":\"attach\",\"protocol\":2}\n", true,
       "{\"error\":\"keeper protocol mismatch (keeper 1, app 2)\",\"ok\":false}\n"},
      {"{\"op\":\"attach\",\"protocol\":1.5}\n", true,
       "{\"error\":\"keeper protocol mismatch (keeper 1, app 0)\",\"ok\":false}\n"},
      {"{\"op\":\"switch\",\"source\":{\"commit\":\"x\"}}\n", true,
       "{\"error\":\"switch needs a host folder\",\"ok\":false}\n"},
      {"{\"op\":\"settings\"}", true, "{\"background\":false,\"ok\":true}\n"},
      {"{\"op\":\"status\",\"p\":\"" + pad + "\"}\n", true, "{\"ok\":true,\"view\":*"},
  };
  for (const auto& row : rows) {
    auto got = raw_exchange(k.sock(), row.bytes, row.shut);
    ASSERT_TRUE(got.ok()) << got.message() << " for " << row.bytes.substr(0, 60);
    // The star marks answers whose tail varies, such as a parser's message or the status view;
    // only the part before it is compared.
    if (!row.answer.empty() && row.answer.back() == '*') {
      EXPECT_EQ(got->rfind(row.answer.substr(0, row.answer.size() - 1), 0), 0u)
          << *got << " for " << row.bytes.substr(0, 60);
    } else {
      EXPECT_EQ(*got, row.answer) << "for " << row.bytes.substr(0, 60);
    }
    // Shows after each row that the bad input did not harm the service for others.
    auto status = k.request({{"op", "status"}});
    EXPECT_TRUE(status.ok()) << status.message();
  }
  char byte;
  struct timeval tv {
    10, 0
  };
  ::setsockopt(silent->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Only 0, an orderly end of stream, passes. If the keeper had kept the connection, recv would
  // fail with -1 after 10 s.
  EXPECT_EQ(::recv(silent->get(), &byte, 1, 0), 0) << "the silent client was not closed";
  EXPECT_TRUE(k.running());
}

TEST(KeeperProgram, LinksNoGuiOrGlibLibrary) {
  // The temporary folder object is gone after this statement; only its unique path is used, and
  // the suffix puts the file beside that folder rather than in it.
  std::string out_path = TempFolder().path() + ".ldd";
  std::string cmd = "ldd " + keeper_program() + " > " + out_path + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string libs = *read_file(out_path);
  ::unlink(out_path.c_str());
  // Parts of library names are enough, since ldd also lists indirect dependencies and file names
  // carry version endings.
  for (const char* bad : {"gtk", "gdk", "glib", "gobject", "gio-", "webkit", "javascriptcore",
                          "soup", "cairo", "pango", "X11", "dbus"}) {
    EXPECT_EQ(libs.find(bad), std::string::npos) << bad << " in\n" << libs;
  }
  // Guards against an empty pass: output that listed no libraries at all would satisfy the loop
  // above.
  EXPECT_NE(libs.find("libc.so"), std::string::npos) << libs;
}

}  // namespace
}  // namespace nv::test
