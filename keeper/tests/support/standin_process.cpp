#include "support/standin_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/os_error.h"
#include "base/spawn.h"
#include "base/syscall.h"
#include "support/deadline.h"
#include "support/test_paths.h"

extern char** environ;

namespace nv {

namespace {

using Clock = std::chrono::steady_clock;

// Copies the test's environment without QV_ and STANDIN_ variables, so settings from the shell or
// from an outer keeper cannot change a test. The test's own pairs are added after the filter and
// therefore stay.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("QV_", 0) == 0 || entry.rfind("STANDIN_", 0) == 0) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

// Reads one chunk into the buffer. False means either that time ran out or that the output ended;
// callers tell the two apart by eof_.
Result<bool> LineReader::fill(Clock::time_point deadline) {
  if (eof_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  // The time left is worked out again for each retry, so repeated signals cannot stretch the wait.
  int r = retry_eintr([&] { return ::poll(&p, 1, ms_left(deadline)); });
  if (r < 0) return last_os_error("poll");
  if (r == 0) return false;
  char buf[65536];
  ssize_t n = retry_eintr([&] { return ::read(fd_.get(), buf, sizeof buf); });
  if (n < 0) return last_os_error("read");
  if (n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

Result<std::string> LineReader::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      // Whatever follows the newline stays in the buffer for the next call, since one read may
      // bring many lines.
      buf_.erase(0, nl + 1);
      return line;
    }
    // Output that ends without a newline still yields its last piece. For one, newline, two, the
    // calls return one, then two, then the error.
    if (eof_) {
      if (buf_.empty()) return Error("end of output");
      return std::exchange(buf_, {});
    }
    // When fill has just reached the end, the loop goes round once more so that the branch above
    // can hand out the remaining bytes.
    if (!NV_TRY(fill(deadline)) && !eof_) {
      return Error("timed out waiting for a line (have " + std::to_string(buf_.size()) +
                   " bytes without a newline)");
    }
  }
}

Result<std::string> LineReader::read_to_end(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (!NV_TRY(fill(deadline)) && !eof_) return Error("timed out waiting for the end of output");
  }
  return std::exchange(buf_, {});
}

// The lines passed over on the way are consumed and cannot be read again. One deadline covers them
// all.
Result<std::string> LineReader::wait_for_line_containing(std::string_view text,
                                                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = read_line(std::chrono::milliseconds(ms_left(deadline)));
    if (!line.ok()) {
      return Error("no line containing \"" + std::string(text) + "\": " + line.message());
    }
    if (line->find(text) != std::string::npos) return line;
  }
}

std::optional<StandinReady> parse_standin_ready(std::string_view line) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The value must be the JSON true, so the text yes or a missing key is no ready line. Port and
  // token are optional here and keep their defaults if absent or of the wrong type.
  if (!v.is_object() || v.value("ready", nlohmann::json()) != true) return std::nullopt;
  StandinReady r;
  auto port = v.find("port");
  if (port != v.end() && port->is_number_unsigned()) {
    r.port = static_cast<uint16_t>(port->get<uint64_t>());
  }
  auto token = v.find("token");
  if (token != v.end() && token->is_string()) r.token = token->get<std::string>();
  return r;
}

Result<StandinProcess> StandinProcess::start(StandinOptions options) {
  std::string program = options.program.empty() ? node22_program() : options.program;
  std::string script = options.script.empty() ? standin_host_main() : options.script;
  if (::access(program.c_str(), X_OK) != 0) {
    return last_os_error("Node.js 22 at " + program + " (run scripts/setup.sh)");
  }
  std::vector<std::string> argv{program, script};
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // The child's ends of the pipes are held here just until this function returns. If the test kept
  // the write end of the output, it would never see the end of it.
  Pipe out = NV_TRY(make_pipe());
  std::optional<Pipe> in;
  std::optional<Pipe> err;
  SpawnOptions spawn;
  spawn.program = program;
  spawn.argv = argv;
  spawn.env = child_environment(options.env);
  // A group of its own lets kill() reach processes that the child started, without touching the
  // test program.
  spawn.group = ProcessGroup::kNewGroup;
  spawn.fds.emplace_back(1, out.write.get());
  if (options.pipe_stdin) {
    in = NV_TRY(make_pipe());
    spawn.fds.emplace_back(0, in->read.get());
  }
  if (options.capture_stderr) {
    err = NV_TRY(make_pipe());
    spawn.fds.emplace_back(2, err->write.get());
  } else {
    // Without capture the child writes to the test's own standard error, so its messages show up
    // in the test log.
    spawn.fds.emplace_back(2, 2);
  }
  SpawnedProcess child = NV_TRY(spawn_process(spawn));

  StandinProcess p;
  p.pid_ = child.pid;
  p.pidfd_ = std::move(child.pidfd);
  p.out_ = LineReader(std::move(out.read));
  if (in) p.stdin_ = std::move(in->write);
  if (err) p.err_ = LineReader(std::move(err->read));
  return p;
}

// The source is left with pid -1, which makes its kill() do nothing; otherwise destroying it would
// end the process that was just handed over.
StandinProcess::StandinProcess(StandinProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      skipped_(std::move(other.skipped_)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}

StandinProcess& StandinProcess::operator=(StandinProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed and reaped first, as its pid would be lost once
    // overwritten.
    kill();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    skipped_ = std::move(other.skipped_);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
  }
  return *this;
}

StandinProcess::~StandinProcess() {
  kill();
}

Result<StandinReady> StandinProcess::read_ready(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each line gets what is left of the one deadline, so a flood of other lines cannot extend the
    // wait.
    auto line = out_.read_line(std::chrono::milliseconds(ms_left(deadline)));
    if (!line.ok()) return Error("no ready line: " + line.message());
    if (auto ready = parse_standin_ready(*line)) return *ready;
    skipped_.push_back(std::move(*line));
  }
}

Result<void> StandinProcess::write_stdin(std::string_view bytes) {
  if (!stdin_) return Error("standard input is closed");
  return write_all_fd(stdin_.get(), bytes);
}

// The host is not reaped here, only looked at (WNOWAIT): while it stays a zombie its pid and
// group id cannot be reused, so kill() can still signal the group safely.
std::optional<WaitStatus> StandinProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Zeroed because with WNOHANG waitid also returns 0 when the child is still running, and
    // si_pid, left at 0, is what tells the two cases apart.
    siginfo_t info{};
    int r = retry_eintr([&] {
      return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    });
    if (r == 0 && info.si_pid == pid_) {
      WaitStatus s;
      if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
      }
      exit_status_ = s;
      return s;
    }
    if (r != 0 || Clock::now() >= deadline) return std::nullopt;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      (void)retry_eintr([&] { return ::poll(&p, 1, std::max(1, ms_left(deadline))); });
    } else {
      ::usleep(5000);
    }
  }
}

// Kills the group and the process, then reaps it. Reaping comes last because it frees the pid for
// reuse, and the -1 turns a second call into a no-op.
void StandinProcess::kill() {
  if (pid_ <= 0) return;
  (void)signal_process_group(pid_, SIGKILL);
  (void)signal_process(pidfd_.get(), pid_, SIGKILL);
  (void)reap(pid_);
  pid_ = -1;
}

}  // namespace nv
