// Front door figures: bulk throughput through the door against a direct loopback connection, the
// round-trip time that the door adds to small messages with 1 and 64 connections, and the CPU
// time of idle relays. Prints its figures and asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "keeper/front_door.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kIoSize = 256 * 1024;
// The echo side waits for exactly this many bytes before it answers, so client and host must share
// the size: a shorter message would leave both ends waiting for each other.
constexpr size_t kMessage = 64;

// The text comes from errno as it stands at the call, so call this straight after the step that
// failed, before anything else can overwrite it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "front_door_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Port 0 asks the kernel for a free port at bind; the host's listener relies on that.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  // Without TCP_NODELAY the kernel could hold back a small message until the previous one is
  // acknowledged, and the round trips would measure that wait. The echo side sets it too, for its
  // answers.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// recv may return fewer bytes than asked, so the loop goes on until n are in. An orderly close by
// the peer (0) and an error (-1) both give false, even when part of the bytes has arrived.
bool read_n(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that could end the process.
bool write_n(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The stand-in host: the first byte of a connection picks echo ('E') or sink ('S': reads the
// announced byte count, then answers one byte).
class Host {
 public:
  // The socket is bound and listening before the constructor returns, so port() is valid at once
  // and early clients wait in the backlog until the accept thread takes them.
  Host() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 512) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("host listener");
    }
    port_ = ntohs(a.sin_port);
    // The detached thread uses this object and its loop has no exit, so the Host must stay in
    // place for as long as the program runs.
    std::thread([this] { accept_loop(); }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each connection gets its own thread, which takes ownership of the descriptor and closes it
      // when serve returns.
      std::thread([fd] { serve(UniqueFd(fd)); }).detach();
    }
  }
  static void serve(UniqueFd fd) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char mode;
    if (!read_n(fd.get(), &mode, 1)) return;
    if (mode == 'E') {
      char msg[kMessage];
      while (read_n(fd.get(), msg, sizeof msg) && write_n(fd.get(), msg, sizeof msg)) {
      }
      return;
    }
    // The count travels as the raw bytes of a uint64_t, which works because client and host share
    // one machine and its byte order.
    uint64_t total;
    if (!read_n(fd.get(), reinterpret_cast<char*>(&total), sizeof total)) return;
    std::vector<char> buf(kIoSize);
    while (total > 0) {
      // Asking for no more than what is left keeps the unsigned total from wrapping below zero.
      ssize_t r = ::recv(fd.get(), buf.data(), std::min<uint64_t>(buf.size(), total), 0);
      if (r <= 0) return;
      total -= static_cast<uint64_t>(r);
    }
    write_n(fd.get(), "k", 1);
  }

  UniqueFd listener_;
  uint16_t port_ = 0;
};

// Bytes per second of one bulk transfer from a client to the host's sink.
double bulk_rate(uint16_t port, uint64_t total) {
  // Connecting happens before the clock starts, so the rate covers the header, the data and the
  // final answer.
  UniqueFd fd = connect_to(port);
  std::vector<char> buf(kIoSize, 'b');
  const auto start = Clock::now();
  if (!write_n(fd.get(), "S", 1) ||
      !write_n(fd.get(), reinterpret_cast<const char*>(&total), sizeof total)) {
    die("bulk header");
  }
  for (uint64_t left = total; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!write_n(fd.get(), buf.data(), n)) die("bulk send");
    left -= n;
  }
  char ack;
  // send returns once the kernel has taken the bytes, not once they are delivered. Waiting for the
  // sink's answer makes the time cover the whole way to the host.
  if (!read_n(fd.get(), &ack, 1)) die("bulk ack");
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Paths are measured in turns, several rounds over, and each keeps its best run: the machine may
// be shared, and a passing load then hits every path alike instead of deciding one figure.
std::vector<double> best_bulk_rates(const std::vector<uint16_t>& ports, int rounds) {
  std::vector<double> best(ports.size(), 0);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < ports.size(); ++i) {
      best[i] = std::max(best[i], bulk_rate(ports[i], 1ull << 30));
    }
  }
  return best;
}

// Round-trip times in microseconds of 64-byte messages over `connections` echo connections at once.
std::vector<double> round_trips(uint16_t port, int connections, int per_connection) {
  // Every connection is open and in echo mode before the first thread starts, so no sample
  // contains a connect.
  std::vector<UniqueFd> fds;
  for (int i = 0; i < connections; ++i) {
    fds.push_back(connect_to(port));
    if (!write_n(fds.back().get(), "E", 1)) die("echo mode");
  }
  // Sized up front and written by one thread per slot, so the threads need no lock; the slots are
  // merged after the joins.
  std::vector<std::vector<double>> samples(connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      char msg[kMessage] = {};
      // The first tenth of extra trips goes unrecorded: with 30000 per connection, 33000 are made
      // and the first 3000 dropped.
      const int warm = per_connection / 10;
      for (int k = 0; k < per_connection + warm; ++k) {
        const auto t0 = Clock::now();
        if (!write_n(fds[i].get(), msg, sizeof msg) || !read_n(fds[i].get(), msg, sizeof msg)) {
          die("round trip");
        }
        if (k >= warm) {
          samples[i].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Needs sorted, non-empty input. The index is p times the size, rounded down: 0.50 of 30000
// samples reads index 15000. The min keeps p = 1 on the last element.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
  auto text = read_file("/proc/loadavg");
  if (!text) return "unknown";
  // The nested finds locate the third space, which keeps the three averages: "0.52 0.48 0.40 1/234
  // 5678" becomes "0.52 0.48 0.40".
  return text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1));
}

FrontDoor door_to(uint16_t host_port, DoorOptions options) {
  auto door = open_front_door("bench", std::move(options));
  if (!door) {
    std::fprintf(stderr, "front_door_bench: %s\n", door.message().c_str());
    std::exit(1);
  }
  set_door_target(*door->state, host_port);
  return std::move(door).value();
}

}  // namespace
}  // namespace nv

