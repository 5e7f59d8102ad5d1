/*
 * Runs one child process per handle on a dedicated thread, reading its output line by line and
 * starting it again after a pause when it exits. A start first claims the handle by setting
 * `running`; the thread then loops over passes, each of which launches or adopts a host, drains
 * its output, collects its exit and decides whether to go on. Other threads steer it only through
 * flags and the process slot in the locked fields: whoever takes the process out of the handle is
 * the one that ends or waits for it. Slow work is done on local copies after the lock is dropped.
 */
#include "host_proc/supervisor.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

#include "base/json_read.h"
#include "base/log.h"
#include "base/syscall.h"
#include "base/utf8.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

// Restarts in a row after which the supervisor gives up.
constexpr uint32_t kMaxAttempts = 5;

// A moved-from optional still counts as holding a value, so the slot is reset explicitly. Without
// that, a later `if (process)` would see a process that has already been taken away.
template <typename T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}

// Waits up to `step` for the host to end, returning early when it does.
void wait_step(const HostProcess& process, std::chrono::milliseconds step) {
  // A pidfd becomes readable when its process ends, so the poll returns early. Without one the
  // full step is slept. Neither way reports the outcome, so callers check host_process_alive
  // again.
  if (process.pidfd) {
    pollfd p{process.pidfd.get(), POLLIN, 0};
    retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(step.count())); });
  } else {
    std::this_thread::sleep_for(step);
  }
}

// The pause before another attempt; a stop or a release ends it at once.
void pause_before_retry(HostHandle& handle, std::chrono::milliseconds pause) {
  auto lock = handle.fields.lock();
  if (!lock) return;
  // Other changes notify this condition too, so the predicate keeps the pause going unless
  // `stopping` is set. The caller then loops back to the top of supervise_passes, where that flag
  // ends the supervisor.
  lock->wait_until(handle.changed, Clock::now() + pause,
                   [](const HostFields& f) { return f.stopping; });
}

// Sets last_failure and publishes "failed".
void record_host_failure(HostHandle& handle, HostEvents& events, const std::string& message) {
  // The lock lasts only for this one statement, so the sink below is called without it. With a
  // poisoned lock the message is not stored, but the status is still published.
  if (auto lock = handle.fields.lock()) (*lock)->last_failure = message;
  events.on_status(HostStatus::failed(message));
}

// Tries three readings in order: the ready line, a report the owner accepts, then plain text. A
// ready line is neither logged nor kept, and a report the owner declines falls through to the log.
void handle_host_line(HostHandle& handle, HostEvents& events, const std::string& line) {
  // The depth-limited reader: a deeply nested line is plain output, not a value to recurse into.
  if (auto parsed = parse_json(line)) {
    const nlohmann::json& value = *parsed;
    if (auto info = parse_ready_line(value)) {
      if (auto lock = handle.fields.lock()) {
        (*lock)->listen = *info;
        (*lock)->last_failure.reset();
      }
      events.on_status(HostStatus::ready(*info));
      return;
    }
    if (events.on_report(value)) return;
  }
  log_line_to(handle.log_fd, kTagAgentHost, line);
  // Blank lines reach the log but are not kept, so they cannot push useful text out of the few
  // lines quoted in a failure message.
  if (trim_unicode_space(line).empty()) return;
  if (auto lock = handle.fields.lock()) {
    auto& lines = (*lock)->last_lines;
    // The oldest line is dropped before the new one is added: with six lines kept, the seventh
    // pushes out the first.
    if (lines.size() >= kHostLastLines) lines.pop_front();
    lines.push_back(line);
  }
}

// Waits for the exit of an own child that the supervisor took back from the handle. A host can
// close its output and live on; should stop_host come meanwhile it finds no process in the
// handle, so the wait watches `stopping` and ends the host itself.
std::optional<int> wait_own_child(HostHandle& handle, HostProcess& process) {
  for (;;) {
    if (!host_process_alive(process)) return wait_host_exit(process, handle.timing);
    wait_step(process, handle.timing.stop_step);
    auto lock = handle.fields.lock();
    if (lock && (*lock)->stopping) {
      // Ending the host can take the whole grace period, so the lock goes first and getters on
      // other threads are not held up.
      lock.reset();
      end_host_process(process, handle.timing);
      return wait_host_exit(process, handle.timing);
    }
  }
}

