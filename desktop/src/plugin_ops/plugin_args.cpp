/*
 * Reads single members of a call's argument object and checks their types. The typed readers go
 * through arg_member, so an absent key, a null value and arguments that are not an object look the
 * same to them: a required reader refuses, an optional one succeeds with an empty value. A value
 * of the wrong type is refused by both kinds, with a text built by bad_arg.
 */
#include "plugin_ops/plugin_args.h"

#include "webview/refusals.h"

namespace nv {

using json = nlohmann::json;

Error bad_arg(const webview::CommandCall& call, const char* key, const std::string& reason) {
  return Error(webview::invalid_args_text(key, call.name, reason));
}

// The pointer leads into the call's own arguments and must not be kept beyond them.
const json* arg_member(const webview::CommandCall& call, const char* key) {
  const json& args = call.args.json();
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> arg_text(const webview::CommandCall& call, const char* key) {
  const json* v = arg_member(call, key);
  if (!v) return bad_arg(call, key, webview::missing_key_text(call.name, key));
  if (!v->is_string()) return bad_arg(call, key, "expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> arg_optional_text(const webview::CommandCall& call,
                                                     const char* key) {
  const json* v = arg_member(call, key);
  // This is a success that holds nothing. Callers test the result for a refusal first, then the
  // optional inside it.
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return bad_arg(call, key, "expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> arg_optional_bool(const webview::CommandCall& call, const char* key) {
  const json* v = arg_member(call, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return bad_arg(call, key, "expected true or false");
  return std::optional<bool>(v->get<bool>());
}

Result<uint32_t> arg_rid(const webview::CommandCall& call, const char* key) {
  const json* v = arg_member(call, key);
  if (!v) return bad_arg(call, key, webview::missing_key_text(call.name, key));
  // The range is tested in 64 bits before narrowing, since 4294967297 would otherwise turn into id
  // 1. Negative numbers and fractions fail the unsigned test.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) {
    return bad_arg(call, key, "expected a resource id");
  }
  return static_cast<uint32_t>(v->get<uint64_t>());
}

Result<double> arg_number(const webview::CommandCall& call, const char* key) {
  const json* v = arg_member(call, key);
  if (!v) return bad_arg(call, key, webview::missing_key_text(call.name, key));
  if (!v->is_number()) return bad_arg(call, key, "expected a number");
  return v->get<double>();
}

}  // namespace nv
