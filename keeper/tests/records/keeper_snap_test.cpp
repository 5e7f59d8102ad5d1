/*
 * Pins the JSON form of the keeper snapshot from both sides: the exact text that is written, and
 * the values or error messages that come from reading. Two builders supply a record with its
 * optionals empty and one with them filled; the tests write these out, change single keys and read
 * the result back. Top-level optionals are written as null, apart from the control list, which is
 * left out when empty. The reader also takes a plain array, where position replaces the key name,
 * so the order of fields is part of the format too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keeper/handoff/snapshot.h"
#include "test_util.h"

namespace nv {
namespace {

using testing::J;
using testing::outcome;
using testing::text_of;

// The smallest useful record: required fields are set and optionals stay empty. The three
// durations differ (10, 20 and 30), so a writer or reader that swaps two of them fails the exact
// text comparison. `desired` carries just a commit, which makes its other six members absent.
KeeperSnap bare_snap() {
  KeeperSnap s;
  s.protocol = 1;
  s.from_pid = 1234;
  s.from_version = "0.1.0-beta.15";
  s.lock = 0;
  s.sock = 1;
  s.status = HostStatus::starting();
  s.desired = BuildSource{"dev", {}, {}, {}, {}, {}, {}};
  s.background = false;
  s.ever_attached = false;
  s.since_start_ms = 10;
  s.since_detach_ms = 20;
  s.busy = false;
  s.since_busy_ms = 30;
  s.door.listener = 2;
  s.door.token = "0123456789abcdef0123456789abcdef";
  return s;
}

// Builds on bare_snap, so fields not touched here, such as lock 0, sock 1 and the door listener 2,
// keep their values from there. A new optional field belongs here as well, or the round trip with
// everything present no longer covers it.
KeeperSnap full_snap() {
  KeeperSnap s = bare_snap();
  s.status = HostStatus::ready(41000, s.door.token);
  s.source = BuildSource{"abc", "t0", "1.2.3", 1, "/b", "/h", "/c"};
  s.desired = BuildSource{"def", {}, "1.2.4", {}, {}, "/h2", {}};
  s.background = true;
  s.windows = {9, 10};
  s.ever_attached = true;
  // The largest 64-bit unsigned value, 2^64 - 1. Passing it through a signed integer or a double
  // would change it, so the round trip proves that the number stays unsigned all the way.
  s.since_start_ms = 18446744073709551615ull;
  s.busy = true;
  SwapView swap;
  swap.phase = SwapPhase::kFailed;
  // Copies `source`, and the next line copies `desired`, so both must be filled in before this
  // point. Dereferencing an empty `source` would be undefined.
  swap.target = *s.source;
  swap.from = s.desired;
  swap.message = "it broke";
  swap.rolled_back = true;
  swap.cut = {"agent-1"};
  swap.keeper_message = "km";
  swap.refused = "copy";
  swap.started_at = 1700000000;
  s.swap = swap;
  s.keeps_agents = true;
  s.door.target = 39000;
  // One relay for each written shape. Without blobs a relay becomes a pair, [3,4], or [5,null]
  // when its second descriptor is absent. As soon as one blob is named, all four places are
  // written, so the last one becomes [9,10,2,null].
  s.door.relays = {{3, 4, {}, {}}, {5, std::nullopt, {}, {}}, {9, 10, 2, std::nullopt}};
  s.host = HostSnap{4242, 6, 7, 0, HostInfo{39000, "host-token"}};
  // The state is free-form JSON, given here with its keys out of order so that the sorted output
  // can be seen later. The two numbers after it are fd_base 8 and blob_base 1.
  s.children = ChildrenSnap{J("{\"listener\":0,\"next_child\":3,\"next_conn\":2,"
                              "\"children\":[],\"conns\":[],\"sweeps\":[]}"),
                            8, 1};
  s.then_switch = BuildSource{"ghi", {}, {}, {}, {}, {}, {}};
  s.control = {11, 12};
  return s;
}

// Write, read, write again: the text must not change and the record must compare equal.
void expect_round_trip(const KeeperSnap& snap) {
  const std::string text = text_of(snapshot_to_value(snap));
  // Reads from parsed text, not from the Json value the writer returned, so number types are
  // decided by the parser as they would be for a stored snapshot. The assertion ends this helper
  // on a failed read, before value() is touched.
  auto back = keeper_snap_from_value(J(text));
  ASSERT_TRUE(back.ok()) << back.message() << "\n" << text;
  EXPECT_EQ(back.value(), snap);
  EXPECT_EQ(text_of(snapshot_to_value(back.value())), text);
}

TEST(KeeperSnap, RoundTripWithEveryOptionalPresent) {
  expect_round_trip(full_snap());
}

TEST(KeeperSnap, RoundTripWithEveryOptionalAbsent) {
  expect_round_trip(bare_snap());
}

// Waiting keeper.sock connections: written only when there are some, so every other snapshot
// reads as before; a wrong list is refused with its key named.
TEST(KeeperSnap, ControlConnectionsAreWrittenOnlyWhenThere) {
  EXPECT_FALSE(snapshot_to_value(bare_snap()).contains("control"));
  Json with = snapshot_to_value(full_snap());
  EXPECT_EQ(with["control"], J("[11,12]"));
  // An element of the wrong type must fail the whole read; it is not skipped.
  with["control"] = J("[\"x\"]");
  auto refused = keeper_snap_from_value(with);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match just at the start, so this is a prefix test. The rest of the
  // message is left open on purpose of the check: the key name is what has to come first.
  EXPECT_EQ(refused.message().rfind("control: ", 0), 0u) << refused.message();
  // An explicit null counts as an empty list here. `windows` is stricter: ReaderTable shows that
  // null is refused there.
  with["control"] = nullptr;
  auto none = keeper_snap_from_value(with);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->control.empty());
}

TEST(KeeperSnap, WriterListsAllKeysInByteOrderAndAbsentOnesAsNull) {
  // Top-level optionals appear as null, yet the build source inside `desired` drops its absent
  // members and shrinks to {"commit":"dev"}. The nulls matter to as_array below, which looks up
  // each key by name and needs it to be there.
  EXPECT_EQ(text_of(snapshot_to_value(bare_snap())),
            "{\"background\":false,\"busy\":false,\"children\":null,"
            "\"desired\":{\"commit\":\"dev\"},\"door\":{\"listener\":2,\"relays\":[],"
            "\"target\":null,\"token\":\"0123456789abcdef0123456789abcdef\"},"
            "\"ever_attached\":false,\"from_pid\":1234,\"from_version\":\"0.1.0-beta.15\","
            "\"host\":null,\"keeps_agents\":null,\"lock\":0,\"protocol\":1,"
            "\"since_busy_ms\":30,\"since_detach_ms\":20,\"since_start_ms\":10,\"sock\":1,"
            "\"source\":null,\"status\":{\"state\":\"starting\"},\"swap\":null,"
            "\"then_switch\":null,\"windows\":[]}");
  const Json full = snapshot_to_value(full_snap());
  // Nested objects are sorted as well, so `buffered` comes first although HostSnap is filled
  // starting with the pid. A `buffered` of 0 is still written, since zero is a value and not an
  // absence.
  EXPECT_EQ(text_of(full["host"]),
            "{\"buffered\":0,\"info\":{\"port\":39000,\"token\":\"host-token\"},\"pid\":4242,"
            "\"stdin\":6,\"stdout\":7}");
  EXPECT_EQ(text_of(full["door"]),
            "{\"listener\":2,\"relays\":[[3,4],[5,null],[9,10,2,null]],\"target\":39000,"
            "\"token\":\"0123456789abcdef0123456789abcdef\"}");
  // The embedded state is sorted too: full_snap gives it with `listener` first, and here
  // `children` leads.
  EXPECT_EQ(text_of(full["children"]),
            "{\"blob_base\":1,\"fd_base\":8,\"state\":{\"children\":[],\"conns\":[],"
            "\"listener\":0,\"next_child\":3,\"next_conn\":2,\"sweeps\":[]}}");
}

// The snapshot text with one key replaced (or removed when `value` is empty).
std::string with(const std::string& key, const std::string& value,
                 const KeeperSnap& base = bare_snap()) {
  Json v = snapshot_to_value(base);
  // An empty string removes the key, while the text "null" keeps it with a null value. The rows
  // below depend on that difference: a missing `door` and a null `windows` give different errors.
  if (value.empty()) {
    v.erase(key);
  } else {
    v[key] = J(value);
  }
  return text_of(v);
}

TEST(KeeperSnap, ReaderTable) {
  // Leaves out `target`, which is optional inside a door, so the row using it must read as "ok".
  const std::string door = "{\"listener\":2,\"token\":\"t\",\"relays\":[]}";
  // Each row pairs a JSON text with "ok" or the exact error. Most start from a sound bare snapshot
  // with one key changed, so the message can come from that key alone. Ranges are tried just past
  // their limit, such as 4294967296, which is 2^32, for a u32. The protocol rows with 0 and 2 show
  // that reading checks the type and range of that number, not whether the version is supported.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {with("door", ""), "missing field `door`"},
      {[] {
         // Two keys are missing, and the error names the one that comes first in declaration
         // order. `lock` is fourth there and `door` eighteenth, although `door` sorts first in the
         // text. Reporting in byte order would fail this row.
         Json v = snapshot_to_value(bare_snap());
         v.erase("door");
         v.erase("lock");
         return text_of(v);
       }(),
       "missing field `lock`"},
      {with("windows", "[]"), "ok"},
      {with("windows", "[3,4]"), "ok"},
      {with("windows", "null"), "invalid type: null, expected a sequence"},
      {with("windows", "[1,-1]"), "invalid value: integer `-1`, expected usize"},
      {with("door", "{\"listener\":2,\"token\":\"t\",\"relays\":[[1,null]]}"), "ok"},
      {with("door", "{\"listener\":2,\"token\":\"t\",\"relays\":[[1]]}"),
       "invalid length 1, expected a tuple of size 2"},
      {with("door", "{\"listener\":2,\"token\":\"t\",\"relays\":[[1,2,3]]}"),
       "invalid length 3, expected fewer elements in array"},
      {with("door", "{\"listener\":2,\"token\":\"t\",\"relays\":[5]}"),
       "invalid type: integer `5`, expected a tuple of size 2"},
      {with("door", "{\"listener\":2,\"token\":\"t\",\"relays\":null}"),
       "invalid type: null, expected a sequence"},
      {with("door", "{\"listener\":2,\"token\":\"t\",\"relays\":[],\"target\":70000}"),
       "invalid value: integer `70000`, expected u16"},
      {with("door", door), "ok"},
      {with("door", "{\"token\":\"t\"}"), "missing field `listener`"},
      {with("door", "{\"listener\":1}"), "missing field `token`"},
      {with("door", "{\"listener\":1,\"token\":\"t\"}"), "missing field `relays`"},
      {with("door", "[2,\"t\",null,[]]"), "ok"},
      {with("door", "[2,\"t\",[]]"), "invalid type: sequence, expected u16"},
      {with("door", "[2,\"t\",null]"),
       "invalid length 3, expected struct DoorSnap with 4 elements"},
      {with("host",
            "{\"pid\":-1,\"stdin\":1,\"stdout\":2,\"buffered\":0,"
            "\"info\":{\"port\":1,\"token\":\"t\"}}"),
       "invalid value: integer `-1`, expected u32"},
      {with("host", "{\"pid\":1,\"stdin\":1,\"stdout\":2,\"buffered\":0}"), "missing field `info`"},
      {with("host", "[1,2,3,0,[80,\"t\"]]"), "ok"},
      {with("host", "[1,2,3,0]"), "invalid length 4, expected struct HostSnap with 5 elements"},
      {with("host", "{\"pid\":1,\"stdin\":1,\"stdout\":2,\"buffered\":0,\"info\":[80]}"),
       "invalid length 1, expected struct HostInfo with 2 elements"},
      {with("children", "{\"state\":null,\"fd_base\":3,\"blob_base\":1}"), "ok"},
      {with("children", "{\"state\":{\"anything\":[1.5]},\"fd_base\":3,\"blob_base\":1}"), "ok"},
      {with("children", "{\"fd_base\":3,\"blob_base\":1}"), "missing field `state`"},
      {with("children", "[null,3]"),
       "invalid length 2, expected struct ChildrenSnap with 3 elements"},
      {with("since_start_ms", "18446744073709551615"), "ok"},
      {with("since_start_ms", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("since_busy_ms", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with("protocol", "2"), "ok"},
      {with("protocol", "0"), "ok"},
      {with("protocol", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("status", "{\"state\":\"Ready\"}"),
       "unknown variant `Ready`, expected one of `starting`, `ready`, `restarting`, `failed`"},
      {with("swap", "{\"phase\":\"done\"}"), "missing field `target`"},
      {with("source", "[]"), "invalid length 0, expected struct BuildSource with 7 elements"},
      {with("desired", "[\"c\",null,\"1.0\"]"), "ok"},
      {with("desired", "null"), "invalid type: null, expected struct BuildSource"},
      {with("keeps_agents", "1"), "invalid type: integer `1`, expected a boolean"},
      {with("from_version", "1"), "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected struct KeeperSnap"},
      {"[]", "invalid length 0, expected struct KeeperSnap with 21 elements"},
  };
  // The JSON text is added to a failure, since many rows share the same expected message.
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(keeper_snap_from_value(J(json))), expected) << json;
  }
}

TEST(KeeperSnap, NullAndMissingOptionalsReadTheSame) {
  Json with_nulls = snapshot_to_value(bare_snap());
  // The copy is taken while the nulls are still in place; the loop then erases the six keys from
  // the copy alone.
  Json without = with_nulls;
  for (const char* key : {"host", "children", "swap", "source", "keeps_agents", "then_switch"}) {
    ASSERT_TRUE(with_nulls[key].is_null()) << key;
    without.erase(key);
  }
  auto a = keeper_snap_from_value(with_nulls);
  auto b = keeper_snap_from_value(without);
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(a.value(), b.value());
  // Two equal records could still share the same wrong content, so this also checks that the
  // optionals came out empty.
  EXPECT_FALSE(a->host || a->children || a->swap || a->source || a->keeps_agents || a->then_switch);
}

// The array form in declaration order.
Json as_array(const KeeperSnap& s) {
  const Json o = snapshot_to_value(s);
  Json a = Json::array();
  // The order is the format: the reader matches array elements by position. `control` is not
  // listed, which leaves 21 elements. Only the outer object is turned into an array; nested
  // records keep their object form.
  for (const char* key : {"protocol",
                          "from_pid",
                          "from_version",
                          "lock",
                          "sock",
                          "status",
                          "source",
                          "desired",
                          "background",
                          "windows",
                          "ever_attached",
                          "since_start_ms",
                          "since_detach_ms",
                          "busy",
                          "since_busy_ms",
                          "swap",
                          "keeps_agents",
                          "door",
                          "host",
                          "children",
                          "then_switch"}) {
    // at() on a const value needs the key to exist, which holds because the writer emits absent
    // optionals as null.
    a.push_back(o.at(key));
  }
  return a;
}

TEST(KeeperSnap, ArrayFormMustBeComplete) {
  for (const KeeperSnap& snap : {bare_snap(), full_snap()}) {
    const Json array = as_array(snap);
    ASSERT_EQ(array.size(), 21u);
    auto r = keeper_snap_from_value(array);
    ASSERT_TRUE(r.ok()) << r.message();
    // The array form has no place for waiting keeper.sock connections.
    KeeperSnap expected = snap;
    expected.control.clear();
    EXPECT_EQ(r.value(), expected);
  }
  Json host_null = as_array(full_snap());
  // Index 18 is `host`, counting `protocol` as 0. A null in that place reads as no host, just as
  // it does under the key.
  host_null[18] = nullptr;
  EXPECT_FALSE(keeper_snap_from_value(host_null)->host.has_value());

  Json short_array = as_array(bare_snap());
  // Drops the last element, `then_switch`, whose value was null anyway. The read still fails: in
  // array form an absent optional needs its null to hold the place.
  short_array.erase(20);
  EXPECT_EQ(outcome(keeper_snap_from_value(short_array)),
            "invalid length 20, expected struct KeeperSnap with 21 elements");
  Json long_array = as_array(bare_snap());
  long_array.push_back(nullptr);
  EXPECT_EQ(outcome(keeper_snap_from_value(long_array)),
            "invalid length 22, expected fewer elements in array");
}

TEST(KeeperSnap, PartReaders) {
  // A null part is a successful read of an empty optional, so the first value() unwraps the result
  // and has_value() then looks at the optional.
  EXPECT_FALSE(host_snap_from_value(J("null")).value().has_value());
  EXPECT_FALSE(children_snap_from_value(J("null")).value().has_value());
  auto children = children_snap_from_value(J("{\"state\":null,\"fd_base\":3,\"blob_base\":1}"));
  ASSERT_TRUE(children.ok());
  ASSERT_TRUE(children->has_value());
  // Children that are present with a null state differ from no children at all; the state is kept
  // as whatever JSON was given.
  EXPECT_TRUE((*children)->state.is_null());
  auto relays = relays_from_value(J("[[1,null],[2,3]]"));
  ASSERT_TRUE(relays.ok());
  EXPECT_EQ(relays.value(), (std::vector<RelaySnap>{{1, std::nullopt, {}, {}}, {2, 3, {}, {}}}));
  // A relay holding bytes for a side that was not reading names their blobs.
  auto held = relays_from_value(J("[[1,2,null,0]]"));
  ASSERT_TRUE(held.ok()) << held.message();
  // Blob number 0 must survive as a present value and not be taken for an absent one.
  EXPECT_EQ(held.value(), (std::vector<RelaySnap>{{1, 2, std::nullopt, 0}}));
  // Relays have two or four elements. Three would leave open whether the last blob is absent or
  // was lost.
  EXPECT_FALSE(relays_from_value(J("[[1,2,null]]")).ok());
  EXPECT_EQ(outcome(door_snap_from_value(J("{\"listener\":1,\"token\":\"t\",\"relays\":[]}"))),
            "ok");
  EXPECT_FALSE(door_snap_from_value(J("{\"listener\":1,\"token\":\"t\",\"relays\":[]}"))
                   ->target.has_value());
}

}  // namespace
}  // namespace nv
