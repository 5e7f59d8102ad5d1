/*
 * Checks the JSON helpers: parsing with limits, describing values in errors, reading typed fields
 * and whole records, and writing text. Parsed values go through a field reader or a RecordReader,
 * and outcome flattens each result to "ok" or its message, which lets one table mix readers with
 * different value types. The Probe record drives the record rules through required, optional and
 * defaulted fields. On the writing side, the sorted text writer is held against the library's own
 * dump of an equal object, so both must agree byte for byte.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "test_util.h"

namespace nv {
namespace {

using testing::J;
using testing::outcome;
using testing::text_of;

// These texts form the first half of the "invalid type" and "invalid value" errors. How a number
// is written decides its kind, not its value: `0` is an integer, while `-0.0` and `3e0` are
// floats, and a whole float keeps a trailing `.0` so that the reader of the message can tell.
TEST(JsonDescribe, EveryKindOfValue) {
  struct Row {
    const char* json;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"3.0", "floating point `3.0`"},
      {"3e0", "floating point `3.0`"},
      {"1.5", "floating point `1.5`"},
      {"0.1", "floating point `0.1`"},
      {"123.456", "floating point `123.456`"},
      {"-2.5e-3", "floating point `-0.0025`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      // Beyond 64 bits an integer is a float, shown with its shortest digits, never an exponent.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"\"a\\\"b\\\\c\"", "string \"a\\\"b\\\\c\""},
      {"\"\\n\\t\\r\\u0000\\u0001\\u007f\\u0085\xc3\xa9\"",
       "string \"\\n\\t\\r\\0\\u{1}\\u{7f}\\u{85}\xc3\xa9\""},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {"{\"a\":1}", "map"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe_json_value(J(row.json)), row.expected) << row.json;
  }
}

TEST(JsonDescribe, ExtremeFloatsStayInFixedNotation) {
  // The shortest digits of the largest double number 17, and 292 zeros bring them to the 309
  // digits of its integer part.
  EXPECT_EQ(describe_float(1.7976931348623157e308),
            "17976931348623157" + std::string(292, '0') + ".0");
  // The smallest positive double has its single digit in decimal place 324, after 323 zeros.
  EXPECT_EQ(describe_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(describe_float(2.0), "2.0");
  EXPECT_EQ(describe_float(0.0), "0.0");
}

TEST(JsonErrors, VariantListsAndLengthTexts) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"pipes", "pty"};
  constexpr std::string_view three[] = {"Lines", "Ring", "Tail"};
  // The wording follows the length of the list: one name stands alone, two are joined by "or", and
  // three become a comma list after "one of".
  EXPECT_EQ(unknown_variant_error("x", one).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_error("tty", two).message(),
            "unknown variant `tty`, expected `pipes` or `pty`");
  EXPECT_EQ(unknown_variant_error("ring", three).message(),
            "unknown variant `ring`, expected one of `Lines`, `Ring`, `Tail`");
  EXPECT_EQ(struct_length_text("HostInfo", 2), "struct HostInfo with 2 elements");
  // A count of one takes the singular "element".
  EXPECT_EQ(struct_length_text("X", 1), "struct X with 1 element");
  EXPECT_EQ(missing_field_error("commit").message(), "missing field `commit`");
  EXPECT_EQ(duplicate_field_error("background").message(), "duplicate field `background`");
}

using Reader = std::function<std::string(const Json&)>;

// Wraps a typed reader into one that returns text, so that readers with unrelated result types fit
// into a single table.
template <typename F>
Reader as_reader(F f) {
  // The reader is captured by copy because the returned function outlives this call and its
  // parameter.
  return [f](const Json& v) { return outcome(f(v)); };
}

TEST(JsonFieldReaders, RangesKindsAndTexts) {
  const Reader u16 = as_reader(read_u16);
  const Reader u32 = as_reader(read_u32);
  const Reader u64 = as_reader(read_u64);
  const Reader usize = as_reader(read_usize);
  const Reader i32 = as_reader(read_i32);
  const Reader boolean = as_reader(read_bool);
  const Reader string = as_reader(read_string);
  // List and pair readers take readers for their elements, so lambdas fix those first. The pair
  // used below is a size followed by an optional size.
  const Reader list = as_reader([](const Json& v) { return read_list(v, read_u32); });
  const Reader pair = as_reader([](const Json& v) {
    return read_pair(v, read_usize, [](const Json& e) { return read_optional(e, read_usize); });
  });
  const Reader optional = as_reader([](const Json& v) { return read_optional(v, read_u16); });
  struct Row {
    // Points at one of the local readers above, which must live as long as the table. Rows share a
    // reader this way without copying it.
    const Reader* reader;
    const char* json;
    std::string expected;
  };
  // Two kinds of failure are kept apart. An integer outside the range is an invalid value, such as
  // -1 for u16; anything that is not an integer is an invalid type, even `3.0`, which is never
  // rounded or converted. Each integer type is tried at its limit and one step past it. For u64
  // the step past the limit no longer parses as an integer, so it fails by type instead of by
  // range.
  const std::vector<Row> rows = {
      {&u16, "0", "ok"},
      {&u16, "65535", "ok"},
      {&u16, "65536", "invalid value: integer `65536`, expected u16"},
      {&u16, "-1", "invalid value: integer `-1`, expected u16"},
      {&u16, "3.0", "invalid type: floating point `3.0`, expected u16"},
      {&u16, "\"5\"", "invalid type: string \"5\", expected u16"},
      {&u16, "null", "invalid type: null, expected u16"},
      {&u32, "4294967295", "ok"},
      {&u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {&u32, "-1", "invalid value: integer `-1`, expected u32"},
      {&u32, "3.0", "invalid type: floating point `3.0`, expected u32"},
      {&u64, "18446744073709551615", "ok"},
      {&u64, "-1", "invalid value: integer `-1`, expected u64"},
      {&u64, "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {&u64, "[]", "invalid type: sequence, expected u64"},
      {&usize, "18446744073709551615", "ok"},
      {&usize, "-1", "invalid value: integer `-1`, expected usize"},
      {&usize, "true", "invalid type: boolean `true`, expected usize"},
      {&i32, "-2147483648", "ok"},
      {&i32, "2147483647", "ok"},
      {&i32, "-0", "ok"},
      {&i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {&i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {&i32, "1.0", "invalid type: floating point `1.0`, expected i32"},
      {&i32, "{}", "invalid type: map, expected i32"},
      {&boolean, "true", "ok"},
      {&boolean, "1", "invalid type: integer `1`, expected a boolean"},
      {&boolean, "null", "invalid type: null, expected a boolean"},
      {&string, "\"\"", "ok"},
      {&string, "5", "invalid type: integer `5`, expected a string"},
      {&string, "{}", "invalid type: map, expected a string"},
      {&list, "[]", "ok"},
      {&list, "[1,2]", "ok"},
      {&list, "null", "invalid type: null, expected a sequence"},
      {&list, "{\"0\":1}", "invalid type: map, expected a sequence"},
      {&list, "[1,\"x\",-1]", "invalid type: string \"x\", expected u32"},
      {&pair, "[1,null]", "ok"},
      {&pair, "[1,2]", "ok"},
      {&pair, "[]", "invalid length 0, expected a tuple of size 2"},
      {&pair, "[1]", "invalid length 1, expected a tuple of size 2"},
      {&pair, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {&pair, "5", "invalid type: integer `5`, expected a tuple of size 2"},
      {&pair, "null", "invalid type: null, expected a tuple of size 2"},
      // Elements are read before the length is judged.
      {&pair, "[\"x\"]", "invalid type: string \"x\", expected usize"},
      {&pair, "[1,\"x\",3]", "invalid type: string \"x\", expected usize"},
      {&optional, "null", "ok"},
      {&optional, "7", "ok"},
      {&optional, "70000", "invalid value: integer `70000`, expected u16"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ((*row.reader)(J(row.json)), row.expected) << row.json;
  }
}

TEST(JsonFieldReaders, ValuesComeThrough) {
  EXPECT_EQ(read_u16(J("65535")).value(), 65535);
  // The lowest i32 is written as a subtraction because 2147483648 does not fit in an int, so
  // negating that literal would give a wider type.
  EXPECT_EQ(read_i32(J("-2147483648")).value(), -2147483647 - 1);
  EXPECT_EQ(read_u64(J("18446744073709551615")).value(), 18446744073709551615ull);
  auto pair = read_pair(J("[4,null]"), read_usize,
                        [](const Json& e) { return read_optional(e, read_usize); });
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->first, 4u);
  EXPECT_FALSE(pair->second.has_value());
  // The value passes through unchanged, whatever its kind. The key order in the text does not
  // matter for the comparison.
  EXPECT_EQ(read_raw(J("{\"b\":[1,null],\"a\":2.5}")).value(), J("{\"a\":2.5,\"b\":[1,null]}"));
}

// A record with each kind of presence, to pin down the reading order rules on their own.
struct Probe {
  // Read from the key `zed`, which is declared first but sorts last, so declaration order and byte
  // order give different answers in the tests.
  uint32_t a = 0;                // required
  std::optional<uint32_t> b;     // optional, no default
  uint32_t c = 0;                // required
  std::optional<std::string> d;  // optional with default
  // Unlike the optionals it refuses null: the key may be left out but not emptied.
  bool e = true;                 // default true
  uint32_t f = 0;                // required
};

// Each call registers a key, the member to fill and the reader for its value; nothing is read
// until read() runs. The members are filled in place, so the probe must stay alive and unmoved
// until then.
Result<Probe> read_probe(const Json& value) {
  Probe p;
  RecordReader reader("Probe");
  // The order of these calls is the declaration order: it sets the positions in the array form,
  // from `zed` at 0 to `f` at 5, and decides which of several missing keys is reported.
  reader.required("zed", p.a, read_u32)
      .optional("b", p.b, read_u32)
      .required("c", p.c, read_u32)
      .optional_defaulted("d", p.d, read_string)
      .defaulted("e", p.e, read_bool)
      .required("f", p.f, read_u32);
  auto r = reader.read(value);
  // The error is moved over into a result of another type, and the partly filled probe is dropped.
  if (!r.ok()) return std::move(r).error();
  return p;
}

TEST(JsonRecordReader, ObjectAndArrayRules) {
  // Worked example for a short array: `[1,null,2]` ends before index 3. `d` at 3 and `e` at 4 have
  // defaults and are skipped, `f` at 5 has none, so the error says length 5 although the array
  // holds 3 elements. `[1]` stops at once, because `b` at index 1 has no default.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"{\"zed\":1,\"c\":2,\"f\":3}", "ok"},
      // Values are read in byte order of the keys: "c" comes before "zed" whatever the text says.
      {"{\"zed\":\"x\",\"c\":\"y\",\"f\":3}", "invalid type: string \"y\", expected u32"},
      // A wrong value wins over a missing key.
      {"{\"zed\":\"x\"}", "invalid type: string \"x\", expected u32"},
      // Several missing: the first in declaration order.
      {"{\"f\":1}", "missing field `zed`"},
      {"{\"zed\":1,\"f\":1}", "missing field `c`"},
      {"{}", "missing field `zed`"},
      // Keys match exactly; unknown keys are ignored whatever they hold.
      {"{\"Zed\":1,\"zed\":1,\"c\":2,\"f\":3,\"x\":{\"y\":[null]}}", "ok"},
      {"{\"zed\":1,\"c\":2,\"f\":3,\"e\":null}", "invalid type: null, expected a boolean"},
      {"{\"zed\":1,\"c\":2,\"f\":3,\"b\":null,\"d\":null}", "ok"},
      {"[1,null,2,\"d\",false,3]", "ok"},
      {"[]", "invalid length 0, expected struct Probe with 6 elements"},
      // An optional field without default must be there in the array form.
      {"[1]", "invalid length 1, expected struct Probe with 6 elements"},
      // Fields with a default may be cut off; the error names the first one after that has none.
      {"[1,null,2]", "invalid length 5, expected struct Probe with 6 elements"},
      {"[1,null,2,null]", "invalid length 5, expected struct Probe with 6 elements"},
      {"[1,null,2,null,true,3,4]", "invalid length 7, expected fewer elements in array"},
      // Elements are read before the array's length is judged.
      {"[1,null,2,null,true,\"x\",4]", "invalid type: string \"x\", expected u32"},
      {"null", "invalid type: null, expected struct Probe"},
      {"\"zed\"", "invalid type: string \"zed\", expected struct Probe"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Probe"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(read_probe(J(json))), expected) << json;
  }
  auto p = read_probe(J("{\"zed\":1,\"c\":2,\"f\":3}"));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->e) << "a missing defaulted field keeps its default";
  // The array form replaces defaults by position: 5 lands in `b`, and false at index 4 overrides
  // the true that `e` starts with.
  auto q = read_probe(J("[1,5,2,\"d\",false,3]"));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->b, 5u);
  EXPECT_EQ(q->d, "d");
  EXPECT_FALSE(q->e);
  EXPECT_EQ(q->f, 3u);
}

TEST(JsonParse, RepeatedKeysLastWinsOrRefused) {
  // Without the second argument the later value replaces the earlier one, so `a` ends up as 2.
  auto last = parse_json("{\"a\":1,\"b\":0,\"a\":2}");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), J("{\"a\":2,\"b\":0}"));

  // Repetition is judged within one object. The same key in a nested object or in a sibling is no
  // duplicate, which means the names seen must be tracked separately for each open object.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"{\"x\":[{\"b\":1,\"b\":1}]}", "duplicate field `b`"},
      {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", "ok"},
      {"[{\"a\":1},{\"a\":2}]", "ok"},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(outcome(parse_json(text, RepeatedKeys::kRefuse)), expected) << text;
  }
}

TEST(JsonParse, ErrorsAreTextsNotExceptions) {
  // Besides broken syntax these include a number too large for a double, a byte that is not UTF-8,
  // and half of a surrogate pair, which can not be turned into a character.
  for (const char* text :
       {"", "x", "{} x", "{\"a\":}", "[1,]", "1e400", "\"\xff\"", "{\"a\"", "\"\\ud800\"", "nul"}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.ok()) << text;
    // The library puts a bracketed tag with its exception name in front of its messages; it must
    // not reach the caller.
    EXPECT_EQ(r.message().find("[json.exception"), std::string::npos) << r.message();
    EXPECT_FALSE(r.message().empty());
    // The message must itself be printable as JSON.
    EXPECT_TRUE(json_to_text(Json(r.message())).ok()) << r.message();
  }
}

TEST(JsonParse, NestingIsBounded) {
  // Builds that many opening brackets followed by the same number of closing ones, so the text is
  // well formed and depth is the one reason to refuse it.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)).ok());
  // The limit is inclusive: exactly kMaxJsonDepth levels parse, one more does not. The far deeper
  // input below must end in the same error rather than exhaust the stack.
  EXPECT_EQ(outcome(parse_json(nested(kMaxJsonDepth + 1))), "recursion limit exceeded");
  EXPECT_EQ(outcome(parse_json(nested(200000))), "recursion limit exceeded");
  // These objects are never closed, yet the depth error is expected and not a syntax error, so the
  // limit has to strike while parsing, before the end of the text is reached. Refusing repeated
  // keys must not bypass it.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome(parse_json(objects, RepeatedKeys::kRefuse)), "recursion limit exceeded");
}

TEST(JsonParse, NumberKindsAndKeyOrder) {
  EXPECT_TRUE(J("3").is_number_unsigned());
  // The library counts unsigned numbers as integers too, so the next check is needed to show that
  // a negative number is stored as signed.
  EXPECT_TRUE(J("-3").is_number_integer());
  EXPECT_FALSE(J("-3").is_number_unsigned());
  EXPECT_TRUE(J("3.0").is_number_float());
  EXPECT_TRUE(J("1e2").is_number_float());
  // Keys are compared as bytes: `B` comes before all lowercase letters, `b` before the longer keys
  // that begin with it, `builtAt` before `bundlePath` because i precedes n, and the non-ASCII key
  // last because its first byte is 0xC3.
  EXPECT_EQ(text_of(J("{\"b\":1,\"\xc3\xa9\":3,\"B\":2,\"a\":4,\"bundlePath\":5,\"builtAt\":6}")),
            "{\"B\":2,\"a\":4,\"b\":1,\"builtAt\":6,\"bundlePath\":5,\"\xc3\xa9\":3}");
}

TEST(JsonWrite, StringEscaping) {
  // Quotes, backslashes and characters below 0x20 are escaped, five of the latter with short
  // forms. The slash, 0x7f and non-ASCII text go out as they are. The zero byte needs an explicit
  // length, since a plain literal would end at it.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"/", "\"/\""},
  };
  for (const auto& [in, expected] : rows) {
    std::string out;
    append_json_string(out, in);
    EXPECT_EQ(out, expected);
    // The library prints every string the same way.
    EXPECT_EQ(text_of(Json(in)), expected);
  }
}

TEST(JsonWrite, TextObjectKeepsFieldOrderWithoutWhitespace) {
  // The string already has content, which shows that the writer appends and does not clear it.
  std::string out = "x=";
  JsonTextObject obj(out);
  obj.unsigned_field("z", 18446744073709551615ull);
  obj.string_field("a", "q\"");
  obj.null_field("n");
  obj.bool_field("b", true);
  obj.signed_field("s", -5);
  // Raw text goes in as given, without quotes or escaping, so the caller must pass valid JSON.
  obj.raw_field("r", "[1]");
  obj.finish();
  EXPECT_EQ(out,
            "x={\"z\":18446744073709551615,\"a\":\"q\\\"\",\"n\":null,\"b\":true,\"s\":-5,"
            "\"r\":[1]}");
  std::string empty;
  JsonTextObject none(empty);
  // The closing brace comes from finish, so it is needed even when no field was written.
  none.finish();
  EXPECT_EQ(empty, "{}");
}

// The same fields through both writers of an object.
template <typename Out>
void sample_fields(Out& out, const std::string& text) {
  // The keys are deliberately out of byte order, from `zeta` first to `B` last, at the inner level
  // as well. A writer that merely kept the call order would fail the comparison.
  out.unsigned_field("zeta", 18446744073709551615ull);
  out.string_field("text", text);
  out.signed_field("minus", -5);
  out.null_field("nothing");
  out.bool_field("b", false);
  out.string_list_field("list", {"x", text});
  // The inner object is written through a callback that receives its own writer. The generic
  // parameter lets the same lambda serve both writer types.
  out.object_field("inner", [&](auto& o) {
    o.string_field("z", "last");
    o.object_field("empty", [](auto&) {});
    o.unsigned_field("a", 0);
  });
  out.bool_field("B", true);
}

TEST(JsonWrite, SortedTextPrintsWhatTheBuiltObjectPrints) {
  // Each text is written both as a plain field and inside a list, so both paths have to escape and
  // repair it in the same way. The bad sequences include cut-off ones, an encoded surrogate, an
  // overlong form and a code point above U+10FFFF.
  const std::vector<std::string> texts = {
      "plain",
      "q\"b\\s/\b\t\n\f\r",
      std::string("\0\x01\x1f\x7f", 4),
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      // Ill-formed UTF-8: each maximal ill-formed part becomes one U+FFFD, as the library's
      // replacing print does.
      "a\xffz",
      "\xe0\x80x",
      "\xed\xa0\x80",
      "tail\xf0\x9f\x98",
      "\xc3(\x80\xc0\xaf",
      "\xf4\x90\x80\x80!",
  };
  for (const auto& text : texts) {
    std::string sorted;
    // This writer is given no output string when it is built: the text is delivered by finish,
    // once all the fields are known and can stand in order.
    JsonSortedText writer;
    sample_fields(writer, text);
    writer.finish(sorted);
    Json object = Json::object();
    JsonValueObject fields(object);
    sample_fields(fields, text);
    // Prints compactly, leaves non-ASCII text unescaped and replaces bad UTF-8. With the library's
    // default handler the ill-formed texts would throw instead.
    EXPECT_EQ(sorted, object.dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
  std::string empty = "x=";
  JsonSortedText none;
  // finish also appends to what the string already holds, and an object without fields still gets
  // its braces.
  none.finish(empty);
  EXPECT_EQ(empty, "x={}");
}

TEST(JsonWrite, PrintingFailsCleanlyOnBadUtf8) {
  // The strict printer returns an error for ill-formed UTF-8, where the sorted writer above puts
  // in a replacement character.
  auto r = json_to_text(Json{{"k", std::string("\xff")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().find("[json.exception"), std::string::npos);
  // The message names the bad byte itself, also when a lead byte is followed by one that ends
  // its sequence early, and in a key as well as in a value.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json{{"k", std::string("\xff")}}, "invalid UTF-8 byte at index 0: 0xFF"},
      {Json{{"p", std::string("/tmp/nv1234/\xE9/x")}}, "invalid UTF-8 byte at index 12: 0xE9"},
      {Json{{"a", "ok"}, {"b", {1, std::string("ab\xF0\x9F\x98")}}},
       "invalid UTF-8 byte at index 2: 0xF0"},
      {Json{{std::string("k\xC3"), 1}}, "invalid UTF-8 byte at index 1: 0xC3"},
      {Json(std::string("\xE9t\xE9")), "invalid UTF-8 byte at index 0: 0xE9"},
  };
  // The index counts bytes within the string that holds the bad byte, not within the printed
  // document. In the path row, 12 bytes come before 0xE9, so the index is 12. When a string has
  // two bad bytes, the first is named.
  for (const auto& [value, text] : rows) {
    auto bad = json_to_text(value);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.message(), text);
  }
  // The second argument is the indent width, which also puts each element on a line of its own;
  // without it the output is compact.
  EXPECT_EQ(json_to_text(Json{{"b", 1}, {"a", {1, 2}}}, 2).value(),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
}

TEST(JsonWrite, DebugQuote) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "\"\""},
      {"stat", "\"stat\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xc2\x85\xc2\xa0\xc3\xa9'", "\"\\u{85}\xc2\xa0\xc3\xa9'\""},
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
  };
  for (const auto& [in, expected] : rows) EXPECT_EQ(debug_quote(in), expected);
}

}  // namespace
}  // namespace nv
