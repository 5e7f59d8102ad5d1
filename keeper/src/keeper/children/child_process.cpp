/*
 * Starts child processes on three pipes or on a pty, learns how they ended, and signals them or
 * their groups. Both spawn functions share one way of building options and switch the parent's
 * descriptors to non-blocking only once the process exists, so a failure at that step kills and
 * reaps it before the error is returned. An exit status comes from waitpid for the caller's own
 * children, or from /proc for a zombie that someone else has to reap. Nothing is kept here between
 * calls: the pid, pidfd and descriptors belong to the caller.
 */
#include "keeper/children/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/decimal.h"
#include "base/io.h"
#include "base/os_error.h"
#include "base/spawn.h"
#include "base/syscall.h"

namespace nv {

namespace {

SpawnOptions spawn_options(const ChildLaunch& launch) {
  SpawnOptions o;
  o.program = launch.program;
  o.argv.reserve(launch.args.size() + 1);
  o.argv.push_back(launch.program);
  o.argv.insert(o.argv.end(), launch.args.begin(), launch.args.end());
  o.env = launch.env;
  o.search_path = launch.search_path;
  o.cwd = launch.cwd;
  // The group forms of signalling below use the child's pid as the group id, which holds because
  // the leader of a new session also leads a group of that number.
  o.group = ProcessGroup::kNewSession;
  return o;
}

// A start that fails after the process exists leaves no process and no zombie behind.
void abandon_child(int pidfd, pid_t pid) {
  (void)signal_process(pidfd, pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait is for a process already on its way out.
  int status = 0;
  retry_eintr([&] { return ::waitpid(pid, &status, 0); });
}

}  // namespace

Result<PipesChildProcess> spawn_child_with_pipes(const ChildLaunch& launch) {
  // Created close-on-exec, so another thread's fork never carries them into its child.
  Pipe in = NV_TRY(make_pipe());
  Pipe out = NV_TRY(make_pipe());
  Pipe err = NV_TRY(make_pipe());
  SpawnOptions o = spawn_options(launch);
  // Each pair is the child's descriptor number, then the parent's descriptor that becomes it.
  o.fds = {{0, in.read.get()}, {1, out.write.get()}, {2, err.write.get()}};
  SpawnedProcess p = NV_TRY(spawn_process(o));

  PipesChildProcess child;
  child.pid = p.pid;
  child.pidfd = std::move(p.pidfd);
  child.stdin_w = std::move(in.write);
  child.stdout_r = std::move(out.read);
  child.stderr_r = std::move(err.read);
  // The child's ends close here; it holds its own copies.
  for (int fd : {child.stdin_w.get(), child.stdout_r.get(), child.stderr_r.get()}) {
    if (auto r = set_nonblocking(fd, true); !r.ok()) {
      abandon_child(child.pidfd.get(), child.pid);
      return std::move(r).error();
    }
  }
  return child;
}

Result<PtyChildProcess> spawn_child_on_pty(const ChildLaunch& launch, uint16_t cols,
                                           uint16_t rows) {
  // O_NOCTTY keeps the new terminal from becoming this process's own controlling terminal.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return last_os_error();
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return last_os_error();
  // The slave is opened through the master so that it too is close-on-exec from its creation.
  UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return last_os_error();
  // Sized before the spawn, so the program finds the right size on its first query.
  NV_TRY(set_pty_size(master.get(), cols, rows));

  SpawnOptions o = spawn_options(launch);
  o.fds = {{0, slave.get()}, {1, slave.get()}, {2, slave.get()}};
  o.controlling_tty = 0;
  SpawnedProcess p = NV_TRY(spawn_process(o));
  // While this copy stayed open, the master would never report a hangup after the child's side had
  // closed.
  slave.reset();

  PtyChildProcess child;
  child.pid = p.pid;
  child.pidfd = std::move(p.pidfd);
  child.master = std::move(master);
  if (auto r = set_nonblocking(child.master.get(), true); !r.ok()) {
    abandon_child(child.pidfd.get(), child.pid);
    return std::move(r).error();
  }
  return child;
}

// Collecting an exit also reaps the zombie, so the status is handed out once; asking again for
// that pid gives kNotOurs, as does any other waitpid error.
TryWait try_wait_pid(pid_t pid) {
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (r == pid) return {WaitOutcome::kExited, decode_wait_status(status)};
  if (r == 0) return {WaitOutcome::kRunning, {}};
  return {WaitOutcome::kNotOurs, {}};
}

std::optional<WaitStatus> exit_status_from_stat(std::string_view text) {
  // The command name sits in parentheses and may itself hold spaces or parentheses, so fields are
  // counted from the last one: "7 (a) b) Z 1" leaves "Z 1", with the state at index 0.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\t' ||
                               rest[i] == '\r' || rest[i] == '\f' || rest[i] == '\v')) {
      ++i;
    }
    size_t start = i;
    while (i < rest.size() && !(rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\t' ||
                                rest[i] == '\r' || rest[i] == '\f' || rest[i] == '\v')) {
      ++i;
    }
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  // Index 49 after the name is field 52 of the stat line, the exit code. It is taken only from a
  // zombie, since a live process has none yet.
  if (fields.size() < 50 || fields[0] != "Z") return std::nullopt;
  // The number is encoded as waitpid reports it: 256 is exit code 1, and 9 is death by signal 9.
  auto value = parse_decimal<int32_t>(fields[49]);
  if (!value) return std::nullopt;
  return decode_wait_status(*value);
}

std::optional<WaitStatus> exit_status_from_proc(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return std::nullopt;
  return exit_status_from_stat(*text);
}

bool process_exists(pid_t pid) {
  if (pid < 1) return false;
  // EPERM still proves that the process exists. A zombie counts as existing too.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<void> signal_child(int pidfd, pid_t pid, int sig, bool group) {
  // To kill(), 0 and -1 mean the caller's own group and every process it may signal, so a negated
  // pid of 0 or 1 must not get through.
  if (pid < 2) return Error("refusing to signal pid <= 1", EINVAL);
  // Adopted pids are taken as the previous keeper wrote them; never let one name the keeper.
  if (pid == ::getpid() || (group && pid == ::getpgrp())) {
    return Error("refusing to signal the keeper's own process", EINVAL);
  }
  int r;
  // A pidfd stays tied to its process even if the pid is reused. It names one process, so a group
  // goes through kill() with the negated pid.
  if (!group && pidfd >= 0) {
    r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
  } else {
    r = ::kill(group ? -pid : pid, sig);
  }
  if (r != 0) return last_os_error();
  return {};
}

bool signal_leftover_group(pid_t pgid, int sig) {
  if (pgid < 2) return false;
  // Only a group whose leader is gone and reaped is signalled; a process holding this number is
  // either the leader itself or an unrelated one that got the number later.
  if (process_exists(pgid)) return false;
  if (pgid == ::getpgrp()) return false;
  return ::kill(-pgid, sig) == 0;
}

bool group_alive(pid_t pgid) {
  if (pgid < 2) return false;
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

Result<void> set_pty_size(int master_fd, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return last_os_error();
  return {};
}

}  // namespace nv
