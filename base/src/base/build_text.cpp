/*
 * Trims the text, turns away a leading minus and leaves the digit and overflow checks to
 * parse_decimal; null or invalid UTF-8 gives nothing.
 */
#include "base/build_text.h"

#include "base/decimal.h"
#include "base/utf8.h"

namespace nv::build_text {

std::optional<uint64_t> parse_u64(std::string_view text) {
  text = trim_unicode_space(text);
  if (!text.empty() && text.front() == '-') return std::nullopt;
  return parse_decimal<uint64_t>(text);
}

std::optional<uint64_t> parse_u64_value(const char* value) {
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  return parse_u64(value);
}

}  // namespace nv::build_text
