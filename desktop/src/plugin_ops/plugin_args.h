// Reading the arguments of the layer's operations that take optional or nested values: a member of
// the argument object by key, typed, with the layer's refusal text when it has the wrong type.
// Pure, any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "webview/app.h"

namespace nv {

// The member, or null when the arguments are not an object, the key is absent or its value null.
const nlohmann::json* arg_member(const webview::CommandCall& call, const char* key);

// A required text; refused when absent or not a string.
Result<std::string> arg_text(const webview::CommandCall& call, const char* key);
// An optional text; refused when present and not a string.
Result<std::optional<std::string>> arg_optional_text(const webview::CommandCall& call,
                                                     const char* key);
// An optional true or false.
Result<std::optional<bool>> arg_optional_bool(const webview::CommandCall& call, const char* key);
// A required resource id (a non-negative integer that fits 32 bits).
Result<uint32_t> arg_rid(const webview::CommandCall& call, const char* key = "rid");
// A required number (integer or fraction).
Result<double> arg_number(const webview::CommandCall& call, const char* key);

// The refusal for a key of the call with the reason.
Error bad_arg(const webview::CommandCall& call, const char* key, const std::string& reason);

}  // namespace nv
