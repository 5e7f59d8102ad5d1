// The front door's accept loop when accepting fails or too many relays are open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "door_harness.h"
#include "keeper/front_door.h"

namespace nv {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// An accept function that fails on demand and counts its calls.
class FakeAccept {
 public:
  AcceptFn fn() {
    return [this](int listener) {
      int err;
      {
        std::lock_guard lk(mutex_);
        ++calls_;
        changed_.notify_all();
        err = fail_times_ != 0 ? fail_with_ : 0;
        if (fail_times_ > 0) --fail_times_;
      }
      if (err != 0) {
        errno = err;
        return -1;
      }
      return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    };
  }
  // Fails `times` calls (-1: every call) with err.
  void fail(int err, int times = -1) {
    std::lock_guard lk(mutex_);
    fail_with_ = err;
    fail_times_ = times;
  }
  void pass() { fail(0, 0); }
  int calls() {
    std::lock_guard lk(mutex_);
    return calls_;
  }
  bool wait_calls(int n) {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, 20s, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int fail_with_ = 0;
  int fail_times_ = 0;
};

TEST(FrontDoor, ResourceErrorsBackOffAndLogOncePerBurst) {
  struct Row {
    int err;
    const char* line;
  };
  const Row rows[] = {
      {EMFILE, "[keeper] front door accept failed: Too many open files (os error 24)\n"},
      {ENFILE, "[keeper] front door accept failed: Too many open files in system (os error 23)\n"},
      {ENOBUFS, "[keeper] front door accept failed: No buffer space available (os error 105)\n"},
      {ENOMEM, "[keeper] front door accept failed: Cannot allocate memory (os error 12)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    uint16_t host_port;
    UniqueFd host_listener = tcp_listen(host_port);
    auto log = make_pipe(O_NONBLOCK);
    ASSERT_TRUE(log.ok());
    FakeAccept accept;
    accept.fail(row.err);
    DoorOptions options = quick();
    options.accept_fn = accept.fn();
    options.log_fd = log->write.get();
    FrontDoor door = open_door(options);
    set_door_target(*door.state, host_port);

    const auto start = Clock::now();
    UniqueFd client = tcp_connect(door.port);  // stays in the backlog while accepting fails
    ASSERT_TRUE(accept.wait_calls(4));
    EXPECT_GE(Clock::now() - start, 3 * DoorTimings{}.accept_backoff);
    accept.pass();
    Linked first{std::move(client), accept_within(host_listener.get())};
    ASSERT_TRUE(first.host.valid());
    expect_round_trip(first, "first");
    EXPECT_EQ(drain(log->read.get()), row.line);

    // A later failure starts a new burst with a line of its own.
    accept.fail(row.err);
    const int calls = accept.calls();
    UniqueFd second = tcp_connect(door.port);
    ASSERT_TRUE(accept.wait_calls(calls + 3));
    EXPECT_EQ(drain(log->read.get()), row.line);
    accept.pass();
    EXPECT_TRUE(accept_within(host_listener.get()).valid());
  }
}

TEST(FrontDoor, ConnectionErrorsAreLoggedEachTimeWithoutPause) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  auto log = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(log.ok());
  FakeAccept accept;
  accept.fail(ECONNABORTED, 3);
  DoorOptions options = quick();
  options.accept_fn = accept.fn();
  options.log_fd = log->write.get();
  options.timings.accept_backoff = 60s;  // would stall the test if these errors backed off
  FrontDoor door = open_door(options);
  set_door_target(*door.state, host_port);
  Linked l = link(door, host_listener.get());
  expect_round_trip(l, "after aborts");
  EXPECT_EQ(count_lines(drain(log->read.get()),
                        "[keeper] front door accept failed: Software caused connection abort "
                        "(os error 103)\n"),
            3u);
}

TEST(FrontDoor, RunningOutOfDescriptorsDoesNotSpin) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  auto log = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(log.ok());
  FakeAccept counting;  // never fails by itself: the descriptor limit does
  DoorOptions options = quick();
  options.accept_fn = counting.fn();
  options.log_fd = log->write.get();
  FrontDoor door = open_door(options);
  set_door_target(*door.state, host_port);

  // The client's socket exists before the limit drops; connecting needs no new descriptor.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit sits just above standard input, output and error, which stay open for good. A limit
  // at the lowest free descriptor of the moment would leave room as soon as a thread another test
  // left behind closes one of its own below it, and the door's accept would then pass.
  std::vector<UniqueFd> standard;
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) standard.emplace_back(::open("/dev/null", O_RDWR | O_CLOEXEC));
  }
  rlimit low = saved;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(door.port);
  const auto start = Clock::now();
  int connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  bool waited = counting.wait_calls(4);
  auto elapsed = Clock::now() - start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(waited);
  EXPECT_GE(elapsed, 3 * DoorTimings{}.accept_backoff);
  EXPECT_EQ(drain(log->read.get()),
            "[keeper] front door accept failed: Too many open files (os error 24)\n");

  Linked l{std::move(client), accept_within(host_listener.get())};
  ASSERT_TRUE(l.host.valid());
  expect_round_trip(l, "after the limit");
}

TEST(FrontDoor, ConnectionsBeyondTheCapAreClosed) {
  uint16_t host_port;
  UniqueFd host_listener = tcp_listen(host_port);
  auto log = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(log.ok());
  DoorOptions options = quick();
  options.max_relays = 2;
  options.log_fd = log->write.get();
  FrontDoor door = open_door(options);
  set_door_target(*door.state, host_port);
  Linked a = link(door, host_listener.get()), b = link(door, host_listener.get());
  for (int i = 0; i < 2; ++i) {
    UniqueFd refused = tcp_connect(door.port);
    bool eof = false;
    EXPECT_EQ(read_to_eof(refused.get(), eof), "");
    EXPECT_TRUE(eof);
  }
  EXPECT_EQ(drain(log->read.get()),
            "[keeper] front door is full: closing new connections while 2 relays are open\n");
  expect_round_trip(a, "a");
  a.client.reset();
  ASSERT_TRUE(wait_door(*door.state, [](const DoorFields& f) { return f.live_relays == 1; }));
  Linked c = link(door, host_listener.get());
  expect_round_trip(c, "c");
}

}  // namespace
}  // namespace nv
