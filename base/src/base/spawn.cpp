/*
 * Forks and execs a child, then waits until the exec has either happened or failed. The parent
 * prepares the strings, pointer arrays and descriptor numbers first, because the child may not
 * allocate after fork. The child then sets up signals, group, descriptors, terminal and folder in
 * that order and tries the candidates in turn. A close-on-exec pipe carries the outcome back: an
 * errno on failure, plain end of file once exec has closed it.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/os_error.h"
#include "base/process.h"
#include "base/syscall.h"

extern char** environ;

namespace nv {

namespace {

// The pointers borrow from v, so v must outlive the array and stay unchanged. The closing null is
// the end mark execve needs.
std::vector<char*> to_c_array(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// An explicit environment without PATH gets the fixed default, not the parent's PATH. The first
// PATH entry wins, even an empty one.
std::string env_path(const std::optional<std::vector<std::string>>& env) {
  if (env) {
    for (const auto& e : *env) {
      if (e.rfind("PATH=", 0) == 0) return e.substr(5);
    }
    return "/usr/local/bin:/usr/bin:/bin";
  }
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

// Uses _exit so that the forked copy runs no exit handlers and flushes no buffers inherited from
// the parent.
[[noreturn]] void child_fail(int err_fd, int err) {
  // Best effort: the parent treats a short read as a failure too.
  ssize_t ignored = ::write(err_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::vector<std::string> exec_candidates(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  std::string_view rest(path);
  for (;;) {
    size_t end = rest.find(':');
    std::string_view dir = rest.substr(0, end);
    std::string candidate;
    candidate.reserve(dir.size() + program.size() + 2);
    // An empty entry means the current folder: "/bin::/opt" with "ls" gives "/bin/ls", "./ls",
    // "/opt/ls". An empty path gives just "./ls".
    if (dir.empty()) {
      candidate.push_back('.');
    } else {
      candidate.append(dir.data(), dir.size());
    }
    candidate.push_back('/');
    candidate.append(program);
    out.push_back(std::move(candidate));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

Result<SpawnedProcess> spawn_process(const SpawnOptions& o) {
  std::vector<std::string> argv = o.argv.empty() ? std::vector<std::string>{o.program} : o.argv;
  std::vector<char*> c_argv = to_c_array(argv);
  std::vector<char*> c_env = o.env ? to_c_array(*o.env) : std::vector<char*>{};
  char** envp = o.env ? c_env.data() : environ;
  std::vector<std::string> candidates =
      exec_candidates(o.program, o.search_path ? *o.search_path : env_path(o.env));

  // The descriptor plan: first every source is moved to a scratch number above all targets and
  // sources, so that a target never overwrites a source still to be placed.
  int top = 2;
  // For the plan 0 from 5 and 1 from 0, top is 5: the scratch copies take 6 and 7, and the error
  // pipe goes to 8 or above.
  for (auto [target, source] : o.fds) top = std::max({top, target, source});
  std::vector<int> targets;
  for (auto [target, source] : o.fds) targets.push_back(target);
  std::sort(targets.begin(), targets.end());

  Pipe err = NV_TRY(make_pipe());
  int err_fd = err.write.get();

  pid_t pid = ::fork();
  if (pid < 0) return last_os_error("fork");
  if (pid == 0) {
    // Child: async-signal-safe calls only from here on.
    sigset_t empty;
    sigemptyset(&empty);
    // Dispositions are reset before the mask is cleared, so a signal released by the new mask
    // meets the default action and not a handler of the parent. KILL and STOP cannot be changed.
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      signal(s, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (o.group == ProcessGroup::kNewSession) {
      if (setsid() < 0) child_fail(err_fd, errno);
    } else if (o.group == ProcessGroup::kNewGroup) {
      if (setpgid(0, 0) < 0) child_fail(err_fd, errno);
    }

    // Move the error pipe out of the way of the plan.
    int scratch = top + 1;
    // The number must lie above the whole scratch range, or a dup2 below could overwrite the pipe.
    // Until the move succeeds, errors go to the old number.
    int moved_err = fcntl(err_fd, F_DUPFD_CLOEXEC, scratch + static_cast<int>(o.fds.size()));
    if (moved_err < 0) child_fail(err_fd, errno);
    err_fd = moved_err;
    for (size_t i = 0; i < o.fds.size(); ++i) {
      if (dup2(o.fds[i].second, scratch + static_cast<int>(i)) < 0) child_fail(err_fd, errno);
    }
    for (size_t i = 0; i < o.fds.size(); ++i) {
      if (dup2(scratch + static_cast<int>(i), o.fds[i].first) < 0) child_fail(err_fd, errno);
    }
    // Leaving 0 to 2 closed would let a later open in the program land there and receive its
    // standard output.
    for (int std_fd = 0; std_fd <= 2; ++std_fd) {
      if (std::binary_search(targets.begin(), targets.end(), std_fd)) continue;
      int nul = open("/dev/null", O_RDWR);
      if (nul < 0) child_fail(err_fd, errno);
      if (nul != std_fd) {
        if (dup2(nul, std_fd) < 0) child_fail(err_fd, errno);
        close(nul);
      }
    }
    // Close everything that is neither a target nor the error pipe.
    int next = 3;
    // Closes from next up to limit - 1. With targets 0 and 4 and the pipe at 8, the calls close 3,
    // then 5 to 7, then 9 and up; this relies on targets being sorted.
    auto close_below = [&](int limit) {
      if (limit > next) syscall(SYS_close_range, next, limit - 1, 0);
    };
    for (int t : targets) {
      if (t < 3) continue;
      if (t == err_fd) continue;
      close_below(t);
      next = std::max(next, t + 1);
    }
    close_below(err_fd);
    next = std::max(next, err_fd + 1);
    syscall(SYS_close_range, next, ~0U, 0);
    // Targets must survive exec even when their source was close-on-exec.
    for (int t : targets) {
      int flags = fcntl(t, F_GETFD);
      if (flags >= 0) fcntl(t, F_SETFD, flags & ~FD_CLOEXEC);
    }
    if (o.controlling_tty >= 0) {
      if (ioctl(o.controlling_tty, TIOCSCTTY, 0) < 0) child_fail(err_fd, errno);
    }
    // Comes before the exec loop, so relative candidates are looked up from the new folder.
    if (o.cwd && chdir(o.cwd->c_str()) < 0) child_fail(err_fd, errno);

    int first_err = ENOENT;
    bool have_err = false;
    // execve returns only on failure, so reaching the next round means this candidate did not
    // start. EACCES followed by ENOENT reports EACCES.
    for (const auto& c : candidates) {
      execve(c.c_str(), c_argv.data(), envp);
      // Keep the first error that is not "not found here", as the shells do.
      if (!have_err && errno != ENOENT && errno != ENOTDIR) {
        first_err = errno;
        have_err = true;
      }
    }
    child_fail(err_fd, first_err);
  }

  // The parent must drop its own write end first, or the read below would never see end of file
  // after a successful exec.
  err.write.reset();
  int child_err = 0;
  ssize_t n = retry_eintr([&] { return ::read(err.read.get(), &child_err, sizeof child_err); });
  // Zero bytes means exec closed the pipe. Anything else is a failure, and the child is reaped
  // here so that no zombie remains.
  if (n != 0) {
    int status = 0;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    if (n == static_cast<ssize_t>(sizeof child_err)) return os_error(child_err);
    return Error("the child failed before exec");
  }
  SpawnedProcess out;
  out.pid = pid;
  if (auto pidfd = open_pidfd(pid)) out.pidfd = std::move(*pidfd);
  return out;
}

}  // namespace nv
