// The message box the page may show: modal over the calling window, with a title, a kind (info,
// warning, error) and its buttons (Ok, OkCancel, YesNo, YesNoCancel, optionally relabelled);
// answers true for Ok or Yes, false for Cancel, No or a dismissed box, and "Cancel" as text
// for the third button of YesNoCancel. Main thread.
#pragma once

#include "webview/app.h"

namespace nv {

void register_message_dialog_commands(webview::App& app);

}  // namespace nv
