// JSON text writing shared by every module: the one string escaping of every printed JSON string,
// the compact text writer for records whose field order is fixed, printing of parsed or built
// values (exceptions turned into errors), and the quoted debug form of texts inside messages.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nv {

using Json = nlohmann::json;

// Appends `text` as a JSON string with its quotation marks: `"` and `\` get a reverse solidus,
// U+0008/9/A/C/D become \b \t \n \f \r, the other bytes below 0x20 \u00xx (lowercase hex), and
// every other byte (0x7F and UTF-8 sequences included) is copied as it is.
void append_json_string(std::string& out, std::string_view text);

// Writes one object straight to text: "{", the fields in the order they are added as "key":value
// with "," between them, "}". No whitespace anywhere. finish() must be called once, last.
class JsonTextObject {
 public:
  explicit JsonTextObject(std::string& out);
  JsonTextObject(const JsonTextObject&) = delete;
  JsonTextObject& operator=(const JsonTextObject&) = delete;

  void string_field(std::string_view key, std::string_view value);
  void unsigned_field(std::string_view key, uint64_t value);
  void signed_field(std::string_view key, int64_t value);
  void bool_field(std::string_view key, bool value);
  void null_field(std::string_view key);
  // `json_text` must already be valid JSON text.
  void raw_field(std::string_view key, std::string_view json_text);
  void finish();

 private:
  void key(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

// Prints a value: compact (indent < 0, no whitespace) or indented by `indent` blanks per level
// ("key": value). Keys come out in the object's order (byte order for Json). Fails, instead of
// throwing, on a string that is not valid UTF-8.
Result<std::string> json_to_text(const Json& value, int indent = -1);

// The quoted debug form of a text used inside messages: between quotation marks, `"` and `\`
// preceded by `\`; line feed, carriage return, tab and NUL as \n \r \t \0; other control
// characters (C0, DEL, C1) as \u{hex} with lowercase digits and no padding; everything else as
// is. Ill-formed UTF-8 is first replaced by U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace nv
