/*
 * Checks a build's source record in both directions: reading it from a JSON value, and writing it
 * either as a JSON value or as text appended to a string. Reader cases pass a parsed literal to
 * build_source_from_value and compare the outcome with "ok" or the exact error text. Writer cases
 * compare whole printed strings, because the two writers order their keys differently. The tests
 * share only helpers that build fresh data, so no test depends on another having run.
 */
#include "keeper/build_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace nv {
namespace {

using testing::J;
using testing::outcome;
using testing::text_of;

// Sets every field, so the tests of key order and of reading back cover all seven keys.
BuildSource full_source() {
  BuildSource s;
  s.commit = "abc123";
  s.built_at = "2025-01-02T03:04:05Z";
  s.version = "1.2.3";
  s.protocol_version = 4;
  s.bundle_path = "/opt/Norvanta.app";
  s.host_dir = "/opt/Norvanta.app/Contents/Resources/host";
  s.copy_dir = "/home/u/.norvanta/hosts/abc";
  return s;
}

std::string text_form(const BuildSource& s) {
  std::string out;
  build_source_json(s, out);
  return out;
}

TEST(BuildSource, ReaderTable) {
  // An array is read by position, with commit first, and may stop early because only commit is
  // required; more than seven elements are refused. An object may carry unknown keys, but key case
  // matters, so "Commit" counts as missing. The protocol version must be an integer from 0 to
  // 4294967295: 3.0 is refused as a floating point number although its value is whole.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"{\"commit\":\"c\"}", "ok"},
      {"[\"c\"]", "ok"},
      {"[\"c\",null,\"1.0\"]", "ok"},
      {"[\"c\",null,null,4,null,null,\"/x\"]", "ok"},
      {"[]", "invalid length 0, expected struct BuildSource with 7 elements"},
      {"[\"c\",null,null,null,null,null,null,null]",
       "invalid length 8, expected fewer elements in array"},
      {"{}", "missing field `commit`"},
      {"{\"Commit\":\"c\"}", "missing field `commit`"},
      {"{\"commit\":\"c\",\"protocolVersion\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"commit\":\"c\",\"protocolVersion\":3.0}",
       "invalid type: floating point `3.0`, expected u32"},
      {"{\"commit\":\"c\",\"protocolVersion\":-1}", "invalid value: integer `-1`, expected u32"},
      {"{\"commit\":\"c\",\"version\":null,\"builtAt\":null}", "ok"},
      {"{\"commit\":\"c\",\"extra\":{\"deep\":[1,{}]},\"more\":[null]}", "ok"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct BuildSource"},
      {"null", "invalid type: null, expected struct BuildSource"},
      {"{\"commit\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"commit\":null}", "invalid type: null, expected a string"},
      {"{\"commit\":\"c\",\"hostDir\":7}", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(build_source_from_value(J(json))), expected) << json;
  }
}

TEST(BuildSource, OnlyCommitReadsAndWritesBackAsOnlyCommit) {
  // The object and the one-element array must give equal records, and absent fields are left out
  // when written, not printed as null.
  for (const char* json : {"{\"commit\":\"c\"}", "[\"c\"]"}) {
    auto s = build_source_from_value(J(json));
    ASSERT_TRUE(s.ok()) << json;
    BuildSource expected;
    expected.commit = "c";
    EXPECT_EQ(s.value(), expected);
    EXPECT_EQ(text_of(build_source_to_value(s.value())), "{\"commit\":\"c\"}");
    EXPECT_EQ(text_form(s.value()), "{\"commit\":\"c\"}");
  }
  // The null in second place still takes up its position, so "1.0" lands in version and not in
  // built_at.
  auto v = build_source_from_value(J("[\"c\",null,\"1.0\"]"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, "1.0");
  EXPECT_FALSE(v->built_at || v->protocol_version || v->bundle_path || v->host_dir || v->copy_dir);
}

TEST(BuildSource, RepeatedKeyInTextTakesTheLast) {
  // The repeat is in the JSON text, so the reader sees the value that parse_json produced, with
  // "second" under the key.
  auto value = parse_json("{\"commit\":\"first\",\"commit\":\"second\"}");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(build_source_from_value(value.value())->commit, "second");
}

TEST(BuildSource, ValueFormInByteOrderTextFormInDeclarationOrder) {
  const BuildSource s = full_source();
  EXPECT_EQ(text_of(build_source_to_value(s)),
            "{\"builtAt\":\"2025-01-02T03:04:05Z\",\"bundlePath\":\"/opt/Norvanta.app\","
            "\"commit\":\"abc123\",\"copyDir\":\"/home/u/.norvanta/hosts/abc\","
            "\"hostDir\":\"/opt/Norvanta.app/Contents/Resources/host\",\"protocolVersion\":4,"
            "\"version\":\"1.2.3\"}");
  EXPECT_EQ(text_form(s),
            "{\"commit\":\"abc123\",\"builtAt\":\"2025-01-02T03:04:05Z\",\"version\":\"1.2.3\","
            "\"protocolVersion\":4,\"bundlePath\":\"/opt/Norvanta.app\","
            "\"hostDir\":\"/opt/Norvanta.app/Contents/Resources/host\","
            "\"copyDir\":\"/home/u/.norvanta/hosts/abc\"}");

  // Leaves gaps between the set fields, to show that skipping an absent one disturbs neither the
  // commas nor either key order.
  BuildSource some;
  some.commit = "c";
  some.built_at = "t";
  some.protocol_version = 1;
  some.host_dir = "/h";
  EXPECT_EQ(text_form(some),
            "{\"commit\":\"c\",\"builtAt\":\"t\",\"protocolVersion\":1,\"hostDir\":\"/h\"}");
  EXPECT_EQ(text_of(build_source_to_value(some)),
            "{\"builtAt\":\"t\",\"commit\":\"c\",\"hostDir\":\"/h\",\"protocolVersion\":1}");

  // Both forms read back to the same record, and the text form appends.
  std::string out = "QV_HOST_SOURCE=";
  build_source_json(s, out);
  // 15 is the length of "QV_HOST_SOURCE=", so the parse starts at the opening brace. If the writer
  // replaced the string instead of appending, this offset would cut into the JSON.
  auto from_text = parse_json(std::string_view(out).substr(15));
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ(build_source_from_value(from_text.value()).value(), s);
  EXPECT_EQ(build_source_from_value(build_source_to_value(s)).value(), s);
}

TEST(BuildSource, TextFormEscapesQuotesAndControlsButNotNonAscii) {
  BuildSource s;
  s.commit = "a\"b\nc\\d\x01\xc3\xa9";
  EXPECT_EQ(text_form(s), "{\"commit\":\"a\\\"b\\nc\\\\d\\u0001\xc3\xa9\"}");
  // The value form prints the same string the same way.
  EXPECT_EQ(text_of(build_source_to_value(s)), text_form(s));
}

TEST(BuildSource, DefaultIsDevWithNothingElse) {
  const BuildSource d = default_build_source();
  EXPECT_EQ(d.commit, "dev");
  EXPECT_EQ(text_of(build_source_to_value(d)), "{\"commit\":\"dev\"}");
}

TEST(BuildSource, PathToValue) {
  // Valid UTF-8 passes through unchanged. Byte ff can never occur in UTF-8, and ed a0 80 would
  // encode the surrogate U+D800, which UTF-8 forbids, so both paths give an error rather than a
  // replaced character.
  EXPECT_EQ(path_to_value("/home/u/\xc3\xa9t\xc3\xa9").value(), Json("/home/u/\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(outcome(path_to_value(std::string("/tmp/a\xff"))),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(outcome(path_to_value(std::string("/tmp/\xed\xa0\x80"))),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace nv
