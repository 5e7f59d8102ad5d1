// The application information the page may read (name, version, identifier, bundle type, the
// web engine's version, whether several windows are supported) and its application event
// listeners. Main thread.
#pragma once

#include "webview/app.h"

namespace nv {

void register_app_info_commands(webview::App& app);

}  // namespace nv
