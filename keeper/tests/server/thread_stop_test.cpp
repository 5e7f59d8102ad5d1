// The keeper's threads have an owner: at a stop, and once a hand-over has committed, every thread
// that waits is woken and joined before the process would exit. The scene has one of each: a
// keeper.sock client that has sent nothing, one that has sent half a request, an attached window
// whose event writer is stuck on a full socket, a window carried from an older keeper, the host
// supervisor in its pause before another attempt, and the children service in its poll. A
// hand-over leaves the sockets, the children and their pipes it carried as they were.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/io.h"
#include "host_proc/supervisor.h"
#include "keeper/children/service.h"
#include "keeper/handoff/old_side.h"
#include "keeper/server/control.h"
#include "keeper/server/state.h"
#include "keeper/server/stop_idle.h"
#include "keeper/server/windows.h"
#include "keeper/wire.h"
#include "state_fixture.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using test::Fixture;

// The threads of this process, as the kernel counts them.
size_t thread_count() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// The count with no thread of the test running; a sanitizer's own thread, started with the
// process's first thread, is in it.
size_t threads_at_rest() {
  std::thread([] {}).join();
  return thread_count();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class QuietHost : public HostEvents {
 public:
  void on_status(const HostStatus&) override {}
  bool on_report(const nlohmann::json&) override { return false; }
};

struct Scene {
  Fixture f;
  UniqueFd silent, half, window, carried;
  // The keeper's ends of the window sockets, as a new keeper would hold them after a hand-over.
  UniqueFd window_keeper_copy, carried_keeper_copy;
  std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);

  Scene() {
    // Limits that only a fault reaches: the threads must end because they are told to.
    f.state->timing.request_timeout_secs = 600;
    f.state->timing.threads_join = 60s;
    HostTiming host_timing;
    host_timing.backoff_base = host_timing.backoff_cap = 600s;
    f.state->host = new_host_handle(host_timing);
    auto children = start_children_service(f.tmp.path());
    EXPECT_TRUE(children.ok()) << children.message();
    if (children) f.state->children = *children;
  }

  UniqueFd connect() {
    auto pair = make_socket_pair();
    EXPECT_TRUE(pair.ok());
    spawn_connection_thread(f.state, std::move(pair->first));
    return std::move(pair->second);
  }

  void set_up() {
    auto attempts_seen = attempts;
    ASSERT_TRUE(start_host(f.state->host, std::make_shared<QuietHost>(), [attempts_seen] {
      attempts_seen->fetch_add(1);
      return LaunchResult(LaunchError{true, "not yet"});
    }));

    silent = connect();
    half = connect();
    ASSERT_TRUE(write_all_fd(half.get(), "{\"op\":\"sta").ok());

    auto pair = make_socket_pair();
    ASSERT_TRUE(pair.ok());
    int small = 4096;
    ::setsockopt(pair->first.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto window_dup = pair->first.duplicate(3);
    ASSERT_TRUE(window_dup.ok());
    window_keeper_copy = std::move(*window_dup);
    spawn_connection_thread(f.state, std::move(pair->first));
    window = std::move(pair->second);
    ASSERT_TRUE(write_all_fd(window.get(), "{\"op\":\"attach\",\"protocol\":1}\n").ok());

    auto old_pair = make_socket_pair();
    ASSERT_TRUE(old_pair.ok());
    auto carried_dup = old_pair->first.duplicate(3);
    ASSERT_TRUE(carried_dup.ok());
    carried_keeper_copy = std::move(*carried_dup);
    carried = std::move(old_pair->second);
    std::vector<UniqueFd> carried_windows;
    carried_windows.push_back(std::move(old_pair->first));
    hold_carried_windows(f.state, std::move(carried_windows));

    ASSERT_TRUE(eventually([&] { return (*f.state->shared.lock())->windows.size() == 2; }));
    ASSERT_TRUE(eventually([&] { return attempts->load() == 1; }));
    // Only the silent client is still waiting for its first byte.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard held(f.state->waiting.lock);
      return f.state->waiting.entries.size() == 1;
    }));
    // The attached window reads nothing: its writer fills the socket (a few lines fit) and waits
    // for room.
    for (int i = 0; i < 40; ++i) {
      auto shared = f.state->shared.lock();
      broadcast_status(*f.state, **shared);
    }
    ASSERT_TRUE(eventually([&] {
      int queued = 0;
      return ::ioctl(window.get(), FIONREAD, &queued) == 0 && queued > 1000;
    }));
  }
};

