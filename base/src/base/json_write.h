// JSON text writing shared by every module: the one string escaping of every printed JSON string,
// the compact text writers for records whose field order is fixed and for objects printed in key
// order (with a Json-object twin taking the same calls), printing of parsed or built values
// (exceptions turned into errors), and the quoted debug form of texts inside messages.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// Writes one object straight to text with its keys in byte order, the order in which printing a
// Json object gives them, whatever order the fields are added in; the same text as building the
// object and printing it with ill-formed UTF-8 replaced, without building it. Each key once.
// Keys must outlive the writer (they are the writers' literals).
class JsonSortedText {
 public:
  JsonSortedText() = default;
  JsonSortedText(const JsonSortedText&) = delete;
  JsonSortedText& operator=(const JsonSortedText&) = delete;

  // Ill-formed UTF-8 in the value is replaced by U+FFFD (as utf8_lossy).
  void string_field(std::string_view key, std::string_view value);
  void unsigned_field(std::string_view key, uint64_t value);
  void signed_field(std::string_view key, int64_t value);
  void bool_field(std::string_view key, bool value);
  void null_field(std::string_view key);
  void string_list_field(std::string_view key, const std::vector<std::string>& values);
  // `json_text` must already be valid JSON text.
  void raw_field(std::string_view key, std::string_view json_text);
  // An object value whose fields `write` adds to the writer it is given.
  template <typename F>
  void object_field(std::string_view key, F&& write) {
    JsonSortedText inner;
    write(inner);
    begin(key);
    inner.finish(text_);
    end();
  }
  // Appends the object to out; once, last.
  void finish(std::string& out);

 private:
  struct Field {
    std::string_view key;
    size_t begin = 0;  // the field's value in text_
    size_t end = 0;
  };
  void begin(std::string_view key);
  void end() { fields_.back().end = text_.size(); }

  std::string text_;
  std::vector<Field> fields_;
};

// Adds fields to a Json object with the same calls as JsonSortedText, so that one list of a
// record's fields serves both forms.
class JsonValueObject {
 public:
  // `object` must be an object or null.
  explicit JsonValueObject(Json& object) : object_(object) {}

  void string_field(std::string_view key, std::string_view value) { at(key) = value; }
  void unsigned_field(std::string_view key, uint64_t value) { at(key) = value; }
  void signed_field(std::string_view key, int64_t value) { at(key) = value; }
  void bool_field(std::string_view key, bool value) { at(key) = value; }
  void null_field(std::string_view key) { at(key) = nullptr; }
  void string_list_field(std::string_view key, const std::vector<std::string>& values) {
    at(key) = values;
  }
  template <typename F>
  void object_field(std::string_view key, F&& write) {
    Json inner = Json::object();
    JsonValueObject fields(inner);
    write(fields);
    at(key) = std::move(inner);
  }

 private:
  Json& at(std::string_view key) { return object_[std::string(key)]; }
  Json& object_;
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
