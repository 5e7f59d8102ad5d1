// The page's event operations: listening and stopping (the bridge keeps the listeners; the layer
// hands out their ids), and emitting an event to every window or to one window by its label.
// Main thread.
#pragma once

#include <string_view>

#include "webview/app.h"

namespace nv {

void register_event_commands(webview::App& app);

// Event names the page may emit: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);

}  // namespace nv
