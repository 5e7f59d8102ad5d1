/*
 * Turns the status lines a keeper pushes into changes of the shared link state and into events for
 * the front end. The reader thread takes one line at a time, skips whatever is not a status event
 * and passes the view on. Applying a view decodes it before taking the lock, updates the endpoint,
 * the error and the last view together under it, and emits after releasing it. The stored view is
 * what the next one is compared with, so a repeated view emits nothing.
 */
#include "lib/keeper_mirror.h"

#include <set>
#include <thread>

#include "base/json_read.h"
#include "lib/host_snapshot.h"
#include "lib/host_status_event.h"
#include "lib/link_state.h"

namespace nv {

bool keeper_view_changed(const KeeperView& last, const KeeperView& next) {
  // Works on copies with the ignored fields levelled: two views that differ only in attached, 1
  // against 2, compare equal and give false.
  KeeperView a = last;
  KeeperView b = next;
  a.host_pid = b.host_pid = std::nullopt;
  a.attached = b.attached = 0;
  return !(a == b);
}

void apply_keeper_view(LinkState& link, const webview::Emitter& emitter,
                       const nlohmann::json* value) {
  if (value == nullptr) return;
  auto decoded = keeper_view_from_value(*value);
  if (!decoded.ok()) return;
  KeeperView view = std::move(decoded).value();
  bool changed = false;
  {
    auto lock = link.guarded.lock();
    if (!lock) return;
    LinkGuarded& g = **lock;
    // Must come before last_view is overwritten below. The first view has nothing to compare with
    // and counts as changed.
    changed = !g.last_view || keeper_view_changed(*g.last_view, view);
    switch (view.status.state) {
      case HostState::kReady:
        g.host_endpoint = view.status.info();
        g.last_error.reset();
        break;
      case HostState::kFailed:
        g.host_endpoint.reset();
        g.last_error = view.status.message;
        break;
      case HostState::kStarting:
      // last_error stays as it was, so an earlier failure text remains readable until a ready view
      // clears it.
      case HostState::kRestarting:
        g.host_endpoint.reset();
        break;
    }
    g.last_view = view;
  }
  if (!changed) return;
  emit_host_status(emitter, view.status);
  std::string text;
  write_host_snapshot(build_host_snapshot(link), text);
  (void)emitter.emit(kHostBuildEvent, webview::JsonText{std::move(text)});
}

namespace {

void keeper_event_reader(std::unique_ptr<ConnectionReader> reader, webview::Emitter emitter,
                         std::shared_ptr<LinkState> link) {
  for (;;) {
    auto line = read_request_line(*reader);
    // A failed read and the end of the stream both end the thread, while a line that does not
    // parse is only skipped and reading goes on.
    if (!line.ok() || !line->has_value()) break;
    std::set<std::string> repeated;
    auto parsed = parse_json_noting_repeats(**line, repeated);
    if (!parsed.ok()) continue;
    const nlohmann::json& v = *parsed;
    if (!v.is_object()) continue;
    auto event = v.find("event");
    if (event == v.end() || !event->is_string() || event->get<std::string>() != "status") continue;
    // A view with a key given twice cannot be read as a view: the event is ignored.
    if (repeated.count("view")) continue;
    auto view = v.find("view");
    apply_keeper_view(*link, emitter, view == v.end() ? nullptr : &*view);
  }
  reader.reset();  // closes the duplicate
}

}  // namespace

std::optional<std::thread> start_event_reader(std::unique_ptr<ConnectionReader> reader,
                                              webview::Emitter emitter,
                                              std::shared_ptr<LinkState> link) {
  try {
    return std::thread(&keeper_event_reader, std::move(reader), std::move(emitter),
                       std::move(link));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace nv
