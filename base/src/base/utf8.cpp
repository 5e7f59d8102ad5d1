/*
 * Walks bytes one UTF-8 sequence at a time. A single checker measures the sequence at the front,
 * or the ill-formed prefix there, and the validating, replacing, trimming and splitting loops
 * advance by that length. Decoding to a code point happens only after the checker has accepted the
 * bytes. Since the measured length is at least 1, the forward loops come to an end.
 */
#include "base/utf8.h"

#include <cstdint>

namespace nv {
namespace {

// The length of the well-formed sequence at the start of s (>= 1), or, when it is ill-formed, 0
// with *bad set to the length of its maximal ill-formed prefix (>= 1).
size_t sequence_at(std::string_view s, size_t* bad) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  // The lead byte fixes the length and narrows the second byte. E0 and F0 raise its lower bound to
  // shut out overlong forms, ED lowers the upper bound to shut out surrogates, and F4 stops at
  // U+10FFFF.
  size_t n;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    uint8_t lower = i == 1 ? lo : 0x80;
    uint8_t upper = i == 1 ? hi : 0xBF;
    // Here i counts the bytes accepted so far: E2 82 at the end of the text fails at i = 2, so
    // both bytes form one bad unit.
    if (i >= s.size() || b(i) < lower || b(i) > upper) {
      *bad = i;
      return 0;
    }
  }
  return n;
}

// The code point of a well-formed sequence of length n.
uint32_t decode(std::string_view s, size_t n) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

Utf8Step utf8_step(std::string_view bytes) {
  size_t bad = 0;
  size_t n = sequence_at(bytes, &bad);
  if (n == 0) return {bad, false, 0};
  return {n, true, decode(bytes, n)};
}

bool utf8_valid(std::string_view bytes) {
  size_t bad = 0;
  while (!bytes.empty()) {
    size_t n = sequence_at(bytes, &bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Well-formed input, the common case, is copied whole without the piecewise rebuild.
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t bad = 0;
  while (!bytes.empty()) {
    size_t n = sequence_at(bytes, &bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(bad);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t bad = 0;
  while (!text.empty()) {
    size_t n = sequence_at(text, &bad);
    if (n == 0 || !is_white_space(decode(text, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    size_t start = text.size() - 1;
    // A sequence has at most 4 bytes, so the search goes back no further than that, even through a
    // long run of stray continuation bytes.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::string_view last = text.substr(start);
    size_t n = sequence_at(last, &bad);
    // The sequence must fill last exactly. For "a" C2 A0, last is C2 A0 with n = 2 and is cut. An
    // ill-formed end gives n = 0, which stops here before decode sees it.
    if (n != last.size() || !is_white_space(decode(last, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  size_t bad = 0;
  while (!text.empty()) {
    size_t n = sequence_at(text, &bad);
    if (n != 0 && is_white_space(decode(text, n))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      word.clear();
    } else {
      // Ill-formed bytes are no separator: they join the current word, and the loop moves past
      // them.
      if (n == 0) n = bad;
      word.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace nv