// Hands every line of the host's output to handle_host_line until the end, then takes the
// process back from the handle and waits for its exit.
std::optional<int> read_host_output(HostHandle& handle, HostEvents& events,
                                    std::unique_ptr<LineSource> source) {
  while (auto line = source->next_line()) handle_host_line(handle, events, *line);
  // The source is dropped before the handle's reader is taken, so that it keeps no hold on the
  // reader when the pipe is to be closed.
  source.reset();
  std::optional<HostProcess> process;
  std::shared_ptr<HostReader> reader;
  if (auto lock = handle.fields.lock()) {
    // Released: the process and its pipes are another keeper's now; nothing here is touched.
    if ((*lock)->released) return std::nullopt;
    (*lock)->listen.reset();
    reader = std::move((*lock)->reader);
    // From here stop_host finds no process to end, which leaves this thread solely responsible for
    // it. If stop_host came first, the slot is empty and there is nothing to wait for.
    process = take((*lock)->process);
    handle.changed.notify_all();
  }
  reader.reset();  // closes the pipe outside the lock
  if (!process) return std::nullopt;
  if (process->kind == HostProcess::Kind::kOwnChild) return wait_own_child(handle, *process);
  return wait_host_exit(*process, handle.timing);
}

// Gives "Some(1)" for exit code 1 and "None" when no code is known.
std::string exit_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// Each turn of the loop is one attempt, and `count` is its number in the current run of failures.
// Five restarts are allowed, so the sixth quick failure in a row ends the supervisor with a
// "failed" status.
void supervise_passes(HostHandle& handle, HostEvents& events, const LaunchProvider& provider,
                      std::optional<AdoptedHost>& adopted) {
  const HostTiming& timing = handle.timing;
  uint32_t count = 0;
  for (;;) {
    ++count;
    {
      // Checked at the top of every pass because each retry comes back here, including one whose
      // pause was cut short by a stop.
      auto lock = handle.fields.lock();
      if (!lock || (*lock)->stopping) return;
    }
    auto pass_start = Clock::now();
    std::optional<int> exit;

    if (adopted) {
      // Only the first pass can be an adopted one. Once that host exits, `adopted` is empty and
      // later passes launch through the provider.
      AdoptedHost host = std::move(*adopted);
      adopted.reset();
      events.on_status(host.first_status);
      exit = read_host_output(handle, events, std::move(host.lines));
    } else {
      events.on_status(count == 1 ? HostStatus::starting() : HostStatus::restarting(count - 1));
      LaunchResult launch = provider();
      if (auto* error = std::get_if<LaunchError>(&launch)) {
        // Attempts 1 to 5 may be retried and the sixth may not. An error not marked for retry
        // fails at once, whatever the count.
        if (error->retry && count < kMaxAttempts + 1) {
          pause_before_retry(handle, timing.backoff(count));
          continue;
        }
        record_host_failure(handle, events, error->message);
        return;
      }
      // Cleared before the spawn, so that an exit message quotes only the host about to start.
      if (auto lock = handle.fields.lock()) (*lock)->last_lines.clear();
      auto child = spawn_host_process(std::get<LaunchSpec>(launch));
      std::string start_error;
      if (!child) {
        start_error = child.message();
      } else if (!child->stdout_fd) {
        start_error = "could not open stdout";
        child->stdin_fd.reset();
      }
      if (!start_error.empty()) {
        uint32_t attempt = count;
        if (attempt > kMaxAttempts) {
          record_host_failure(handle, events, "failed to start agent-host: " + start_error);
          return;
        }
        pause_before_retry(handle, timing.backoff(std::min(attempt, kMaxAttempts)));
        continue;
      }

      auto reader = new_host_reader(std::move(child->stdout_fd), {}, handle.log_fd);
      // With a poisoned lock the child cannot go into the handle. Keeping it here holds its
      // remaining pipes open while its output is read.
      std::optional<HostProcess> unstored;
      bool stopped_meanwhile = false;
      {
        auto lock = handle.fields.lock();
        if (!lock) {
          unstored = std::move(*child);
        } else if ((*lock)->stopping) {
          // stop_host ran while this host was being started and found nothing to stop.
          stopped_meanwhile = true;
        } else {
          (*lock)->process = std::move(*child);
          (*lock)->reader = reader;
        }
      }
      if (stopped_meanwhile) {
        // The child was not moved into the handle in this case, so it is still owned here and must
        // be ended here.
        end_host_process(*child, timing);
        return;
      }
      exit = read_host_output(handle, events, reader_line_source(std::move(reader)));
      unstored.reset();  // with a poisoned handle: its remaining pipes close here
    }

    std::string output;
    {
      auto lock = handle.fields.lock();
      if (!lock) return;
      HostFields& f = **lock;
      // The order of these tests matters: a stop wins over a retirement, and a retirement over an
      // immediate restart. The last two flags are cleared as they are used, so each affects a
      // single exit.
      if (f.stopping) return;
      if (f.retiring) {
        f.retiring = false;
        return;
      }
      if (f.restart_now) {
        f.restart_now = false;
        // The next pass becomes number 1 again, so it reports "starting" rather than "restarting"
        // and has the full set of attempts.
        count = 0;
        continue;
      }
      for (size_t i = 0; i < f.last_lines.size(); ++i) {
        if (i > 0) output += '\n';
        output += f.last_lines[i];
      }
      f.last_lines.clear();
    }
    bool long_run = Clock::now() - pass_start >= timing.long_run;

    // Tested before the attempt count, so such a host is not restarted even after its first exit.
    // The message is the host's own words, without the exit code.
    if (output.find(kAnotherHostOnData) != std::string::npos ||
        output.find(kNewerDataStore) != std::string::npos) {
      record_host_failure(handle, events, output);
      return;
    }
    // A long run makes this exit count as the first failure. For example, a host on pass 4 that
    // lasted 30 seconds or more gives attempt 1, so the next pass is number 2 and reports restart
    // 1.
    uint32_t attempt = long_run ? 1 : count;
    std::string message = "agent-host exited (code " + exit_text(exit) + ")";
    if (!output.empty()) message += "\n" + output;
    if (attempt > kMaxAttempts) {
      record_host_failure(handle, events, message);
      return;
    }
    // With the default timing, attempts 1 to 5 pause for 400, 800, 1600, 3200 and 5000 ms; the
    // last would be 6400 without the cap.
    pause_before_retry(handle, timing.backoff(std::min(attempt, kMaxAttempts)));
    count = attempt;
  }
}

