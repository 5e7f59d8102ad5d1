/*
 * Pins the JSON form of a reactor's state, with its children, connections and sweeps nested
 * inside. Sample records go through write, parse and read to show that nothing is lost, and
 * through exact prints to fix key names and order. Tables then feed the readers altered input and
 * compare the outcome with "ok" or the exact error text. The child table starts from pipes_child()
 * through child_with(), so a change to that sample also changes the table's input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keeper/children/snapshot.h"
#include "test_util.h"

namespace nv {
namespace {

using testing::J;
using testing::outcome;
using testing::text_of;

// Gives every optional field a value. The two buffers differ in every member, so a reader or
// writer that mixed up out and err would fail the round trip.
ChildState pipes_child() {
  ChildState c;
  c.n = 1;
  c.kind = ChildKind::kPipes;
  c.pid = 4000;
  c.cmd = "/usr/bin/make";
  c.args = {"-j", "4"};
  c.cwd = "/src";
  c.started_ms = 1700000000123;
  // The tag is free-form JSON; nesting, a negative number and a fraction check that it survives
  // unchanged, number kinds included.
  c.tag = J("{\"session\":\"s1\",\"n\":[1,-2,3.5]}");
  c.cols = 80;
  c.rows = 24;
  c.stdin_fd = 1;
  c.out_fd = 2;
  c.err_fd = 3;
  c.out = BufState{BufPolicy::kLines, 67108864, 10, 20, 15, false, 0};
  c.out_data = 0;
  c.err = BufState{BufPolicy::kTail, 262144, 0, 0, 0, true, 7};
  c.err_data = 1;
  c.out_reader = 5;
  c.err_reader = 6;
  c.inbuf = 2;
  c.close_stdin = true;
  // The exit itself is present while its signal is absent, so the round trip covers an optional
  // inside an optional.
  c.exit = ExitStatus{1, std::nullopt};
  c.exited_ms_ago = 250;
  return c;
}

// Leaves all optional fields unset and keeps the defaults for args, cols, rows, started_ms and
// close_stdin, which the exact print further down relies on.
ChildState bare_child() {
  ChildState c;
  c.n = 2;
  c.kind = ChildKind::kPty;
  c.pid = -1;
  c.cmd = "sh";
  c.cwd = "/";
  // A JSON null is still a value here: the key is written as null, and the reader refuses a child
  // without it.
  c.tag = nullptr;
  c.out = BufState{BufPolicy::kRing, 262144, 0, 0, 0, false, 0};
  c.err = BufState{BufPolicy::kTail, 262144, 0, 0, 0, true, 0};
  c.out_data = 3;
  c.err_data = 4;
  c.inbuf = 5;
  return c;
}

// Has one connection in each role, and sweeps with both a negative and a positive group number.
// The data and buffer numbers run from 0 to 11 without repeats: 0 to 2 in the first child, 3 to 5
// in the second, 6 to 11 in the connections. Keep them distinct when adding entries, so that
// swapped fields show up.
ReactorState full_state() {
  ReactorState s;
  s.listener = 0;
  s.next_child = 3;
  s.next_conn = 7;
  s.children = {pipes_child(), bare_child()};
  s.conns = {ConnState{4, 4, RoleState::hello(), 6, 7}, ConnState{5, 5, RoleState::control(), 8, 9},
             ConnState{6, 6, RoleState::attach(1, ChildStream::kErr, true), 10, 11}};
  s.sweeps = {SweepState{-4000, 0}, SweepState{77, 1000}};
  return s;
}

ReactorState bare_state() {
  ReactorState s;
  s.listener = 0;
  s.next_child = 1;
  s.next_conn = 1;
  return s;
}

void expect_round_trip(const ReactorState& state) {
  // Goes through printed text and not just the value tree, so the reader gets what a parser
  // yields, for example for numbers and nulls.
  const std::string text = text_of(reactor_state_to_value(state));
  auto back = reactor_state_from_value(J(text));
  // A failed ASSERT leaves only this helper, not the calling test, so a caller's later checks
  // still run.
  ASSERT_TRUE(back.ok()) << back.message() << "\n" << text;
  EXPECT_EQ(back.value(), state);
  // The second print must match the first byte for byte, which also covers anything the record
  // comparison might not look at.
  EXPECT_EQ(text_of(reactor_state_to_value(back.value())), text);
}

TEST(ReactorState, RoundTripWithEveryOptionalPresent) {
  expect_round_trip(full_state());
}

TEST(ReactorState, RoundTripWithEveryOptionalAbsent) {
  expect_round_trip(bare_state());
  ReactorState s = bare_state();
  s.children = {bare_child()};
  expect_round_trip(s);
}

TEST(ReactorState, PrintedKeyOrders) {
  // Empty lists are printed as [], so all six keys are present even in a bare state.
  EXPECT_EQ(text_of(reactor_state_to_value(bare_state())),
            "{\"children\":[],\"conns\":[],\"listener\":0,\"next_child\":1,\"next_conn\":1,"
            "\"sweeps\":[]}");
  // Keys come out in byte order, not in the order of the struct. Unlike a build source, a child
  // writes its absent optionals as null. The member stdin_fd is stored under the key "stdin", and
  // a buffer's cap sits inside its policy, under the policy's name.
  EXPECT_EQ(text_of(child_state_to_value(bare_child())),
            "{\"args\":[],\"close_stdin\":false,\"cmd\":\"sh\",\"cols\":0,\"cwd\":\"/\","
            "\"err\":{\"base\":0,\"cursor\":0,\"dropped\":0,\"eof\":true,\"line_start\":0,"
            "\"policy\":{\"Tail\":{\"cap\":262144}}},\"err_data\":4,\"err_fd\":null,"
            "\"err_reader\":null,\"exit\":null,\"exited_ms_ago\":null,\"inbuf\":5,"
            "\"kind\":\"pty\",\"n\":2,\"out\":{\"base\":0,\"cursor\":0,\"dropped\":0,"
            "\"eof\":false,\"line_start\":0,\"policy\":{\"Ring\":{\"cap\":262144}}},"
            "\"out_data\":3,\"out_fd\":null,\"out_reader\":null,\"pid\":-1,\"rows\":0,"
            "\"started_ms\":0,\"stdin\":null,\"tag\":null}");
  // Only an attach carries fields beside the "role" key; hello and control print that key alone.
  EXPECT_EQ(text_of(role_state_to_value(RoleState::attach(3, ChildStream::kOut, false))),
            "{\"child\":3,\"detaching\":false,\"role\":\"attach\",\"which\":\"out\"}");
  EXPECT_EQ(text_of(role_state_to_value(RoleState::control())), "{\"role\":\"control\"}");
  // Id and fd differ here, 4 and 5, whereas full_state() uses equal ones, so this is the check
  // that would notice the two being swapped.
  EXPECT_EQ(text_of(conn_state_to_value(ConnState{4, 5, RoleState::hello(), 6, 7})),
            "{\"fd\":5,\"id\":4,\"rbuf\":6,\"role\":{\"role\":\"hello\"},\"wbuf\":7}");
  EXPECT_EQ(text_of(snapshot_sweeps({SweepState{-5, 10}})), "[{\"due_in_ms\":10,\"pgid\":-5}]");
  EXPECT_EQ(text_of(exit_status_json(ExitStatus{})), "{\"code\":null,\"signal\":null}");
  EXPECT_EQ(text_of(exit_status_json(ExitStatus{std::nullopt, 9})), "{\"code\":null,\"signal\":9}");
}

TEST(ReactorState, ReaderTable) {
  // Sweeps alone may be missing: an object without the key and a five-element array both read,
  // though the error for four elements still names 6. An explicit null is not the same as missing
  // and is refused. An error inside a nested child, connection or sweep comes out as its own text,
  // with no hint of which entry caused it.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"{\"listener\":0,\"next_child\":1,\"next_conn\":1,\"children\":[],\"conns\":[]}", "ok"},
      {"[0,1,1,[],[]]", "ok"},
      {"[0,1,1,[],[],[[5,1000]]]", "ok"},
      {"[0,1,1,[]]", "invalid length 4, expected struct ReactorState with 6 elements"},
      {"[0,1,1,[],[],[],0]", "invalid length 7, expected fewer elements in array"},
      {"{\"listener\":0,\"next_child\":1,\"next_conn\":1,\"children\":[]}",
       "missing field `conns`"},
      {"{\"listener\":0,\"next_child\":1,\"next_conn\":1,\"children\":[],\"conns\":[],"
       "\"sweeps\":null}",
       "invalid type: null, expected a sequence"},
      {"{\"listener\":0,\"next_child\":1,\"next_conn\":1,\"children\":{},\"conns\":[]}",
       "invalid type: map, expected a sequence"},
      {"{\"listener\":0,\"next_child\":-1,\"next_conn\":1,\"children\":[],\"conns\":[]}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"listener\":0,\"next_child\":1,\"next_conn\":1,\"children\":[7],\"conns\":[]}",
       "invalid type: integer `7`, expected struct ChildState"},
      {"{\"listener\":0,\"next_child\":1,\"next_conn\":1,\"children\":[],\"conns\":[[1,2]]}",
       "invalid length 2, expected struct ConnState with 5 elements"},
      {"{\"listener\":0,\"next_child\":1,\"next_conn\":1,\"children\":[],\"conns\":[],"
       "\"sweeps\":[[5]]}",
       "invalid length 1, expected struct SweepState with 2 elements"},
      {"null", "invalid type: null, expected struct ReactorState"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(reactor_state_from_value(J(json))), expected) << json;
  }
  // These lines use the first three rows by index, so those rows must stay at the front: the first
  // two have no sweeps and read as an empty list, the third has one.
  EXPECT_TRUE(reactor_state_from_value(J(rows[0].first))->sweeps.empty());
  EXPECT_TRUE(reactor_state_from_value(J(rows[1].first))->sweeps.empty());
  EXPECT_EQ(reactor_state_from_value(J(rows[2].first))->sweeps,
            (std::vector<SweepState>{{5, 1000}}));
}

// A child's object with one key replaced, or removed when `value` is empty.
std::string child_with(const std::string& key, const std::string& value) {
  Json v = child_state_to_value(pipes_child());
  // An empty string means removal, so a null has to be asked for with the text "null". The
  // difference matters for the tag, where null reads and a missing key fails.
  if (value.empty()) {
    v.erase(key);
  } else {
    v[key] = J(value);
  }
  return text_of(v);
}

TEST(ChildState, ReaderTable) {
  // Integers are checked against their width: pid takes -2147483648 but not 2147483648, and cols
  // stops at 65535. A kind is a name or a one-key map holding null. A buffer policy needs a
  // one-key map holding an object with a cap; a bare name, an array or null is refused, while an
  // extra key inside is ignored. Several rows leave out the buffer's other fields, which works
  // because the policy's error is reported before any missing field.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {child_with("stdin", "null"), "ok"},
      {child_with("stdin", ""), "ok"},
      {child_with("out_fd", ""), "ok"},
      {child_with("err_reader", ""), "ok"},
      {child_with("exit", ""), "ok"},
      {child_with("exited_ms_ago", ""), "ok"},
      {child_with("tag", ""), "missing field `tag`"},
      {child_with("tag", "null"), "ok"},
      {child_with("args", ""), "missing field `args`"},
      {child_with("pid", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {child_with("pid", "-2147483648"), "ok"},
      {child_with("cols", "65536"), "invalid value: integer `65536`, expected u16"},
      {child_with("n", "-3"), "invalid value: integer `-3`, expected u64"},
      {child_with("n", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {child_with("kind", "{\"pty\":null}"), "ok"},
      {child_with("kind", "{\"pty\":{}}"), "invalid type: map, expected unit"},
      {child_with("kind", "\"tty\""), "unknown variant `tty`, expected `pipes` or `pty`"},
      {child_with("kind", "[]"), "invalid type: sequence, expected string or map"},
      {child_with("kind", "{\"pty\":null,\"pipes\":null}"),
       "invalid value: map, expected map with a single key"},
      {child_with("exit", "null"), "ok"},
      {child_with("exit", "{}"), "ok"},
      {child_with("exit", "[null,9]"), "ok"},
      {child_with("exit", "[1]"), "invalid length 1, expected struct ExitStatus with 2 elements"},
      {child_with("exit", "[1,null,3]"), "invalid length 3, expected fewer elements in array"},
      {child_with("exit", "{\"code\":1.0}"), "invalid type: floating point `1.0`, expected i32"},
      {child_with("exit", "5"), "invalid type: integer `5`, expected struct ExitStatus"},
      {child_with("out",
                  "{\"policy\":{\"Ring\":{\"cap\":262144,\"x\":1}},\"base\":0,"
                  "\"cursor\":0,\"line_start\":0,\"eof\":false,\"dropped\":0}"),
       "ok"},
      {child_with("out", "[{\"Tail\":{\"cap\":1}},0,0,0,false]"),
       "invalid length 5, expected struct BufState with 6 elements"},
      {child_with("out",
                  "{\"policy\":\"Ring\",\"base\":0,\"cursor\":0,\"line_start\":0,"
                  "\"eof\":false,\"dropped\":0}"),
       "invalid type: unit variant, expected struct variant"},
      {child_with("out",
                  "{\"policy\":{\"Ring\":[262144]},\"base\":0,\"cursor\":0,"
                  "\"line_start\":0,\"eof\":false,\"dropped\":0}"),
       "invalid type: sequence, expected struct variant"},
      {child_with("out", "{\"policy\":{},\"base\":0}"),
       "invalid value: map, expected map with a single key"},
      {child_with("out", "{\"policy\":{\"Ring\":{\"cap\":1},\"Tail\":{\"cap\":1}}}"),
       "invalid value: map, expected map with a single key"},
      {child_with("out", "{\"policy\":{\"Lines\":{}}}"), "missing field `cap`"},
      {child_with("out", "{\"policy\":{\"Ring\":null}}"),
       "invalid type: null, expected struct variant"},
      {child_with("out", "{\"policy\":{\"Spiral\":{\"cap\":1}}}"),
       "unknown variant `Spiral`, expected one of `Lines`, `Ring`, `Tail`"},
      {child_with("out", "{\"policy\":7}"), "invalid type: integer `7`, expected string or map"},
      {child_with("out", "{\"policy\":{\"Ring\":{\"cap\":-1}}}"),
       "invalid value: integer `-1`, expected usize"},
      {child_with("out", "{\"base\":0}"), "missing field `policy`"},
  };
  for (const auto& [json, expected] : rows) {
    EXPECT_EQ(outcome(child_state_from_value(J(json))), expected) << json;
  }
}

TEST(ChildState, MissingAndNullOptionalsReadAsAbsentAndWriteBackAsNull) {
  Json v = child_state_to_value(pipes_child());
  // Removes each optional key in turn from a child that had them all, so a leftover value could
  // only come from the reader.
  for (const char* key :
       {"stdin", "out_fd", "err_fd", "out_reader", "err_reader", "exit", "exited_ms_ago"}) {
    v.erase(key);
  }
  auto c = child_state_from_value(v);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_FALSE(c->stdin_fd || c->out_fd || c->err_fd || c->out_reader || c->err_reader || c->exit ||
               c->exited_ms_ago);
  const Json back = child_state_to_value(c.value());
  for (const char* key :
       {"stdin", "out_fd", "err_fd", "out_reader", "err_reader", "exit", "exited_ms_ago"}) {
    // Stops before the lookup below when the key is missing, because indexing a const object with
    // an absent key is undefined in nlohmann::json.
    ASSERT_TRUE(back.contains(key)) << key;
    EXPECT_TRUE(back[key].is_null()) << key;
  }
  // A running child (exit null) differs from an exit whose code and signal are unknown ({}).
  auto unknown = child_state_from_value(J(child_with("exit", "{}")));
  ASSERT_TRUE(unknown.ok());
  ASSERT_TRUE(unknown->exit.has_value());
  EXPECT_EQ(*unknown->exit, ExitStatus{});
  EXPECT_EQ(text_of(child_state_to_value(unknown.value())["exit"]),
            "{\"code\":null,\"signal\":null}");
  // The unknown key "x" must not disturb the policy or the cap beside it.
  auto ring = child_state_from_value(
      J(child_with("out",
                   "{\"policy\":{\"Ring\":{\"cap\":262144,\"x\":1}},\"base\":0,\"cursor\":0,"
                   "\"line_start\":0,\"eof\":false,\"dropped\":0}")));
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(ring->out.policy, BufPolicy::kRing);
  EXPECT_EQ(ring->out.cap, 262144u);
  EXPECT_EQ(child_state_from_value(J(child_with("kind", "{\"pty\":null}")))->kind, ChildKind::kPty);
}

TEST(RoleState, ReaderTable) {
  struct Row {
    const char* json;
    std::string expected;
    // The default lets error rows leave the value out; the loop compares it only for rows that
    // expect "ok".
    RoleState value = {};
  };
  const std::string roles = "expected one of `hello`, `control`, `attach`";
  // In array form the role name comes first and the reported length counts only what follows it,
  // so ["attach",3,"out"] has length 2. Surplus elements are refused even for hello and control,
  // while surplus object keys are ignored. The stream name may also be a one-key map holding null
  // or an empty object; a child's kind accepts only the null.
  const std::vector<Row> rows = {
      {"{\"role\":\"attach\",\"child\":3,\"which\":\"err\",\"detaching\":false,\"zz\":1}", "ok",
       RoleState::attach(3, ChildStream::kErr, false)},
      {"{\"role\":\"attach\",\"child\":3,\"which\":\"err\"}", "missing field `detaching`"},
      {"\"attach\"", "invalid type: string \"attach\", expected internally tagged enum RoleState"},
      {"null", "invalid type: null, expected internally tagged enum RoleState"},
      {"[\"attach\",3,\"out\",true]", "ok", RoleState::attach(3, ChildStream::kOut, true)},
      {"[\"attach\",3,\"out\"]",
       "invalid length 2, expected struct variant RoleState::Attach with 3 elements"},
      {"[\"attach\",3,\"out\",true,1]", "invalid length 4, expected 3 elements in sequence"},
      {"[\"hello\"]", "ok", RoleState::hello()},
      {"[\"hello\",1]", "invalid length 1, expected 0 elements in sequence"},
      {"[\"control\",null,null]", "invalid length 2, expected 0 elements in sequence"},
      {"[]", "missing field `role`"},
      {"{}", "missing field `role`"},
      {"{\"role\":\"control\",\"child\":\"ignored\"}", "ok", RoleState::control()},
      {"{\"role\":1}", "invalid type: integer `1`, expected variant identifier"},
      {"{\"role\":\"Attach\"}", "unknown variant `Attach`, " + roles},
      {"[\"watch\"]", "unknown variant `watch`, " + roles},
      {"{\"role\":\"attach\",\"child\":3,\"which\":{\"out\":null},\"detaching\":true}", "ok",
       RoleState::attach(3, ChildStream::kOut, true)},
      {"{\"role\":\"attach\",\"child\":3,\"which\":{\"err\":{}},\"detaching\":true}", "ok",
       RoleState::attach(3, ChildStream::kErr, true)},
      {"{\"role\":\"attach\",\"child\":3,\"which\":{\"err\":{\"a\":1}},\"detaching\":true}",
       "invalid type: map, expected unit"},
      {"{\"role\":\"attach\",\"child\":3,\"which\":{\"err\":0},\"detaching\":true}",
       "invalid type: integer `0`, expected unit"},
      {"{\"role\":\"attach\",\"child\":3,\"which\":\"both\",\"detaching\":true}",
       "unknown variant `both`, expected `out` or `err`"},
      {"{\"role\":\"attach\",\"child\":-3,\"which\":\"out\",\"detaching\":true}",
       "invalid value: integer `-3`, expected u64"},
  };
  for (const Row& row : rows) {
    auto r = role_state_from_value(J(row.json));
    EXPECT_EQ(outcome(r), row.expected) << row.json;
    // Checks both sides, so a row that reads although an error was expected fails once on its
    // outcome and not again on an unset value.
    if (r.ok() && row.expected == "ok") {
      EXPECT_EQ(r.value(), row.value) << row.json;
    }
  }
}

TEST(SweepState, NegativeGroupsAndArrayForm) {
  // A negative group number is valid and keeps its sign. The lower limit is that of 32 bits:
  // -2147483649 is one below it and is refused.
  EXPECT_EQ(sweep_state_from_value(J("{\"pgid\":-7,\"due_in_ms\":0}")).value(),
            (SweepState{-7, 0}));
  EXPECT_EQ(sweep_state_from_value(J("[5,1000]")).value(), (SweepState{5, 1000}));
  EXPECT_EQ(outcome(sweep_state_from_value(J("[5,1000,1]"))),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(outcome(sweep_state_from_value(J("{\"pgid\":-2147483649,\"due_in_ms\":0}"))),
            "invalid value: integer `-2147483649`, expected i32");
}

TEST(ReactorState, KeyOrderOfTheInputDoesNotMatter) {
  const ReactorState s = full_state();
  const Json object = reactor_state_to_value(s);
  // The array form in declaration order reads to the same record.
  const Json array = Json::array({object["listener"], object["next_child"], object["next_conn"],
                                  object["children"], object["conns"], object["sweeps"]});
  EXPECT_EQ(reactor_state_from_value(array).value(), s);
  // Children given in array form too.
  ChildState c = pipes_child();
  const Json co = child_state_to_value(c);
  Json ca = Json::array();
  // This is the order in which the array reader takes its elements, not the byte order of the
  // printed object. A new child field needs its key here at the matching position, or the values
  // after it land in the wrong fields.
  for (const char* key :
       {"n",          "kind",  "pid",         "cmd",  "args",         "cwd",
        "started_ms", "tag",   "cols",        "rows", "stdin",        "out_fd",
        "err_fd",     "out",   "out_data",    "err",  "err_data",     "out_reader",
        "err_reader", "inbuf", "close_stdin", "exit", "exited_ms_ago"}) {
    ca.push_back(co.at(key));
  }
  EXPECT_EQ(child_state_from_value(ca).value(), c);
  // Index 22 is the last of the 23 elements, exited_ms_ago. The object form may leave that key
  // out, but the array form must have its full length, unlike the reactor's array, which may end
  // before sweeps.
  ca.erase(22);
  EXPECT_EQ(outcome(child_state_from_value(ca)),
            "invalid length 22, expected struct ChildState with 23 elements");
}

}  // namespace
}  // namespace nv
