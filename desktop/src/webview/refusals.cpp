/*
 * Composes refusal texts by plain concatenation, inserting names and reasons unescaped.
 */
#include "webview/refusals.h"

namespace nv::webview {

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// Takes the key before the command, unlike the two functions below. For key "path" of command
// "open" with missing_key_text as the reason: "invalid args `path` for command `open`: command
// open missing required key path".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

}  // namespace nv::webview
