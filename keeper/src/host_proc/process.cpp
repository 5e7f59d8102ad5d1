/*
 * Starts or adopts the agent host and follows it until it exits. An own child is reaped, and its
 * status is stored in the HostProcess so that later wait, alive and signal calls agree that it has
 * gone. An adopted host can only be watched, through its pidfd or by testing the pid. The
 * environment builder used for the spawn also serves the login-shell probe of the Node.js lookup.
 */
#include "host_proc/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/spawn.h"
#include "base/syscall.h"

extern char** environ;

namespace nv {

std::vector<std::string> inherited_environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra,
    const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" is part of the match, so unsetting FOO leaves FOOBAR=1 in place.
    bool left_out = std::any_of(unset.begin(), unset.end(), [&](const std::string& name) {
      return entry.starts_with(name + "=");
    });
    if (!left_out) env.emplace_back(entry);
  }
  // Runs after the removal, so a name in both lists ends up set. A repeated name finds the entry
  // left by its earlier pair and overwrites it.
  for (const auto& [name, value] : extra) {
    std::string prefix = name + "=";
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

namespace {

// Whether the pidfd says the process has ended, waiting at most timeout.
bool pidfd_ended_within(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  int ms = static_cast<int>(std::max<int64_t>(0, timeout.count()));
  int r = retry_eintr([&] { return ::poll(&p, 1, ms); });
  return r > 0;
}

}  // namespace

Result<HostProcess> spawn_host_process(const LaunchSpec& launch_spec) {
  auto fail = [&](const Error& e) {
    return Error("failed to run " + launch_spec.program + ": " + e.message(), e.os_code());
  };
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());

  SpawnOptions options;
  options.program = launch_spec.program;
  options.argv.push_back(launch_spec.program);
  options.argv.insert(options.argv.end(), launch_spec.args.begin(), launch_spec.args.end());
  options.env = inherited_environment_with(launch_spec.env, launch_spec.unset);
  options.group = ProcessGroup::kNewGroup;
  // The child's ends stay owned by `in` and `out`, which close them on return; a write end left
  // open here would keep stdout_fd from reaching its end after the host exits.
  options.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, 2}};
  auto child = spawn_process(options);
  if (!child) return fail(child.error());

  HostProcess p;
  p.kind = HostProcess::Kind::kOwnChild;
  p.pid = child->pid;
  p.pidfd = std::move(child->pidfd);
  p.stdin_fd = std::move(in->write);
  p.stdout_fd = std::move(out->read);
  return p;
}

HostProcess adopt_host_process(pid_t pid, UniqueFd stdin_fd) {
  HostProcess p;
  p.kind = HostProcess::Kind::kAdopted;
  p.pid = pid;
  p.stdin_fd = std::move(stdin_fd);
  // A failed open leaves pidfd invalid, and the calls below then fall back to the pid.
  if (pid > 1) {
    if (auto pidfd = open_pidfd(pid)) p.pidfd = std::move(*pidfd);
  }
  return p;
}

std::optional<int> wait_host_exit(HostProcess& process, const HostTiming& timing) {
  if (process.kind == HostProcess::Kind::kOwnChild) {
    // host_process_alive may have reaped the child already; its stored status is then used without
    // another wait.
    if (!process.reaped && process.pid > 0) process.reaped = reap(process.pid);
    return process.reaped ? process.reaped->code : std::nullopt;
  }
  // Not our child: it cannot be waited for, only watched until it goes or the wait runs out.
  auto deadline = std::chrono::steady_clock::now() + timing.adopted_exit_wait;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (process.pidfd) {
      if (pidfd_ended_within(process.pidfd.get(), left)) return std::nullopt;
      continue;
    }
    if (process.pid < 2 || !pid_alive(process.pid)) return std::nullopt;
    // Without a pidfd the pid is tested once per adopted_step; the min keeps the last sleep from
    // passing the deadline.
    std::this_thread::sleep_for(std::min(left, timing.adopted_step));
  }
}

bool host_process_alive(HostProcess& process) {
  if (process.kind == HostProcess::Kind::kOwnChild) {
    if (process.reaped || process.pid <= 0) return false;
    // An ended but unreaped child still answers kill(pid, 0), so pid_alive would not do here. The
    // status is kept for wait_host_exit.
    if (auto status = try_reap(process.pid)) {
      process.reaped = *status;
      return false;
    }
    return true;
  }
  if (process.pidfd) return !pidfd_ended_within(process.pidfd.get(), std::chrono::milliseconds(0));
  return process.pid >= 2 && pid_alive(process.pid);
}

void signal_host_process(const HostProcess& process, int sig) {
  if (process.pid < 2 || process.reaped) return;
  (void)signal_process(process.pidfd.get(), process.pid, sig);
}

bool pid_alive(pid_t pid) {
  // Signal 0 only tests; EPERM means that the process exists but may not be signalled. The callers
  // here keep pids below 2 away, since 0 and negative values address process groups.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void terminate_process_group(pid_t pid) {
  // signal_process_group refuses pid <= 1 and the caller's own group.
  (void)signal_process_group(pid, SIGTERM);
}

UniqueFd take_host_pipe(HostProcess& process) {
  // The move leaves stdin_fd empty, so a second call returns an empty descriptor.
  return std::move(process.stdin_fd);
}

}  // namespace nv
