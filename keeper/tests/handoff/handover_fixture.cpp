/*
 * Plays a front door client whose bytes are numbered, and follows which keeper process serves a
 * data folder. Opening a stream connects, sends the preamble and starts two threads: the writer
 * counts what it sent, the reader compares each returned byte with the value its position calls
 * for and counts what came back. The test's own thread follows them through atomic counters and
 * flags, and reads the error text after joining the reader. The waits poll a counter, keeper.json
 * or /proc until a steady-clock deadline.
 */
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

// 251 does not divide the 512 and 4096 byte buffers, so a lost or repeated buffer shows as a wrong
// value: after 512 lost bytes the reader gets 512 % 251 = 10 where it expects 0.
uint8_t byte_at(uint64_t i) {
  return static_cast<uint8_t>(i % 251);
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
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
      // Only what send() took is counted, so a partial send continues in step: after 300 of 512
      // bytes the next buffer starts with 300 % 251 = 49.
      uint64_t at = self->sent_.load();
      for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<char>(byte_at(at + i));
      // Without MSG_NOSIGNAL a connection closed by the other side would end the test program with
      // SIGPIPE instead of setting broken_.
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
        // An end is expected only once a stop was asked for and every sent byte is back. error_ is
        // a plain string, so it is written before broken_ is set and read by finish() after the
        // join.
        if (!self->stop_.load() || self->received_.load() < self->sent_.load()) {
          self->error_ =
              "the connection closed after " + std::to_string(self->received_.load()) + " bytes";
          self->broken_.store(true);
        }
        return;
      }
      uint64_t at = self->received_.load();
      for (ssize_t i = 0; i < n; ++i) {
        if (static_cast<uint8_t>(buf[i]) != byte_at(at + static_cast<uint64_t>(i))) {
          self->error_ =
              "byte " + std::to_string(at + static_cast<uint64_t>(i)) + " came back wrong";
          self->broken_.store(true);
          return;
        }
      }
      self->received_.fetch_add(static_cast<uint64_t>(n));
      int64_t now = now_us();
      // Zero stands for no arrival yet, so the first chunk records no gap. A stall still going on
      // is not seen until the next byte ends it.
      int64_t last = self->last_arrival_us_.exchange(now);
      if (last != 0 && now - last > self->longest_gap_us_.load()) {
        self->longest_gap_us_.store(now - last);
        self->longest_gap_end_us_.store(now);
      }
    }
  });
  return s;
}

EchoStream::~EchoStream() {
  // Either thread may sit in send() or recv(); the shutdown wakes them, and without it the joins
  // could wait forever. stop_ goes first so that the reader's end is not taken for a lost
  // connection once all bytes are back.
  stop_.store(true);
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

std::chrono::microseconds EchoStream::take_longest_gap() {
  return std::chrono::microseconds(longest_gap_us_.exchange(0));
}

std::pair<int64_t, std::chrono::microseconds> EchoStream::take_longest_gap_window() {
  // The instant is not reset: with no gap since the last call the length is 0 and the instant is
  // still that of an older gap.
  int64_t end = longest_gap_end_us_.load();
  return {end, take_longest_gap()};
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
  // Catches a wrong byte that came after everything sent was already back, such as a repeated one:
  // received_ then equals sent_ and the check above passes.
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
  // The name in parentheses may itself hold ')' or spaces, so the last ')' is the one to go by: in
  // "4321 (keeper) Z 1" it is at 12 and the state at 14.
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

size_t descriptor_count(pid_t pid) {
  return open_descriptors(pid).size();
}

void stop_current_keeper(KeeperRun& k) {
  auto text = read_file(k.data() + "/keeper.json");
  pid_t pid = -1;
  if (text) {
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_object() && value["pid"].is_number_unsigned()) pid = value["pid"].get<pid_t>();
  }
  (void)k.request({{"op", "stop"}});
  // pid > 1 keeps kill() from -1, which would signal every process it may. The keeper that k
  // started itself is neither waited for nor killed here.
  if (pid > 1 && pid != k.pid() && !wait_process_gone(pid, std::chrono::seconds(10))) {
    ::kill(pid, SIGKILL);
  }
}

}  // namespace nv::test
