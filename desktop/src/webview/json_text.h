// Values the layer hands to the page: a command's answer and an event's payload. The page parses
// what it receives with JSON.parse, which keeps an object's keys in the order they were written,
// so a value that the program has already written as text (its keys in an order of its own) is
// passed on byte for byte; a JSON value is written compactly by the layer, its object keys in
// byte order. Pure, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "base/result.h"

namespace nv::webview {

// Exactly one JSON value, already written by the program. Text that is not one valid JSON value
// (UTF-8 included) is refused by the layer, never passed on: it would break the page's parsing
// of every message delivered with it.
struct JsonText {
  std::string text;
};

// Whether the text is exactly one valid JSON value.
bool is_json_text(std::string_view text);

// Compact text of a value; bytes that are not UTF-8 are written as U+FFFD.
std::string write_json(const nlohmann::json& value);
std::string write_json(const nlohmann::ordered_json& value);

// A command's answer: a JSON value (kept as its text) or the error text the page receives.
class CommandResult {
 public:
  CommandResult(const nlohmann::json& value) : v_(JsonText{write_json(value)}) {}
  CommandResult(const nlohmann::ordered_json& value) : v_(JsonText{write_json(value)}) {}
  CommandResult(JsonText text) : v_(std::move(text)) {}
  CommandResult(Error error) : v_(std::move(error)) {}
  CommandResult(const Result<nlohmann::json>& result)
      : v_(result.ok() ? Value(JsonText{write_json(result.value())}) : Value(result.error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The answer's JSON text; only when ok.
  const std::string& text() const { return std::get<0>(v_).text; }
  // The answer parsed (null when the text is not JSON); only when ok.
  nlohmann::json value() const;
  // The error text; only when not ok.
  const std::string& message() const { return std::get<1>(v_).message(); }

 private:
  using Value = std::variant<JsonText, Error>;
  Value v_;
};

}  // namespace nv::webview
