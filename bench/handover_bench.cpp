// Prints the figures of 20 keeper hand-overs in a row under load: a byte stream through the front
// door to the stand-in host's echo, two attached windows, and a terminal child printing a counter
// every 5 ms to an attached reader. Per hand-over: the longest stall the door stream saw (the
// door paused), the longest stall of the child's output at its reader (the output held), and
// the whole hand-over from the "upgrade" request to keeper.json naming the new keeper; p50 and
// p99 of each. Then where the pause goes, from the keepers' own log lines: each step of the old
// keeper's freeze (requests, door, host, children, copies, snapshot), the sending of the state,
// the new keeper's rebuild up to its "ready", the reaping for the commit, the commit up to the
// new keeper's "committed", and how soon after the commit the new keeper's door and keeper.sock
// serve. Runs the real norvanta-keeper (the new keeper is the same program).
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
#include <nlohmann/json.hpp>
#include <map>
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
        if (gap > self->longest_us_.load()) self->longest_us_.store(gap);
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

 private:
  CounterChild() = default;
  UniqueFd control_;
  UniqueFd reader_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_us_{0};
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

// "name 1.23, name 4.56" after `marker` on every log line holding it, one list per name in the
// order the names first came.
void collect_phases(const std::string& log, const std::string& marker,
                    std::vector<std::string>& order,
                    std::map<std::string, std::vector<std::chrono::microseconds>>& into) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + marker.size());
    rest = rest.substr(0, rest.find(';'));
    std::istringstream items(rest);
    std::string item;
    while (std::getline(items, item, ',')) {
      // The name is everything before the last word, the figure that word.
      auto space = item.find_last_of(' ');
      auto first = item.find_first_not_of(' ');
      if (space == std::string::npos || first == std::string::npos || first >= space) continue;
      std::string name = item.substr(first, space - first);
      double value = std::atof(item.c_str() + space + 1);
      if (!into.count(name)) order.push_back(name);
      into[name].push_back(std::chrono::microseconds(static_cast<int64_t>(value * 1000.0)));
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
  std::vector<std::chrono::microseconds> door, output, whole;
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
    door.push_back((*stream)->take_longest_gap());
    output.push_back((*child)->take_longest_gap());
  }
  std::printf("%d hand-overs under load (front door stream, 2 windows, a terminal child)\n",
              rounds);
  print_figure("door paused (client stall)", door);
  print_figure("child output held (reader stall)", output);
  print_figure("whole hand-over", whole);
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::chrono::microseconds>> phases;
  std::string log = k.log();
  collect_phases(log, "pause phases in ms:", order, phases);
  collect_phases(log, "serving in ms after the commit:", order, phases);
  std::printf("where the pause goes (the keepers' own figures):\n");
  for (const auto& name : order) {
    std::string label = "  " + name;
    print_figure(label.c_str(), phases[name]);
  }
  auto finished = (*stream)->finish(10s);
  std::printf("front door stream: %llu bytes each way, %s\n",
              static_cast<unsigned long long>((*stream)->received()),
              finished ? "every byte once and in order" : finished.message().c_str());
  child->reset();
  stop_current_keeper(k);
  return 0;
}
