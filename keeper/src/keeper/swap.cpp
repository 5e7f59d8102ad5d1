/*
 * Turns a request for another build into either a live swap or a plain restart, and runs the swap
 * to its end. start_switch decides under the state lock: with a ready, supervised host and a
 * target that has a host folder it starts a thread for run_swap, otherwise it records the target
 * as desired and restarts the host. Swap::run then goes through start_standby, drain_old_host and
 * take_over, in that order, since the old host may be drained only once the standby has passed its
 * check. Progress goes out through publish_swap, and the shared `switching` flag stays set until
 * the run ends.
 */
#include "keeper/swap.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "host_proc/node_lookup.h"
#include "host_proc/supervisor.h"
#include "keeper/build_text.h"
#include "keeper/front_door.h"
#include "keeper/host_copies.h"
#include "keeper/server/control.h"
#include "keeper/server/host_callbacks.h"
#include "keeper/server/host_launch.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"
#include "keeper/server/windows.h"
#include "keeper/swap_hosts.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

// Ten seconds, used when the environment gives no usable number.
constexpr uint64_t kDefaultDrainMs = 10000;

std::string_view phase_log_name(SwapPhase phase) {
  switch (phase) {
    case SwapPhase::kHandingOver:
      return "HandingOver";
    case SwapPhase::kStarting:
      return "Starting";
    case SwapPhase::kStandby:
      return "Standby";
    case SwapPhase::kDraining:
      return "Draining";
    case SwapPhase::kActivating:
      return "Activating";
    case SwapPhase::kDone:
      return "Done";
    case SwapPhase::kFailed:
      return "Failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new phase is not named here.
  return "Failed";
}

// The key alone decides: {"standby":false} is accepted as well, since its value is not looked at.
bool is_start_check(const nlohmann::json& value) {
  return value.is_object() && value.contains("standby");
}

// start_switch uses this to tell a view that is still running from one left over by an earlier,
// finished switch.
bool is_final_phase(SwapPhase phase) {
  return phase == SwapPhase::kDone || phase == SwapPhase::kFailed;
}

bool is_ready_line(const nlohmann::json& value) {
  return parse_ready_line(value).has_value();
}

// stat follows links, so a link to a regular file passes while a folder or a dangling link does
// not.
bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One swap on its thread: what it was given and what it keeps.
class Swap {
 public:
  // state_ refers into what state_ptr_ owns, so state_ptr_ must stay declared before state_:
  // members are initialised in declaration order, whatever the order written here.
  Swap(std::shared_ptr<KeeperState> state, BuildSource target,
       std::optional<std::string> keeper_message)
      : state_ptr_(std::move(state)),
        state_(*state_ptr_),
        target_(std::move(target)),
        keeper_message_(std::move(keeper_message)) {}

  void run();

 private:
  // Builds a fresh view from the members on each call, so from_ and started_at_ must be set before
  // the first phase is published; message, cut and rolled_back are left for run() to fill in.
  SwapView view(SwapPhase phase) const {
    SwapView v;
    v.phase = phase;
    v.target = target_;
    v.from = from_;
    v.keeper_message = keeper_message_;
    v.started_at = started_at_;
    return v;
  }
  void set_swap_phase(SwapPhase phase) { publish_swap(state_, view(phase)); }
  // Copies the new build, starts its host as a standby beside the old one and waits for its start
  // check; a failure text, the old host untouched.
  std::optional<std::string> start_standby();
  // The front door stops sending new connections to the old host, which drains (stopped, then
  // killed, past its time) and whose relays are cut. Gives the cut list.
  std::vector<std::string> drain_old_host();
  // Activates the standby, waits for its ready line and commits it as the host behind the door;
  // a failure text, the old host gone.
  std::optional<std::string> take_over();
  // Does nothing once the claim is gone, so it may be called after any failed step; resetting
  // claim_ also keeps run() from releasing the same claim again.
  void discard() {
    if (claim_) discard_new_copy(state_, *claim_, copy_folder_, from_copy_dir_);
    claim_.reset();
  }

  std::shared_ptr<KeeperState> state_ptr_;
  KeeperState& state_;
  BuildSource target_;
  std::optional<std::string> keeper_message_;
  std::optional<BuildSource> from_;
  std::optional<std::string> from_copy_dir_;
  uint64_t started_at_ = 0;
  uint64_t drain_ms_ = kDefaultDrainMs;
  std::optional<CopyClaim> claim_;
  std::string copy_folder_;
  BuildSource new_source_;
  std::optional<Standby> standby_;
};

// Each failure after the copy undoes what exists by then: before the spawn just the copy is
// discarded, after it the standby is stopped first, so that no process still runs from the folder
// being removed. standby_ is filled on success alone.
std::optional<std::string> Swap::start_standby() {
  if (!state_.copies) return std::string("could not copy the new build: no copy registry");
  auto copied = copy_host_folder(*state_.copies, target_);
  if (!copied) return "could not copy the new build: " + copied.message();
  claim_.emplace(std::move(copied).value());
  copy_folder_ = claim_->folder.string();
  new_source_ = target_;
  new_source_.copy_dir = utf8_lossy(copy_folder_);

  // An optional pause while the copy is claimed but no host runs from it yet; with the variable
  // unset or not a number there is no wait.
  if (auto hold = build_text::parse_u64_value(std::getenv("QV_KEEPER_SWAP_COPY_HOLD_MS"))) {
    keeper_log("swap: holding " + std::to_string(*hold) +
               "ms after copying (QV_KEEPER_SWAP_COPY_HOLD_MS)");
    std::this_thread::sleep_for(std::chrono::milliseconds(*hold));
  }

  const std::filesystem::path script = claim_->folder / "main.mjs";
  // Tested on the copy, not on the source folder, because the copy is what the standby will run.
  if (!is_regular_file_at(script)) {
    discard();
    return "the copy of the new build in " + utf8_lossy(copy_folder_) + " has no main.mjs";
  }
  std::vector<std::string> args = {
      "--db", utf8_lossy((std::filesystem::path(state_.data_dir) / "store.db").string()),
      "--standby"};
  LaunchResult found = find_node_and_command(script.string(), args);
  if (auto* error = std::get_if<LaunchError>(&found)) {
    discard();
    return error->message;
  }
  LaunchSpec command = std::get<LaunchSpec>(std::move(found));
  auto env = host_environment(state_, new_source_);
  command.env.insert(command.env.end(), env.begin(), env.end());
  auto child = spawn_host_process(command);
  if (!child) {
    discard();
    return child.message();
  }
  Standby standby;
  standby.process = std::move(child).value();
  // Without its output neither the start check nor the ready line could be read, so a standby
  // lacking the pipe is ended at once.
  if (!standby.process.stdout_fd) {
    stop_standby(state_, standby);
    discard();
    return std::string("could not read the new host's output");
  }
  // The descriptor moves into the reader, which serves both the start check here and the ready
  // line in take_over; lines it has buffered in between are therefore not lost.
  standby.reader = new_host_reader(std::move(standby.process.stdout_fd));
  keeper_log("swap: standby host " + host_copy_name(new_source_.commit, new_source_.built_at) +
             " started (pid " + std::to_string(standby.process.pid) + ") from " +
             utf8_lossy(copy_folder_));

  // Other output goes to the host's log, or to standard error (descriptor 2) when there is no host
  // handle.
  auto checked = read_awaited_line(*standby.reader, state_.timing.swap.start_check, is_start_check,
                                   state_.host ? state_.host->log_fd : 2);
  if (!checked) {
    stop_standby(state_, standby);
    discard();
    return "the new build did not pass its start check: " + checked.message();
  }
  standby_.emplace(std::move(standby));
  return std::nullopt;
}

std::vector<std::string> Swap::drain_old_host() {
  // Comes before the drain request: a connection arriving from now on finds no target and waits
  // for the new host instead of reaching one that is about to leave.
  if (state_.door && state_.door->state) set_door_target(*state_.door->state, std::nullopt);
  if (ask_host_to_drain(state_, drain_ms_) != DrainAsked::kNoHost) {
    // The host gets drain_ms_ for its own work and the keeper waits a little longer, so that a
    // host using its full time can still exit by itself. With the default and a drain_extra of
    // 2000 ms, the wait would be 12000 ms.
    const auto wait = std::chrono::milliseconds(drain_ms_) + state_.timing.swap.drain_extra;
    if (wait_while_host_claimed(state_, wait)) {
      keeper_log("swap: the old host did not finish draining in time; stopping it");
      stop_draining_host(state_);
      if (wait_while_host_claimed(state_, state_.timing.swap.after_stop)) {
        // A host that ignores SIGTERM would otherwise keep its supervisor for ever, and with it
        // both the new build and the old one from starting: no host at all behind the door.
        keeper_log("swap: the old host is still running; killing it");
        kill_draining_host(state_);
        (void)wait_while_host_claimed(state_, state_.timing.swap.after_stop);
      }
    }
  }
  std::vector<std::string> cut;
  // A missing or malformed report leaves the list empty and does not fail the swap.
  if (auto report = take_drain_report(state_)) {
    if (report->is_object() && report->contains("cut")) {
      if (auto list = json_string_list((*report)["cut"])) cut = std::move(list).value();
    }
  }
  // Runs after the waits, so relays to the old host could finish during the drain, and also when
  // no host was running.
  cut_door_relays(state_);
  return cut;
}

// The steps share `reason`: the first one to fail sets it and the later ones are passed over, so
// the standby is stopped in one place. Needs standby_ filled by start_standby.
std::optional<std::string> Swap::take_over() {
  set_swap_phase(SwapPhase::kActivating);
  Standby& standby = *standby_;
  std::optional<std::string> reason;
  if (!standby.process.stdin_fd) {
    reason = "no stdin";
  } else if (auto written = write_all_fd(standby.process.stdin_fd.get(), "{\"op\":\"activate\"}\n");
             !written) {
    reason = "could not reach the new host: " + written.message();
  }
  std::optional<HostInfo> ready;
  if (!reason) {
    // Uses its own wait, counted from the activation and independent of the time the start check
    // took.
    auto line = read_awaited_line(*standby.reader, state_.timing.swap.ready_wait, is_ready_line,
                                  state_.host ? state_.host->log_fd : 2);
    if (line) {
      // is_ready_line has already parsed this same value with success, so `ready` holds a value
      // when commit_swap reads it below.
      ready = parse_ready_line(*line);
    } else {
      reason = line.message();
    }
  }
  if (reason) {
    stop_standby(state_, standby);
    return "the new build failed while taking over: " + *reason;
  }
  return commit_swap(state_ptr_, standby, new_source_, *ready);
}

void Swap::run() {
  {
    auto shared = state_.shared.lock();
    if (!shared) return;
    (*shared)->drain_report.reset();
    // Taken before commit_swap can overwrite the current source; a rollback restores this value,
    // and discard() compares its copy folder with the new one so as not to remove the build in
    // use.
    from_ = (*shared)->source;
    if (from_) from_copy_dir_ = from_->copy_dir;
  }
  started_at_ = unix_seconds_now();
  drain_ms_ = drain_time_ms(std::getenv("QV_KEEPER_DRAIN_MS"));
  set_swap_phase(SwapPhase::kStarting);

  // Assumes success; the failure branches below change the phase and add the message, while
  // target, from and start time stay the same as in the earlier views.
  SwapView end = view(SwapPhase::kDone);
  bool rolled_back = false;
  if (auto failure = start_standby()) {
    end.phase = SwapPhase::kFailed;
    end.message = *failure;
  } else {
    set_swap_phase(SwapPhase::kStandby);
    set_swap_phase(SwapPhase::kDraining);
    // The point of no return for the old host: from here a failure has to start the old build
    // again instead of leaving it running.
    end.cut = drain_old_host();
    if (auto failed = take_over()) {
      end.phase = SwapPhase::kFailed;
      end.message = *failed;
      end.rolled_back = true;
      rolled_back = true;
    }
  }
  // A copy the commit made current stays protected as the current build's copy.
  if (claim_) release_host_copy(*claim_);
  claim_.reset();

  // The sources go back before the host is started, because commit_swap may already have made the
  // new build current and desired.
  if (rolled_back) {
    if (auto shared = state_.shared.lock()) {
      if (from_) {
        (*shared)->desired = *from_;
        (*shared)->source = *from_;
      }
    }
    publish_swap(state_, end);
    if (state_.host) {
      start_host(state_.host, new_keeper_events(state_ptr_), new_keeper_launcher(state_ptr_));
    }
  } else {
    publish_swap(state_, end);
  }
  // Cleared after the final view is published, so a request that finds the slot free does not meet
  // a view of this swap that is still running. The second broadcast carries the cleared flag to
  // the windows.
  if (auto shared = state_.shared.lock()) {
    (*shared)->switching = false;
    broadcast_status(state_, **shared);
  }
  // Written last, so that the file follows the final source, be it the new build or the restored
  // one.
  write_keeper_json(state_);
}

// The no-swap path: the running host (if any) exits and its supervisor starts `desired` at once.
void restart_host_from_desired(const std::shared_ptr<KeeperState>& state) {
  if (!state->host) return;
  HostHandle& host = *state->host;
  std::optional<pid_t> pid;
  {
    // restart_now is set before any signal is sent, so that the supervisor finds it when it sees
    // the exit. The pid is kept because the lock is dropped between the steps below.
    auto lock = host.fields.lock();
    if (lock && (*lock)->process) {
      pid = (*lock)->process->pid;
      (*lock)->restart_now = true;
      (*lock)->listen.reset();
    }
  }
  // No process to end, so nothing would wake a supervisor by exiting; the host is started
  // directly.
  if (!pid) {
    start_host(state->host, new_keeper_events(state), new_keeper_launcher(state));
    return;
  }
  UniqueFd stdin_taken;
  if (auto lock = host.fields.lock()) {
    // The pid is compared again under the new lock: the supervisor may have replaced the process
    // meanwhile, and the replacement must not be signalled.
    if ((*lock)->process && (*lock)->process->pid == *pid) {
      stdin_taken = take_host_pipe(*(*lock)->process);
      signal_host_process(*(*lock)->process, SIGTERM);
    }
  }
  // Ends early when the process is gone or another pid has taken its place, and after stop_grace
  // at the latest.
  if (auto lock = host.fields.lock()) {
    (void)lock->wait_until(host.changed, Clock::now() + state->timing.swap.stop_grace,
                           [&](HostFields& f) { return !f.process || f.process->pid != *pid; });
  }
  terminate_process_group(*pid);
  stdin_taken.reset();
  // A host that ignores SIGTERM would keep running the old build while `desired` names the new
  // one and the request was answered ok.
  if (auto lock = host.fields.lock()) {
    // Still the same pid after the grace and the group signal means that SIGTERM had no effect.
    if ((*lock)->process && (*lock)->process->pid == *pid) {
      signal_host_process(*(*lock)->process, SIGKILL);
    }
  }
}

}  // namespace

