// Signalling and waiting on processes and process groups, through pidfds where there is one so that
// a reused pid is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// How a waited-for child ended.
struct WaitStatus {
  std::optional<int> code;    // exit code when it exited
  std::optional<int> signal;  // signal number when a signal ended it
};

// The waitpid status word decoded: a normal exit gives the code, a signal 1..126 the signal, any
// other word (a stopped child) neither.
WaitStatus decode_wait_status(int status);

// pidfd_open(pid): a close-on-exec descriptor that signals and waits on exactly this process.
Result<UniqueFd> open_pidfd(pid_t pid);

// Sends sig through the pidfd (or the pid when pidfd < 0).
Result<void> signal_process(int pidfd, pid_t pid, int sig);

// Sends sig to the process group pgid; refuses the caller's own group and pgid <= 1.
Result<void> signal_process_group(pid_t pgid, int sig);

// Non-blocking reap of one child; nothing when it still runs.
std::optional<WaitStatus> try_reap(pid_t pid);

// Blocking reap.
WaitStatus reap(pid_t pid);

// Waits up to timeout for the child to end and reaps it; nothing when it still runs then.
std::optional<WaitStatus> reap_within(int pidfd, pid_t pid, std::chrono::milliseconds timeout);

// Ignores SIGPIPE process-wide; both programs call it first thing.
void ignore_sigpipe();

// Raises the soft limit of open descriptors to the hard limit (a long-lived server that relays
// many connections outgrows the usual soft limit of 1024). Gives the soft limit in force
// afterwards; a limit that cannot be read gives 1024.
uint64_t raise_open_file_limit();

}  // namespace nv
