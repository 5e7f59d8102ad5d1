/*
 * Turns raw wait, signal and resource-limit calls into typed results. A child is named by its pid
 * and, where there is one, a pidfd: the pid does the reaping, while the pidfd gives exact
 * signalling and a wake-up when the child ends. The timed wait is a loop around the non-blocking
 * reap, and interrupted waitpid calls are repeated.
 */
#include "base/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_error.h"
#include "base/syscall.h"

namespace nv {

WaitStatus decode_wait_status(int status) {
  WaitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

Result<UniqueFd> open_pidfd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return last_os_error();
  return UniqueFd(fd);
}

Result<void> signal_process(int pidfd, pid_t pid, int sig) {
  int r;
  if (pidfd >= 0) {
    r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
  } else {
    // For kill, pid 0 means the caller's group and -1 means every process it may signal, so such
    // values must not get through.
    if (pid <= 1) return os_error(ESRCH);
    r = ::kill(pid, sig);
  }
  if (r != 0) return last_os_error();
  return {};
}

Result<void> signal_process_group(pid_t pgid, int sig) {
  if (pgid <= 1 || pgid == ::getpgrp()) return os_error(EPERM);
  if (::kill(-pgid, sig) != 0) return last_os_error();
  return {};
}

std::optional<WaitStatus> try_reap(pid_t pid) {
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (r == pid) return decode_wait_status(status);
  if (r < 0) return WaitStatus{};  // already reaped elsewhere: treat as ended
  return std::nullopt;
}

WaitStatus reap(pid_t pid) {
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  if (r == pid) return decode_wait_status(status);
  // Waiting failed, so the status is unknown: both code and signal stay empty.
  return WaitStatus{};
}

std::optional<WaitStatus> reap_within(int pidfd, pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = try_reap(pid)) return s;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // The cast rounds down: 0.4 ms left becomes 0, and poll with 0 would spin, hence the minimum
    // of 1 below.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count())));
    } else {
      // Without a pidfd nothing wakes this thread, so it looks again at least every 10 ms or so.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace nv
