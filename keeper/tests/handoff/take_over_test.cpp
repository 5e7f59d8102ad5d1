// The new keeper's side, against the real program: the test plays the old keeper on the channel
// (descriptor 3), with a snapshot built around real descriptors: a locked keeper.lock, a
// keeper.sock listener, a front door listener and a window's socket.
#include "keeper/handoff/take_over.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/io.h"
#include "base/process.h"
#include "base/spawn.h"
#include "handover_fixture.h"
#include "keeper/client.h"
#include "keeper/handoff/channel.h"
#include "keeper/handoff/snapshot.h"
#include "keeper/server/instance.h"

namespace nv::test {
namespace {

// What the test holds as the old keeper: its own copies of everything it passes.
struct OldKeeper {
  // The first member is destroyed last, so the descriptors opened inside the folder are closed
  // before it goes.
  TempFolder tmp;
  std::string data() const { return tmp.path() + "/data"; }
  std::string log_path() const { return tmp.path() + "/keeper.log"; }
  UniqueFd lock;
  UniqueFd other_lock;  // the same file opened again: its flock is not the held one
  UniqueFd sock;
  UniqueFd door;
  UniqueFd window;       // passed to the new keeper
  UniqueFd window_peer;  // the window's own end
  UniqueFd channel;
  pid_t pid = -1;
  UniqueFd pidfd;

