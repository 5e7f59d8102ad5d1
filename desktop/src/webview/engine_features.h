// The engine's features by the names it gives them: switches of its own beside its settings, which
// a build of the engine may lack. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

namespace nv::webview {

// Whether the feature of that name is on in `settings`; nothing when the engine has no such
// feature.
std::optional<bool> engine_feature(WebKitSettings* settings, std::string_view name);

// Turns the feature of that name on or off in `settings`; returns whether the engine has it (one
// without it is left as it is).
bool set_engine_feature(WebKitSettings* settings, std::string_view name, bool on);

}  // namespace nv::webview
