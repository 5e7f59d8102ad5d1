/*
 * Brings a keeper process up in a fixed order and then gives the main thread to the control
 * socket. A take-over from another keeper branches off early, before this code touches the lock or
 * the socket. On the normal path the exclusive lock on keeper.lock decides who owns the data
 * folder, so the socket, the children service, the front door and the host all come after it. What
 * is opened on the way is moved into one KeeperStateParts, from which the shared state is made,
 * and the host starts last because its callbacks take that state.
 */
#include "keeper/service/startup.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json_write.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/version.h"
#include "host_proc/supervisor.h"
#include "keeper/children/service.h"
#include "keeper/client.h"
#include "keeper/front_door.h"
#include "keeper/handoff/take_over.h"
#include "keeper/host_copies.h"
#include "keeper/server/control.h"
#include "keeper/server/host_callbacks.h"
#include "keeper/server/instance.h"
#include "keeper/server/state_files.h"
#include "keeper/service/switch_requests.h"
#include "keeper/source.h"

namespace nv {
namespace {

// The pid at /view/keeper/pid of a status answer, 0 when it is not a non-negative integer.
uint64_t pid_in_status(const nlohmann::json& answer) {
  static const nlohmann::json::json_pointer kPid("/view/keeper/pid");
  // at() throws on a missing path, so the path is tested first. Parsed non-negative integers are
  // stored as unsigned: 412 gives 412, while -1, 4.5 or "412" gives 0.
  if (!answer.contains(kPid)) return 0;
  const auto& pid = answer.at(kPid);
  return pid.is_number_unsigned() ? pid.get<uint64_t>() : 0;
}

}  // namespace

int run_keeper(const std::vector<std::string>& argv) {
  return run_keeper(argv, KeeperTiming{});
}

int run_keeper(const std::vector<std::string>& argv, const KeeperTiming& timing) {
  ignore_sigpipe();
  // Kept for later: the limit on front door relays is derived from it.
  const uint64_t open_files = raise_open_file_limit();
  KeeperArgs args = parse_keeper_args(argv);
  apply_host_source_override(args);
  bool dev = dev_flag();
  std::string data_dir = args.data_dir ? *args.data_dir : default_data_folder();

  if (auto carried = find_carried_build(data_dir)) {
    std::vector<std::string> cleaned = clean_inherited_environment();
    std::vector<int> keep;
    // The take-over descriptor is itself inherited, so without this entry it would be closed
    // before run_take_over could use it.
    if (args.take_over_fd) keep.push_back(*args.take_over_fd);
    std::vector<int> closed = close_inherited_descriptors(keep);
    keeper_log(inherited_cleanup_line(closed, cleaned));
  }

  // Built ahead of the branch because both the take-over and the normal start pass these handlers
  // on.
  BuildSwitchRequests build_requests = switch_request_handlers(keeper_switch_routes());
  if (args.take_over_fd) {
    return run_take_over(args, *args.take_over_fd, timing, std::move(build_requests));
  }

  if (auto moved = move_legacy_data_folder(data_dir, dev)) {
    keeper_log("data folder moved: " + moved->first + " -> " + moved->second);
  }
  if (auto made = prepare_data_folder(data_dir); !made) {
    keeper_log("cannot create the data folder " + data_dir + ": " + made.message());
    return 1;
  }
  auto lock = open_lock_file(data_dir);
  if (!lock) {
    keeper_log("cannot open keeper.lock: " + lock.message());
    return 1;
  }
  std::string sock_path = (std::filesystem::path(data_dir) / "keeper.sock").string();
  auto deadline = std::chrono::steady_clock::now() + timing.lock_deadline;
  // Each round tries the lock and then asks its holder for a status. An answer means a live
  // keeper, and this process leaves with 3; silence may be a holder that is just ending, so the
  // round repeats until the deadline. With a deadline of 10 s, a silent holder that exits after 3
  // s is replaced in the next round. The lock is tried before the clock is read, so one freed
  // during the last sleep is still taken.
  for (;;) {
    auto outcome = try_lock_exclusive(lock->get());
    if (!outcome) {
      keeper_log("cannot lock keeper.lock: " + outcome.message());
      return 1;
    }
    if (*outcome == LockOutcome::kLocked) break;
    auto answer = keeper_request(sock_path, {{"op", "status"}}, timing.lock_probe_secs);
    if (answer) {
      keeper_log("another keeper (pid " + std::to_string(pid_in_status(*answer)) +
                 ") already holds " + data_dir + "; leaving the host to it");
      return 3;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      keeper_log(
          "keeper.lock is held by a keeper that does not answer; giving up after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(timing.lock_deadline).count()) +
          "s");
      return 4;
    }
    std::this_thread::sleep_for(timing.lock_retry);
  }
  // Written once the lock is held, so the pid of another holder is never overwritten.
  write_pid_to_lock(lock->get());

  auto listener = listen_unix_socket(sock_path);
  if (!listener) {
    keeper_log("cannot listen on " + sock_path + ": " + listener.message());
    return 5;
  }

  // Stays null when the service cannot start, and the state is then made without one; unlike the
  // other steps here, this failure does not end the start.
  std::shared_ptr<ChildrenService> children;
  if (auto started = start_children_service(data_dir)) {
    children = std::move(*started);
  } else {
    keeper_log("child service unavailable (" + started.message() +
               "); the host keeps its own children");
  }

  BuildSource own_build = build_source_from_args(args);
  bool background = read_background_setting(data_dir);

  auto token = new_door_token();
  if (!token) {
    keeper_log("cannot open the front door: " + token.message());
    return 6;
  }
  DoorOptions door_options;
  door_options.max_relays = relay_limit_for(open_files);
  auto door = open_front_door(*token, door_options);
  if (!door) {
    keeper_log("cannot open the front door: " + door.message());
    return 6;
  }

  KeeperStateParts parts;
  parts.data_dir = data_dir;
  parts.own_build = own_build;
  parts.started = std::chrono::steady_clock::now();
  parts.door = std::make_shared<FrontDoor>(std::move(*door));
  parts.children = children;
  // release() gives up ownership, so the local owners no longer close these descriptors. The lock
  // lasts only while its descriptor is open, which is why it travels with the state.
  parts.lock_fd = lock->release();
  parts.listener_fd = listener->release();
  parts.timing = timing;
  parts.build_requests = std::move(build_requests);
  auto state = make_keeper_state(std::move(parts));
  {
    auto shared = state->shared.lock();
    KeeperShared& s = **shared;
    s.desired = own_build;
    s.background = background;
    // Both times begin at the start, so that time spent without a window or work is measured from
    // there and not from an unset value.
    s.since_detach = state->started;
    s.since_busy = state->started;
  }

  bool background_now = false;
  // The lock lives only as long as this if statement, so the log line below is put together
  // without it.
  if (auto shared = state->shared.lock()) background_now = (*shared)->background;
  keeper_log("keeper " + std::string(kKeeperVersion) + " started (pid " +
             std::to_string(state->info.pid) + ", data " + data_dir + ", front door " +
             front_door_address(*state) + ", background " + (background_now ? "true" : "false") +
             ", idle limit " + std::to_string(state->idle_limit.count()) + "s)");
  log_build_source(state->carried);
  start_host_once(state->host, new_keeper_events(state), new_keeper_launcher(state));
  // Does not return: the process ends from elsewhere, and no exit code follows here.
  serve_control_socket(state);
}

}  // namespace nv
