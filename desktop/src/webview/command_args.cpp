/*
 * Checks a command's arguments against its declared specs and gives typed access to them
 * afterwards. check_args comes first and turns bad page input into a refusal text; the CommandArgs
 * getters then test the type again, but treat a mismatch as a programming error and end the
 * process. Both sides apply the same u32 range, so a value that passed the check can be read with
 * the getter of its declared type.
 */
#include "webview/command_args.h"

#include <charconv>
#include <cstdlib>

#include "base/log.h"
#include "webview/refusals.h"

namespace nv::webview {
namespace {

constexpr uint64_t kU32Max = 4294967295ULL;

// Floats in texts are written in fixed notation, never with an exponent.
std::string fixed_float(double v) {
  // Fixed notation can be long: the largest double has 309 digits before the point, which 512
  // characters hold.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("nan");
  // A whole number such as 3 is written "3.0" so that it reads as a float; the digit test keeps
  // "inf" and "nan" as they are.
  if (s.find('.') == std::string::npos && s.find_first_of("0123456789") != std::string::npos) {
    s += ".0";
  }
  return s;
}

std::string found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + fixed_float(v.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      // Quotes and escapes the string as JSON. The replace handler is needed because dump
      // otherwise throws on invalid UTF-8.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string_view expected_name(ArgType t) {
  switch (t) {
    case ArgType::kString:
      return "a string";
    case ArgType::kBool:
      return "a boolean";
    case ArgType::kU32:
    case ArgType::kOptionalU32:
      return "u32";
  }
  return "";
}

// Numbers must be stored as unsigned integers: 3 fits u32, but 3.0, -1 and 4294967296 do not.
bool fits(const nlohmann::json& v, ArgType t) {
  switch (t) {
    case ArgType::kString:
      return v.is_string();
    case ArgType::kBool:
      return v.is_boolean();
    case ArgType::kOptionalU32:
      if (v.is_null()) return true;
      [[fallthrough]];
    case ArgType::kU32:
      return v.is_number_unsigned() && v.get<uint64_t>() <= kU32Max;
  }
  return false;
}

[[noreturn]] void misuse(std::string_view key) {
  log_line(kTagWindow, "command argument " + std::string(key) + " read without a matching check");
  std::abort();
}

}  // namespace

// For u32, 4294967296 gives "invalid value: integer `4294967296`, expected u32", while 3.0 gives
// "invalid type: floating point `3.0`, expected u32". is_number_integer is true for signed and
// unsigned storage alike, so negative numbers are also wrong values.
std::string describe_mismatch(const nlohmann::json& value, ArgType expected) {
  // An integer of the right kind but outside the range is a wrong value, not a wrong type.
  bool bad_value = (expected == ArgType::kU32 || expected == ArgType::kOptionalU32) &&
                   (value.is_number_integer());
  return std::string(bad_value ? "invalid value: " : "invalid type: ") + found(value) +
         ", expected " + std::string(expected_name(expected));
}

Result<void> check_args(std::string_view command, std::span<const ArgSpec> specs,
                        const nlohmann::json& args, Payload payload) {
  for (const ArgSpec& arg_spec : specs) {
    // Bytes are refused at the first declared argument, even an optional one; a command that
    // declares none accepts them.
    if (payload == Payload::kBytes) return Error(bytes_payload_text(command, arg_spec.key));
    const nlohmann::json* value = nullptr;
    // Anything but an object, including the null of a call without args, counts as having no keys.
    if (args.is_object()) {
      auto it = args.find(arg_spec.key);
      if (it != args.end()) value = &*it;
    }
    if (!value) {
      if (arg_spec.type == ArgType::kOptionalU32) continue;
      return Error(
          invalid_args_text(arg_spec.key, command, missing_key_text(command, arg_spec.key)));
    }
    if (!fits(*value, arg_spec.type)) {
      return Error(
          invalid_args_text(arg_spec.key, command, describe_mismatch(*value, arg_spec.type)));
    }
  }
  return ok_result();
}

// Absent keys and non-object arguments both read as null. The null is static so that the returned
// reference stays valid.
const nlohmann::json& CommandArgs::at(std::string_view key) const {
  static const nlohmann::json kNull;
  if (!args_.is_object()) return kNull;
  auto it = args_.find(key);
  return it == args_.end() ? kNull : *it;
}

// The reference points into the JSON given to the constructor, which must outlive it.
const std::string& CommandArgs::string(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_string()) misuse(key);
  return v.get_ref<const std::string&>();
}

bool CommandArgs::boolean(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_boolean()) misuse(key);
  return v.get<bool>();
}

uint32_t CommandArgs::u32(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_number_unsigned() || v.get<uint64_t>() > kU32Max) misuse(key);
  return static_cast<uint32_t>(v.get<uint64_t>());
}

// Only absent and null become nullopt; any other value goes through u32, which aborts if it is not
// in range.
std::optional<uint32_t> CommandArgs::optional_u32(std::string_view key) const {
  const auto& v = at(key);
  if (v.is_null()) return std::nullopt;
  return u32(key);
}

}  // namespace nv::webview
