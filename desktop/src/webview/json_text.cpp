/*
 * Wraps nlohmann::json so that malformed text gives false or null and invalid UTF-8 gives a
 * replacement character, where the library's defaults would throw.
 */
#include "webview/json_text.h"

namespace nv::webview {

bool is_json_text(std::string_view text) {
  return nlohmann::json::accept(text);
}

std::string write_json(const nlohmann::json& value) {
  // An indent of -1 writes everything on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json CommandResult::value() const {
  nlohmann::json v = nlohmann::json::parse(text(), nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

}  // namespace nv::webview