// Takes the state lock itself, so a caller must not hold it; start_switch, which does hold it,
// stores its view and broadcasts directly.
void publish_swap(KeeperState& state, const SwapView& view) {
  std::string line = "swap to " + host_copy_name(view.target.commit, view.target.built_at) + ": " +
                     std::string(phase_log_name(view.phase));
  if (view.message) line += " (" + *view.message + ")";
  keeper_log(line);
  if (auto shared = state.shared.lock()) {
    (*shared)->swap = view;
    broadcast_status(state, **shared);
  }
}

uint64_t drain_time_ms(const char* value) {
  return build_text::parse_u64_value(value).value_or(kDefaultDrainMs);
}

std::string drain_line(uint64_t timeout_ms) {
  return "{\"op\":\"drain\",\"timeoutMs\":" + std::to_string(timeout_ms) + "}\n";
}

// All or nothing: ["a", 1] gives an error, not a list with "a"; an empty array gives an empty
// list.
Result<std::vector<std::string>> json_string_list(const nlohmann::json& value) {
  if (!value.is_array()) return Error("not a list of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return Error("not a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string start_check_failure_text(const std::string& reason, const KeptLines& kept) {
  std::string text = reason;
  for (const std::string& line : kept) text += "\n" + line;
  return text;
}

Result<nlohmann::json> read_awaited_line(HostReader& reader, std::chrono::milliseconds wait,
                                         bool (*accept)(const nlohmann::json&), int log_fd) {
  // Fixed once before the loop, so a host that keeps printing other lines cannot stretch the wait.
  const auto deadline = Clock::now() + wait;
  KeptLines kept;
  for (;;) {
    auto line = read_host_line(reader, deadline);
    if (!line) {
      // Whole seconds are cut, not rounded: a wait of 1500 ms reads "no answer within 1s". Any
      // read failure other than the timeout is reported as an exit.
      std::string reason =
          line.message() == kReadTimedOut
              ? "no answer within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                    "s"
              : std::string("it exited");
      return Error(start_check_failure_text(reason, kept));
    }
    // Plain text is normal output here, so a parse failure yields a discarded value instead of an
    // exception and the line is treated as log output.
    nlohmann::json value = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded() && accept(value)) return value;
    log_line_to(log_fd, kTagAgentHost, *line);
    if (trim_unicode_space(*line).empty()) continue;
    // Dropping the oldest before adding keeps the newest lines: with a limit of 6, the seventh
    // line pushes out the first.
    if (kept.size() >= kHostLastLines) kept.pop_front();
    kept.push_back(*line);
  }
}

void start_switch(const std::shared_ptr<KeeperState>& state, const BuildSource& target,
                  std::optional<std::string> keeper_message, int reply_fd) {
  bool swap = false;
  {
    auto shared = state->shared.lock();
    if (!shared) return;
    KeeperShared& s = **shared;
    // Check and claim happen under one lock, so two requests cannot both take the slot. A caller
    // without a reply connection skips the check because it would find the slot it holds itself.
    if (reply_fd >= 0 && s.switching) {
      // Unlocked before writing, so that a slow client does not keep the state lock from others.
      shared->unlock();
      write_reply_line(reply_fd, refusal("a build switch is already in progress"));
      return;
    }
    // The state lock, then the host handle's: the documented order.
    if (s.status.is_ready() && host_start_claimed(*state) && target.host_dir) {
      s.switching = true;
      swap = true;
    } else {
      // A plain restart has no later stage that would free the slot, so it is freed here, in the
      // same locked step that records the target.
      s.switching = false;
      s.desired = target;
      // A switch that a hand-over began (its view still running) ends here too, or windows would
      // show it running until the next switch.
      const bool continues = s.swap && !is_final_phase(s.swap->phase);
      if (keeper_message || continues) {
        SwapView view;
        view.phase = SwapPhase::kDone;
        view.target = target;
        // A continued switch keeps the origin and start time of its first view, so windows see one
        // switch from beginning to end; otherwise both are taken afresh.
        view.from = continues && s.swap->from ? s.swap->from : s.source;
        view.keeper_message = keeper_message;
        view.started_at = continues ? s.swap->started_at : unix_seconds_now();
        s.swap = view;
        broadcast_status(*state, s);
      }
    }
  }
  // Confirms that the switch was accepted, not that it succeeded; the outcome reaches the windows
  // through the swap view.
  if (reply_fd >= 0) write_reply_line(reply_fd, {{"ok", true}});
  if (!swap) {
    restart_host_from_desired(state);
    return;
  }
  // The lambda captures copies, since the caller's references may end before the thread does.
  auto started = state->threads.start([state, target, keeper_message](std::stop_token) {
    run_swap(state, target, keeper_message);
  });
  if (!started) {
    keeper_log("cannot start the swap: " + started.message());
    if (auto shared = state->shared.lock()) (*shared)->switching = false;
  }
}

void run_swap(const std::shared_ptr<KeeperState>& state, const BuildSource& target,
              const std::optional<std::string>& keeper_message) {
  try {
    // An exception leaving the thread's body would end the whole keeper, so it is logged here and
    // the slot freed for a later switch.
    Swap(state, target, keeper_message).run();
  } catch (const std::exception& e) {
    keeper_log(std::string("the swap failed: ") + e.what());
    if (auto shared = state->shared.lock()) (*shared)->switching = false;
  }
}

}  // namespace nv