TEST(KeeperThreads, AStopWakesAndJoinsEveryWaitingThread) {
  const size_t before = threads_at_rest();
  Scene scene;
  scene.set_up();
  if (HasFatalFailure()) return;
  EXPECT_GT(thread_count(), before + 5);

  stop_keeper(*scene.f.state, "the test stops it");
  EXPECT_EQ(scene.f.exits.load(), 1);
  EXPECT_EQ(scene.f.state->connections.count(), 0u);
  EXPECT_EQ(scene.f.state->threads.count(), 0u);
  EXPECT_EQ(scene.f.state->host->supervisor.count(), 0u);
  EXPECT_EQ(scene.f.state->children->thread().count(), 0u);
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(scene.attempts->load(), 1);
  // The clients that had not made a request see their connections end.
  char c;
  EXPECT_EQ(::recv(scene.silent.get(), &c, 1, 0), 0);
  EXPECT_EQ(::recv(scene.half.get(), &c, 1, 0), 0);
}

// One request on a children.sock connection and its answer line.
nlohmann::json children_request(ConnectionReader& reader, int fd, const nlohmann::json& request) {
  EXPECT_TRUE(write_all_fd(fd, request.dump() + "\n").ok());
  auto line = read_request_line(reader);
  if (!line || !line->has_value()) return nullptr;
  return nlohmann::json::parse(**line, nullptr, false);
}

TEST(KeeperThreads, AHandedOverKeeperJoinsItsThreadsAndLeavesTheCarriedSocketsOpen) {
  const size_t before = threads_at_rest();
  Scene scene;
  scene.set_up();
  if (HasFatalFailure()) return;
  KeeperState& state = *scene.f.state;
  ASSERT_TRUE(state.children);

  // The host's control connection to the children service and a child it started (cat, which
  // echoes its input), frozen as the hand-over found them: the snapshot's descriptors are what the
  // new keeper holds.
  const std::string children_sock = children_socket_path(state.data_dir);
  auto control = connect_unix(children_sock);
  ASSERT_TRUE(control.ok()) << control.message();
  auto control_read = control->duplicate(3);
  ASSERT_TRUE(control_read.ok());
  ConnectionReader control_reader(std::move(*control_read));
  ASSERT_EQ(children_request(control_reader, control->get(), {{"op", "hello"}, {"protocol", 1}})
                .value("ok", false),
            true);
  nlohmann::json spawned =
      children_request(control_reader, control->get(),
                       {{"op", "spawn"}, {"kind", "pipes"}, {"cmd", "/bin/cat"}, {"cwd", "/"}});
  ASSERT_EQ(spawned.value("ok", false), true) << spawned.dump();
  const pid_t child = spawned["child"]["pid"].get<pid_t>();
  auto [tx, rx] = make_reply_channel<Result<FrozenChildren>>();
  ASSERT_TRUE(send_children_command(state.children, ChildrenCommand::Freeze{std::move(tx)}));
  auto frozen = rx.wait_for(60s);
  ASSERT_TRUE(frozen && frozen->ok());
  state.handed_over.store(true);  // as the commit sets it

  end_handed_over_keeper(state);
  EXPECT_EQ(scene.f.exits.load(), 1);
  EXPECT_EQ(state.children->thread().count(), 0u);
  EXPECT_EQ(thread_count(), before);
  EXPECT_TRUE(host_last_failure(*state.host) == std::nullopt);

  // The children service's part stays as the new keeper took it: the child runs on, its socket
  // file is in place and the host's control connection stays open.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended";
  struct stat st {};
  EXPECT_EQ(::lstat(children_sock.c_str(), &st), 0) << "the socket file was removed";
  char byte;
  EXPECT_EQ(::recv(control->get(), &byte, 1, MSG_DONTWAIT), -1) << "the control connection ended";
  EXPECT_EQ(errno, EAGAIN);
  (void)::kill(-child, SIGKILL);
  (void)::kill(child, SIGKILL);
  (void)::waitpid(child, &status, 0);

  // Neither window socket was shut: what the new keeper writes still reaches the windows, and
  // what they send stays for it to read.
  for (auto [keeper_end, window_end] :
       {std::pair{scene.window_keeper_copy.get(), scene.window.get()},
        std::pair{scene.carried_keeper_copy.get(), scene.carried.get()}}) {
    ASSERT_TRUE(write_all_fd(window_end, "{\"from\":\"window\"}\n").ok());
    pollfd p{keeper_end, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    std::string got(64, '\0');
    ssize_t n = ::recv(keeper_end, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, "{\"from\":\"window\"}\n");
  }
  // The carried window's socket takes the new keeper's events (the stuck one's buffer is full).
  EXPECT_TRUE(write_all_fd(scene.carried_keeper_copy.get(), "{\"event\":\"status\"}\n").ok());
  char buf[64];
  EXPECT_GT(::recv(scene.carried.get(), buf, sizeof buf, 0), 0);
}

}  // namespace
}  // namespace nv
