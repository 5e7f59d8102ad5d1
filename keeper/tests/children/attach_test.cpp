// Attach streams and child input with real children: terminals and pipes, reader replacement
// with replay, input framing and bounds, the buffers under their caps, resizes, and readers that
// leave or vanish.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "harness.h"
#include "pattern.h"

namespace nv::children_test {
namespace {

std::string attach_line(const std::string& id, const std::string& stream = "out") {
  return Json{{"op", "attach"}, {"protocol", 1}, {"id", id}, {"stream", stream}}.dump() + "\n";
}

bool has(const std::string& data, std::string_view needle) {
  return data.find(needle) != std::string::npos;
}

Json shell_env() {
  return {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
}

TEST(ChildrenAttach, PtyRoundTripWithKeystrokesInTheAttachWrite) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pty"}, {"cmd", "sh"}, {"cwd", "/"}, {"env", shell_env()}})["ok"],
            true);
  auto a = attach(run.sock(), "c1", "out", nullptr, "echo hi-$((40+2))\n");
  EXPECT_TRUE(a->read_until([](const std::string& d) { return has(d, "hi-42"); }));
}

TEST(ChildrenAttach, NewReaderReplacesTheOldAndGetsTheTerminalReplayed) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pty"},
                       {"cmd", "sh"},
                       {"cwd", "/"},
                       {"env", shell_env()},
                       {"args", {"-c", "printf 'line-%s\\n' 1 2 3; exec sleep 30"}}})["ok"],
            true);
  auto first = attach(run.sock(), "c1");
  ASSERT_TRUE(first->read_until([](const std::string& d) { return has(d, "line-3"); }));
  Json reply;
  auto second = attach(run.sock(), "c1", "out", &reply);
  EXPECT_EQ(reply["child"]["attached"], true);
  EXPECT_TRUE(first->wait_eof());
  EXPECT_TRUE(second->read_until(
      [](const std::string& d) { return has(d, "line-1") && has(d, "line-3"); }));
}

TEST(ChildrenAttach, PipesInputGoesInWholeLines) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/cat"}, {"cwd", "/"}})["ok"], true);
  auto a = attach(run.sock(), "c1");
  a->send("abc");
  a->drain_for(300ms);
  EXPECT_EQ(a->data(), "");
  a->send("\n");
  EXPECT_TRUE(a->read_until([](const std::string& d) { return d == "abc\n"; }));
}

TEST(ChildrenAttach, CloseStdinAfterQueuedInputDeliversItAll) {
  ServiceRun run;
  // Connected before the control connection, so its input is always read first in a pass.
  Client input(run.sock());
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", "/bin/sh"},
                       {"cwd", "/"},
                       {"args", {"-c", "sleep 0.2; exec wc -c"}},
                       {"env", shell_env()}})["ok"],
            true);
  std::string line(1023, 'i');
  line += '\n';
  std::string mib;
  for (int i = 0; i < 1024; ++i) mib += line;
  input.send(attach_line("c1") + mib);
  ASSERT_TRUE(input.read_line());
  EXPECT_EQ(c->request({{"op", "close_stdin"}, {"id", "c1"}}), Json({{"ok", true}}));
  EXPECT_TRUE(input.read_until([](const std::string& d) { return d == "1048576\n"; }));
  EXPECT_TRUE(input.wait_eof());
}

TEST(ChildrenAttach, InputWithoutLineFeedReachesTheChildWhenTheHostStopsSending) {
  ServiceRun run;
  Client input(run.sock());
  auto c = control(run.sock());
  ASSERT_EQ(
      spawn(*c, {{"kind", "pipes"}, {"cmd", "/usr/bin/wc"}, {"args", {"-c"}}, {"cwd", "/"}})["ok"],
      true);
  input.send(attach_line("c1") + std::string(9 << 20, 'x'));
  ASSERT_TRUE(input.read_line());
  input.half_close();
  // A departing reader of a finished line is closed once its last input was taken.
  ASSERT_TRUE(input.wait_eof());
  EXPECT_EQ(c->request({{"op", "close_stdin"}, {"id", "c1"}}), Json({{"ok", true}}));
  EXPECT_EQ(c->next_event()["code"], 0);
  EXPECT_EQ(read_stream(run.sock(), "c1"), "9437184\n");
}

TEST(ChildrenAttach, PasteLargerThanTheInputQueueIsNotLeftBehind) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(
      spawn(*c, {{"kind", "pty"},
                 {"cmd", "sh"},
                 {"cwd", "/"},
                 {"env", shell_env()},
                 {"args",
                  {"-c", "stty raw -echo; echo ready; sleep 0.3; head -c 9437184 | wc -c"}}})["ok"],
      true);
  auto a = attach(run.sock(), "c1");
  ASSERT_TRUE(a->read_until([](const std::string& d) { return has(d, "ready"); }));
  a->send(std::string(9 << 20, 'p'));
  // Nine megabytes through a terminal: far slower than a pipe on a loaded sanitizer build.
  EXPECT_TRUE(a->read_until([](const std::string& d) { return has(d, "9437184"); }, kLongWait));
}

