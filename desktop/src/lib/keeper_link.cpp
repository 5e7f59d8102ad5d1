#include "lib/keeper_link.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/json_read.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/spawn.h"
#include "context/app_context.h"
#include "keeper/args.h"
#include "keeper/carried.h"
#include "keeper/client.h"
#include "keeper/wire.h"
#include "lib/host_status_event.h"
#include "lib/keeper_mirror.h"
#include "lib/launch_plan.h"
#include "lib/link_state.h"
#include "plugin_ops/resource_dir.h"
#include "webview/rasteriser.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

bool dev_run(const LinkState& link) {
  if (link.no_installed_host) return true;
  const char* dev = std::getenv("QV_DEV");
  return dev && std::string_view(dev) == "1";
}

// Starts a keeper for the data folder, in a session of its own, with its output appended to
// keeper.log; a reaper thread waits for it. The window never signals it.
Result<void> launch_keeper(const LinkState& link, PlanKind kind) {
  auto exe = current_executable_path();
  if (!exe) return Error(keeper_launch_failed_text("the current executable cannot be found"));
  (void)move_legacy_data_folder(link.data_dir, dev_run(link));
  std::error_code ec;
  // A data folder made here holds the keeper's socket and host tokens: ours alone.
  if (std::filesystem::create_directories(link.data_dir, ec)) ::chmod(link.data_dir.c_str(), 0700);

  std::string program = *exe;
  std::optional<std::string> host_dir = link.host_source;
  if (kind == PlanKind::kStartKeeperCopy) {
    // Without a copy (the reason is logged) the keeper program beside the executable runs.
    if (auto copy = prepare_keeper_copy(link, true)) {
      program = keeper_program_path(*copy);
      host_dir = *copy + "/host";
    } else {
      program = keeper_program_path(std::filesystem::path(*exe).parent_path().string());
    }
  }
  std::vector<std::string> argv = {program, "--keeper", "--data-dir", link.data_dir};
  if (host_dir) {
    argv.push_back("--host-source");
    argv.push_back(*host_dir);
  }
  if (link.window_build.bundle_path) {
    argv.push_back("--bundle-path");
    argv.push_back(*link.window_build.bundle_path);
  }
  argv.push_back("--app-version");
  argv.emplace_back(kAppVersion);

  std::string log_path = link.data_dir + "/keeper.log";
  UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return Error(keeper_launch_failed_text(last_os_error(log_path).message()));

  SpawnOptions opts;
  opts.program = program;
  opts.argv = std::move(argv);
  opts.env = keeper_environment(link);
  opts.group = ProcessGroup::kNewSession;
  opts.fds = {{1, log.get()}, {2, log.get()}};
  auto spawned = spawn_process(opts);
  if (!spawned) return Error(keeper_launch_failed_text(spawned.message()));
  // The keeper outlives the window in background mode: the window's main loop reaps it if it ends
  // first, and nothing waits for it.
  g_child_watch_add(
      spawned->pid, [](GPid, gint, gpointer) {}, nullptr);
  return ok_result();
}

Result<void> wait_for_keeper(LinkState& link) {
  auto deadline = Clock::now() + link.timing.keeper_start_wait;
  for (;;) {
    if (Clock::now() > deadline) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(link.timing.keeper_start_wait);
      return Error(keeper_no_answer_text(static_cast<unsigned>(secs.count())));
    }
    if (keeper_is_answering(link.sock_path)) return ok_result();
    if (pause_unless_stopped(link, link.timing.keeper_probe_pause)) {
      return Error(std::string("the window is closing"));
    }
  }
}

}  // namespace

std::vector<std::string> keeper_environment(const LinkState& link) {
  std::vector<std::string> env;
  // Not the window's choice for its own web processes: the keeper outlives it and runs the user's
  // terminals.
  for (auto& entry : webview::environment_without_choice()) {
    if (link.no_installed_host && entry.starts_with("QV_DEV=")) continue;
    env.push_back(std::move(entry));
  }
  if (link.no_installed_host) env.emplace_back("QV_DEV=1");
  return env;
}

