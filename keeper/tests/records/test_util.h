// Helpers shared by the record tests: JSON from text, and the outcome of a read as one string.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json_read.h"

namespace nv::testing {

// Parses test input; a malformed fixture is a bug in the test.
inline Json J(std::string_view text) {
  auto r = parse_json(text);
  if (!r.ok()) {
    ADD_FAILURE() << "bad fixture " << text << ": " << r.message();
    return Json();
  }
  return std::move(r).value();
}

// "ok" or the error text.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? std::string("ok") : r.message();
}

// Compact text of a value.
inline std::string text_of(const Json& value) {
  auto r = json_to_text(value);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? r.value() : std::string();
}

}  // namespace nv::testing
