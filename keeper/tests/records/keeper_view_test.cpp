/*
 * Checks the JSON form of the keeper's view of itself and its host, with camelCase keys and absent
 * optionals left out. Sample views are printed as exact text and read back, and a second writer
 * that produces text directly is held to the same output as the one that builds a Json value.
 * Tables then feed the readers objects and arrays, good and bad, and compare the exact error. All
 * output is in byte order of the keys, so both writers must sort alike.
 */
#include "keeper/keeper_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace nv {
namespace {

using testing::J;
using testing::outcome;
using testing::text_of;

// `build` stays empty, so the printed keeper object has no such key until full_view fills it in.
KeeperInfo info_without_build() {
  KeeperInfo info;
  info.pid = 4321;
  info.protocol = 1;
  info.version = "0.1.0-beta.15";
  info.started_at = 1700000000;
  info.data_dir = "/home/u/.norvanta";
  return info;
}

// Sets just the keeper and the status. The rest relies on the defaults of KeeperView, which the
// first test pins as attached 0, background false and busy false.
KeeperView fresh_view() {
  KeeperView view;
  view.keeper = info_without_build();
  view.status = HostStatus::starting();
  return view;
}

// Fills each optional of the view, but leaves gaps inside the nested records, so that present and
// absent members meet in the same text.
KeeperView full_view() {
  KeeperView view = fresh_view();
  view.keeper.build = BuildSource{"k", {}, "1.0", {}, {}, {}, {}};
  view.status = HostStatus::ready(40000, "door-token");
  view.host_pid = 777;
  view.source = BuildSource{"h", "t", {}, 1, {}, "/h", "/c"};
  view.background = true;
  view.attached = 2;
  view.busy = true;
  SwapView swap;
  swap.phase = SwapPhase::kDone;
  swap.target.commit = "h";
  swap.started_at = 5;
  view.swap = swap;
  // Present but false, which must print as "keepsAgents":false. A writer that tested the value
  // instead of its presence would drop the key.
  view.keeps_agents = false;
  return view;
}

TEST(KeeperView, FreshKeeperLeavesOptionalsOut) {
  // Plain members are printed even when zero or false; `build`, `hostPid`, `source`, `swap` and
  // `keepsAgents` are absent and leave no key, not even a null.
  EXPECT_EQ(text_of(keeper_view_json(fresh_view())),
            "{\"attached\":0,\"background\":false,\"busy\":false,"
            "\"keeper\":{\"dataDir\":\"/home/u/.norvanta\",\"pid\":4321,\"protocol\":1,"
            "\"startedAt\":1700000000,\"version\":\"0.1.0-beta.15\"},"
            "\"status\":{\"state\":\"starting\"}}");
}

TEST(KeeperView, FullViewPrintsKeysInByteOrderAndRoundTrips) {
  const KeeperView view = full_view();
  const std::string text = text_of(keeper_view_json(view));
  // The swap prints `rolledBack` as false but leaves out the members that were not set, such as
  // `from` and `message`. In the outer object "keeper" precedes "keepsAgents" because e sorts
  // before s at the fifth letter.
  EXPECT_EQ(text,
            "{\"attached\":2,\"background\":true,\"busy\":true,\"hostPid\":777,"
            "\"keeper\":{\"build\":{\"commit\":\"k\",\"version\":\"1.0\"},"
            "\"dataDir\":\"/home/u/.norvanta\",\"pid\":4321,\"protocol\":1,"
            "\"startedAt\":1700000000,\"version\":\"0.1.0-beta.15\"},\"keepsAgents\":false,"
            "\"source\":{\"builtAt\":\"t\",\"commit\":\"h\",\"copyDir\":\"/c\",\"hostDir\":\"/h\","
            "\"protocolVersion\":1},\"status\":{\"port\":40000,\"state\":\"ready\","
            "\"token\":\"door-token\"},\"swap\":{\"phase\":\"done\",\"rolledBack\":false,"
            "\"startedAt\":5,\"target\":{\"commit\":\"h\"}}}");
  auto back = keeper_view_from_value(J(text));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back.value(), view);
  EXPECT_EQ(text_of(keeper_view_json(back.value())), text);
}