std::optional<std::string> attach_keeper(const std::shared_ptr<LinkState>& link,
                                         const webview::Emitter& emitter) {
  auto conn = connect_unix(link->sock_path);
  if (!conn) return "cannot reach the keeper at " + link->sock_path + ": " + conn.message();
  UniqueFd fd = std::move(conn).value();
  // Whatever listens at the path would get the window's build and hand back host tokens: it
  // must be our own user's keeper.
  if (auto peer = check_peer_same_user(fd.get()); !peer) {
    return "cannot reach the keeper at " + link->sock_path +
           ": the socket is served by another user (" + peer.message() + ")";
  }
  if (auto t = set_socket_timeouts(fd.get(), link->timing.attach_write_timeout_secs); !t) {
    return t.message();
  }
  if (auto t = set_receive_timeout(fd.get(), link->timing.attach_read_timeout_secs); !t) {
    return t.message();
  }
  nlohmann::json attach = {
      {"op", "attach"}, {"protocol", 1}, {"build", build_source_to_value(link->window_build)}};
  if (auto w = write_json_line(fd.get(), attach); !w) {
    return "the keeper did not take the attach: " + w.message();
  }
  UniqueFd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return last_os_error("duplicating the keeper connection").message();
  auto reader = std::make_unique<ConnectionReader>(std::move(dup));
  auto line = read_request_line(*reader);
  if (!line) return "the keeper did not answer the attach: " + line.message();
  if (!line->has_value()) return closed_without_answer();
  // A key given twice inside the view makes only the view unreadable (it is ignored below); given
  // twice anywhere else it refuses the answer.
  std::set<std::string> repeated;
  auto parsed = parse_json_noting_repeats(**line, repeated);
  if (!parsed) return "the keeper's answer is not JSON: " + parsed.message();
  for (const std::string& member : repeated) {
    if (member != "view") {
      return "the keeper's answer is not JSON: " + duplicate_field_error(member).message();
    }
  }
  nlohmann::json answer = std::move(parsed).value();
  auto ok = answer.is_object() ? answer.find("ok") : answer.end();
  if (!answer.is_object() || ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    if (answer.is_object()) {
      auto err = answer.find("error");
      if (err != answer.end() && err->is_string()) return err->get<std::string>();
    }
    return std::string("the keeper refused the attach");
  }
  if (auto t = set_receive_timeout(fd.get(), 0); !t) return t.message();

  std::optional<std::thread> events = start_event_reader(std::move(reader), emitter, link);
  if (!events) return std::string("cannot start the keeper event reader");
  // A stop that came while attaching found no connection to end: the connection ends here, which
  // ends the reader.
  bool stopping = true;
  {
    auto lock = link->guarded.lock();
    if (lock && !(*lock)->stop_requested) {
      stopping = false;
      LinkGuarded& g = **lock;
      auto same = answer.find("sameBuild");
      g.attach_same_build = same != answer.end() && same->is_boolean()
                                ? std::optional<bool>(same->get<bool>())
                                : std::nullopt;
      auto relaunched = answer.find("relaunched");
      if (relaunched != answer.end() && relaunched->is_boolean() && relaunched->get<bool>()) {
        g.was_relaunched = true;
      }
      if (g.attached_fd >= 0) ::close(g.attached_fd);
      g.attached_fd = fd.release();
    }
  }
  if (stopping) (void)::shutdown(fd.get(), SHUT_RDWR);
  auto view = repeated.count("view") ? answer.end() : answer.find("view");
  if (!stopping) apply_keeper_view(*link, emitter, view == answer.end() ? nullptr : &*view);
  events->join();
  if (auto lock = link->guarded.lock()) {
    LinkGuarded& g = **lock;
    if (g.attached_fd >= 0) ::close(g.attached_fd);
    g.attached_fd = -1;
    g.host_endpoint.reset();
    g.last_view.reset();
  }
  // fd still holds the connection only when the link was stopping or its lock poisoned; it closes
  // here.
  return std::nullopt;
}

namespace {

// One attempt: probe, start a keeper when none answers, attach.
std::optional<std::string> attempt(const std::shared_ptr<LinkState>& link,
                                   const webview::Emitter& emitter) {
  bool answering = keeper_is_answering(link->sock_path);
  PlanKind kind = current_launch_plan(*link, answering);
  if (kind != PlanKind::kAttach) {
    if (auto launched = launch_keeper(*link, kind); !launched) return launched.message();
    if (auto waited = wait_for_keeper(*link); !waited) return waited.message();
  }
  return attach_keeper(link, emitter);
}

void end_link(LinkState& link) {
  if (auto lock = link.guarded.lock()) (*lock)->link_running = false;
}

void keeper_link_loop(std::shared_ptr<LinkState> link, webview::Emitter emitter) {
  uint32_t counter = 0;
  for (;;) {
    if (link_stop_requested(*link)) break;
    if (counter > 0) emit_host_status(emitter, HostStatus::restarting(counter));
    auto started = Clock::now();
    std::optional<std::string> error = attempt(link, emitter);
    if (link_stop_requested(*link)) break;
    auto lasted = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    if (lasted >= link->timing.stable_connection) {
      counter = 1;
    } else if (++counter > 5) {
      std::string message = error ? *error : std::string(kLostConnectionText);
      if (auto lock = link->guarded.lock()) {
        (*lock)->last_error = message;
        (*lock)->host_endpoint.reset();
      }
      emit_host_status(emitter, HostStatus::failed(message));
      break;
    }
    auto pause = link->timing.backoff_base * (1u << std::min<uint32_t>(counter, 5));
    if (pause_unless_stopped(*link, std::min(pause, link->timing.backoff_cap))) break;
  }
  end_link(*link);
}

}  // namespace

std::string keeper_launch_failed_text(const std::string& cause) {
  return "could not launch the keeper: " + cause;
}

std::string keeper_no_answer_text(unsigned secs) {
  return "the keeper did not answer within " + std::to_string(secs) +
         "s (see keeper.log in the data folder)";
}

std::optional<std::string> prepare_keeper_copy(const LinkState& link, bool may_replace,
                                               std::optional<std::string> exe) {
  CarriedCopyInputs in;
  in.exe = exe ? std::move(exe) : current_executable_path();
  in.data_dir = link.data_dir;
  in.host_source = link.host_source;
  in.app_version = std::string(kAppVersion);
  in.may_replace = may_replace;
  return prepare_keeper_copy(in);
}

PlanKind current_launch_plan(const LinkState& link, bool keeper_answers) {
  LaunchFacts facts = link.facts;
  facts.keeper_answers = keeper_answers;
  auto exe = current_executable_path();
  facts.keeper_program_beside = exe && sibling_keeper_exists(*exe);
  return decide_launch_plan(facts).kind;
}

void start_keeper_link(const std::shared_ptr<LinkState>& link, webview::Emitter emitter) {
  {
    auto lock = link->guarded.lock();
    if (!lock || (*lock)->link_running || (*lock)->stop_requested) return;
    (*lock)->link_running = true;
    (*lock)->last_error.reset();
  }
  // A previous link thread has ended its loop (link_running was false): it is joined as this one
  // starts.
  auto started = link->thread.start(
      [link, emitter = std::move(emitter)](std::stop_token) { keeper_link_loop(link, emitter); });
  if (!started) end_link(*link);
}

}  // namespace nv