int main() {
  using namespace nv;
  ignore_sigpipe();
  // Declared before the doors because they need its port as their target.
  Host host;
  FrontDoor door = door_to(host.port(), DoorOptions{});
  DoorOptions no_spin;
  no_spin.timings.spin = std::chrono::microseconds::zero();
  FrontDoor door_no_spin = door_to(host.port(), no_spin);
  DoorOptions buffered;
  buffered.copy = CopyMode::kBuffer;
  FrontDoor door_buffered = door_to(host.port(), buffered);

  std::printf("front door benchmark (%u CPUs, load average %s)\n\n",
              std::thread::hardware_concurrency(), load_average().c_str());

  // The results come back in the order of the ports, which the indices below depend on.
  auto rates = best_bulk_rates({host.port(), door.port, door_buffered.port}, 7);
  const double direct = rates[0], spliced = rates[1], copied = rates[2];
  std::printf("bulk, one connection, 1 GiB per run, best of 7 runs taken in turns\n");
  std::printf("  direct                 %6.2f GB/s\n", direct / 1e9);
  std::printf("  door (splice)          %6.2f GB/s  ratio %.2f\n", spliced / 1e9, spliced / direct);
  std::printf("  door (buffer fallback) %6.2f GB/s  ratio %.2f\n\n", copied / 1e9, copied / direct);

  std::printf("round trip of 64-byte messages, microseconds, best of 3 rounds taken in turns\n");
  std::printf("(added = door - direct; cpu = CPU time of the whole process per round trip)\n");
  std::printf("  %-5s %-16s %8s %8s %11s %11s %8s\n", "conns", "path", "p50", "p99", "added p50",
              "added p99", "cpu");
  struct Path {
    const char* name;
    uint16_t port;
  };
  const Path paths[] = {{"direct", host.port()},
                        {"door", door.port},
                        {"door, no spin", door_no_spin.port},
                        {"door, buffer", door_buffered.port}};
  for (int conns : {1, 64}) {
    // One connection gives 30000 samples and 64 give 128000, so about 300 and 1280 samples lie
    // above each p99.
    const int per = conns == 1 ? 30000 : 2000;
    double p50[4], p99[4], cpu[4];
    // A start value above any real figure, so the first round always replaces it.
    std::fill(std::begin(p50), std::end(p50), 1e18);
    std::fill(std::begin(p99), std::end(p99), 1e18);
    std::fill(std::begin(cpu), std::end(cpu), 1e18);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 4; ++i) {
        const double cpu0 = cpu_seconds();
        auto r = round_trips(paths[i].port, conns, per);
        // Seconds become microseconds per recorded trip: 0.6 s over 30000 trips is 20. The three
        // minima are kept separately and may come from different rounds.
        cpu[i] = std::min(cpu[i], (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(r.size()));
        p50[i] = std::min(p50[i], percentile(r, 0.50));
        p99[i] = std::min(p99[i], percentile(r, 0.99));
      }
    }
    std::printf("  %-5d %-16s %8.1f %8.1f %11s %11s %8.1f\n", conns, paths[0].name, p50[0], p99[0],
                "", "", cpu[0]);
    for (int i = 1; i < 4; ++i) {
      // The added columns subtract the direct path's percentile from this path's: a p50 of 30
      // against 20 shows 10. They are not percentiles of per-message differences.
      std::printf("  %-5d %-16s %8.1f %8.1f %11.1f %11.1f %8.1f\n", conns, paths[i].name, p50[i],
                  p99[i], p50[i] - p50[0], p99[i] - p99[0], cpu[i]);
    }
  }

  // Idle relays: connected, each having carried a message, then left alone.
  constexpr int kIdle = 64;
  // Holds the connections open until main ends; closing them would end the relays being measured.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(connect_to(door.port));
    char msg[kMessage] = {};
    if (!write_n(idle.back().get(), "E", 1) || !write_n(idle.back().get(), msg, sizeof msg) ||
        !read_n(idle.back().get(), msg, sizeof msg)) {
      die("idle relay");
    }
  }
  std::this_thread::sleep_for(200ms);  // let the last spins end
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double cpu = cpu_seconds() - cpu0;
  // Wall time is measured because a sleep may last longer than the 3 s asked for.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("\n%d idle relays: %.3f ms of CPU in %.1f s (whole process)\n", kIdle, cpu * 1e3,
              wall);
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}
