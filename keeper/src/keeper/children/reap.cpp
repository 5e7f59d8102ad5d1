/*
 * Turns the end of a child process into a recorded exit, then cleans up after it. One pass gathers
 * the ended pids, from those with a pidfd and those without, and only then updates the child
 * records, logs and queues events to control connections. For a pipes child it also leaves a sweep
 * behind, which a later pass either drops or ends with a KILL. Exited children stay in the table
 * until trimming removes the oldest.
 */
#include "keeper/children/reap.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>

#include "keeper/children/child_process.h"
#include "keeper/children/loop.h"
#include "keeper/children/protocol.h"

namespace nv::children {

namespace {

struct FoundExit {
  pid_t pid;
  ExitStatus status;
};

// A status in the reaped list wins and is consumed by the lookup; next comes the caller's
// fallback, and last a default status.
ExitStatus take_reaped(Reactor& r, pid_t pid, std::optional<ExitStatus> otherwise) {
  auto it = r.reaped.find(pid);
  if (it != r.reaped.end()) {
    ExitStatus s = it->second;
    r.reaped.erase(it);
    return s;
  }
  return otherwise.value_or(ExitStatus{});
}

// A pidfd turns readable once its process has ended; the zero time-out makes this a check that
// never blocks.
bool pidfd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

void apply_exit(Reactor& r, const FoundExit& e) {
  // Pids are reused, so a kept exited child can carry the same number; only one without an exit
  // matches.
  auto it = std::find_if(r.children.begin(), r.children.end(), [&](const auto& entry) {
    return entry.second.pid == e.pid && !entry.second.exit;
  });
  if (it == r.children.end()) return;
  uint64_t n = it->first;
  Child& ch = it->second;
  Clock::time_point now = Clock::now();
  ch.exit = e.status;
  ch.exited_at = now;
  std::string id = child_id(n);
  r.log(id + " pid " + std::to_string(e.pid) + " exited (code " +
        optional_number_text(e.status.code) + ", signal " + optional_number_text(e.status.signal) +
        ")");
  if (ch.kind == ChildKind::kPipes) {
    if (signal_leftover_group(e.pid, SIGTERM)) {
      r.log(id + ": TERM to what it left in its process group");
    }
    // Queued even when the TERM reached nothing, since run_sweeps drops groups that are gone. With
    // the default delay, KILL falls due 2000 ms after this moment.
    r.sweeps.push_back(Sweep{now + r.timings().sweep_delay, e.pid});
  }
  Json event = exit_status_json(e.status);
  event["event"] = "exit";
  event["id"] = id;
  for (auto& [cid, c] : r.conns) {
    if (c.role == Role::kControl) queue_json(c, event);
  }
}

}  // namespace

void reap_children(Reactor& r) {
  std::vector<FoundExit> found;
  for (auto it = r.pidfds.begin(); it != r.pidfds.end();) {
    pid_t pid = it->first;
    TryWait w = try_wait_pid(pid);
    if (w.outcome == WaitOutcome::kExited) {
      found.push_back({pid, to_exit(w.status)});
      it = r.pidfds.erase(it);
      continue;
    }
    // waitpid cannot report on a process that is not our child, so the pidfd decides; until it is
    // readable the pid stays for the next pass.
    if (w.outcome == WaitOutcome::kNotOurs && pidfd_readable(it->second.get())) {
      found.push_back({pid, take_reaped(r, pid, to_exit(exit_status_from_proc(pid)))});
      it = r.pidfds.erase(it);
      continue;
    }
    ++it;
  }
  // The list is emptied first because the loop puts back each pid that still exists.
  std::vector<pid_t> unpolled = std::move(r.unpolled_pids);
  r.unpolled_pids.clear();
  for (pid_t pid : unpolled) {
    TryWait w = try_wait_pid(pid);
    if (w.outcome == WaitOutcome::kExited) {
      found.push_back({pid, to_exit(w.status)});
    } else if (process_exists(pid)) {
      r.unpolled_pids.push_back(pid);
    } else {
      found.push_back({pid, take_reaped(r, pid, std::nullopt)});
    }
  }
  // Drops entries that waitpid made needless, so that a later process with the same pid cannot
  // inherit an old status.
  for (const FoundExit& e : found) r.reaped.erase(e.pid);
  for (const FoundExit& e : found) apply_exit(r, e);
}

void run_sweeps(Reactor& r) {
  Clock::time_point now = Clock::now();
  std::vector<Sweep> kept;
  for (const Sweep& s : r.sweeps) {
    if (!group_alive(s.pgid)) continue;
    if (now >= s.due) {
      if (signal_leftover_group(s.pgid, SIGKILL)) {
        r.log("KILL to what pid " + std::to_string(s.pgid) + " left in its process group");
      }
      continue;
    }
    kept.push_back(s);
  }
  r.sweeps = std::move(kept);
}

void trim_exited_children(Reactor& r) {
  std::vector<std::pair<Clock::time_point, uint64_t>> exited;
  for (auto& [n, ch] : r.children) {
    if (ch.exited_at) exited.emplace_back(*ch.exited_at, n);
  }
  if (exited.size() <= kKeptExited) return;
  std::sort(exited.begin(), exited.end());
  // With 66 exited children the excess is 2, and the two with the earliest exit times go; equal
  // times fall back to the lower number.
  size_t excess = exited.size() - kKeptExited;
  for (size_t i = 0; i < excess; ++i) remove_child(r, exited[i].second);
}

void remove_child(Reactor& r, uint64_t n) {
  // Extracting first means drop_connection no longer finds the child in the table, while the node
  // keeps it alive until return.
  auto node = r.children.extract(n);
  if (node.empty()) return;
  Child& ch = node.mapped();
  for (auto& reader : {ch.out_reader, ch.err_reader}) {
    if (reader) drop_connection(r, *reader);
  }
}

}  // namespace nv::children
