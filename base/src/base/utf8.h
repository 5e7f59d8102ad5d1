// UTF-8 checks and the lossy form of bytes, and white-space trimming as the programs' texts need
// it. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// One step of decoding: the sequence at the start of the bytes.
struct Utf8Step {
  // Well formed: the sequence's length and code point. Ill formed: the length of its maximal
  // ill-formed subpart (>= 1), the unit that one U+FFFD replaces, and no code point.
  size_t length = 0;
  bool valid = false;
  uint32_t code_point = 0;
};

// `bytes` must not be empty.
Utf8Step utf8_step(std::string_view bytes);

bool utf8_valid(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD (the Unicode
// recommended practice), so "a\xF0\x9F\x98b" gives "a\uFFFDb" and "\xE0\x80" two replacements.
std::string utf8_lossy(std::string_view bytes);

// Without leading and trailing Unicode white space (the White_Space property: ASCII blanks and
// controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);

// The words of text between runs of Unicode white space (as trim_unicode_space), without quoting or
// escapes; no empty words. Bytes that are not valid UTF-8 stay inside their word.
std::vector<std::string> split_unicode_space(std::string_view text);

}  // namespace nv
