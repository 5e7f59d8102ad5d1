// Children service figures (run by hand; asserts nothing):
//   - output throughput of a pipes child through the service to an attached reader, against the
//     same child writing into a plain pipe;
//   - output throughput of a pty child through the service, against a raw pty and against tmux
//     reading the same program's output;
//   - keystroke echo latency through an attached pty (p50, p99);
//   - the time to spawn 100 children.
#include <fcntl.h>
#include <time.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../keeper/tests/children/harness.h"

using namespace nv;
using namespace nv::children_test;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

double mb_per_s(double bytes, double secs) { return bytes / secs / 1e6; }

// The probe's output read straight from a pipe (or a pty's master when pty is set).
double direct_run(const std::vector<std::string>& args, bool pty) {
  int read_fd = -1;
  int write_fd = -1;
  if (pty) {
    if (::openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) return 0;
  } else {
    int p[2];
    if (::pipe(p) != 0) return 0;
    read_fd = p[0];
    write_fd = p[1];
  }
  auto start = Steady::now();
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
  std::vector<char> buf(65536);
  while (::read(read_fd, buf.data(), buf.size()) > 0) {
  }
  double secs = seconds_since(start);
  ::close(read_fd);
  ::waitpid(pid, nullptr, 0);
  return secs;
}

double thread_cpu(ServiceRun& run) {
  timespec ts{};
  ::clock_gettime(run.service->thread_cpu_clock_for_test(), &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double service_run(ServiceRun& run, Client& c, const std::string& kind, const std::vector<std::string>& args,
                   size_t* received) {
  static int n = 0;
  Json a = Json::array();
  a.push_back("-c");
  a.push_back("sleep 0.2; exec \"$0\" \"$@\"");
  a.push_back(probe());
  for (const auto& s : args) a.push_back(s);
  Json reply = spawn(c, {{"kind", kind}, {"cmd", "/bin/sh"}, {"args", a}, {"cwd", "/"}, {"env", {{"PATH", "/usr/bin:/bin"}}}});
  if (reply["ok"] != true) {
    std::fprintf(stderr, "spawn failed: %s\n", reply.dump().c_str());
    return 0;
  }
  ++n;
  auto reader = attach(run.sock(), "c" + std::to_string(n));
  reader->data().reserve(300 << 20);
  auto start = Steady::now();
  reader->wait_eof(std::chrono::seconds(300));
  double secs = seconds_since(start) ;
  *received = reader->data().size();
  return secs;
}

double tmux_run(const std::vector<std::string>& args) {
  std::string cmd = probe();
  for (const auto& a : args) cmd += " " + a;
  std::string sock = "nvbench" + std::to_string(::getpid());
  auto start = Steady::now();
  std::string run = "tmux -L " + sock + " -f /dev/null new-session -d -x 200 -y 50 '" + cmd +
                    "; tmux -L " + sock + " wait-for -S nvdone' && tmux -L " + sock + " wait-for nvdone";
  if (std::system(run.c_str()) != 0) return 0;
  double secs = seconds_since(start);
  std::system(("tmux -L " + sock + " kill-server 2>/dev/null").c_str());
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  // Sections to run, all when none is named: pipes, pty, echo, spawn.
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == name) return true;
    }
    return false;
  };
  ServiceRun run;
  auto c = control(run.sock());
  size_t got = 0;

  // Pipes: 256 MiB in 4 KiB lines.
  if (wanted("pipes")) {
  std::vector<std::string> pipes_args = {"lines", "65536", "4096"};
  double pipe_bytes = 65536.0 * 4096.0;
  double direct = direct_run(pipes_args, false);
  double cpu_before = thread_cpu(run);
  double through = service_run(run, *c, "pipes", pipes_args, &got);
  double cpu = thread_cpu(run) - cpu_before;
  std::printf("pipes child, 256 MiB in 4 KiB lines:\n");
  std::printf("  direct pipe           %8.0f MB/s\n", mb_per_s(pipe_bytes, direct));
  std::printf("  through the service   %8.0f MB/s  (%zu bytes delivered)\n", mb_per_s(pipe_bytes, through), got);
  std::printf("  service / direct      %8.2f\n", direct / through);
  std::printf("  service thread CPU    %8.0f ms per GB\n", cpu * 1e3 / (pipe_bytes / 1e9));
  }

  // Pty: 64 MiB in 100-byte lines (the terminal adds a carriage return to each).
  if (wanted("pty")) {
  std::vector<std::string> pty_args = {"lines", "671088", "100"};
  double pty_bytes = 671088.0 * 100.0;
  double raw = direct_run(pty_args, true);
  double cpu_before = thread_cpu(run);
  double via = service_run(run, *c, "pty", pty_args, &got);
  double cpu = thread_cpu(run) - cpu_before;
  double tmux = tmux_run(pty_args);
  std::printf("pty child, 64 MiB in 100-byte lines:\n");
  std::printf("  raw pty               %8.0f MB/s\n", mb_per_s(pty_bytes, raw));
  std::printf("  through the service   %8.0f MB/s  (%zu bytes delivered; the ring keeps the newest 256 KiB for a slow reader)\n",
              mb_per_s(pty_bytes, via), got);
  std::printf("  service / raw pty     %8.2f\n", raw / via);
  std::printf("  service thread CPU    %8.0f ms per GB\n", cpu * 1e3 / (pty_bytes / 1e9));
  if (tmux > 0) {
    std::printf("  tmux, same program    %8.0f MB/s\n", mb_per_s(pty_bytes, tmux));
  } else {
    std::printf("  tmux                  not available\n");
  }
  }

  // Keystroke echo through an attached terminal.
  if (wanted("echo")) {
  Json reply = spawn(*c, {{"kind", "pty"}, {"cmd", "/bin/sh"}, {"cwd", "/"}, {"env", {{"PATH", "/usr/bin:/bin"}}},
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
  std::printf("spawn 100 children (half pipes, half pty): %.1f ms in all, %.2f ms each\n", spawn_secs * 1e3,
              spawn_secs * 10);
  }
  return 0;
}