TEST(ChildrenAttach, InputOnTheErrorStreamIsDiscarded) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/cat"}, {"cwd", "/"}})["ok"], true);
  auto out = attach(run.sock(), "c1");
  auto err = attach(run.sock(), "c1", "err");
  err->send("leak\n");
  out->drain_for(300ms);
  out->send("fine\n");
  EXPECT_TRUE(out->read_until([](const std::string& d) { return has(d, "fine\n"); }));
  EXPECT_EQ(out->data(), "fine\n");
}

TEST(ChildrenAttach, FinishedStreamIsDeliveredThenEnds) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", probe()},
                       {"args", {"lines", "1000", "100"}},
                       {"cwd", "/"}})["ok"],
            true);
  EXPECT_EQ(c->next_event()["code"], 0);
  std::string out = read_stream(run.sock(), "c1");
  EXPECT_EQ(out.size(), 100000u);
  // Attaching again to a stream fully delivered: the reply, then the end.
  Json reply;
  auto again = attach(run.sock(), "c1", "out", &reply);
  EXPECT_EQ(reply["child"]["alive"], false);
  EXPECT_TRUE(again->wait_eof());
  EXPECT_EQ(again->data(), "");
}

TEST(ChildrenAttach, LinesStopsReadingAtItsCapAndLosesNothing) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", probe()},
                       {"args", {"lines", "80000", "1024"}},
                       {"cwd", "/"}})["ok"],
            true);
  // 64 MB through a pipe into the buffer: on a sanitizer build of a loaded machine this took over
  // the usual 20 s, so the limit is one that only a stopped child or service reaches.
  uint64_t buffered = 0;
  ASSERT_TRUE(eventually(
      [&] {
        buffered = c->request({{"op", "list"}})["children"][0]["buffered"];
        return buffered >= 67108864;
      },
      kLongWait));
  Json view = c->request({{"op", "list"}})["children"][0];
  EXPECT_EQ(view["alive"], true);
  EXPECT_LT(view["buffered"].get<uint64_t>(), 67108864u + 65536u);
  std::string out = read_stream(run.sock(), "c1");
  ASSERT_EQ(out.size(), 80000u * 1024u);
  for (size_t i = 1023; i < out.size(); i += 1024) ASSERT_EQ(out[i], '\n') << i;
}

// Megabytes of distinct lines arrive byte for byte, whether the reader streams them as they come
// or takes them all from the buffer after the child has ended.
TEST(ChildrenAttach, ManyLinesArriveByteForByte) {
  std::string expected;
  for (int i = 1; i <= 2000000; ++i) expected += std::to_string(i) + "\n";
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "buffered");
    ServiceRun run;
    auto c = control(run.sock());
    // The pause lets a streaming reader attach before the first line.
    ASSERT_EQ(
        spawn(*c,
              {{"kind", "pipes"},
               {"cmd", "/bin/sh"},
               {"cwd", "/"},
               {"env", shell_env()},
               {"args",
                {"-c", streaming ? "sleep 0.2; exec seq 1 2000000" : "exec seq 1 2000000"}}})["ok"],
        true);
    std::unique_ptr<Client> reader;
    if (streaming) {
      reader = attach(run.sock(), "c1");
    } else {
      EXPECT_EQ(c->next_event()["code"], 0);
      reader = attach(run.sock(), "c1");
    }
    ASSERT_TRUE(reader->wait_eof(kLongWait));
    ASSERT_EQ(reader->data().size(), expected.size());
    EXPECT_TRUE(reader->data() == expected);
  }
}

TEST(ChildrenAttach, LineLongerThanTheBufferDoesNotStopTheChild) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", probe()},
                       {"args", {"bytes", "70000000"}},
                       {"cwd", "/"}})["ok"],
            true);
  // 64 MB through a pipe into the buffer: minutes only on a sanitizer build of a machine loaded
  // many times over, so the limit is one that only a stopped child reaches.
  ASSERT_TRUE(eventually(
      [&] {
        return c->request({{"op", "list"}})["children"][0]["buffered"].get<uint64_t>() >= 67108864;
      },
      kLongWait));
  std::string out = read_stream(run.sock(), "c1");
  EXPECT_EQ(out.size(), 70000000u);
  EXPECT_EQ(c->next_event()["code"], 0);
}

std::string pattern_text(uint64_t from, uint64_t to) {
  std::string out;
  for (uint64_t i = from; i < to; ++i) out.push_back(pattern_byte(i));
  return out;
}