TEST(KeeperView, TextWriterPrintsWhatTheValuePrints) {
  // Together the four views cover the starting, ready, failed and restarting states, so each
  // status shape goes through both writers.
  std::vector<KeeperView> views = {fresh_view(), full_view()};
  KeeperView failed = full_view();
  // The text holds quotes, a line break and the byte 0xff, which is not valid UTF-8. The folder
  // below mixes a valid two-byte letter with a stray 0xfe. Both writers must escape and replace
  // these in the same way.
  failed.status = HostStatus::failed("node exited: \"x\"\n\xff bytes");
  failed.keeper.data_dir = "/home/\xc3\xa9\xfe";
  // Going through the swap pointer works because the copy came from full_view, which sets a swap;
  // fresh_view has none.
  failed.swap->from = BuildSource{"old", {}, {}, {}, "/b", {}, {}};
  failed.swap->message = "rolled back";
  failed.swap->rolled_back = true;
  failed.swap->cut = {"agent-1", "agent-2"};
  failed.swap->keeper_message = "k";
  failed.swap->refused = "no-content";
  failed.swap->phase = SwapPhase::kFailed;
  // Stores a copy, so changes made to `failed` after this line would not be tested.
  views.push_back(failed);
  KeeperView restarting = fresh_view();
  restarting.status = HostStatus::restarting(3);
  restarting.keeps_agents = true;
  views.push_back(restarting);
  for (const auto& view : views) {
    std::string text;
    JsonSortedText writer;
    keeper_view_fields(view, writer);
    // The text is handed over only here, so `text` stays empty until finish is called.
    writer.finish(text);
    // The replace handler turns invalid bytes into the U+FFFD character; the default handler of
    // dump would throw on them. An indent of -1 keeps the output on one line, and false leaves
    // non-ASCII letters unescaped.
    EXPECT_EQ(text, keeper_view_json(view).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(KeeperView, ReaderTable) {
  const std::string k =
      "{\"pid\":1,\"protocol\":1,\"version\":\"v\",\"startedAt\":2,\"dataDir\":\"/d\"}";
  const std::string s = "{\"state\":\"starting\"}";
  // The array rows fix the order as keeper, status, hostPid, source, background, attached, busy,
  // swap, keepsAgents. All nine places are needed, so eight elements fail even though the missing
  // one could be null. With an empty keeper object the error is about `pid`, although `background`
  // is missing as well: the nested record is reported first.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"{\"keeper\":" + k + ",\"status\":" + s +
           ",\"background\":false,\"attached\":0,"
           "\"busy\":false}",
       "ok"},
      {"{\"keeper\":" + k + ",\"status\":" + s + ",\"attached\":0,\"busy\":false}",
       "missing field `background`"},
      {"{\"keeper\":" + k + ",\"status\":" + s +
           ",\"background\":false,\"attached\":0,"
           "\"busy\":false,\"hostPid\":null,\"source\":null,\"swap\":null,\"keepsAgents\":null}",
       "ok"},
      {"{}", "missing field `keeper`"},
      {"{\"keeper\":{},\"status\":" + s + "}", "missing field `pid`"},
      {"{\"keeper\":" + k + ",\"status\":{},\"background\":false,\"attached\":0,\"busy\":false}",
       "missing field `state`"},
      {"{\"keeper\":" + k + ",\"status\":" + s +
           ",\"background\":false,\"attached\":-1,"
           "\"busy\":false}",
       "invalid value: integer `-1`, expected usize"},
      {"{\"keeper\":" + k + ",\"status\":" + s +
           ",\"background\":false,\"attached\":0,"
           "\"busy\":false,\"hostPid\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"[" + k + "," + s + ",null,null,false,0,false,null,null]", "ok"},
      {"[" + k + "," + s + ",null,null,false,0,false,null]",
       "invalid length 8, expected struct KeeperView with 9 elements"},
      {"[" + k + "," + s + ",null,null,false,0,false,null,null,1]",
       "invalid length 10, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct KeeperView"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(keeper_view_from_value(J(json))), expected) << json;
  }
  // Row 2 is the one with four explicit nulls, picked by index, so rows added before it would
  // shift this check. Reading "ok" is not enough there: the nulls must also come out as empty
  // optionals.
  auto v = keeper_view_from_value(J(rows[2].first));
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->host_pid || v->source || v->swap || v->keeps_agents);
}

TEST(KeeperInfo, ReaderTable) {
  // In array form `build` is the sixth element and must be there, if only as null. A build that is
  // present needs a commit: null is fine, but an empty object is an error.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"{\"pid\":1,\"protocol\":1,\"version\":\"v\",\"startedAt\":2,\"dataDir\":\"/d\"}", "ok"},
      {"{\"pid\":1,\"protocol\":1,\"version\":\"v\",\"startedAt\":2,\"dataDir\":\"/d\","
       "\"build\":null}",
       "ok"},
      {"{\"pid\":1,\"protocol\":1,\"version\":\"v\",\"startedAt\":2,\"dataDir\":\"/d\","
       "\"build\":{}}",
       "missing field `commit`"},
      {"{\"pid\":1,\"protocol\":1,\"version\":\"v\",\"dataDir\":\"/d\"}",
       "missing field `startedAt`"},
      {"[1,1,\"v\",2,\"/d\",null]", "ok"},
      {"[1,1,\"v\",2,\"/d\",[\"c\"]]", "ok"},
      {"[1,1,\"v\",2,\"/d\"]", "invalid length 5, expected struct KeeperInfo with 6 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct KeeperInfo"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(keeper_info_from_value(J(json))), expected) << json;
  }
  // Only the pid matters to a keeper that finds the lock held; a value that carries more reads.
  auto info = keeper_info_from_value(J(rows[5].first));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->build->commit, "c");
}

}  // namespace
}  // namespace nv
