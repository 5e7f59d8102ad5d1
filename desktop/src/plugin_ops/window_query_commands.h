// What the page may ask about its window and web view: the list of windows and web views, title,
// theme, scale factor, positions and sizes (physical pixels), monitors, the cursor position,
// every state query, the maximize toggle the title bar uses, and the developer tools toggle.
// Nothing here moves, resizes or retitles the window. Main thread.
#pragma once

#include "webview/app.h"

namespace nv {

void register_window_query_commands(webview::App& app);

}  // namespace nv