// Nobody watching, a terminal keeps its newest 262144 bytes for every later reader; a pipes
// child's stderr keeps its newest bytes for the first reader only.
TEST(ChildrenAttach, RingReplaysAndTailForgetsUnderTheirCaps) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(
      spawn(
          *c,
          {{"kind", "pty"}, {"cmd", probe()}, {"args", {"pattern", "300000"}}, {"cwd", "/"}})["ok"],
      true);
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", "/bin/sh"},
                       {"cwd", "/"},
                       {"args", {"-c", "exec \"$0\" pattern 300000 1>&2", probe()}}})["ok"],
            true);
  c->next_event();
  c->next_event();
  std::string newest = pattern_text(300000 - 262144, 300000);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(read_stream(run.sock(), "c1") == newest);
  EXPECT_TRUE(read_stream(run.sock(), "c2", "err") == newest);
  EXPECT_EQ(read_stream(run.sock(), "c2", "err"), "");
}

// Takes the stream from the socket into check until it has followed `until` bytes, the stream
// ends or nothing comes for a while; false unless `until` was reached.
bool follow_stream(int fd, PatternCheck& check, uint64_t until) {
  std::vector<char> chunk(65536);
  while (check.next() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
      return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), until - check.next()));
    ssize_t n = ::recv(fd, chunk.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    check.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  return true;
}

// A terminal writing far more than its ring holds, read by a reader that falls behind again and
// again (it stops until the ring is full of bytes it has not received): every byte arrives once,
// in order. While a reader is attached the child waits for it instead of the ring dropping what
// it has not yet sent.
TEST(ChildrenAttach, WatchedTerminalLosesNothingWhenItsReaderFallsBehind) {
  // 128 rings' worth, fallen behind eight times: more would only repeat the same rounds.
  constexpr uint64_t kTotal = 32ull << 20;
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pty"},
                       {"cmd", probe()},
                       {"args", {"pattern", std::to_string(kTotal), "wait"}},
                       {"cwd", "/"}})["ok"],
            true);
  auto a = attach(run.sock(), "c1");
  ASSERT_TRUE(a->read_until([](const std::string& d) { return d == "R"; }));
  a->send("g");
  PatternCheck check;
  for (uint64_t stop = 1ull << 20; stop < kTotal; stop += 4ull << 20) {
    ASSERT_TRUE(follow_stream(a->fd(), check, stop))
        << "ended at " << check.next() << ", first wrong byte at "
        << check.first_wrong().value_or(0);
    // Fallen behind: everything between the child and this reader is now waiting for it.
    ASSERT_TRUE(eventually([&] {
      return c->request({{"op", "list"}})["children"][0]["buffered"].get<uint64_t>() >= 262144;
    }));
  }
  ASSERT_TRUE(follow_stream(a->fd(), check, kTotal))
      << "ended at " << check.next() << ", first wrong byte at " << check.first_wrong().value_or(0);
  EXPECT_EQ(check.first_wrong(), std::nullopt);
  EXPECT_TRUE(a->wait_eof());
  EXPECT_EQ(a->data(), "R");
  EXPECT_EQ(c->next_event()["code"], 0);
}

TEST(ChildrenAttach, ResizeReachesTheTerminal) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pty"}, {"cmd", "sh"}, {"cwd", "/"}, {"env", shell_env()}})["ok"],
            true);
  EXPECT_EQ(c->request({{"op", "resize"}, {"id", "c1"}, {"cols", 100}, {"rows", 30}}),
            Json({{"ok", true}}));
  auto a = attach(run.sock(), "c1", "out", nullptr, "stty size\n");
  EXPECT_TRUE(a->read_until([](const std::string& d) { return has(d, "30 100"); }));
  a->send("exit\n");
  EXPECT_EQ(c->next_event()["code"], 0);
  // Once the terminal's output has ended there is nothing left to size.
  EXPECT_TRUE(eventually([&] {
    return c->request({{"op", "resize"}, {"id", "c1"}, {"cols", 90}, {"rows", 20}}) ==
           Json({{"exited", true}, {"ok", true}});
  }));
}

TEST(ChildrenAttach, ReaderThatVanishesMidStreamLeavesWholeLinesForTheNext) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", probe()},
                       {"args", {"lines", "100000", "100"}},
                       {"cwd", "/"}})["ok"],
            true);
  {
    auto gone = attach(run.sock(), "c1");
    ASSERT_TRUE(gone->read_until([](const std::string& d) { return d.size() >= 200000; }));
    gone->close();
  }
  ASSERT_TRUE(eventually([&] {
    return c->request({{"op", "list"}})["children"][0]["attached"] == false;
  }));
  std::string rest = read_stream(run.sock(), "c1");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.size() % 100, 0u);
  for (size_t i = 99; i < rest.size(); i += 100) ASSERT_EQ(rest[i], '\n') << i;
  // A hello connection that leaves at once does no harm either.
  { Client quick(run.sock()); }
  EXPECT_EQ(c->request({{"op", "list"}})["ok"], true);
}

}  // namespace
}  // namespace nv::children_test
