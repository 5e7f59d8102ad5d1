/*
 * Checks how host statuses, host infos, swap views and swap phases turn into JSON and back, down
 * to the exact wording of each error. The table tests parse a JSON literal with J, hand it to a
 * reader and reduce the result with outcome to "ok" or the error message, so one string comparison
 * covers success and failure alike. The writer tests compare printed text, where object keys stand
 * in byte order, and the round trips compare values. The tests share constants and one helper but
 * no changing state, so they can run in any order.
 */
#include "keeper/host_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace nv {
namespace {

using testing::J;
using testing::outcome;
using testing::text_of;

// Tail of the unknown-state errors; the rows put the offending name in front of it. Renaming,
// adding or reordering a state in the message means changing it here too.
const std::string kStates = "expected one of `starting`, `ready`, `restarting`, `failed`";
const std::string kPhases =
    "expected one of `handing_over`, `starting`, `standby`, `draining`, `activating`, `done`, "
    "`failed`";

// The state name is one more key beside the fields, so sorting decides its place: after `attempt`,
// `message` and `port`, but before `token`. A state without fields prints the tag alone.
TEST(HostStatus, PrintedForms) {
  EXPECT_EQ(text_of(host_status_to_value(HostStatus::starting())), "{\"state\":\"starting\"}");
  EXPECT_EQ(text_of(host_status_to_value(HostStatus::ready(8123, "tok"))),
            "{\"port\":8123,\"state\":\"ready\",\"token\":\"tok\"}");
  EXPECT_EQ(text_of(host_status_to_value(HostStatus::restarting(3))),
            "{\"attempt\":3,\"state\":\"restarting\"}");
  EXPECT_EQ(text_of(host_status_to_value(HostStatus::failed("boom"))),
            "{\"message\":\"boom\",\"state\":\"failed\"}");
  Json object = Json::object();
  // Adds the status as a nested object under the fixed key `status`, in an object that the caller
  // supplies.
  put_host_status_field(object, HostStatus::restarting(1));
  EXPECT_EQ(text_of(object), "{\"status\":{\"attempt\":1,\"state\":\"restarting\"}}");
}

// Both input forms are covered. In an object the `state` key picks the variant, and keys the
// variant does not use are ignored, as `attempt` is for starting. In an array the first element is
// the tag and the rest are the fields, so the lengths in errors leave the tag out:
// `["ready",8123]` reports length 1 where 2 elements are expected.
TEST(HostStatus, ReaderTable) {
  struct Row {
    const char* json;
    std::string expected;  // "ok" or the error
    // Compared just for rows that expect "ok"; the default lets error rows leave it out.
    HostStatus value = {};
  };
  // Too few array fields name the struct or variant in the error, too many name a bare count. An
  // empty array has no tag and so counts as a missing `state`. A number of the right kind but out
  // of range is an invalid value, such as 65536, one past the u16 maximum, while a string in the
  // same place is an invalid type.
  const std::vector<Row> rows = {
      {"{\"state\":\"ready\",\"port\":8123,\"token\":\"t\"}", "ok", HostStatus::ready(8123, "t")},
      {"{\"state\":\"starting\",\"attempt\":3}", "ok", HostStatus::starting()},
      {"{\"state\":\"restarting\",\"attempt\":2,\"x\":[]}", "ok", HostStatus::restarting(2)},
      {"{\"state\":\"failed\",\"message\":\"m\"}", "ok", HostStatus::failed("m")},
      {"{\"state\":\"restarting\"}", "missing field `attempt`"},
      {"{\"state\":\"ready\"}", "missing field `port`"},
      {"{\"state\":\"ready\",\"port\":1}", "missing field `token`"},
      {"{\"state\":\"failed\"}", "missing field `message`"},
      {"{\"state\":\"Ready\"}", "unknown variant `Ready`, " + kStates},
      {"{\"state\":3}", "invalid type: integer `3`, expected variant identifier"},
      {"{\"state\":null}", "invalid type: null, expected variant identifier"},
      {"{}", "missing field `state`"},
      {"[]", "missing field `state`"},
      {"[\"starting\"]", "ok", HostStatus::starting()},
      {"[\"restarting\",2]", "ok", HostStatus::restarting(2)},
      {"[\"ready\",8123,\"t\"]", "ok", HostStatus::ready(8123, "t")},
      {"[\"failed\",\"why\"]", "ok", HostStatus::failed("why")},
      {"[\"ready\",8123]", "invalid length 1, expected struct HostInfo with 2 elements"},
      {"[\"ready\"]", "invalid length 0, expected struct HostInfo with 2 elements"},
      {"[\"restarting\"]",
       "invalid length 0, expected struct variant HostStatus::Restarting with 1 element"},
      {"[\"failed\"]",
       "invalid length 0, expected struct variant HostStatus::Failed with 1 element"},
      {"[\"starting\",1]", "invalid length 1, expected 0 elements in sequence"},
      {"[\"ready\",1,\"t\",3]", "invalid length 3, expected 2 elements in sequence"},
      {"[\"failed\",\"x\",\"y\"]", "invalid length 2, expected 1 element in sequence"},
      {"[\"restarting\",1,2]", "invalid length 2, expected 1 element in sequence"},
      {"[5]", "invalid type: integer `5`, expected variant identifier"},
      {"[\"Ready\",1,\"t\"]", "unknown variant `Ready`, " + kStates},
      {"{\"state\":\"ready\",\"port\":65536,\"token\":\"t\"}",
       "invalid value: integer `65536`, expected u16"},
      {"{\"state\":\"ready\",\"port\":70000,\"token\":\"t\"}",
       "invalid value: integer `70000`, expected u16"},
      {"{\"state\":\"ready\",\"port\":1,\"token\":5}",
       "invalid type: integer `5`, expected a string"},
      {"{\"state\":\"restarting\",\"attempt\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"[\"ready\",\"x\",\"t\"]", "invalid type: string \"x\", expected u16"},
      {"null", "invalid type: null, expected internally tagged enum HostStatus"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum HostStatus"},
      {"2.5", "invalid type: floating point `2.5`, expected internally tagged enum HostStatus"},
      {"\"ready\"", "invalid type: string \"ready\", expected internally tagged enum HostStatus"},
  };
  for (const Row& row : rows) {
    auto r = host_status_from_value(J(row.json));
    EXPECT_EQ(outcome(r), row.expected) << row.json;
    // The value may be taken only from a successful result. A row that fails unexpectedly is
    // already reported by the check above, and the loop goes on because EXPECT macros do not end
    // the test.
    if (r.ok() && row.expected == "ok") {
      EXPECT_EQ(r.value(), row.value) << row.json;
    }
  }
}

TEST(HostStatus, ReadyReadsAndPrintsBackInByteOrder) {
  // The keys arrive as token, state, port and leave as port, state, token, so the order of the
  // input text is not carried through the status.
  auto r = host_status_from_value(J("{\"token\":\"abc\",\"state\":\"ready\",\"port\":8123}"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_ready());
  EXPECT_EQ(r->info(), (HostInfo{8123, "abc"}));
  EXPECT_EQ(text_of(host_status_to_value(r.value())),
            "{\"port\":8123,\"state\":\"ready\",\"token\":\"abc\"}");
}

TEST(HostStatus, EqualityLooksOnlyAtTheStatesFields) {
  HostStatus a = HostStatus::failed("x");
  HostStatus b = HostStatus::failed("x");
  // A leftover in a field of another state must not separate two statuses, so port 9 on one side
  // leaves them equal.
  b.port = 9;  // meaningless for a failed status
  EXPECT_EQ(a, b);
  EXPECT_NE(HostStatus::failed("x"), HostStatus::failed("y"));
  EXPECT_NE(HostStatus::ready(1, "t"), HostStatus::ready(2, "t"));
  // The state itself takes part in the comparison: an attempt of 0 does not make a restarting
  // status equal to a starting one.
  EXPECT_NE(HostStatus::starting(), HostStatus::restarting(0));
}

// Read on its own, the record has no tag, so array lengths count every element. A surplus element
// gives the general array error here, whereas the tagged form above names the expected count. With
// both keys absent, `port` is the one reported.
TEST(HostInfo, ReaderAndWriter) {
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"{\"port\":1,\"token\":\"t\"}", "ok"},
      {"[1,\"t\"]", "ok"},
      {"[1]", "invalid length 1, expected struct HostInfo with 2 elements"},
      {"[1,\"t\",3]", "invalid length 3, expected fewer elements in array"},
      {"{\"token\":\"t\"}", "missing field `port`"},
      {"{}", "missing field `port`"},
      {"{\"port\":1}", "missing field `token`"},
      {"null", "invalid type: null, expected struct HostInfo"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(host_info_from_value(J(json))), expected) << json;
  }
  Json object = Json::object();
  put_host_info_field(object, HostInfo{8123, "t"});
  EXPECT_EQ(text_of(object), "{\"info\":{\"port\":8123,\"token\":\"t\"}}");
  // Reading back the nested value shows that the writer and the reader agree on the shape.
  EXPECT_EQ(host_info_from_value(object["info"]).value(), (HostInfo{8123, "t"}));
}

// Sets the three fields that the JSON form may not leave out and keeps the rest at their defaults.
// The expected texts in the tests spell these values out, so a change here must be made there as
// well.
SwapView minimal_view() {
  SwapView v;
  v.phase = SwapPhase::kDraining;
  v.target.commit = "new";
  v.started_at = 1700000000;
  return v;
}

TEST(SwapView, MinimalViewReadsWithDefaultsAndPrintsOnlyItsKeys) {
  auto r = swap_view_from_value(
      J("{\"phase\":\"draining\",\"target\":{\"commit\":\"new\"},\"startedAt\":1700000000}"));
  ASSERT_TRUE(r.ok()) << r.message();
  // The result has two layers: the outer one holds an error or a value, and the value is an
  // optional that is empty for JSON null. Both must be checked before the double dereference
  // below.
  ASSERT_TRUE(r->has_value());
  const SwapView& v = **r;
  EXPECT_EQ(v, minimal_view());
  EXPECT_FALSE(v.rolled_back);
  EXPECT_TRUE(v.cut.empty());
  EXPECT_FALSE(v.from || v.message || v.keeper_message || v.refused);
  // Unset optionals and an empty `cut` leave no key behind, while `rolledBack` is printed even
  // when false. The output therefore has four keys where the input had three.
  EXPECT_EQ(text_of(swap_view_to_value(v)),
            "{\"phase\":\"draining\",\"rolledBack\":false,\"startedAt\":1700000000,"
            "\"target\":{\"commit\":\"new\"}}");
}

TEST(SwapView, FullViewPrintsKeysInByteOrderAndRoundTrips) {
  SwapView v = minimal_view();
  v.phase = SwapPhase::kFailed;
  // The initializers go by position: commit is first and version third of seven members.
  // Reordering the members of BuildSource would change which ones are set here.
  v.from = BuildSource{"old", {}, "0.9", {}, {}, {}, {}};
  v.message = "no";
  v.rolled_back = true;
  v.cut = {"a", "b"};
  v.keeper_message = "km";
  v.refused = "copy";
  const std::string text = text_of(swap_view_to_value(v));
  EXPECT_EQ(text,
            "{\"cut\":[\"a\",\"b\"],\"from\":{\"commit\":\"old\",\"version\":\"0.9\"},"
            "\"keeperMessage\":\"km\",\"message\":\"no\",\"phase\":\"failed\","
            "\"refused\":\"copy\",\"rolledBack\":true,\"startedAt\":1700000000,"
            "\"target\":{\"commit\":\"new\"}}");
  // Starts again from the printed text, not from the Json value, so parsing takes part in the
  // round trip.
  auto back = swap_view_from_value(J(text));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->value(), v);

  SwapView one = minimal_view();
  one.cut = {"a"};
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // `cut` with one entry is still printed as a list, not as a bare string.
  EXPECT_EQ(text_of(swap_view_to_value(one)).rfind("{\"cut\":[\"a\"],", 0), 0u);
}

TEST(SwapView, PutSwapFieldWritesNullWithoutAView) {
  Json object = Json::object();
  // Without a view the key is still written, with null as its value.
  put_swap_field(object, std::nullopt);
  EXPECT_EQ(text_of(object), "{\"swap\":null}");
  // The second call on the same object replaces the null instead of keeping the first value.
  put_swap_field(object, minimal_view());
  EXPECT_TRUE(object["swap"].is_object());
}

TEST(SwapView, ReaderTable) {
  const std::string t = "{\"commit\":\"t\"}";
  // In the array form `startedAt` comes last, at index 8. An array of three elements is therefore
  // reported as length 8: the elements left out before it have defaults, and the error names the
  // first position that has none. For `["done"]` that position is 1, the target. In an object,
  // `from` and the three texts accept null, but `rolledBack` and `cut` may only be absent.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"null", "ok"},
      {"[\"done\"," + t + ",null,null,false,[],null,null,5]", "ok"},
      {"[\"done\"," + t + ",null]", "invalid length 8, expected struct SwapView with 9 elements"},
      {"[\"done\"]", "invalid length 1, expected struct SwapView with 9 elements"},
      {"[]", "invalid length 0, expected struct SwapView with 9 elements"},
      {"[\"done\"," + t + ",null,null,false,[],null,null,5,0]",
       "invalid length 10, expected fewer elements in array"},
      {"{\"target\":" + t + "}", "missing field `phase`"},
      {"{\"phase\":\"done\",\"startedAt\":1}", "missing field `target`"},
      {"{\"phase\":\"done\",\"target\":" + t + "}", "missing field `startedAt`"},
      {"{\"phase\":\"done\",\"target\":" + t + ",\"startedAt\":1,\"rolledBack\":null}",
       "invalid type: null, expected a boolean"},
      {"{\"phase\":\"done\",\"target\":" + t + ",\"startedAt\":1,\"cut\":null}",
       "invalid type: null, expected a sequence"},
      {"{\"phase\":\"done\",\"target\":" + t + ",\"startedAt\":1,\"cut\":[\"a\",1]}",
       "invalid type: integer `1`, expected a string"},
      {"{\"phase\":\"done\",\"target\":" + t +
           ",\"startedAt\":1,\"from\":null,\"message\":null,\"keeperMessage\":null,"
           "\"refused\":null,\"other\":{}}",
       "ok"},
      {"{\"phase\":\"Done\",\"target\":" + t + ",\"startedAt\":1}",
       "unknown variant `Done`, " + kPhases},
      {"{\"phase\":{\"done\":null},\"target\":" + t + ",\"startedAt\":1}", "ok"},
      {"{\"phase\":{},\"target\":" + t + ",\"startedAt\":1}",
       "invalid value: map, expected map with a single key"},
      {"{\"phase\":5,\"target\":" + t + ",\"startedAt\":1}",
       "invalid type: integer `5`, expected string or map"},
      {"{\"phase\":\"done\",\"target\":null,\"startedAt\":1}",
       "invalid type: null, expected struct BuildSource"},
      {"{\"phase\":\"done\",\"target\":[],\"startedAt\":1}",
       "invalid length 0, expected struct BuildSource with 7 elements"},
      {"{\"phase\":\"done\",\"target\":" + t + ",\"startedAt\":-1}",
       "invalid value: integer `-1`, expected u64"},
      {"7", "invalid type: integer `7`, expected struct SwapView"},
      {"\"done\"", "invalid type: string \"done\", expected struct SwapView"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(swap_view_from_value(J(json))), expected) << json;
  }
  // "ok" in the table does not tell an empty optional from a view, so the null input is checked
  // once more for its value.
  EXPECT_FALSE(swap_view_from_value(J("null")).value().has_value());
}

TEST(SwapPhase, ReaderTable) {
  // A phase is either a string or a map with exactly one key, whose value must be null. An empty
  // map and a map with two keys give the same error. An array is refused, unlike for the records
  // above.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"\"handing_over\"", "ok"},
      {"\"activating\"", "ok"},
      {"{\"done\":null}", "ok"},
      {"\"Done\"", "unknown variant `Done`, " + kPhases},
      {"{\"Done\":null}", "unknown variant `Done`, " + kPhases},
      {"{\"done\":1}", "invalid type: integer `1`, expected unit"},
      {"{\"done\":{}}", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"done\":null,\"failed\":null}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"done\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(swap_phase_from_value(J(json))), expected) << json;
  }
  // Walks the enum by number, which relies on the phases being numbered from 0 without gaps and on
  // kFailed being the last. A phase placed after kFailed would not be covered.
  for (int i = 0; i <= static_cast<int>(SwapPhase::kFailed); ++i) {
    const auto phase = static_cast<SwapPhase>(i);
    EXPECT_EQ(swap_phase_from_value(Json(swap_phase_name(phase))).value(), phase);
  }
}

}  // namespace
}  // namespace nv
