// Prints the figures of 20 keeper hand-overs in a row under load: a byte stream through the front
// door to the stand-in host's echo, two attached windows, and a terminal child printing a counter
// every 5 ms to an attached reader. Per hand-over: the longest stall the door stream saw (the
// door paused), the longest stall of the child's output at its reader (the output held), and
// the whole hand-over from the "upgrade" request to keeper.json naming the new keeper; p50 and
// p99 of each, beside the same stalls over quiet windows without a hand-over (what the load
// alone costs). Then where the pause goes: both keepers log the instants of their steps on the
// monotonic clock that every process shares, and the client's stalls are read on the same clock,
// so each step is shown as its offset from the start of the freeze and as the time since the
// step before it, the hops between the processes included. Runs the real norvanta-keeper (the
// new keeper is the same program).
//
// Usage: handover_bench [rounds]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "handover_fixture.h"

namespace {

using namespace std::chrono_literals;
using nv::Result;
using nv::UniqueFd;
using Clock = std::chrono::steady_clock;

Result<UniqueFd> connect_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return nv::Error("socket path too long");
  std::copy(path.begin(), path.end(), addr.sun_path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return nv::Error("cannot connect to " + path);
  }
  return fd;
}

// One line from the socket, byte by byte (the rest of the stream stays unread).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A terminal child that prints a line every 5 ms, read by an attached reader that keeps the
// longest wait between two arrivals.
class CounterChild {
 public:
  static Result<std::unique_ptr<CounterChild>> start(const std::string& sock) {
    std::unique_ptr<CounterChild> c(new CounterChild());
    c->control_ = NV_TRY(connect_unix(sock));
    NV_TRY(nv::write_all_fd(c->control_.get(), R"({"op":"hello","protocol":1})"
                                               "\n"));
    read_line(c->control_.get());
    nlohmann::json spawn = {
        {"op", "spawn"},
        {"kind", "pty"},
        {"cmd", "/bin/sh"},
        {"cwd", "/"},
        {"env", {{"PATH", "/usr/bin:/bin"}}},
        {"args", {"-c", "i=0; while :; do echo n$i; i=$((i+1)); sleep 0.005; done"}}};
    NV_TRY(nv::write_all_fd(c->control_.get(), spawn.dump() + "\n"));
    std::string id;
    for (int i = 0; i < 10 && id.empty(); ++i) {
      auto reply = nlohmann::json::parse(read_line(c->control_.get()), nullptr, false);
      if (reply.contains("child")) id = reply["child"]["id"].get<std::string>();
    }
    if (id.empty()) return nv::Error("the child did not start");
    c->reader_ = NV_TRY(connect_unix(sock));
    NV_TRY(nv::write_all_fd(
        c->reader_.get(),
        nlohmann::json({{"op", "attach"}, {"protocol", 1}, {"id", id}, {"stream", "out"}}).dump() +
            "\n"));
    read_line(c->reader_.get());
    CounterChild* self = c.get();
    c->thread_ = std::thread([self] {
      char buf[4096];
      auto last = Clock::now();
      while (!self->stop_.load()) {
        ssize_t n = ::read(self->reader_.get(), buf, sizeof buf);
        if (n <= 0) return;
        auto now = Clock::now();
        auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        if (gap > self->longest_us_.load()) {
          self->longest_us_.store(gap);
          self->longest_end_us_.store(
              std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                  .count());
        }
        last = now;
      }
    });
    return c;
  }
  ~CounterChild() {
    stop_.store(true);
    ::shutdown(reader_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::microseconds take_longest_gap() {
    return std::chrono::microseconds(longest_us_.exchange(0));
  }
  // The longest gap with the instant it ended (steady clock, microseconds since its epoch).
  std::pair<int64_t, std::chrono::microseconds> take_longest_gap_window() {
    int64_t end = longest_end_us_.load();
    return {end, take_longest_gap()};
  }

 private:
  CounterChild() = default;
  UniqueFd control_;
  UniqueFd reader_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_us_{0};
  std::atomic<int64_t> longest_end_us_{0};
};

double ms(std::chrono::microseconds us) {
  return static_cast<double>(us.count()) / 1000.0;
}

void print_figure(const char* name, std::vector<std::chrono::microseconds> values) {
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
  };
  std::printf("%-34s p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", name, ms(at(0.5)), ms(at(0.99)),
              ms(values.back()));
}

// One named instant of a hand-over (steady clock, microseconds since its epoch).
struct Instant {
  int64_t at;
  std::string name;
};

// Every "name 123" item of the lines holding "<side> timeline (monotonic us):", each name
// prefixed with `tag`.
void collect_instants(const std::string& log, const std::string& side, const std::string& tag,
                      std::vector<Instant>& into) {
  const std::string marker = side + " timeline (monotonic us):";
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::istringstream items(line.substr(at + marker.size()));
    std::string item;
    while (std::getline(items, item, ',')) {
      auto space = item.find_last_of(' ');
      auto first = item.find_first_not_of(' ');
      if (space == std::string::npos || first == std::string::npos || first >= space) continue;
      into.push_back({std::atoll(item.c_str() + space + 1), tag + item.substr(first, space - first)});
    }
  }
}

