// One agent-host process as the supervisor holds it: an own child (started here, reaped with
// waitpid) or an adopted host (started by an older keeper or handed over by a swap), with the calls
// that start, signal, wait for and end it. Signals go through a pidfd wherever there is one, so a
// reused pid is never signalled. Any thread; a HostProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "host_proc/launch.h"
#include "host_proc/timing.h"

namespace nv {

struct HostProcess {
  enum class Kind { kOwnChild, kAdopted };

  Kind kind = Kind::kOwnChild;
  pid_t pid = -1;
  // Own child: from the spawn. Adopted: opened at adoption; invalid when the kernel refused.
  UniqueFd pidfd;
  // The write end of the host's standard input; empty once taken.
  UniqueFd stdin_fd;
  // Own child only: the read end of its standard output, taken out for the reader at once.
  UniqueFd stdout_fd;
  // Own child only: set once the child has been reaped, so that it is never waited for twice (a
  // reused pid may belong to another child of this process by then).
  std::optional<WaitStatus> reaped;
};

// Starts the command with a new pipe on standard input and output, standard error inherited, in a
// process group of its own (pgid = pid), with the inherited environment plus launch_spec.env. Fails
// with "failed to run <program>: <description> (os error N)".
Result<HostProcess> spawn_host_process(const LaunchSpec& launch_spec);

// A host that this process did not start: opens a pidfd for it now, while the pid is known to be
// the host's. Takes stdin_fd.
HostProcess adopt_host_process(pid_t pid, UniqueFd stdin_fd);

// The exit code of the host: present when it exited normally. Own child: waits (blocking) unless
// already reaped. Adopted: waits until it is gone or timing.adopted_exit_wait has passed; no code.
std::optional<int> wait_host_exit(HostProcess& process, const HostTiming& timing = {});

// Whether the host is still there. Own child: reaps it without blocking when it has ended.
// Adopted: through the pidfd, else pid_alive.
bool host_process_alive(HostProcess& process);

// Sends sig to the host itself (not its group); errors are ignored by every caller, so none is
// returned. Does nothing for a pid below 2 or a reaped own child.
void signal_host_process(const HostProcess& process, int sig);

// The inherited environment ("NAME=value" entries) without the names in `unset`, with `extra` laid
// over it, later pairs winning.
std::vector<std::string> inherited_environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra,
    const std::vector<std::string>& unset = {});

// kill(pid, 0) succeeds, or fails with EPERM.
bool pid_alive(pid_t pid);

// SIGTERM to the process group -pid when pid > 1 and it is not the caller's own group.
void terminate_process_group(pid_t pid);

// The host's stdin as an owned writer (closing it closes the host's stdin), or an empty one.
UniqueFd take_host_pipe(HostProcess& process);

}  // namespace nv
