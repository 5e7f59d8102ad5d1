// Children service figures (run by hand; asserts nothing):
//   - output throughput of a pipes child through the service to an attached reader, against the
//     same child writing into a plain pipe (long lines, then short lines);
//   - output throughput of a pty child through the service, against a raw pty and against tmux
//     reading the same program's output;
//   - a pty child read by a reader slower than the child: how much arrives, how fast, and whether
//     any byte was lost or repeated (none may be: while a reader is attached the child waits);
//   - keystroke echo latency through an attached pty (p50, p99);
//   - the time to spawn 100 children.
// Each throughput is timed from the first byte the reader receives to the end of the stream, and
// both readers take the bytes the same way (64 KiB reads into one scratch buffer), so the ratio
// shows what the service adds. The machine may be shared: each round measures both sides back to
// back, and the ratio is given per round and as the median.
//
//   children_bench [pipes] [short] [pty] [slowpty] [echo] [spawn] [--rounds N]
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../keeper/tests/children/harness.h"
#include "../keeper/tests/children/pattern.h"

using namespace nv;
using namespace nv::children_test;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

double mb_per_s(double bytes, double secs) {
  return secs > 0 ? bytes / secs / 1e6 : 0;
}

struct Timed {
  double secs = 0;        // first byte to the end of the stream
  double bytes = 0;       // received in that time (after the first read)
  double total = 0;       // received in all
  double reader_cpu = 0;  // the reading thread's CPU time over secs
  double mb_s() const { return mb_per_s(bytes, secs); }
  // How busy the reader was: near 1, the reader itself is what limits the stream.
  double reader_busy() const { return secs > 0 ? reader_cpu / secs : 0; }
};

double own_thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads fd to its end in 64 KiB reads, timing from the first byte.
Timed drain(int fd, size_t already) {
  static std::vector<char> buf(65536);
  Timed t;
  t.total = static_cast<double>(already);
  Steady::time_point start{};
  double cpu_start = 0;
  bool started = already > 0;
  if (started) {
    start = Steady::now();
    cpu_start = own_thread_cpu();
  }
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    t.total += static_cast<double>(n);
    if (!started) {
      started = true;
      start = Steady::now();
      cpu_start = own_thread_cpu();
      continue;
    }
    t.bytes += static_cast<double>(n);
  }
  if (started) {
    t.secs = seconds_since(start);
    t.reader_cpu = own_thread_cpu() - cpu_start;
    if (already > 0) t.bytes = t.total - static_cast<double>(already);
  }
  return t;
}

