/*
 * Keeps the list of attached windows in step with their connections and pushes each change of the
 * view to them. A status line is built once from the shared state and queued on the outbox of each
 * window in the list; a window that cannot take it is shut and erased there and then, while a
 * write that fails later erases it from the writer's thread. The `attached` count is separate from
 * that list and drops when a window's connection ends, which is also the moment the keeper may
 * decide to stop. List and count are touched under the shared-state lock.
 */
#include "keeper/server/windows.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "base/json_write.h"
#include "keeper/server/state.h"
#include "keeper/server/stop_idle.h"
#include "keeper/wire.h"

namespace nv {

std::string status_event_line(const KeeperState& state, const KeeperShared& shared) {
  const KeeperView view = collect_keeper_view(state, shared);
  JsonSortedText event;
  event.string_field("event", "status");
  event.object_field("view", [&](auto& o) { keeper_view_fields(view, o); });
  std::string line;
  line.reserve(512);
  event.finish(line);
  line.push_back('\n');
  return line;
}

void broadcast_status(KeeperState& state, KeeperShared& shared) {
  if (state.handing_over.load() || state.handed_over.load()) return;
  if (shared.windows.empty()) return;
  std::string line = status_event_line(state, shared);
  auto& windows = shared.windows;
  // erase() returns the next entry, so the iterator is advanced by hand just when the window
  // stays. `attached` is left alone here: the window's connection thread still runs and lowers it
  // in detach_window, and lowering it here too would count one departure twice.
  for (auto it = windows.begin(); it != windows.end();) {
    if (it->outbox->post(line)) {
      ++it;
      continue;
    }
    it->outbox->shut();
    it = windows.erase(it);
  }
}

Result<std::shared_ptr<WindowOutbox>> start_window_writer(const std::shared_ptr<KeeperState>& state,
                                                          UniqueFd fd) {
  // The writer runs on a thread of state->threads, so a strong pointer in its callback could keep
  // the state alive through its own thread.
  std::weak_ptr<KeeperState> weak = state;
  return start_window_outbox(state->threads, std::move(fd), [weak](WindowOutbox* failed) {
    auto state = weak.lock();
    if (!state) return;
    auto shared = state->shared.lock();
    if (!shared) return;
    // `failed` is used for its address alone. When a broadcast has already erased the window,
    // nothing matches and nothing happens.
    std::erase_if((*shared)->windows,
                  [&](const AttachedWindow& w) { return w.outbox.get() == failed; });
  });
}

namespace {

// The window leaves the list (its events end) and the count.
void detach_window(KeeperShared& s, uint64_t window_id) {
  std::erase_if(s.windows, [&](const AttachedWindow& w) {
    if (w.id != window_id) return false;
    w.outbox->shut();
    return true;
  });
  // The count drops even when no entry matched, because a broadcast or a failed write may have
  // erased the window earlier. The test keeps it from going below zero.
  if (s.attached > 0) s.attached -= 1;
}

}  // namespace

void hold_window_connection(const std::shared_ptr<KeeperState>& state, uint64_t window_id,
                            std::unique_ptr<ConnectionReader> reader) {
  for (;;) {
    auto line = read_request_line(*reader);
    if (!line || !*line) break;
  }
  reader.reset();
  // A window that a hand-over carried is the new keeper's; one left at a stop goes with the
  // process.
  if (state->handed_over.load() || state->threads_ending.load()) return;
  auto shared = state->shared.lock();
  if (!shared) return;
  KeeperShared& s = **shared;
  detach_window(s, window_id);
  auto now = std::chrono::steady_clock::now();
  // Set, like the lowered count, before the broadcast, so the remaining windows get a status built
  // from the state without this one.
  s.since_detach = now;
  broadcast_status(*state, s);
  // With a deadline 10 s ahead the last close leaves the keeper running; with the deadline passed
  // or unset, that close can stop it.
  bool grace_running = s.relaunch_deadline && now < *s.relaunch_deadline;
  if (s.attached == 0 && grace_running) {
    keeper_log("the last window closed for an announced relaunch; waiting for it to come back");
  }
  bool last = s.attached == 0;
  bool background = s.background;
  // What the decision needs was copied under the lock, so stop_keeper is called without holding
  // it.
  shared->unlock();
  if (last && !background && !grace_running && !state->handing_over.load()) {
    stop_keeper(*state, "the last window closed and background mode is off");
  }
}

void hold_carried_windows(const std::shared_ptr<KeeperState>& state,
                          std::vector<UniqueFd> windows) {
  for (auto& fd : windows) {
    // The reader thread gets the duplicate and the writer the original, so each owns and closes a
    // descriptor of its own.
    auto reader_fd = fd.duplicate(3);
    if (!reader_fd) continue;  // fd closes here: the window is dropped
    timeval tv{5, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto outbox = start_window_writer(state, std::move(fd));
    if (!outbox) continue;  // the window is dropped
    uint64_t id = 0;
    {
      auto shared = state->shared.lock();
      if (!shared) continue;
      KeeperShared& s = **shared;
      // The window is listed and counted before its reader starts. A connection that has already
      // ended would otherwise be detached first and then added, with no thread left to remove it.
      id = s.next_window_id++;
      s.attached += 1;
      s.ever_attached = true;
      s.windows.push_back(AttachedWindow{id, std::move(*outbox)});
    }
    // UniqueFd can only be moved; holding it through a shared_ptr keeps the lambda copyable.
    auto reader = std::make_shared<UniqueFd>(std::move(*reader_fd));
    auto started = state->threads.start([state, id, reader](std::stop_token) {
      const int end_fd = state->threads_end.get();
      hold_window_connection(state, id,
                             std::make_unique<ConnectionReader>(std::move(*reader), end_fd));
    });
    if (started) continue;
    // Without its reader the window could never be seen to leave: it is dropped now.
    keeper_log("cannot hold a carried window: " + started.message());
    auto shared = state->shared.lock();
    if (!shared) continue;
    detach_window(**shared, id);
  }
}

}  // namespace nv
