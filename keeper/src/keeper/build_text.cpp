/*
 * Parses decimal text into a uint64_t; after trimming and one optional plus sign, anything but
 * digits gives nullopt.
 */
#include "keeper/build_text.h"

#include "base/utf8.h"

namespace nv::build_text {

std::optional<uint64_t> parse_u64(std::string_view text) {
  text = trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // UINT64_MAX ends in 5, so with v at UINT64_MAX / 10 a 5 still passes and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_u64_value(const char* value) {
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  return parse_u64(value);
}

}  // namespace nv::build_text
