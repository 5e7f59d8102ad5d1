// Pure helpers of the children service: child ids, signal names, optional numbers, wait status
// words, the process table's exit field, request line faults and the shutdown timeline.
#include <gtest/gtest.h>

#include "keeper/children/child_process.h"
#include "keeper/children/commands.h"
#include "keeper/children/protocol.h"

namespace nv::children {
namespace {

// An id is c and a decimal number that fits in 64 bits. One plus sign and leading zeros are
// accepted, so c7, c+7 and c007 name the same child. 18446744073709551616 is 2^64, one more than
// fits, and gives no id instead of wrapping round to 0.
TEST(ChildrenText, ChildIdParsing) {
  struct Row {
    Json value;
    std::optional<uint64_t> expected;
  } rows[] = {
      {"c12", 12},
      {"c+7", 7},
      {"c007", 7},
      {"c18446744073709551615", UINT64_MAX},
      {"c18446744073709551616", std::nullopt},
      {"c", std::nullopt},
      {"c+", std::nullopt},
      {"c-1", std::nullopt},
      {"c1.0", std::nullopt},
      {"C1", std::nullopt},
      {"c 1", std::nullopt},
      {"c++1", std::nullopt},
      {12, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_child_id(&row.value), row.expected) << row.value;
  EXPECT_EQ(parse_child_id(nullptr), std::nullopt);
}

// White space is trimmed first, including U+3000 and U+00A0. SIG is then dropped as often as it
// repeats: SIGSIGINT gives 2, while a bare SIG leaves no name and fails. Case matters, and a real
// signal such as STOP is still refused.
TEST(ChildrenText, SignalNameParsing) {
  struct Row {
    const char* text;
    std::optional<int> expected;
  } rows[] = {
      {"HUP", 1},
      {"SIGINT", 2},
      {"QUIT", 3},
      {"SIGKILL", 9},
      {"USR1", 10},
      {"USR2", 12},
      {"SIGTERM", 15},
      {"WINCH", 28},
      {" SIGSIGINT ", 2},
      {"\u3000TERM\u00a0", 15},
      {"sigint", std::nullopt},
      {"STOP", std::nullopt},
      {"SIG", std::nullopt},
      {"", std::nullopt},
      {"TERM1", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_signal_name(row.text), row.expected) << row.text;
}

// The exit lines in the service's log spell the code and signal this way.
TEST(ChildrenText, OptionalNumberText) {
  EXPECT_EQ(optional_number_text(0), "Some(0)");
  EXPECT_EQ(optional_number_text(-3), "Some(-3)");
  EXPECT_EQ(optional_number_text(std::nullopt), "None");
}

// The low seven bits hold the signal and the next byte up holds the exit code: 0x0300 is code 3.
// Bit 0x80 marks a core dump, so 0x008f is still signal 15. A low byte of 0x7f means stopped, not
// ended, hence neither value for 0x137f.
TEST(ChildrenText, WaitStatusWordDecoding) {
  struct Row {
    int word;
    std::optional<int> code;
    std::optional<int> signal;
  } rows[] = {
      {0x0000, 0, std::nullopt}, {0x0300, 3, std::nullopt},  {0xff00, 255, std::nullopt},
      {0x0009, std::nullopt, 9}, {0x008f, std::nullopt, 15}, {0x137f, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    WaitStatus s = decode_wait_status(row.word);
    EXPECT_EQ(s.code, row.code) << row.word;
    EXPECT_EQ(s.signal, row.signal) << row.word;
  }
}

// Builds a /proc/<pid>/stat line. The count includes the state as 1, so 49 ends just before the
// exit field and 50 makes it the last one. Every other number is its own position, so a parser
// that is off by one reads 49 or 51.
std::string stat_line(const std::string& name, const std::string& state, int fields_after_state,
                      const std::string& exit_field) {
  std::string s = "4242 (" + name + ") " + state;
  for (int i = 2; i <= fields_after_state; ++i)
    s += " " + (i == 50 ? exit_field : std::to_string(i));
  return s + "\n";
}

TEST(ChildrenText, ProcStatExitFieldOfAZombie) {
  auto zombie = exit_status_from_stat(stat_line("sh", "Z", 52, "768"));
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->code, 3);
  // The name itself holds ") Z (", so fields must be counted from the last closing parenthesis.
  // Counted from the first, position 50 would hold 48 instead of +9.
  auto killed = exit_status_from_stat(stat_line("a) Z (b", "Z", 50, "+9"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, 9);
  // No status comes from a process that is not a zombie, a line that stops short of the field, or
  // a field that is not a number.
  EXPECT_FALSE(exit_status_from_stat(stat_line("sh", "S", 52, "0")));
  EXPECT_FALSE(exit_status_from_stat(stat_line("sh", "Z", 49, "0")));
  EXPECT_FALSE(exit_status_from_stat(stat_line("sh", "Z", 52, "x1")));
  EXPECT_FALSE(exit_status_from_stat("no parenthesis Z 1 2 3"));
}

// A returned text means the line is refused; no value means it was parsed into out.
TEST(ChildrenText, RequestLineFaults) {
  Json out;
  EXPECT_FALSE(json_line_fault("{\"op\":\"list\"}\r\n", out));
  EXPECT_EQ(out["op"], "list");
  EXPECT_TRUE(json_line_fault("\n", out));
  EXPECT_TRUE(json_line_fault("{} {}\n", out));
  EXPECT_TRUE(json_line_fault("{\"a\":\"\xff\"}\n", out));
  // Nesting of 128 is the deepest accepted. The brackets are balanced, so depth alone decides
  // between the two cases.
  std::string deep(129, '[');
  EXPECT_EQ(json_line_fault(deep + std::string(129, ']') + "\n", out), "recursion limit exceeded");
  std::string fine(128, '[');
  EXPECT_FALSE(json_line_fault(fine + std::string(128, ']') + "\n", out));
  // Brackets inside strings do not count.
  EXPECT_FALSE(json_line_fault("{\"a\":\"" + deep + "\"}\n", out));
}

// With nothing running and no sweeps left, any phase finishes at once. Otherwise the answer is to
// wait until reached is true; then phase 0 sends TERM and phase 1 KILL. Phase 2 gives up if a
// child still runs, but finishes if only sweeps are left.
TEST(ChildrenText, ShutdownTimeline) {
  using A = ShutdownAction;
  struct Row {
    uint8_t phase;
    bool running;
    bool sweeps;
    bool reached;
    A expected;
  } rows[] = {
      {0, false, false, false, A::kFinish}, {1, false, false, true, A::kFinish},
      {0, true, false, false, A::kWait},    {0, false, true, false, A::kWait},
      {0, true, false, true, A::kTerm},     {0, false, true, true, A::kTerm},
      {1, true, false, true, A::kKill},     {1, true, true, false, A::kWait},
      {2, false, false, false, A::kFinish}, {2, false, true, true, A::kFinish},
      {2, false, true, false, A::kWait},    {2, true, false, false, A::kWait},
      {2, true, true, true, A::kGiveUp},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(shutdown_action(r.phase, r.running, r.sweeps, r.reached), r.expected)
        << int(r.phase) << r.running << r.sweeps << r.reached;
  }
}

}  // namespace
}  // namespace nv::children
