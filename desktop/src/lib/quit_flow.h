// Quitting is a conversation with the front end: closing the window, the menu item "qv-quit" and a
// code-less exit request while quitting is not approved only emit "quit-requested"; the front end
// asks the user and calls a quit command, which approves and asks for an exit with a code. On that
// real exit (and again on the final exit) the host is released: direct mode stops the host the
// window runs; keeper mode leaves the keeper to its own rules. Main thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "webview/app.h"

namespace nv {

// Emits "quit-requested" with a null payload; a failure is ignored.
void emit_quit_requested(const webview::Emitter& emitter);

// The window event handler: a close request is held back and becomes "quit-requested".
webview::Decision on_app_window_event(webview::App& app, const std::string& window_label);

// The menu event handler: the item "qv-quit" becomes "quit-requested"; other ids do nothing.
void on_app_menu_event(const webview::Emitter& emitter, std::string_view item_id);

// The run-event handler.
webview::Decision on_run_event(AppState& state, webview::App& app, const webview::RunEvent& event);

// Releases the host for the exit and emits "host-status" "shutdown". Runs twice on a normal quit
// (the exit request, then the final exit); the second run finds nothing left to stop.
void release_host_for_exit(AppState& state, const webview::Emitter& emitter);

}  // namespace nv
