/*
 * Checks and repairs UTF-8, trims white space and quotes text for messages. One decoder decides
 * what a valid sequence is: the validity check walks the bytes with it, and the lossy conversion
 * takes the same walk but puts U+FFFD where the decoder gives 0. The functions keep no state
 * between calls.
 */
#include "keeper/server/text.h"

#include <cstdint>
#include <cstdio>

namespace nv::text {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Reads the first byte unconditionally, so s must not be empty.
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates such as ED A0 80
  // (0xD800) are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length of the maximal prefix of an ill-formed sequence to replace with one U+FFFD.
size_t invalid_prefix_length(std::string_view s) {
  // Starts at 1 so that the caller's loop always moves on. E2 82 41 gives 2: one U+FFFD, and the
  // 41 is kept as "A".
  size_t i = 1;
  while (i < s.size() && i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80 &&
         utf8_sequence_length(s.substr(i)) == 0) {
    ++i;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_prefix_length(bytes));
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 passes
    // through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace nv::text
