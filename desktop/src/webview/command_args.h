// Command arguments: the declared keys and types of a command, the check that runs before its
// handler (in declaration order, first failure wins), and typed access to checked arguments.
// Pure, any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nv::webview {

enum class ArgType {
  kString,       // a JSON string
  kBool,         // true or false
  kU32,          // an integer from 0 to 4294967295
  kOptionalU32,  // absent, null, or as kU32
};

struct ArgSpec {
  std::string key;
  ArgType type;
};

// How the page sent the arguments.
enum class Payload {
  kJson,   // a JSON value (an object when it carries arguments)
  kBytes,  // raw bytes; no key can be read from it
};

// Ok when every declared argument is present with its type; else the refusal text.
Result<void> check_args(std::string_view command, std::span<const ArgSpec> specs,
                        const nlohmann::json& args, Payload payload);

// "invalid type: string \"3\", expected u32" and the like: what was found and what was expected.
std::string describe_mismatch(const nlohmann::json& value, ArgType expected);

// Read access to arguments that passed check_args for the same specs. Reading a key that was not
// declared with that type is a broken invariant and aborts.
class CommandArgs {
 public:
  explicit CommandArgs(const nlohmann::json& args) : args_(args) {}
  const std::string& string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> optional_u32(std::string_view key) const;
  const nlohmann::json& json() const { return args_; }

 private:
  const nlohmann::json& at(std::string_view key) const;
  const nlohmann::json& args_;
};

}  // namespace nv::webview
