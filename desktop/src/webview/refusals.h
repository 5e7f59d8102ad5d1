// The texts with which the layer refuses a command call before any handler sees it. The page
// receives them as the call's error string. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace nv::webview {

// The window is not granted the command.
std::string not_allowed_text(std::string_view command);
// Granted, but no handler is registered under the name.
std::string not_found_text(std::string_view command);
// An argument is missing or of the wrong type; reason is missing_key_text or a type description.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);
// The page passed raw bytes where the command reads a keyed value.
std::string bytes_payload_text(std::string_view command, std::string_view key);

}  // namespace nv::webview