// A client's stall as two instants: when it began and when the bytes came again.
void add_stall(std::vector<Instant>& round, const std::string& what,
               std::pair<int64_t, std::chrono::microseconds> window) {
  if (window.first == 0) return;
  round.push_back({window.first - window.second.count(), "client: " + what + " stops"});
  round.push_back({window.first, "client: " + what + " flows again"});
}

// The hand-over's instants, one round per hand-over (a round begins where the old keeper starts
// the new one), with the client's stalls added; printed as offsets from the freeze's start and as
// steps from the instant before, in the order of the median offsets.
void print_timeline(std::vector<Instant> all, const std::vector<std::vector<Instant>>& client) {
  std::sort(all.begin(), all.end(), [](const Instant& a, const Instant& b) { return a.at < b.at; });
  std::vector<std::vector<Instant>> rounds;
  for (const auto& instant : all) {
    if (instant.name == "old: spawning new keeper" || rounds.empty()) rounds.emplace_back();
    rounds.back().push_back(instant);
  }
  std::map<std::string, std::vector<int64_t>> offsets;  // per name, one per round
  std::vector<std::map<std::string, int64_t>> per_round;
  for (size_t r = 0; r < rounds.size(); ++r) {
    auto round = rounds[r];
    if (r < client.size()) round.insert(round.end(), client[r].begin(), client[r].end());
    int64_t start = 0;
    for (const auto& instant : round) {
      if (instant.name == "old: freeze start") start = instant.at;
    }
    if (start == 0) continue;
    std::map<std::string, int64_t> mine;
    for (const auto& instant : round) {
      // A step seen twice in a round (not expected) counts once, its first time.
      if (!mine.count(instant.name)) mine[instant.name] = instant.at - start;
    }
    for (const auto& [name, offset] : mine) offsets[name].push_back(offset);
    per_round.push_back(std::move(mine));
  }
  auto median = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<std::string> order;
  for (const auto& [name, values] : offsets) order.push_back(name);
  std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return median(offsets[a]) < median(offsets[b]);
  });
  auto quantile = [](std::vector<int64_t> v, double q) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
  };
  std::printf("where the pause goes, in ms (monotonic clock of both keepers and the client):\n");
  std::printf("  %-40s %9s %9s   %9s %9s\n", "instant", "at p50", "at p99", "step p50", "step p99");
  for (size_t i = 0; i < order.size(); ++i) {
    std::vector<int64_t> steps;
    if (i > 0) {
      for (const auto& mine : per_round) {
        auto here = mine.find(order[i]);
        auto before = mine.find(order[i - 1]);
        if (here != mine.end() && before != mine.end()) steps.push_back(here->second - before->second);
      }
    }
    if (steps.empty()) {
      std::printf("  %-40s %9.2f %9.2f\n", order[i].c_str(), quantile(offsets[order[i]], 0.5),
                  quantile(offsets[order[i]], 0.99));
    } else {
      std::printf("  %-40s %9.2f %9.2f   %9.2f %9.2f\n", order[i].c_str(),
                  quantile(offsets[order[i]], 0.5), quantile(offsets[order[i]], 0.99),
                  quantile(steps, 0.5), quantile(steps, 0.99));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nv::test;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  KeeperRun k("bench");
  KeeperOptions options;
  options.env = {{"STANDIN_RAW_ECHO", "1"}};
  if (auto started = k.start(options); !started) {
    std::fprintf(stderr, "cannot start the keeper: %s\n", started.message().c_str());
    return 1;
  }
  auto view = k.wait_ready_view();
  if (!view) {
    std::fprintf(stderr, "the keeper did not get ready: %s\n%s", view.message().c_str(),
                 k.log().c_str());
    return 1;
  }
  auto w1 = Window::attach(k.sock());
  auto w2 = Window::attach(k.sock());
  auto stream = EchoStream::open((*view)["status"]["port"].get<uint16_t>());
  auto child = CounterChild::start(k.data() + "/children.sock");
  if (!w1 || !w2 || !stream || !child) {
    std::fprintf(stderr, "cannot set up the load\n");
    return 1;
  }
  // The same windows without a hand-over: the stalls the load alone causes.
  std::vector<std::chrono::microseconds> quiet_door, quiet_output;
  for (int round = 0; round < 10; ++round) {
    (*stream)->wait_progress(2048, 10s);
    std::this_thread::sleep_for(100ms);
    (void)(*stream)->take_longest_gap();
    (void)(*child)->take_longest_gap();
    std::this_thread::sleep_for(300ms);
    (*stream)->wait_progress(2048, 10s);
    std::this_thread::sleep_for(100ms);
    quiet_door.push_back((*stream)->take_longest_gap());
    quiet_output.push_back((*child)->take_longest_gap());
  }
  std::vector<std::chrono::microseconds> door, output, whole;
  std::vector<std::vector<Instant>> client;
  pid_t current = k.pid();
  for (int round = 0; round < rounds; ++round) {
    (*stream)->wait_progress(2048, 10s);
    std::this_thread::sleep_for(100ms);
    (void)(*stream)->take_longest_gap();
    (void)(*child)->take_longest_gap();
    auto start = Clock::now();
    auto answer = request_upgrade(k, keeper_program());
    auto next = wait_new_keeper_pid(k, current, 30s);
    if (!answer || !next) {
      std::fprintf(stderr, "hand-over %d failed\n%s", round + 1, k.log().c_str());
      stop_current_keeper(k);
      return 1;
    }
    whole.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    wait_process_gone(current, 10s);
    current = static_cast<pid_t>(*next);
    (*stream)->wait_progress(2048, 10s);
    std::this_thread::sleep_for(100ms);
    auto door_window = (*stream)->take_longest_gap_window();
    auto output_window = (*child)->take_longest_gap_window();
    door.push_back(door_window.second);
    output.push_back(output_window.second);
    client.emplace_back();
    add_stall(client.back(), "door stream", door_window);
    add_stall(client.back(), "child output", output_window);
  }
  std::printf("%d hand-overs under load (front door stream, 2 windows, a terminal child)\n",
              rounds);
  print_figure("door paused (client stall)", door);
  print_figure("child output held (reader stall)", output);
  print_figure("whole hand-over", whole);
  print_figure("quiet: door stream stall", quiet_door);
  print_figure("quiet: child output stall", quiet_output);
  std::printf("goal: door paused and child output held p99 under 50 ms\n");
  std::vector<Instant> instants;
  std::string log = k.log();
  collect_instants(log, "hand-over", "old: ", instants);
  collect_instants(log, "take-over", "new: ", instants);
  print_timeline(std::move(instants), client);
  auto finished = (*stream)->finish(10s);
  std::printf("front door stream: %llu bytes each way, %s\n",
              static_cast<unsigned long long>((*stream)->received()),
              finished ? "every byte once and in order" : finished.message().c_str());
  child->reset();
  stop_current_keeper(k);
  return 0;
}
