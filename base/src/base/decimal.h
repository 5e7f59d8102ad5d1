// Decimal integers as the programs read them from command lines, the environment and /proc: an
// optional leading "+" (and "-" for a signed type), then digits only. Any thread.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace nv {

// The value, or nothing for an empty text, a lone sign, any other character or overflow.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace nv
