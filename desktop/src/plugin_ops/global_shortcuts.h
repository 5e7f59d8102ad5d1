// Desktop-wide key combinations for the page: registering, unregistering and testing one
// accelerator text ("CommandOrControl+Shift+A"), each press and release reaching the page as the
// event "global-shortcut" with {shortcut, state: "Pressed" | "Released"}. On X11 the keys are
// grabbed on the root window through libX11, loaded when the first shortcut is registered.
// Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "webview/app.h"

namespace nv {

// An accelerator text read into an X key symbol and GDK modifier bits.
struct Accelerator {
  uint32_t keysym = 0;
  uint32_t modifiers = 0;  // GdkModifierType bits: shift, control, mod1 (alt), super
  bool operator==(const Accelerator&) const = default;
};

// Modifiers joined by "+" before one key; names are case-insensitive. The error names the text.
Result<Accelerator> parse_accelerator(std::string_view text);

// The event the page receives for a shortcut.
inline constexpr std::string_view kGlobalShortcutEvent = "global-shortcut";

void register_global_shortcut_commands(webview::App& app);

}  // namespace nv
