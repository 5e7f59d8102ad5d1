// The process calls of the children service: starting a child on three pipes or on a
// pseudo-terminal, process descriptors, non-blocking waits, the exit status of a zombie from the
// process table, and the signal helpers. Called on the children service's thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// What a child is started with. program is a path (it contains a slash) or a bare name that is
// searched in search_path the way exec-with-search does; env is the complete environment as
// "NAME=VALUE" entries.
struct ChildLaunch {
  std::string program;
  std::vector<std::string> args;  // without argv[0], which is program
  std::string cwd;
  std::vector<std::string> env;
  std::string search_path;
};

struct PipesChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;    // invalid when the kernel gave none
  UniqueFd stdin_w;  // the service's ends: close-on-exec and non-blocking
  UniqueFd stdout_r;
  UniqueFd stderr_r;
};

struct PtyChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd master;  // close-on-exec and non-blocking
};

// Both start the child in a session of its own (so its pid is its process group), with default
// signal dispositions, an empty signal mask and only its three standard streams open.
Result<PipesChildProcess> spawn_child_with_pipes(const ChildLaunch& launch);
// The pty becomes the child's controlling terminal, sized cols x rows.
Result<PtyChildProcess> spawn_child_on_pty(const ChildLaunch& launch, uint16_t cols, uint16_t rows);

enum class WaitOutcome { kExited, kRunning, kNotOurs };
struct TryWait {
  WaitOutcome outcome = WaitOutcome::kRunning;
  WaitStatus status;  // when exited
};
// waitpid(pid, WNOHANG): exited (reaped now), still running, or not a child of this process.
TryWait try_wait_pid(pid_t pid);

// The exit status of a zombie from the text of /proc/<pid>/stat: nothing unless its state is "Z"
// and it has the exit-code field.
std::optional<WaitStatus> exit_status_from_stat(std::string_view stat_text);
std::optional<WaitStatus> exit_status_from_proc(pid_t pid);

// Whether a process with this pid exists (kill(pid, 0) succeeds or fails with EPERM).
bool process_exists(pid_t pid);

// Sends sig to the child (through its pidfd when it has one, so a reused pid is never hit) or to
// its whole process group. Refuses pids below 2 ("refusing to signal pid <= 1") and the keeper's
// own process and process group.
Result<void> signal_child(int pidfd, pid_t pid, int sig, bool group);

// Signals what is left of a process group whose leader has gone: nothing (false) when pgid < 2,
// when a process with the pid pgid still exists (a zombie included), or when it is the keeper's
// own group. True when the signal was delivered.
bool signal_leftover_group(pid_t pgid, int sig);

// Whether the process group still has a member.
bool group_alive(pid_t pgid);

// TIOCSWINSZ on the pty master.
Result<void> set_pty_size(int master_fd, uint16_t cols, uint16_t rows);

}  // namespace nv
