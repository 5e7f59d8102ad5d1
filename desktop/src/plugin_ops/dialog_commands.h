// The file dialogs the page may open: an open dialog for files or folders (one or several, with
// name filters) and a save dialog. Each runs modal over the calling window and answers with the
// chosen path (paths when several), or null when the user cancels. Main thread.
#pragma once

#include "webview/app.h"

namespace nv {

void register_dialog_commands(webview::App& app);

}  // namespace nv
