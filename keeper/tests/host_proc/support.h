// Test support for the host area: fixture paths, private temporary folders, a recording
// HostEvents sink, a log pipe drained on a thread, and process checks through /proc.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "host_proc/supervisor.h"
#include "support/temp_dir.h"

namespace nv::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string fixture(const std::string& name) {
  return std::string(NV_HOST_PROC_FIXTURES) + "/" + name;
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A status in one comparable word or line.
inline std::string describe(const HostStatus& s) {
  switch (s.state) {
    case HostState::kStarting:
      return "starting";
    case HostState::kReady:
      return "ready " + std::to_string(s.port) + " " + s.token;
    case HostState::kRestarting:
      return "restarting " + std::to_string(s.attempt);
    case HostState::kFailed:
      return "failed " + s.message;
  }
  return "?";
}

// Records every call of the supervisor, with the instant it came.
class Recorder : public HostEvents {
 public:
  struct Event {
    std::string status;  // empty for a report
    nlohmann::json report;
    Clock::time_point at;
  };

  // on_report answers this for every report.
  explicit Recorder(bool handle_reports = true) : handle_reports_(handle_reports) {}

  void on_status(const HostStatus& status) override {
    std::lock_guard lock(mutex_);
    events_.push_back({describe(status), nullptr, Clock::now()});
    changed_.notify_all();
  }
  bool on_report(const nlohmann::json& report) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", report, Clock::now()});
    ++report_count_;
    changed_.notify_all();
    return handle_reports_;
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (!e.status.empty()) out.push_back(e.status);
    }
    return out;
  }
  std::vector<Event> status_events() {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (!e.status.empty()) out.push_back(e);
    }
    return out;
  }
  std::vector<nlohmann::json> reports() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.status.empty()) out.push_back(e.report);
    }
    return out;
  }

  // Waits until pred holds over the statuses so far; fails the test after the deadline.
  bool wait_statuses(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    bool ok = changed_.wait_for(lock, deadline, [&] {
      std::vector<std::string> s;
      for (const auto& e : events_) {
        if (!e.status.empty()) s.push_back(e.status);
      }
      return pred(s);
    });
    if (!ok) ADD_FAILURE() << "timed out waiting for a host status";
    return ok;
  }
  bool wait_status_count(size_t n, std::chrono::milliseconds deadline = 20s) {
    return wait_statuses([n](const auto& s) { return s.size() >= n; }, deadline);
  }
  bool wait_reports(size_t n, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    bool ok = changed_.wait_for(lock, deadline, [&] { return report_count_ >= n; });
    if (!ok) ADD_FAILURE() << "timed out waiting for " << n << " reports";
    return ok;
  }

 private:
  const bool handle_reports_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  size_t report_count_ = 0;
};

inline bool ends_with_status(const std::vector<std::string>& s, const std::string& prefix) {
  return !s.empty() && s.back().rfind(prefix, 0) == 0;
}

// Waits until the supervisor thread of the handle has ended.
inline bool wait_supervisor_end(HostHandle& handle, std::chrono::milliseconds deadline = 20s) {
  auto until = Clock::now() + deadline;
  while (host_running_for_test(handle)) {
    if (Clock::now() >= until) {
      ADD_FAILURE() << "the host supervisor did not end";
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The pipe the handle logs to, drained on a thread so the host never blocks on it.
class LogPipe {
 public:
  LogPipe() {
    auto p = make_pipe();
    if (!p) throw std::runtime_error(p.message());
    read_ = std::move(p->read);
    write_ = std::move(p->write);
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~LogPipe() {
    write_.reset();
    thread_.join();
  }
  int fd() const { return write_.get(); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  UniqueFd read_;
  UniqueFd write_;
  std::thread thread_;
  std::mutex mutex_;
  std::string text_;
};

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
inline bool process_ended(pid_t pid) {
  char s = process_state(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

// The processes of a group that still run (zombies do not count).
inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

inline LaunchSpec sh_spec(const std::string& script, std::vector<std::string> args = {}) {
  LaunchSpec launch_spec{"/bin/sh", {"-c", script, "host"}, {}};
  launch_spec.args.insert(launch_spec.args.end(), args.begin(), args.end());
  return launch_spec;
}

inline LaunchSpec fixture_spec(const std::string& name, std::vector<std::string> args = {}) {
  return LaunchSpec{fixture(name), std::move(args), {}};
}

// A provider that always gives the same LaunchSpec and counts its calls.
struct CountingProvider {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  LaunchProvider make(LaunchResult result) const {
    auto counter = calls;
    return [counter, result]() {
      counter->fetch_add(1);
      return result;
    };
  }
};

// Timings short enough for tests, the same shape as the real ones.
inline HostTiming fast_timing() {
  HostTiming t;
  t.backoff_base = 2ms;
  t.backoff_cap = 40ms;
  t.stop_grace = 300ms;
  t.stop_step = 10ms;
  t.adopted_exit_wait = 300ms;
  t.adopted_step = 10ms;
  return t;
}

}  // namespace nv::test
