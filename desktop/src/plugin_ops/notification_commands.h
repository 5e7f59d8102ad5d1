// Desktop notifications over the session bus (org.freedesktop.Notifications): permission queries
// (always granted: the desktop shows or hides them itself), showing one or a batch, the
// notifications shown and still open, closing them, and the action types, listeners and channels
// the page registers (kept for the page; the desktop server has no such notions). Main thread.
#pragma once

#include <string>
#include <string_view>

#include "webview/app.h"

namespace nv {

void register_notification_commands(webview::App& app);

// The notification's body as the notification server's markup reads it: the text escaped.
std::string notification_body_markup(std::string_view text);

}  // namespace nv
