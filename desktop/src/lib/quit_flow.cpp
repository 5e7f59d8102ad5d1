#include "lib/quit_flow.h"

#include "lib/host_status_event.h"

namespace nv {

void emit_quit_requested(const webview::Emitter& emitter) {
  (void)emitter.emit(kQuitRequestedEvent, nullptr);
}

webview::Decision on_app_window_event(webview::App& app, const std::string&) {
  emit_quit_requested(app.emitter());
  return webview::Decision::kPrevent;
}

void on_app_menu_event(const webview::Emitter& emitter, std::string_view item_id) {
  if (item_id == "qv-quit") emit_quit_requested(emitter);
}

webview::Decision on_run_event(AppState& state, webview::App& app, const webview::RunEvent& event) {
  using Kind = webview::RunEvent::Kind;
  if (event.kind == Kind::kExitRequested && !event.code &&
      !state.quit_approved.load(std::memory_order_acquire)) {
    emit_quit_requested(app.emitter());
    return webview::Decision::kPrevent;
  }
  release_host_for_exit(state, app.emitter());
  return webview::Decision::kAllow;
}

void release_host_for_exit(AppState& state, const webview::Emitter& emitter) {
  if (supervisor_host_mode(state.sup) == HostMode::kKeeper) {
    // The keeper is never signalled: it sees the window's connection end and applies its own
    // rules for the last window leaving.
    if (auto link = supervisor_keeper_link(state.sup)) close_link_for_exit(*link);
  } else {
    // Blocks the main thread while the host gets its grace after SIGTERM.
    stop_host(*state.sup.host);
  }
  (void)emitter.emit(kHostStatusEvent, "shutdown");
}

}  // namespace nv
