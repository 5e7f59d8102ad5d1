/*
 * Runs well-formed, truncated and forbidden byte sequences through the UTF-8 helpers and compares
 * replacement, decoding, trimming and splitting with expected values. Some literals are closed and
 * reopened after a hex escape, because a following letter such as b is a hex digit and would be
 * read as part of the escape.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv {
namespace {

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xF0\x9F\x98"
       "b",
       "a" + r + "b"},              // truncated four-byte sequence: one replacement
      {"\xE0\x80", r + r},          // E0 needs A0..BF next: two replacements
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xFF", r},
      {"x\xC3", "x" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Replacement changes any ill-formed input, so text that comes back unchanged is valid.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, StepDecodesOneSequenceOrMeasuresTheIllFormedPart) {
  struct Case {
    std::string in;
    size_t length;
    bool valid;
    uint32_t code_point;
  };
  // For an ill-formed row the length is the part to skip: three bytes for F0 9F 98, which could
  // have begun a character, but one for E0 80, where 80 cannot follow.
  const Case cases[] = {
      {"a\xC3\xA9", 1, true, 'a'},
      {"\xC3\xA9x", 2, true, 0xE9},
      {"\xE2\x82\xAC", 3, true, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, true, 0x1F600},
      {"\xF0\x9F\x98"
       "b",
       3, false, 0},                  // truncated: the three bytes are one unit
      {"\xE0\x80", 1, false, 0},      // E0 needs A0..BF next
      {"\xED\xA0\x80", 1, false, 0},  // a surrogate
      {"\xC3", 1, false, 0},
      {"\x80", 1, false, 0},
      {std::string("\0", 1), 1, true, 0},
  };
  for (const auto& c : cases) {
    const Utf8Step step = utf8_step(c.in);
    EXPECT_EQ(step.length, c.length) << c.in;
    EXPECT_EQ(step.valid, c.valid) << c.in;
    EXPECT_EQ(step.code_point, c.code_point) << c.in;
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n v22 \n"), "v22");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xE3\x80\x80"), "x");  // U+00A0 and U+3000
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  // FF is not white space, so it stays and only the blank after it goes.
  EXPECT_EQ(trim_unicode_space("a\xFF "), "a\xFF");
  EXPECT_EQ(trim_unicode_space("   "), "");
}

TEST(Utf8, SplitAtRunsOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string in;
    Words out;
  } cases[] = {
      {"prog  a\tb", {"prog", "a", "b"}},
      {"  lead and trail \n", {"lead", "and", "trail"}},
      {"prog \"x y\"", {"prog", "\"x", "y\""}},  // no quoting
      {"a\xC2\xA0"
       "b\xE2\x80\x83"
       "c",
       {"a", "b", "c"}},  // U+00A0 and U+2003 split
      {"\xC3\xA9"
       "t\xC3\xA9",
       {"\xC3\xA9"
        "t\xC3\xA9"}},
      {"a\xFF b", {"a\xFF", "b"}},
      {" \t ", {}},
      {"", {}},
  };
  // A run counts as one separator and the ends give no empty words, so blank and empty input both
  // yield an empty list.
  for (const auto& c : cases) EXPECT_EQ(split_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nv
