#include "handover_fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/io.h"
#include "support/test_paths.h"

namespace nv::test {

namespace {
constexpr std::string_view kPreamble = "STANDIN-RAW-ECHO\n";

uint8_t byte_at(uint64_t i) { return static_cast<uint8_t>(i % 251); }
}  // namespace

Result<std::unique_ptr<EchoStream>> EchoStream::open(uint16_t door_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket failed");
  UniqueFd sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(door_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error("connect to the front door failed");
  }
  if (auto sent = write_all_fd(sock.get(), kPreamble); !sent) return sent.error();
  std::unique_ptr<EchoStream> s(new EchoStream());
  s->fd_ = std::move(sock);
  EchoStream* self = s.get();
  self->writer_ = std::thread([self] {
    char buf[512];
    while (!self->stop_.load() && !self->broken_.load()) {
      uint64_t at = self->sent_.load();
      for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<char>(byte_at(at + i));
      ssize_t n = ::send(self->fd_.get(), buf, sizeof buf, MSG_NOSIGNAL);
      if (n <= 0) {
        self->broken_.store(true);
        break;
      }
      self->sent_.fetch_add(static_cast<uint64_t>(n));
      // A steady trickle rather than a flood: the stream must stay live across the hand-over.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  self->reader_ = std::thread([self] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(self->fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        if (!self->stop_.load() || self->received_.load() < self->sent_.load()) {
          self->error_ = "the connection closed after " + std::to_string(self->received_.load()) +
                         " bytes";
          self->broken_.store(true);
        }
        return;
      }
      uint64_t at = self->received_.load();
      for (ssize_t i = 0; i < n; ++i) {
        if (static_cast<uint8_t>(buf[i]) != byte_at(at + static_cast<uint64_t>(i))) {
          self->error_ = "byte " + std::to_string(at + static_cast<uint64_t>(i)) + " came back wrong";
          self->broken_.store(true);
          return;
        }
      }
      self->received_.fetch_add(static_cast<uint64_t>(n));
    }
  });
  return s;
}

EchoStream::~EchoStream() {
  stop_.store(true);
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

bool EchoStream::wait_progress(uint64_t n, std::chrono::milliseconds timeout) {
  uint64_t goal = received_.load() + n;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.load() < goal) {
    if (broken_.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Result<void> EchoStream::finish(std::chrono::milliseconds timeout) {
  stop_.store(true);
  if (writer_.joinable()) writer_.join();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.load() < sent_.load() && !broken_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("only " + std::to_string(received_.load()) + " of " +
                   std::to_string(sent_.load()) + " bytes came back");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (broken_.load() && received_.load() < sent_.load()) return Error(error_);
  if (!error_.empty() && error_.find("wrong") != std::string::npos) return Error(error_);
  return {};
}

Result<nlohmann::json> request_upgrade(KeeperRun& k, const std::string& exe) {
  return k.request({{"op", "upgrade"},
                    {"exe", exe},
                    {"source", {{"commit", "upgrade"}, {"hostDir", standin_host_dir()}}}});
}

Result<uint32_t> wait_new_keeper_pid(KeeperRun& k, pid_t old_pid,
                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto text = read_file(k.data() + "/keeper.json");
    if (text) {
      auto value = nlohmann::json::parse(*text, nullptr, false);
      if (value.is_object() && value["pid"].is_number_unsigned() &&
          value["pid"].get<uint32_t>() != static_cast<uint32_t>(old_pid)) {
        return value["pid"].get<uint32_t>();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("keeper.json still names the old keeper");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {
// Running, not ended: a zombie that nobody has reaped yet has ended.
bool process_lives(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}
}  // namespace

bool wait_process_gone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_lives(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t descriptor_count(pid_t pid) { return open_descriptors(pid).size(); }

void stop_current_keeper(KeeperRun& k) {
  auto text = read_file(k.data() + "/keeper.json");
  pid_t pid = -1;
  if (text) {
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_object() && value["pid"].is_number_unsigned()) pid = value["pid"].get<pid_t>();
  }
  (void)k.request({{"op", "stop"}});
  if (pid > 1 && pid != k.pid() && !wait_process_gone(pid, std::chrono::seconds(10))) {
    ::kill(pid, SIGKILL);
  }
}

}  // namespace nv::test

#include <gtest/gtest.h>

namespace nv::test {

void run_handover_chain(int rounds) {
  KeeperRun k;
  std::filesystem::create_directories(k.data() + "/children.sock/blocked");
  KeeperOptions options;
  options.env = {{"STANDIN_RAW_ECHO", "1"}};
  ASSERT_TRUE(k.start(options).ok());
  auto view = k.wait_ready_view();
  ASSERT_TRUE(view.ok()) << view.message() << k.log();
  uint16_t door = (*view)["status"]["port"].get<uint16_t>();
  pid_t host = (*view)["hostPid"].get<pid_t>();
  auto w1 = Window::attach(k.sock());
  auto w2 = Window::attach(k.sock());
  ASSERT_TRUE(w1.ok() && w2.ok());
  auto stream = EchoStream::open(door);
  ASSERT_TRUE(stream.ok()) << stream.message();

  pid_t current = k.pid();
  std::optional<size_t> baseline_fds;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE((*stream)->wait_progress(1024, 10s)) << k.log();
    auto answer = request_upgrade(k, keeper_program());
    ASSERT_TRUE(answer.ok()) << answer.message();
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    auto next = wait_new_keeper_pid(k, current, 20s);
    ASSERT_TRUE(next.ok()) << next.message() << k.log();
    // The first old keeper is this test's child: its exit status is known.
    if (round == 1) {
      EXPECT_EQ(k.wait_exit(10s), 0);
    }
    ASSERT_TRUE(wait_process_gone(current, 10s)) << "the old keeper did not exit";
    EXPECT_EQ(k.count_in_log("this keeper (pid " + std::to_string(current) + ") exits"), 1u);
    current = static_cast<pid_t>(*next);

    // Each window sees the new keeper's status once something changes.
    bool on = round % 2 == 1;
    auto changed = k.request({{"op", "set_background"}, {"on", on}});
    ASSERT_TRUE(changed.ok()) << changed.message();
    for (Window* w : {&*w1, &*w2}) {
      auto event = w->event_where([&](const nlohmann::json& e) {
        return e.value("/view/keeper/pid"_json_pointer, 0u) == static_cast<uint32_t>(current) &&
               e.value("/view/background"_json_pointer, !on) == on;
      });
      ASSERT_TRUE(event.ok()) << event.message() << k.log();
    }
    auto status = k.request({{"op", "status"}});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["view"]["hostPid"], host);
    EXPECT_EQ((*status)["view"]["status"]["port"], door);

    // No new keeper holds more descriptors than the second one did once it settled (the first,
    // started fresh, holds different ones; requests in flight add a few for a moment).
    if (round >= 2) {
      size_t fds = descriptor_count(current);
      if (baseline_fds) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (fds > *baseline_fds && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(20ms);
          fds = descriptor_count(current);
        }
        EXPECT_LE(fds, *baseline_fds) << "descriptors of keeper " << current;
      } else {
        std::this_thread::sleep_for(200ms);
        baseline_fds = descriptor_count(current);
      }
    }
  }
  EXPECT_EQ(::kill(host, 0), 0);
  auto finished = (*stream)->finish(10s);
  EXPECT_TRUE(finished.ok()) << finished.message();
  stop_current_keeper(k);
}

}  // namespace nv::test