// The probe's output read straight from a pipe (or a pty's master when pty is set).
Timed direct_run(const std::vector<std::string>& args, bool pty) {
  int read_fd = -1;
  int write_fd = -1;
  if (pty) {
    if (::openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) return {};
  } else {
    int p[2];
    if (::pipe(p) != 0) return {};
    read_fd = p[0];
    write_fd = p[1];
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (pty) ::setsid();
    ::dup2(write_fd, 1);
    ::close(read_fd);
    ::close(write_fd);
    std::vector<char*> argv;
    std::string p = probe();
    argv.push_back(p.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(p.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(write_fd);
  Timed t = drain(read_fd, 0);
  ::close(read_fd);
  ::waitpid(pid, nullptr, 0);
  return t;
}

double thread_cpu(ServiceRun& run) {
  timespec ts{};
  ::clock_gettime(run.service->thread_cpu_clock_for_test(), &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The probe started by the service after a short pause (so that the reader is attached before
// the first byte), read through an attach connection.
Timed service_run(ServiceRun& run, Client& c, const std::string& kind,
                  const std::vector<std::string>& args) {
  Json a = Json::array();
  a.push_back("-c");
  a.push_back("sleep 0.2; exec \"$0\" \"$@\"");
  a.push_back(probe());
  for (const auto& s : args) a.push_back(s);
  Json reply = spawn(c, {{"kind", kind},
                         {"cmd", "/bin/sh"},
                         {"args", a},
                         {"cwd", "/"},
                         {"env", {{"PATH", "/usr/bin:/bin"}}}});
  if (reply["ok"] != true) {
    std::fprintf(stderr, "spawn failed: %s\n", reply.dump().c_str());
    return {};
  }
  std::string id = reply["child"]["id"];
  auto reader = attach(run.sock(), id);
  Timed t = drain(reader->fd(), reader->data().size());
  (void)c.request({{"op", "release"}, {"id", id}});
  return t;
}

double tmux_run(const std::vector<std::string>& args) {
  std::string cmd = probe();
  for (const auto& a : args) cmd += " " + a;
  std::string sock = "nvbench" + std::to_string(::getpid());
  auto start = Steady::now();
  std::string run = "tmux -L " + sock + " -f /dev/null new-session -d -x 200 -y 50 '" + cmd +
                    "; tmux -L " + sock + " wait-for -S nvdone' && tmux -L " + sock +
                    " wait-for nvdone";
  if (std::system(run.c_str()) != 0) return 0;
  double secs = seconds_since(start);
  std::system(("tmux -L " + sock + " kill-server 2>/dev/null").c_str());
  return secs;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds of: the direct reader, then the same program through the service.
void throughput(ServiceRun& run, Client& c, const char* title, const char* direct_name,
                const std::string& kind, const std::vector<std::string>& args, int rounds) {
  std::printf("%s:\n", title);
  std::vector<double> ratios;
  double cpu_ms_per_gb = 0;
  for (int i = 0; i < rounds; ++i) {
    Timed direct = direct_run(args, kind == "pty");
    double cpu_before = thread_cpu(run);
    Timed through = service_run(run, c, kind, args);
    double cpu = thread_cpu(run) - cpu_before;
    double ratio = direct.mb_s() > 0 ? through.mb_s() / direct.mb_s() : 0;
    ratios.push_back(ratio);
    cpu_ms_per_gb = cpu * 1e3 / (through.total / 1e9);
    std::printf(
        "  round %d: %-7s %5.0f MB/s (reader busy %3.0f%%)   service %5.0f MB/s (reader busy "
        "%3.0f%%, %.0f bytes)"
        "   ratio %.2f   service CPU %4.0f ms/GB\n",
        i + 1, direct_name, direct.mb_s(), 100 * direct.reader_busy(), through.mb_s(),
        100 * through.reader_busy(), through.total, ratio, cpu_ms_per_gb);
    std::fflush(stdout);
  }
  std::printf("  service / %s, median of %d rounds: %.2f\n", direct_name, rounds, median(ratios));
}

// A pty child writes `total` bytes of the checkable pattern once its reader is attached; the
// reader takes 64 KiB at a time and then rests long enough to stay near `reader_mb_s`.
void slow_reader_run(ServiceRun& run, Client& c, uint64_t total, double reader_mb_s, int rounds) {
  std::printf("pty child, %.0f MiB, reader limited to %.0f MB/s:\n",
              static_cast<double>(total) / 1048576.0, reader_mb_s);
  for (int i = 0; i < rounds; ++i) {
    Json reply = spawn(c, {{"kind", "pty"},
                           {"cmd", probe()},
                           {"args", {"pattern", std::to_string(total), "wait"}},
                           {"cwd", "/"}});
    if (reply["ok"] != true) {
      std::fprintf(stderr, "spawn failed: %s\n", reply.dump().c_str());
      return;
    }
    std::string id = reply["child"]["id"];
    auto reader = attach(run.sock(), id);
    reader->read_until([](const std::string& d) { return d == "R"; });
    double cpu_before = thread_cpu(run);
    auto start = Steady::now();
    reader->send("g");
    PatternCheck check;
    std::vector<char> buf(65536);
    double per_read = static_cast<double>(buf.size()) / (reader_mb_s * 1e6);
    for (;;) {
      ssize_t n = ::read(reader->fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      check.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      std::this_thread::sleep_for(std::chrono::duration<double>(per_read * static_cast<double>(n) /
                                                                static_cast<double>(buf.size())));
    }
    double secs = seconds_since(start);
    double cpu = thread_cpu(run) - cpu_before;
    uint64_t got = check.next();
    std::optional<uint64_t> wrong = check.first_wrong();
    std::string verdict = "every byte, in order";
    if (got != total || wrong) {
      verdict = "LOST OR WRONG: " + std::to_string(total - std::min(got, total)) +
                " bytes missing, first wrong byte at " +
                (wrong ? std::to_string(*wrong) : std::string("none"));
    }
    std::printf("  round %d: %.0f of %.0f bytes in %.2f s, %5.0f MB/s, service CPU %.0f ms: %s\n",
                i + 1, static_cast<double>(got), static_cast<double>(total), secs,
                mb_per_s(static_cast<double>(got), secs), cpu * 1e3, verdict.c_str());
    std::fflush(stdout);
    (void)c.request({{"op", "release"}, {"id", id}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  int rounds = 3;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      sections.push_back(a);
    }
  }
  // Sections to run, all when none is named.
  auto wanted = [&](const char* name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  ServiceRun run;
  auto c = control(run.sock());

  // Pipes: 1 GiB in 4 KiB lines, then 256 MiB in 100-byte lines.
  if (wanted("pipes")) {
    throughput(run, *c, "pipes child, 1 GiB in 4 KiB lines", "pipe", "pipes",
               {"lines", "262144", "4096"}, rounds);
  }
  if (wanted("short")) {
    throughput(run, *c, "pipes child, 256 MiB in 100-byte lines", "pipe", "pipes",
               {"lines", "2684354", "100"}, rounds);
  }

  // Pty: 64 MiB in 100-byte lines (the terminal adds a carriage return to each; a reader that
  // falls behind makes the child wait, so every byte arrives).
  if (wanted("pty")) {
    std::vector<std::string> pty_args = {"lines", "671088", "100"};
    throughput(run, *c, "pty child, 64 MiB in 100-byte lines", "raw pty", "pty", pty_args, rounds);
    double tmux = tmux_run(pty_args);
    if (tmux > 0) {
      std::printf("  tmux, same program (start to end) %6.0f MB/s\n",
                  mb_per_s(671088.0 * 101.0, tmux));
    } else {
      std::printf("  tmux                  not available\n");
    }
  }

  // A terminal faster than its reader: the child waits for the reader, nothing is dropped.
  if (wanted("slowpty")) slow_reader_run(run, *c, 64ull << 20, 100.0, rounds);

  // Keystroke echo through an attached terminal.
  if (wanted("echo")) {
    Json reply = spawn(*c, {{"kind", "pty"},
                            {"cmd", "/bin/sh"},
                            {"cwd", "/"},
                            {"env", {{"PATH", "/usr/bin:/bin"}}},
                            {"args", {"-c", "stty raw -echo; echo ready; exec cat"}}});
    auto term = attach(run.sock(), reply["child"]["id"]);
    term->read_until([](const std::string& d) { return d.find("ready") != std::string::npos; });
    term->data().clear();
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      term->data().clear();
      auto t = Steady::now();
      term->send("k");
      term->read_until([](const std::string& d) { return !d.empty(); });
      us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("keystroke echo through an attached pty (2000 keys):\n");
    std::printf("  p50 %8.1f us   p99 %8.1f us\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  }

  // Spawning.
  if (wanted("spawn")) {
    auto start = Steady::now();
    for (int i = 0; i < 100; ++i) {
      Json r = spawn(*c, {{"kind", i % 2 ? "pty" : "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}});
      if (r["ok"] != true) std::fprintf(stderr, "spawn failed: %s\n", r.dump().c_str());
    }
    double spawn_secs = seconds_since(start);
    std::printf("spawn 100 children (half pipes, half pty): %.1f ms in all, %.2f ms each\n",
                spawn_secs * 1e3, spawn_secs * 10);
  }
  return 0;
}