  OldKeeper() {
    std::filesystem::create_directories(data());
    lock = UniqueFd(::open((data() + "/keeper.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // flock() belongs to the open file, not to the path: passing `lock` hands over the held lock,
    // while this second open has no share in it, which is what the "lock not held" case sends.
    other_lock = UniqueFd(::open((data() + "/keeper.lock").c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    auto listener = listen_unix_socket(data() + "/keeper.sock");
    EXPECT_TRUE(listener.ok());
    sock = std::move(*listener);
    door = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(door.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(door.get(), 16), 0);
    auto pair = make_socket_pair();
    window = std::move(pair->first);
    window_peer = std::move(pair->second);
  }

  // An ASSERT that fails midway leaves the new keeper running; it is killed here and waited for.
  ~OldKeeper() {
    if (pid > 0 && !exit_code(0ms)) {
      (void)signal_process(pidfd.get(), pid, SIGKILL);
      (void)exit_code(5s);
    }
  }

  Result<void> start(std::vector<std::string> env_extra = {}) {
    // The child's end lives in this local pair and closes when start() returns. Only the new
    // keeper holds it from then on, so its exit ends the test's reads, and channel.reset() ends
    // the new keeper's.
    auto pair = make_socket_pair();
    if (!pair) return pair.error();
    channel = std::move(pair->first);
    UniqueFd log(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    SpawnOptions spawn;
    spawn.program = test_keeper_program();
    spawn.argv = {spawn.program, "--keeper", "--take-over-fd", "3", "--data-dir", data()};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path()};
    for (auto& e : env_extra) env.push_back(e);
    spawn.env = env;
    // The 3 here and the 3 after --take-over-fd must agree. Output and errors share one
    // append-mode file, which log() reads back.
    spawn.fds = {{1, log.get()}, {2, log.get()}, {3, pair->second.get()}};
    auto child = spawn_process(spawn);
    if (!child) return child.error();
    pid = child->pid;
    pidfd = std::move(child->pidfd);
    return {};
  }

  // The state frame: the snapshot with keeper.lock, keeper.sock, the door and one window.
  KeeperSnap snap() const {
    KeeperSnap s;
    // The test process is the old keeper here and stays alive throughout; the "still running"
    // texts in the test without a commit rest on that.
    s.from_pid = static_cast<uint32_t>(::getpid());
    s.from_version = "0.0.1-old";
    // These numbers are positions in table(): 0 the lock, 1 keeper.sock, 2 the door, 3 the window.
    // Change both together.
    s.lock = 0;
    s.sock = 1;
    s.door.listener = 2;
    s.door.token = "00112233445566778899aabbccddeeff";
    s.windows = {3};
    // A failed host is not started again, so no host runs in these tests.
    s.status = HostStatus::failed("no host in this test");
    s.desired = default_build_source();
    return s;
  }
  std::vector<int> table(int lock_fd) const {
    return {lock_fd, sock.get(), door.get(), window.get()};
  }

  // Takes plain JSON rather than a KeeperSnap so that a case can send something that is no
  // snapshot, such as 5, with the same four descriptors.
  Result<void> send_state(const nlohmann::json& snap_value, int lock_fd) {
    auto sent =
        send_frame(channel.get(), {{"op", "state"}, {"snap", snap_value}}, {}, table(lock_fd));
    if (!sent) return Error(sent.message());
    return {};
  }

  // No value means it has not ended in time. Death by a signal gives 128 plus its number, 139 for
  // SIGSEGV (11), so a crash cannot pass for the 7 of a keeper that gives up.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    auto status = reap_within(pidfd.get(), pid, timeout);
    if (!status) return std::nullopt;
    return status->code ? *status->code : 128 + status->signal.value_or(0);
  }

  std::string log() const {
    auto text = read_file(log_path());
    return text ? *text : "";
  }
};

// The new keeper speaks first, so the tests read its hello before they send a state.
Result<HandoffFrame> expect_hello(OldKeeper& old) {
  auto hello = recv_frame(old.channel.get(), 10s);
  if (!hello) return Error(hello.message());
  if (frame_op(*hello) != "hello") return Error("no hello: " + hello->h.dump());
  return std::move(*hello);
}

TEST(TakeOver, HelloNamesTheNewKeeperAndItsFormat) {
  OldKeeper old;
  ASSERT_TRUE(old.start().ok());
  auto hello = expect_hello(old);
  ASSERT_TRUE(hello.ok()) << hello.message();
  EXPECT_EQ(hello->h["protocol"], 1);
  EXPECT_EQ(hello->h["pid"], old.pid);
  EXPECT_EQ(hello->h["version"], "0.1.0-beta.15");
  EXPECT_EQ(hello->h["build"]["commit"], "dev");
  old.channel.reset();
  EXPECT_EQ(old.exit_code(10s), 7);
  EXPECT_NE(old.log().find("[keeper] handoff: no state from the previous keeper (failed to fill "
                           "whole buffer); not taking over"),
            std::string::npos)
      << old.log();
}

// Each case but the last breaks one thing in an otherwise good hand-over. The refusal must show in
// three ways: a fail frame with the reason, exit code 7 and the log line.
TEST(TakeOver, RefusedStatesAnswerFailAndCloseEverythingTaken) {
  struct Case {
    std::string name;
    std::function<nlohmann::json(OldKeeper&)> snap;
    bool other_lock;
    std::string error;
  } cases[] = {
      {"index used twice",
       [](OldKeeper& o) {
         KeeperSnap s = o.snap();
         // The first window takes index 3, so the second finds it used.
         s.windows = {3, 3};
         return snapshot_to_value(s);
       },
       false, "descriptor 3 is missing or used twice"},
      {"index out of range",
       [](OldKeeper& o) {
         KeeperSnap s = o.snap();
         s.door.listener = 9;
         return snapshot_to_value(s);
       },
       false, "descriptor 9 is missing or used twice"},
      {"newer format",
       [](OldKeeper& o) {
         KeeperSnap s = o.snap();
         s.protocol = 2;
         return snapshot_to_value(s);
       },
       false, "handoff format 2 is newer than this keeper reads (1)"},
      {"lock not held", [](OldKeeper& o) { return snapshot_to_value(o.snap()); }, true,
       "the passed keeper.lock is not the one held"},
      {"not a snapshot", [](OldKeeper&) { return nlohmann::json(5); }, false, "snapshot: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldKeeper old;
    ASSERT_TRUE(old.start().ok());
    ASSERT_TRUE(expect_hello(old).ok()) << old.log();
    ASSERT_TRUE(
        old.send_state(c.snap(old), c.other_lock ? old.other_lock.get() : old.lock.get()).ok());
    auto fail = recv_frame(old.channel.get(), 10s);
    ASSERT_TRUE(fail.ok()) << fail.message() << old.log();
    EXPECT_EQ(frame_op(*fail), "fail");
    // rfind(text, 0) can match at position 0 only, so this compares the start; what follows
    // "snapshot: " is left open.
    EXPECT_EQ(fail->h["error"].get<std::string>().rfind(c.error, 0), 0u) << fail->h.dump();
    EXPECT_EQ(old.exit_code(10s), 7);
    EXPECT_NE(old.log().find("[keeper] handoff: cannot take over: " + c.error), std::string::npos)
        << old.log();
    // Nothing was shut: the window's end still sees an open, silent connection.
    char byte;
    // -1 means nothing to read, 0 would mean end of stream. The test still holds its copy of the
    // passed socket, so a plain close in the new keeper does not show here, but a shutdown()
    // would, since it acts on the connection and not on one descriptor.
    EXPECT_EQ(::recv(old.window_peer.get(), &byte, 1, MSG_DONTWAIT), -1);
  }
}

// Up to ready each case goes well, then the commit does not come. Two keepers must not serve the
// same sockets, so with the old one alive the new one leaves with 7.
TEST(TakeOver, EndsWithoutTakingOverUnlessTheOldKeeperCommitsOrIsGone) {
  struct Case {
    std::string name;
    std::function<void(OldKeeper&)> after_ready;
    std::string log;
  } cases[] = {
      {"abort",
       [](OldKeeper& o) {
         ASSERT_TRUE(send_frame(o.channel.get(), {{"op", "abort"}}, {}, {}).ok());
       },
       "the previous keeper rolled back; exiting"},
      {"another op",
       [](OldKeeper& o) {
         ASSERT_TRUE(send_frame(o.channel.get(), {{"op", "nope"}}, {}, {}).ok());
       },
       "the previous keeper sent \"nope\" instead of commit; exiting"},
      {"closed while the old keeper runs", [](OldKeeper& o) { o.channel.reset(); },
       "no commit (failed to fill whole buffer) and the previous keeper is still running; exiting"},
      {"silent while the old keeper runs", [](OldKeeper&) {},
       "no commit (Resource temporarily unavailable (os error 11)) and the previous keeper is "
       "still "
       "running; exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldKeeper old;
    // The silent case has to run out this 300 ms wait, well inside the 10 s allowed for the exit
    // below.
    ASSERT_TRUE(old.start({"NV_TEST_KEEPER_TIMING=handover_commit_ms=300"}).ok());
    ASSERT_TRUE(expect_hello(old).ok());
    ASSERT_TRUE(old.send_state(snapshot_to_value(old.snap()), old.lock.get()).ok());
    auto ready = recv_frame(old.channel.get(), 10s);
    ASSERT_TRUE(ready.ok()) << ready.message() << old.log();
    ASSERT_EQ(frame_op(*ready), "ready");
    c.after_ready(old);
    EXPECT_EQ(old.exit_code(10s), 7) << old.log();
    EXPECT_NE(old.log().find("[keeper] handoff: " + c.log), std::string::npos) << old.log();
  }
}

TEST(TakeOver, ACommittedTakeOverServesThePassedSocketsAndHoldsTheWindow) {
  OldKeeper old;
  // The blanks and the plus sign are part of the check: the value must still be read as 300, as
  // the log line shows.
  ASSERT_TRUE(old.start({"QV_KEEPER_HANDOFF_HOLD_MS= +300 "}).ok());
  ASSERT_TRUE(expect_hello(old).ok());
  auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(old.send_state(snapshot_to_value(old.snap()), old.lock.get()).ok());
  auto ready = recv_frame(old.channel.get(), 10s);
  ASSERT_TRUE(ready.ok()) << ready.message() << old.log();
  // The clock started before the state was sent, so the hold lies wholly inside the measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 300ms);
  EXPECT_NE(old.log().find("holding 300ms before ready (QV_KEEPER_HANDOFF_HOLD_MS)"),
            std::string::npos);
  ASSERT_TRUE(
      send_frame(old.channel.get(), {{"op", "commit"}, {"reaped", nlohmann::json::array()}}, {}, {})
          .ok());
  // The old keeper's copies go, as they do when it exits.
  old.lock.reset();
  // With the test's copies closed, the status request below can be answered only through the
  // listener the new keeper was passed.
  old.sock.reset();
  old.door.reset();
  old.window.reset();

  auto answer = keeper_request(old.data() + "/keeper.sock", {{"op", "status"}}, 5);
  ASSERT_TRUE(answer.ok()) << answer.message() << old.log();
  EXPECT_EQ((*answer)["view"]["keeper"]["pid"], old.pid);
  // The passed window counts as attached although its end has sent nothing to the new keeper.
  EXPECT_EQ((*answer)["view"]["attached"], 1);
  // The window gets the status the keeper publishes after a change.
  ASSERT_TRUE(
      keeper_request(old.data() + "/keeper.sock", {{"op", "set_background"}, {"on", true}}, 5)
          .ok());
  LineReader window(std::move(old.window_peer));
  auto line = window.wait_for_line_containing("\"event\":\"status\"", 10s);
  ASSERT_TRUE(line.ok()) << line.message() << old.log();
  auto lock_text = read_file(old.data() + "/keeper.lock");
  ASSERT_TRUE(lock_text.ok());
  EXPECT_EQ(*lock_text, std::to_string(old.pid) + "\n");
  EXPECT_NE(
      old.log().find("took over from keeper pid " + std::to_string(::getpid()) + " (0.0.1-old)"),
      std::string::npos)
      << old.log();
  (void)keeper_request(old.data() + "/keeper.sock", {{"op", "stop"}}, 5);
  // A keeper that served and was told to stop ends with 0, not with the 7 of one that never took
  // over.
  EXPECT_EQ(old.exit_code(10s), 0) << old.log();
}

TEST(TakeOver, ReapedListIsReadLeniently) {
  // An entry is pid, exit code, signal. "x", [] and ["7"] have no numeric pid and are dropped, so
  // four of seven stay. 4294967297 is 2^32 + 1, whose low 32 bits give pid 1, and the text "1" is
  // no exit code. A pid alone, as in [8], is enough.
  auto list = parse_reaped_list(nlohmann::json::parse(
      R"({"reaped":[[5,0,null],[6,null,9],"x",[],["7"],[4294967297,"1"],[8]]})"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].pid, 5);
  EXPECT_EQ(list[0].status.code, 0);
  EXPECT_FALSE(list[0].status.signal);
  EXPECT_EQ(list[1].status.signal, 9);
  EXPECT_EQ(list[2].pid, 1);  // low 32 bits
  EXPECT_FALSE(list[2].status.code);
  EXPECT_EQ(list[3].pid, 8);
  // A value that is no list counts as an empty one.
  EXPECT_TRUE(parse_reaped_list(nlohmann::json::parse(R"({"reaped":5})")).empty());
}

}  // namespace
}  // namespace nv::test
