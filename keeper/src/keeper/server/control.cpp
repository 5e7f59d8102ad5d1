#include "keeper/server/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/build_text.h"
#include "base/io.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/os_error.h"
#include "host_proc/supervisor.h"
#include "keeper/server/connection_threads.h"
#include "keeper/server/host_callbacks.h"
#include "keeper/server/host_launch.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"
#include "keeper/server/stop_idle.h"
#include "keeper/server/windows.h"
#include "keeper/source.h"
#include "keeper/wire.h"

namespace nv {
namespace {

constexpr uint64_t kWindowProtocol = 1;

std::optional<uint64_t> unsigned_field(const nlohmann::json& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::string op_of(const nlohmann::json& request) {
  if (!request.is_object()) return "";
  auto it = request.find("op");
  if (it == request.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Replies that carry the status view are printed straight to text (keys in byte order, as a
// built object prints them): the view is in every status request, attach and event, and
// building it as a JSON value first costs more than everything else a request does.
std::string reply_text(JsonSortedText& reply) {
  std::string line;
  line.reserve(512);
  reply.finish(line);
  line.push_back('\n');
  return line;
}

void write_reply_text(int fd, JsonSortedText& reply) {
  (void)write_all_fd(fd, reply_text(reply));
}

void handle_status(KeeperState& state, int fd) {
  std::optional<KeeperView> view;
  if (auto shared = state.shared.lock()) view = collect_keeper_view(state, **shared);
  JsonSortedText reply;
  reply.bool_field("ok", true);
  if (view) {
    reply.object_field("view", [&](auto& o) { keeper_view_fields(*view, o); });
  } else {
    reply.null_field("view");
  }
  write_reply_text(fd, reply);
}

void handle_restart(const std::shared_ptr<KeeperState>& state, int fd) {
  if (auto shared = state->shared.lock()) {
    if ((*shared)->switching) {
      shared->unlock();
      write_reply_line(fd, refusal("a build switch is in progress"));
      return;
    }
  }
  bool started = start_host(state->host, new_keeper_events(state), new_keeper_launcher(state));
  write_reply_line(fd, {{"ok", true}, {"started", started}});
}

void handle_settings(KeeperState& state, int fd) {
  bool background = false;
  if (auto shared = state.shared.lock()) background = (*shared)->background;
  write_reply_line(fd, {{"ok", true}, {"background", background}});
}

void handle_set_background(KeeperState& state, int fd, const nlohmann::json& request) {
  const nlohmann::json* on = nullptr;
  if (request.is_object()) {
    auto it = request.find("on");
    if (it != request.end() && it->is_boolean()) on = &*it;
  }
  if (on == nullptr) {
    write_reply_line(fd, refusal("set_background needs on: true|false"));
    return;
  }
  bool value = on->get<bool>();
  {
    // Requests take turns from the save to the change in memory, so the file and the setting
    // in memory always end up with the same (the last) value.
    std::lock_guard<std::mutex> turn(state.settings_lock);
    auto saved = save_keeper_settings(state.data_dir, value);
    if (!saved) {
      write_reply_line(fd, refusal("could not save the setting: " + saved.message()));
      return;
    }
    if (auto shared = state.shared.lock()) {
      (*shared)->background = value;
      broadcast_status(state, **shared);
    }
  }
  write_keeper_json(state);
  keeper_log(std::string("background mode ") + (value ? "on" : "off"));
  write_reply_line(fd, {{"ok", true}, {"background", value}});
}

}  // namespace

nlohmann::json refusal(std::string_view text) {
  return {{"ok", false}, {"error", std::string(text)}};
}

void write_reply_line(int fd, const nlohmann::json& value) {
  std::string line;
  line.reserve(128);
  line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  (void)write_all_fd(fd, line);
}

uint64_t relaunch_grace_secs(std::optional<uint64_t> requested) {
  uint64_t fallback = build_text::parse_u64_value(::getenv("QV_KEEPER_RELAUNCH_SECS")).value_or(60);
  uint64_t grace = requested.value_or(fallback);
  if (grace == 0) grace = 1;
  if (grace > 300) grace = 300;
  return grace;
}

namespace {

void handle_relaunching(KeeperState& state, int fd, const nlohmann::json& request) {
  uint64_t grace = relaunch_grace_secs(unsigned_field(request, "graceSecs"));
  auto shared = state.shared.lock();
  if (!shared) return;  // poisoned: no reply
  if ((*shared)->stopping) {
    shared->unlock();
    write_reply_line(fd, refusal("the keeper is stopping"));
    return;
  }
  (*shared)->relaunch_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace);
  shared->unlock();
  keeper_log("the app announced a relaunch; holding for up to " + std::to_string(grace) +
             "s with no window");
  write_reply_line(fd, {{"ok", true}, {"graceSecs", grace}});
}

// Returns true when the connection became an attached window (its descriptor was handled here).
bool handle_attach(const std::shared_ptr<KeeperState>& state, UniqueFd& conn,
                   const nlohmann::json& request, std::unique_ptr<ConnectionReader>& reader) {
  uint64_t protocol = unsigned_field(request, "protocol").value_or(0);
  if (protocol != kWindowProtocol) {
    write_reply_line(conn.get(),
                     refusal("keeper protocol mismatch (keeper " + std::to_string(kWindowProtocol) +
                             ", app " + std::to_string(protocol) + ")"));
    return false;
  }
  std::optional<BuildSource> window_build;
  if (request.is_object()) {
    auto it = request.find("build");
    if (it != request.end() && !it->is_null()) {
      auto read = build_source_from_value(*it);
      if (read) window_build = std::move(*read);
    }
  }
  auto dup = conn.duplicate(3);
  if (!dup) return false;
  UniqueFd event_fd = std::move(*dup);

  {
    auto shared = state->shared.lock();
    if (!shared) return false;
    KeeperShared& s = **shared;
    if (s.stopping) {
      shared->unlock();
      write_reply_line(conn.get(), refusal("the keeper is stopping"));
      return false;
    }
    // The reply goes through the window's queue too, ahead of its first event.
    auto outbox = start_window_writer(state, std::move(event_fd));
    if (!outbox) {
      shared->unlock();
      keeper_log(outbox.message());
      return false;
    }
    uint64_t id = s.next_window_id++;
    s.attached += 1;
    s.ever_attached = true;
    bool relaunched = false;
    if (s.relaunch_deadline) {
      relaunched = std::chrono::steady_clock::now() < *s.relaunch_deadline;
      s.relaunch_deadline.reset();
      keeper_log(relaunched ? "a window attached after the announced relaunch"
                            : "a window attached after the relaunch grace had run out");
    }
    std::optional<bool> same_build;
    std::optional<bool> keeper_same_build;
    if (window_build && s.source) same_build = nv::same_build(*window_build, *s.source);
    if (window_build && state->info.build) {
      keeper_same_build = nv::same_build(*window_build, *state->info.build);
    }
    const KeeperView view = collect_keeper_view(*state, s);
    JsonSortedText reply;
    reply.bool_field("ok", true);
    reply.object_field("view", [&](auto& o) { keeper_view_fields(view, o); });
    auto optional_bool = [&](std::string_view key, std::optional<bool> value) {
      if (value) {
        reply.bool_field(key, *value);
      } else {
        reply.null_field(key);
      }
    };
    optional_bool("sameBuild", same_build);
    optional_bool("keeperSameBuild", keeper_same_build);
    reply.bool_field("relaunched", relaunched);
    (void)(*outbox)->post(reply_text(reply));
    s.windows.push_back(AttachedWindow{id, std::move(*outbox)});
    broadcast_status(*state, s);
    shared->unlock();

    request_finished(*state);
    (void)set_receive_timeout(conn.get(), 0);
    hold_window_connection(state, id, std::move(reader));
  }
  conn.reset();
  return true;
}

void drain_wake(int fd) {
  if (fd < 0) return;
  uint64_t count;
  ssize_t ignored = ::read(fd, &count, sizeof count);
  (void)ignored;
}

enum class FirstByte { kCame, kTimedOut, kCarried };

// Waits for the connection's first byte (or its end). A hand-over meanwhile parks this thread
// without reading, so whatever the client sends stays in the socket for the new keeper; the
// connection is then the new keeper's, or, after a rollback, this thread's again.
FirstByte wait_for_first_byte(KeeperState& state, uint64_t id, int fd, unsigned timeout_secs) {
  WaitingConnections& w = state.waiting;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  auto leave = [&](FirstByte outcome) {
    std::lock_guard held(w.lock);
    w.entries.erase(id);
    w.changed.notify_all();
    return outcome;
  };
  for (;;) {
    {
      std::unique_lock held(w.lock);
      if (w.park) {
        w.entries[id].parked = true;
        w.changed.notify_all();
        w.changed.wait(held, [&] { return !w.park || w.handed_over; });
        if (w.handed_over) {
          w.entries.erase(id);
          return FirstByte::kCarried;
        }
        w.entries[id].parked = false;
      }
    }
    int wait_ms = -1;
    if (timeout_secs != 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return leave(FirstByte::kTimedOut);
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p[3] = {
        {fd, POLLIN, 0}, {w.wake.get(), POLLIN, 0}, {state.threads_end.get(), POLLIN, 0}};
    int n = ::poll(p, 3, wait_ms);
    if (n < 0 && errno != EINTR) return leave(FirstByte::kCame);  // the read says what is wrong
    // The keeper's threads are ending (a stop, or a committed hand-over that carried nothing of
    // this connection): it ends here unread.
    if (n > 0 && p[2].revents != 0) return leave(FirstByte::kTimedOut);
    if (n <= 0 || p[0].revents == 0) continue;
    std::lock_guard held(w.lock);
    if (w.park) continue;  // parked at the top; the byte stays for whoever serves next
    w.entries.erase(id);
    w.changed.notify_all();
    return FirstByte::kCame;
  }
}

void serve_connection(std::shared_ptr<KeeperState> state, UniqueFd conn,
                      std::optional<uint64_t> waiting_id);

}  // namespace

std::vector<int> park_waiting_connections(KeeperState& state, std::chrono::milliseconds limit) {
  WaitingConnections& w = state.waiting;
  std::unique_lock held(w.lock);
  w.park = true;
  if (w.wake.valid()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(w.wake.get(), &one, sizeof one);
    (void)ignored;
  }
  auto all_parked = [&] {
    for (const auto& [id, entry] : w.entries) {
      if (!entry.parked) return false;
    }
    return true;
  };
  (void)w.changed.wait_for(held, limit, all_parked);
  // One that did not park in time is not carried: it ends with this keeper, as before.
  std::vector<int> fds;
  for (const auto& [id, entry] : w.entries) {
    if (entry.parked) fds.push_back(entry.fd);
  }
  return fds;
}

void unpark_waiting_connections(KeeperState& state, bool handed_over) {
  WaitingConnections& w = state.waiting;
  {
    std::lock_guard held(w.lock);
    if (handed_over) {
      w.handed_over = true;
    } else {
      w.park = false;
      drain_wake(w.wake.get());
    }
  }
  w.changed.notify_all();
}

void handle_keeper_connection(std::shared_ptr<KeeperState> state, UniqueFd conn) {
  serve_connection(std::move(state), std::move(conn), std::nullopt);
}

namespace {

void serve_connection(std::shared_ptr<KeeperState> state, UniqueFd conn,
                      std::optional<uint64_t> waiting_id) {
  if (waiting_id) {
    auto first =
        wait_for_first_byte(*state, *waiting_id, conn.get(), state->timing.request_timeout_secs);
    // A silent client is closed at the request time-out, as a read would have timed out.
    if (first != FirstByte::kCame) return;
  }
  // Not a request in flight until a whole line has come: a client that connects and says nothing
  // must not hold up a hand-over.
  bool in_flight_released = true;
  auto finish = [&] {
    if (!in_flight_released) request_finished(*state);
    in_flight_released = true;
  };
  auto peer = check_peer_same_user(conn.get());
  if (!peer) {
    keeper_log("refused a connection from another user (" + peer.message() + ")");
    conn.reset();
    finish();
    return;
  }
  (void)set_socket_timeouts(conn.get(), state->timing.request_timeout_secs);
  auto dup = conn.duplicate(3);
  if (!dup) {
    conn.reset();
    finish();
    return;
  }
  auto reader = std::make_unique<ConnectionReader>(std::move(*dup), state->threads_end.get());
  auto line = read_request_line(*reader);
  if (!line || !*line) {
    reader.reset();
    conn.reset();
    finish();
    return;
  }
  // Raised before the hand-over mark is read, which the freeze sets before it reads the count:
  // either the freeze waits for this request, or this request sees the mark and is refused.
  state->in_flight.fetch_add(1);
  in_flight_released = false;
  auto parsed = parse_json(**line);
  if (!parsed) {
    write_reply_line(conn.get(), refusal("not JSON: " + parsed.message()));
    reader.reset();
    conn.reset();
    finish();
    return;
  }
  const nlohmann::json& request = *parsed;
  std::string op = op_of(request);
  int fd = conn.get();
  if (state->handing_over.load() && op != "status") {
    write_reply_line(fd,
                     refusal("the keeper is handing over to a new build; try again in a moment"));
  } else if (op == "status") {
    handle_status(*state, fd);
  } else if (op == "attach") {
    if (handle_attach(state, conn, request, reader)) {
      in_flight_released = true;  // lowered once the window was registered
      return;
    }
  } else if (op == "stop") {
    write_reply_line(fd, {{"ok", true}});
    reader.reset();
    conn.reset();
    // Still in flight while the keeper stops, so a hand-over cannot freeze a stopping keeper.
    stop_keeper(*state, "asked to stop (Quit completely, or Restart completely)");
    finish();
    return;
  } else if (op == "restart") {
    handle_restart(state, fd);
  } else if (op == "settings") {
    handle_settings(*state, fd);
  } else if (op == "set_background") {
    handle_set_background(*state, fd, request);
  } else if (op == "relaunching") {
    handle_relaunching(*state, fd, request);
  } else if (op == "switch" || op == "upgrade") {
    const BuildRequestHandler& handler =
        op == "switch" ? state->build_requests.on_switch : state->build_requests.on_upgrade;
    if (handler) {
      handler(state, fd, request);
    } else {
      write_reply_line(fd, refusal(op + " is not available in this keeper"));
    }
  } else {
    write_reply_line(fd, refusal("unknown op " + debug_quote(op)));
  }
  reader.reset();
  conn.reset();
  finish();
}

}  // namespace

void spawn_connection_thread(std::shared_ptr<KeeperState> state, UniqueFd conn) {
  // Counted as waiting from the accept on, so a hand-over that begins before the thread runs
  // still finds it (and waits for it to park).
  uint64_t id;
  {
    std::lock_guard held(state->waiting.lock);
    id = state->waiting.next_id++;
    state->waiting.entries[id].fd = conn.get();
  }
  // The descriptor leaves conn_ptr only when the job runs; when no thread can be had it is still
  // ours to close.
  auto conn_ptr = std::make_shared<UniqueFd>(std::move(conn));
  auto started = state->connections.run(
      [state, conn_ptr, id] { serve_connection(state, std::move(*conn_ptr), id); });
  if (!started.ok()) {
    keeper_log("cannot start a thread for a connection: " + started.message());
    {
      std::lock_guard held(state->waiting.lock);
      state->waiting.entries.erase(id);
    }
    state->waiting.changed.notify_all();
    conn_ptr->reset();
  }
}

void serve_control_socket(std::shared_ptr<KeeperState> state) {
  start_idle_watcher(state);
  (void)set_nonblocking(state->listener_fd, true);
  const auto& timing = state->timing;
  FailureBurst exhausted;
  const int wake = state->accept_wake.get();
  for (;;) {
    // Emptied before the marks are read: a mark set after this read leaves the wake readable.
    drain_wake(wake);
    const bool handed_over = state->handed_over.load();
    if (handed_over || state->handing_over.load()) {
      // Nothing is accepted until the hand-over ends: connections wait in the backlog. A commit
      // that could not reach a vanished new keeper is rolled back, and this loop serves again.
      if (!handed_over && !state->acknowledge.exchange(true)) announce_requests(*state);
      pollfd p{wake, POLLIN, 0};
      // Woken when the marks change; without a wake descriptor in short steps.
      (void)::poll(&p, 1, wake >= 0 ? -1 : static_cast<int>(timing.paused_poll.count()));
      continue;
    }
    if (state->acknowledge.exchange(false)) announce_requests(*state);
    struct pollfd pfd[2] = {{state->listener_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(pfd, 2, static_cast<int>(timing.accept_poll.count()));
    if (ready <= 0 || pfd[0].revents == 0) continue;
    int fd;
    do {
      fd = ::accept4(state->listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      // Out of descriptors or memory the listener stays readable: pause instead of spinning,
      // and say so once for the whole run of failures.
      if (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS) {
        if (exhausted.begins()) keeper_log("accept failed: " + os_error_text(err));
        std::this_thread::sleep_for(timing.accept_backoff);
      } else {
        keeper_log("accept failed: " + os_error_text(err));
      }
      continue;
    }
    exhausted.end();
    // Linux gives an accepted socket none of the listener's file status flags, so it is already
    // blocking although the listener is not: no call is needed to make it so.
    UniqueFd conn(fd);
    spawn_connection_thread(state, std::move(conn));
  }
}

}  // namespace nv