void supervise_host(std::shared_ptr<HostHandle> handle, std::shared_ptr<HostEvents> events,
                    LaunchProvider provider, std::optional<AdoptedHost> adopted) {
  // Linux allows thread names of at most 15 characters, and this one has exactly 15; a longer name
  // would be rejected.
  pthread_setname_np(pthread_self(), "host-supervisor");
  try {
    // An exception ends the supervision but not the process: the cleanup below still runs, so
    // `running` is cleared and the handle can be claimed again unless it is stopping.
    supervise_passes(*handle, *events, provider, adopted);
  } catch (const std::exception& e) {
    log_line(kTagAgentHost, std::string("the host supervisor failed: ") + e.what());
  }
  // Everything the owner handed in goes before `running` clears, so a new start never overlaps
  // with this supervisor's references.
  adopted.reset();
  events.reset();
  provider = nullptr;
  if (auto lock = handle->fields.lock()) {
    (*lock)->running = false;
    handle->changed.notify_all();
  }
}

}  // namespace

void end_host_process(HostProcess& process, const HostTiming& timing) {
  // The stdin pipe is held until the group has been signalled, so during the grace the host has
  // SIGTERM to react to rather than an end of input.
  UniqueFd stdin_writer = take_host_pipe(process);
  signal_host_process(process, SIGTERM);
  auto deadline = Clock::now() + timing.stop_grace;
  bool gone = false;
  for (;;) {
    if (!host_process_alive(process)) {
      gone = true;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    // The last wait is cut to the time left: with 20 ms to the deadline it waits 20 ms, not the
    // usual 50.
    wait_step(process,
              std::min(timing.stop_step,
                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
  // Done even when the host itself has gone, since helpers it started may still be running in its
  // group.
  terminate_process_group(process.pid);
  stdin_writer.reset();
  if (!gone && host_process_alive(process)) signal_host_process(process, SIGKILL);
  (void)wait_host_exit(process, timing);
}

std::shared_ptr<HostHandle> new_host_handle(HostTiming timing, int log_fd) {
  return std::make_shared<HostHandle>(timing, log_fd);
}

std::optional<std::string> host_last_failure(HostHandle& handle) {
  auto lock = handle.fields.lock();
  if (!lock) return std::nullopt;
  return (*lock)->last_failure;
}

std::optional<HostInfo> host_listen_info(HostHandle& handle) {
  auto lock = handle.fields.lock();
  if (!lock) return std::nullopt;
  return (*lock)->listen;
}

// Also absent between two hosts, because the process leaves the handle as soon as its output ends.
std::optional<uint32_t> host_pid(HostHandle& handle) {
  auto lock = handle.fields.lock();
  if (!lock || !(*lock)->process) return std::nullopt;
  return static_cast<uint32_t>((*lock)->process->pid);
}

bool host_running_for_test(HostHandle& handle) {
  return handle.fields.lock_ignoring_poison()->running;
}

bool claim_host_start(HostHandle& handle, ClearFailure clear) {
  auto lock = handle.fields.lock();
  if (!lock) return false;
  HostFields& f = **lock;
  // Testing and setting `running` under one lock lets only one of two simultaneous starts succeed.
  // As `stopping` is not cleared again, a stopped handle refuses every later claim.
  if (f.running || f.stopping) return false;
  f.running = true;
  if (clear == ClearFailure::kYes) f.last_failure.reset();
  return true;
}

bool start_host(const std::shared_ptr<HostHandle>& handle, std::shared_ptr<HostEvents> events,
                LaunchProvider provider) {
  if (!claim_host_start(*handle, ClearFailure::kYes)) return false;
  spawn_supervisor_thread(handle, std::move(events), std::move(provider));
  return true;
}

void start_host_once(const std::shared_ptr<HostHandle>& handle, std::shared_ptr<HostEvents> events,
                     LaunchProvider provider) {
  // The earlier failure stays readable through host_last_failure until a ready line clears it or a
  // new failure replaces it.
  if (!claim_host_start(*handle, ClearFailure::kNo)) return;
  spawn_supervisor_thread(handle, std::move(events), std::move(provider));
}

void spawn_supervisor_thread(std::shared_ptr<HostHandle> handle, std::shared_ptr<HostEvents> events,
                             LaunchProvider provider, std::optional<AdoptedHost> adopted) {
  // Taken before `handle` is moved into the lambda below, as the pointer may already be empty when
  // the call is made.
  HostHandle& owner = *handle;
  // Shared, as the thread's body must be copyable; the body holds the handle to its end.
  auto parts = std::make_shared<
      std::tuple<std::shared_ptr<HostEvents>, LaunchProvider, std::optional<AdoptedHost>>>(
      std::move(events), std::move(provider), std::move(adopted));
  // The stop token is ignored: the thread ends through the handle's flags, so joining alone does
  // not make a healthy host's supervisor finish.
  auto started = owner.supervisor.start([handle = std::move(handle), parts](std::stop_token) {
    auto& [events, provider, adopted] = *parts;
    supervise_host(handle, std::move(events), std::move(provider), std::move(adopted));
  });
  // The claim has already set `running`, and without a thread nothing would clear it again.
  if (!started) {
    log_line(kTagAgentHost, "cannot start the host supervisor: " + started.message());
    std::abort();
  }
}

void release_host(HostHandle& handle) {
  std::shared_ptr<HostReader> reader;
  {
    // Works on a poisoned lock too, so a hand-over still takes effect. Both flags are set before
    // the reader is closed: the supervisor wakes at the end of the output and must then find
    // `released`, or it would take the process and wait for its exit.
    auto lock = handle.fields.lock_ignoring_poison();
    lock->stopping = true;
    lock->released = true;
    reader = lock->reader;
    handle.changed.notify_all();
  }
  // Closed after the handle's lock is dropped, since the two locks are not to be held together.
  if (reader) close_host_reader(*reader);
}

bool join_host_supervisor(HostHandle& handle, std::chrono::milliseconds limit) {
  return handle.supervisor.stop_and_join(limit);
}

void stop_host(HostHandle& handle) {
  std::optional<HostProcess> process;
  {
    auto lock = handle.fields.lock();
    if (!lock) return;
    (*lock)->stopping = true;
    (*lock)->listen.reset();
    // Taking the process out makes this thread the one that ends it. When the slot is empty, the
    // supervisor may be starting a host or waiting for one, and it ends that host itself once it
    // sees `stopping`.
    process = take((*lock)->process);
    handle.changed.notify_all();
  }
  if (!process) return;
  end_host_process(*process, handle.timing);
}

std::optional<HostInfo> parse_ready_line(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto ready = value.find("ready");
  // The type is tested before the value is read, because the JSON library throws on a mismatch.
  // {"ready": 1} and {"ready": false} are therefore both treated as not ready.
  if (ready == value.end() || !ready->is_boolean() || !ready->get<bool>()) return std::nullopt;
  HostInfo info;
  // The port and token are optional: a missing one, or one of the wrong type, leaves the default
  // in HostInfo and the line still counts as ready.
  auto port = value.find("port");
  if (port != value.end()) {
    if (port->is_number_unsigned()) {
      info.port = static_cast<uint16_t>(port->get<uint64_t>() & 0xFFFF);
    } else if (port->is_number_integer() && port->get<int64_t>() >= 0) {
      info.port = static_cast<uint16_t>(port->get<int64_t>() & 0xFFFF);
    }
  }
  auto token = value.find("token");
  if (token != value.end() && token->is_string()) info.token = token->get<std::string>();
  return info;
}

}  // namespace nv
