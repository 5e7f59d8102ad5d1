// The control socket's request handling in process, over socket pairs: every operation's answer
// and refusal, the line limits, attached windows and their events, the hand-over and poisoned
// paths, the idle rules, and keeper.json rewrites from many threads.
#include "keeper/server/control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "host_proc/supervisor.h"
#include "keeper/server/host_callbacks.h"
#include "keeper/server/host_launch.h"
#include "keeper/server/state.h"
#include "keeper/server/state_files.h"
#include "keeper/server/stop_idle.h"
#include "keeper/server/windows.h"
#include "keeper_harness.h"
#include "state_fixture.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using test::Fixture;

// Each row is one request line and the exact bytes that come back. An empty answer means the
// keeper sent nothing at all, which is what an empty request and a line that is not UTF-8 get.
TEST(ControlRequests, AnswersAndRefusals) {
  Fixture f;
  struct Row {
    std::string request;
    std::string answer;
  };
  std::vector<Row> rows = {
      {"{\"op\":\"settings\"}\n", "{\"background\":false,\"ok\":true}\n"},
      {"{\"op\":\"hello\"}\n", "{\"error\":\"unknown op \\\"hello\\\"\",\"ok\":false}\n"},
      {"{}\n", "{\"error\":\"unknown op \\\"\\\"\",\"ok\":false}\n"},
      {"\"status\"\n", "{\"error\":\"unknown op \\\"\\\"\",\"ok\":false}\n"},
      {"{\"op\":\"a\\nb\\u0001\"}\n",
       "{\"error\":\"unknown op \\\"a\\\\nb\\\\u{1}\\\"\",\"ok\":false}\n"},
      {"{\"op\":\"set_background\"}\n",
       "{\"error\":\"set_background needs on: true|false\",\"ok\":false}\n"},
      {"{\"op\":\"set_background\",\"on\":1}\n",
       "{\"error\":\"set_background needs on: true|false\",\"ok\":false}\n"},
      {"{\"op\":\"upgrade\",\"exe\":\"/x\"}\n",
       "{\"error\":\"upgrade needs a source with a host folder\",\"ok\":false}\n"},
      {"{\"op\":\"upgrade\",\"exe\":5}\n", "{\"error\":\"upgrade needs exe\",\"ok\":false}\n"},
      {"{\"op\":\"upgrade\",\"exe\":\"/x\",\"source\":{\"commit\":\"a\",\"hostDir\":\"/"
       "nonexistent\"}}\n",
       "{\"error\":\"upgrade needs a source with a host folder\",\"ok\":false}\n"},
      {"{\"op\":\"attach\"}\n",
       "{\"error\":\"keeper protocol mismatch (keeper 1, app 0)\",\"ok\":false}\n"},
      {"{\"op\":\"attach\",\"protocol\":-1}\n",
       "{\"error\":\"keeper protocol mismatch (keeper 1, app 0)\",\"ok\":false}\n"},
      {"", ""},
      {"\xc3\x28\n", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(f.exchange(row.request), row.answer) << row.request;
  // Text that lacks its newline is still answered, here as bad JSON. The rfind call with position
  // 0 asks whether the answer starts with the prefix; what follows is the parser's own message and
  // is left open.
  EXPECT_EQ(f.exchange("{\"op\":").rfind("{\"error\":\"not JSON: ", 0), 0u);
  EXPECT_EQ(f.state->in_flight.load(), 0u);
}

// The limit is 262144 bytes and counts the newline. A line of exactly that size is served, and one
// byte more gets no answer, whether the line is blank or a valid request.
TEST(ControlRequests, LineLimit) {
  Fixture f;
  std::string head = "{\"op\":\"settings\",\"p\":\"";
  // The 3 taken off stands for the closing quote, the brace and the newline. With a head of 22
  // bytes that leaves 262119 fill bytes, and 22 + 262119 + 3 = 262144.
  std::string exact = head + std::string(262144 - head.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(exact.size(), 262144u);
  EXPECT_EQ(f.exchange(exact), "{\"background\":false,\"ok\":true}\n");
  EXPECT_EQ(f.exchange(std::string(262144, ' ') + "\n"), "");
  // Taking off 2 instead of 3 adds one fill byte, so this otherwise valid request is 262145 bytes
  // long.
  std::string over = head + std::string(262144 - head.size() - 2, 'x') + "\"}\n";
  EXPECT_EQ(f.exchange(over), "");
}

// The grace comes from the request if it names one, then from the environment variable, then from
// the default of 60 s, and ends up between 1 and 300. So 1000 becomes 300, "+0" is read as 0 and
// raised to 1, and "abc" falls back to 60.
TEST(ControlRequests, RelaunchGraceTable) {
  struct Row {
    std::optional<uint64_t> requested;
    const char* env;
    uint64_t grace;
  };
  for (auto row : std::vector<Row>{{0, nullptr, 1},
                                   {1000, nullptr, 300},
                                   {std::nullopt, nullptr, 60},
                                   {std::nullopt, " 90 ", 90},
                                   {std::nullopt, "abc", 60},
                                   {std::nullopt, "+0", 1},
                                   {5, "90", 5}}) {
    // The environment belongs to the whole process, so a row without a value has to remove what an
    // earlier row set, and the variable is removed again after the loop for the request below and
    // for later tests.
    if (row.env)
      ::setenv("QV_KEEPER_RELAUNCH_SECS", row.env, 1);
    else
      ::unsetenv("QV_KEEPER_RELAUNCH_SECS");
    EXPECT_EQ(relaunch_grace_secs(row.requested), row.grace);
  }
  ::unsetenv("QV_KEEPER_RELAUNCH_SECS");
  Fixture f;
  // A graceSecs given as a string counts as not given: the answer is the default 60, not 10.
  EXPECT_EQ(f.exchange("{\"op\":\"relaunching\",\"graceSecs\":\"10\"}\n"),
            "{\"graceSecs\":60,\"ok\":true}\n");
  // lock() gives a result that may hold no guard, as with a poisoned state. The first dereference
  // takes the guard out of it and the arrow then reaches the guarded data.
  auto shared = f.state->shared.lock();
  ASSERT_TRUE((*shared)->relaunch_deadline);
}

// One request has three effects to check: the saved settings file, the rewritten keeper.json and
// the value that later requests see.
TEST(ControlRequests, SetBackgroundSavesPublishesAndRewritesKeeperJson) {
  Fixture f;
  EXPECT_EQ(f.exchange("{\"op\":\"set_background\",\"on\":true}\n"),
            "{\"background\":true,\"ok\":true}\n");
  EXPECT_EQ(*read_file(f.tmp.path() + "/keeper-settings.json"), "{\n  \"background\": true\n}\n");
  // Comparing a member with nullptr asks for a JSON null, so with no host process and no build
  // known these members are null here.
  auto json = nlohmann::json::parse(*read_file(f.tmp.path() + "/keeper.json"));
  EXPECT_EQ(json["background"], true);
  EXPECT_EQ(json["host"]["pid"], nullptr);
  EXPECT_EQ(json["host"]["state"], "starting");
  EXPECT_EQ(json["build"], nullptr);

  // A save that fails changes nothing.
  std::filesystem::remove(f.tmp.path() + "/keeper-settings.json");
  // A directory under the settings file's name makes the save fail, since a file can be neither
  // written to nor renamed over it. The entry inside keeps it from being removed as an empty
  // directory.
  std::filesystem::create_directory(f.tmp.path() + "/keeper-settings.json");
  std::filesystem::create_directory(f.tmp.path() + "/keeper-settings.json/x");
  std::string answer = f.exchange("{\"op\":\"set_background\",\"on\":false}\n");
  EXPECT_EQ(answer.rfind("{\"error\":\"could not save the setting: ", 0), 0u) << answer;
  // The setting in memory must still be the last one that was saved, or the running keeper and its
  // next start would disagree.
  EXPECT_EQ(f.exchange("{\"op\":\"settings\"}\n"), "{\"background\":true,\"ok\":true}\n");
}

// Requests from 50 threads end in an order nobody can predict, so the test does not ask which one
// won, only that file and memory agree on it.
TEST(ControlRequests, ConcurrentSetBackgroundRequestsLeaveTheFileAndTheSettingAlike) {
  Fixture f;
  constexpr int kRequests = 50;
  std::vector<std::thread> clients;
  // The vector has its full size before the threads start. Each thread writes only its own
  // element, so no lock is needed and nothing is moved under a running thread.
  std::vector<std::string> answers(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&f, &answers, i] {
      std::string on = i % 2 == 0 ? "true" : "false";
      answers[i] = f.exchange("{\"op\":\"set_background\",\"on\":" + on + "}\n");
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kRequests; ++i) {
    std::string on = i % 2 == 0 ? "true" : "false";
    EXPECT_EQ(answers[i], "{\"background\":" + on + ",\"ok\":true}\n") << i;
  }
  // The keeper is asked which value won, and the file is then held against that answer.
  std::string setting = f.exchange("{\"op\":\"settings\"}\n");
  bool on = setting == "{\"background\":true,\"ok\":true}\n";
  EXPECT_EQ(*read_file(f.tmp.path() + "/keeper-settings.json"),
            std::string("{\n  \"background\": ") + (on ? "true" : "false") + "\n}\n")
      << setting;
  // A leftover name with ".tmp-" would mean that a save had left its temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(f.tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A keeper state made without the keeper service's handlers refuses the build requests instead
// of reading them.
TEST(ControlRequests, BuildRequestsWithoutTheirHandlersAreRefused) {
  Fixture f;
  // Emptying the handlers turns the fixture's state into one that cannot serve build requests.
  f.state->build_requests = {};
  EXPECT_EQ(f.exchange("{\"op\":\"switch\"}\n"),
            "{\"error\":\"switch is not available in this keeper\",\"ok\":false}\n");
  EXPECT_EQ(f.exchange("{\"op\":\"upgrade\",\"exe\":\"/x\"}\n"),
            "{\"error\":\"upgrade is not available in this keeper\",\"ok\":false}\n");
  // The refusal must come before the switch slot is taken; a slot left taken would block later
  // restarts and upgrades.
  EXPECT_FALSE((*f.state->shared.lock())->switching);
}

// The two conditions give different answers: a switch in progress is an error, while a supervisor
// that already runs makes restart succeed with started false.
TEST(ControlRequests, RestartIsRefusedDuringASwitchAndWhileASupervisorRuns) {
  Fixture f;
  (*f.state->shared.lock())->switching = true;
  EXPECT_EQ(f.exchange("{\"op\":\"restart\"}\n"),
            "{\"error\":\"a build switch is in progress\",\"ok\":false}\n");
  // An upgrade to a real host folder is refused while the slot is taken.
  std::filesystem::create_directory(f.tmp.path() + "/host");
  // With this folder in place the upgrade gets past the host folder check, so the error it meets
  // is the one about the taken slot.
  std::ofstream(f.tmp.path() + "/host/main.mjs") << "";
  EXPECT_EQ(
      f.exchange("{\"op\":\"upgrade\",\"exe\":\"/x\",\"source\":{\"commit\":\"a\",\"hostDir\":\"" +
                 f.tmp.path() + "/host\"}}\n"),
      "{\"error\":\"a build switch is already in progress\",\"ok\":false}\n");
  (*f.state->shared.lock())->switching = false;
  // The claim marks the supervisor as running without launching a host. It has to succeed here,
  // which also shows that the refused requests above did not take the start themselves.
  ASSERT_TRUE(claim_host_start(*f.state->host, ClearFailure::kNo));
  EXPECT_EQ(f.exchange("{\"op\":\"restart\"}\n"), "{\"ok\":true,\"started\":false}\n");
}

TEST(ControlRequests, WhileHandingOverOnlyStatusIsServed) {
  Fixture f;
  // The flag is set directly, so the test sees the refusals of a hand-over without carrying one
  // out.
  f.state->handing_over = true;
  EXPECT_EQ(f.exchange("{\"op\":\"stop\"}\n"),
            "{\"error\":\"the keeper is handing over to a new build; try again in a moment\","
            "\"ok\":false}\n");
  EXPECT_EQ(f.exchange("{\"op\":\"status\"}\n").rfind("{\"ok\":true,\"view\":{\"attached\":0,", 0),
            0u);
  // The refused stop must not have reached the exit handler.
  EXPECT_EQ(f.exits.load(), 0);
}

// With the shared state poisoned each op has its own fallback: status answers a null view,
// settings answers background off, attach and relaunching close without an answer, and stop still
// works.
TEST(ControlRequests, PoisonedStateTakesTheStatedPaths) {
  Fixture f;
  f.state->shared.poison_for_test();
  EXPECT_EQ(f.exchange("{\"op\":\"status\"}\n"), "{\"ok\":true,\"view\":null}\n");
  EXPECT_EQ(f.exchange("{\"op\":\"settings\"}\n"), "{\"background\":false,\"ok\":true}\n");
  // Registering a window needs the shared state, so there is nothing true to answer and the
  // connection just ends.
  EXPECT_EQ(f.exchange("{\"op\":\"attach\",\"protocol\":1}\n"), "");
  EXPECT_EQ(f.exchange("{\"op\":\"relaunching\"}\n"), "");
  // An answered "stop" still stops, once.
  EXPECT_EQ(f.exchange("{\"op\":\"stop\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(f.exits.load(), 1);
  EXPECT_EQ(f.state->in_flight.load(), 0u);
}

TEST(ControlRequests, AStopStaysInFlightUntilTheKeeperHasStopped) {
  Fixture f;
  // The start value 99 is no count this test could produce, so an exit handler that never ran
  // would fail the check below.
  std::atomic<uint64_t> in_flight_at_exit{99};
  // This replaces the fixture's own exit handler, and the count is read at the moment of exit. A
  // stop whose answer has been sent must still count as 1 then, and drop to 0 only afterwards.
  f.state->exit_process = [&](int) { in_flight_at_exit = f.state->in_flight.load(); };
  EXPECT_EQ(f.exchange("{\"op\":\"stop\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(in_flight_at_exit.load(), 1u) << "a hand-over could have frozen a stopping keeper";
  EXPECT_EQ(f.state->in_flight.load(), 0u);
}

// A connection that has not sent a whole line holds nothing up; once its line is complete it is
// a request in flight until answered.
TEST(ControlRequests, OnlyAWholeRequestLineIsInFlight) {
  Fixture f;
  // connect() gives the thread that serves the connection and the client's end of the socket pair.
  // The thread has to be joined before the test ends.
  auto [t, fd] = f.connect();
  ASSERT_TRUE(write_all_fd(fd.get(), "{\"op\":").ok());
  // The server thread has the partial line (or is about to): no count either way.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(f.state->in_flight.load(), 0u);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(write_all_fd(fd.get(), "\"settings\"}\n").ok());
  char buf[256];
  // This blocks until the answer arrives, so the join below cannot start with the request still
  // unanswered.
  EXPECT_GT(::recv(fd.get(), buf, sizeof buf, 0), 0);
  t.join();
  // The count is read after the join, when the serving thread can no longer change it.
  EXPECT_EQ(f.state->in_flight.load(), 0u);
}

TEST(CopyCleanerDeathTest, AThreadThatCannotStartEndsTheProcess) {
  // In this style the death test runs the binary anew for the child instead of going on from a
  // fork, which matters in a process that also uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.state->copies = new_copy_registry(f.tmp.path(), std::nullopt);
  // This starter takes the place of the real one and fails at once with EAGAIN, so the failure
  // path runs without using up the system's threads.
  auto no_thread = [](std::function<void(std::stop_token)>) -> Result<void> {
    return Error("cannot start a thread: Resource temporarily unavailable", EAGAIN);
  };
  EXPECT_DEATH(start_copy_cleaner(f.state, no_thread), "cannot start the copy cleaner: ");
}

// One line from a blocking socket, byte by byte so that nothing past it is taken.
std::string recv_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Two windows attach and leave in turn. The order of lines is part of the check: a window gets its
// attach answer first and a status event after it, and windows already attached get an event for
// each change of the count.
TEST(ControlWindows, AttachEventsDetachAndTheLastWindowStops) {
  Fixture f;
  auto [t1, w1] = f.connect();
  ASSERT_TRUE(write_all_fd(w1.get(), "{\"op\":\"attach\",\"protocol\":1}\n").ok());
  std::string reply = recv_line(w1.get());
  EXPECT_EQ(reply.rfind("{\"keeperSameBuild\":null,\"ok\":true,\"relaunched\":false,"
                        "\"sameBuild\":null,\"view\":{\"attached\":1,",
                        0),
            0u)
      << reply;
  std::string event = recv_line(w1.get());
  EXPECT_EQ(event.rfind("{\"event\":\"status\",\"view\":{\"attached\":1,", 0), 0u) << event;

  auto [t2, w2] = f.connect();
  ASSERT_TRUE(write_all_fd(w2.get(), "{\"op\":\"attach\",\"protocol\":1}\n").ok());
  // The second window's answer and its first event are read and dropped, to leave its stream
  // empty.
  recv_line(w2.get());
  recv_line(w2.get());
  EXPECT_EQ(recv_line(w1.get()).rfind("{\"event\":\"status\",\"view\":{\"attached\":2,", 0), 0u);
  // Attached windows are not requests in flight: the count drops right after registration.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Registration is visible to the client slightly before the count drops, so the test polls for
  // up to 10 s instead of checking once.
  while (f.state->in_flight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(f.state->in_flight.load(), 0u);

  // Whatever a window sends, also bytes that are not UTF-8, ends it as if it had closed.
  ASSERT_TRUE(write_all_fd(w2.get(), "\xff\xfe\n").ok());
  // Once the serving thread has ended, the window has been signed off and the first window's event
  // about it is on its way.
  t2.join();
  EXPECT_EQ(recv_line(w1.get()).rfind("{\"event\":\"status\",\"view\":{\"attached\":1,", 0), 0u);
  EXPECT_EQ(f.exits.load(), 0);

  // With background mode off, closing the last window stops the keeper. Joining its thread first
  // makes sure the exit has been counted.
  w1.reset();
  t1.join();
  EXPECT_EQ(f.exits.load(), 1);
  EXPECT_TRUE((*f.state->shared.lock())->stopping);
}

TEST(ControlWindows, AStoppingKeeperRefusesWindowsAndRelaunches) {
  // A stop ends the connections' threads once it has joined them: the refusals are those of a
  // keeper still on its way there.
  Fixture f;
  (*f.state->shared.lock())->stopping = true;
  EXPECT_EQ(f.exchange("{\"op\":\"attach\",\"protocol\":1}\n"),
            "{\"error\":\"the keeper is stopping\",\"ok\":false}\n");
  EXPECT_EQ(f.exchange("{\"op\":\"relaunching\"}\n"),
            "{\"error\":\"the keeper is stopping\",\"ok\":false}\n");
  // A repeated stop is answered like the first but does not run the exit handler again, so the
  // count stays 0.
  EXPECT_EQ(f.exchange("{\"op\":\"stop\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(f.exits.load(), 0);
}

TEST(ControlWindows, AWindowWhoseEventCannotBeWrittenIsShutDown) {
  Fixture f;
  f.state->timing.request_timeout_secs = 1;
  auto [t1, w1] = f.connect();
  ASSERT_TRUE(write_all_fd(w1.get(), "{\"op\":\"attach\",\"protocol\":1}\n").ok());
  // The window stops reading; the socket's buffer fills, the 1 s send time-out of the keeper
  // runs out, and the keeper drops the window's event descriptor and shuts its sending side.
  ASSERT_EQ(recv_line(w1.get()).rfind("{\"keeperSameBuild\"", 0), 0u);
  // A small send buffer fills after a few events, so the time-out is reached well within the 5000
  // rounds below.
  int small = 4096;
  {
    auto shared = f.state->shared.lock();
    ASSERT_EQ((*shared)->windows.size(), 1u);
    ::setsockopt((*shared)->windows[0].outbox->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  // Flipping busy makes each view differ from the one before. broadcast_status is handed the
  // guarded data, so the caller holds the lock during the call, and the loop ends as soon as the
  // window is gone from the list.
  for (int i = 0; i < 5000; ++i) {
    auto shared = f.state->shared.lock();
    if ((*shared)->windows.empty()) break;
    (*shared)->busy = !(*shared)->busy;
    broadcast_status(*f.state, **shared);
  }
  EXPECT_TRUE((*f.state->shared.lock())->windows.empty());
  // The list of windows and the attached count are separate: a failed write takes the window off
  // the list at once, but the count drops only when its connection ends.
  EXPECT_EQ((*f.state->shared.lock())->attached, 1u) << "still counted until its side closes";
  // Its side sees the end of the stream after the buffered bytes.
  char buf[65536];
  ssize_t n;
  // Reading on to the end tells an orderly end of stream, 0, from an error, -1.
  while ((n = ::recv(w1.get(), buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);
  w1.reset();
  t1.join();
  EXPECT_EQ((*f.state->shared.lock())->attached, 0u);
}

TEST(ControlWindows, AWindowThatNeverReadsHoldsUpNobodyElse) {
  Fixture f;
  // Long enough that a write waiting for this window under the state mutex would outlast every
  // wait below, which only such a fault reaches.
  f.state->timing.request_timeout_secs = 300;
  // The limit has to stay well below the 300 s time-out, or a write blocked for that long could
  // still pass as slow.
  const auto limit = 60s;
  auto [t1, w1] = f.connect();
  int small = 4096;
  ::setsockopt(w1.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(write_all_fd(w1.get(), "{\"op\":\"attach\",\"protocol\":1}\n").ok());
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The attach is handled on the serving thread, so the test polls until the window is listed. The
  // lock lies in an inner scope and is released before the sleep, as the attach itself needs it.
  for (;;) {
    {
      auto shared = f.state->shared.lock();
      if ((*shared)->windows.size() == 1) {
        ::setsockopt((*shared)->windows[0].outbox->fd(), SOL_SOCKET, SO_SNDBUF, &small,
                     sizeof small);
        break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window never attached";
    std::this_thread::sleep_for(1ms);
  }
  // The window stops reading once its attach answer has reached it. (Until its writer has sent
  // the answer, the window is behind by the keeper's doing, not its own; a flood then would drop
  // the answer with the rest of the queue.)
  pollfd answered{w1.get(), POLLIN, 0};
  // poll waits for the answer without reading it, so its bytes stay in the socket for the check at
  // the end.
  ASSERT_EQ(::poll(&answered, 1, static_cast<int>(std::chrono::milliseconds(limit).count())), 1)
      << "the attach answer never came";

  // The host reports activity over and over, as its output reader would hand the lines on;
  // every report changes the view and queues an event for the window that does not read.
  std::atomic<int> reports{0};
  auto events = new_keeper_events(f.state);
  std::thread host([&] {
    for (int i = 0; i < 3000; ++i) {
      events->on_report({{"activity", {{"busy", i % 2 == 0}}}});
      reports.fetch_add(1);
    }
  });
  // Meanwhile another client's requests are answered.
  for (int i = 0; i < 20; ++i) {
    std::string answer = f.exchange("{\"op\":\"status\"}\n", true, limit);
    EXPECT_EQ(answer.rfind("{\"ok\":true,\"view\":{", 0), 0u) << "status went unanswered";
    // One unanswered request is enough to fail; going on could cost another 60 s for each of the
    // rest.
    if (answer.empty()) break;
  }
  deadline = std::chrono::steady_clock::now() + limit;
  while (reports.load() < 3000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(reports.load(), 3000) << "the host's output stalled behind the window";
  // Closing the window makes a write blocked on it fail, without which the join below could wait
  // for minutes.
  if (reports.load() < 3000) w1.reset();  // let a stalled keeper go so the test can end
  host.join();

  // The window fell too far behind: it lost its events and sees their end, in order up to there.
  EXPECT_TRUE((*f.state->shared.lock())->windows.empty());
  if (w1) {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(w1.get(), buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    // The stream must end cleanly, begin with the attach answer and stop on a newline, so events
    // are lost only as whole lines and from the end.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(all.rfind("{\"keeperSameBuild\":null,\"ok\":true,", 0), 0u) << all;
    EXPECT_TRUE(all.ends_with('\n')) << all;
    w1.reset();
  }
  t1.join();
}

// Times are offsets from one fixed t0 and are passed in, so hours of idling are checked without
// waiting. Each limit is inclusive: 59 s after the start gives no reason, 60 s does.
TEST(IdleRules, DecisionTable) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  auto limit = seconds(1800);
  auto never = seconds(60);
  struct Row {
    const char* name;
    std::function<void(KeeperShared&)> set;
    seconds now;
    std::optional<std::string> reason;
  };
  std::vector<Row> rows = {
      {"fresh, 59 s", [](KeeperShared&) {}, seconds(59), std::nullopt},
      {"fresh, 60 s", [](KeeperShared&) {}, seconds(60),
       "no window attached since the keeper started"},
      {"fresh in background, 60 s", [](KeeperShared& s) { s.background = true; }, seconds(60),
       "no window attached since the keeper started"},
      {"a window attached",
       [](KeeperShared& s) {
         s.ever_attached = true;
         s.attached = 1;
       },
       seconds(5000), std::nullopt},
      {"stopping", [](KeeperShared& s) { s.stopping = true; }, seconds(60), std::nullopt},
      {"closed, background off", [](KeeperShared& s) { s.ever_attached = true; }, seconds(1),
       "the last window closed and background mode is off"},
      {"grace running",
       [&](KeeperShared& s) {
         s.ever_attached = true;
         s.relaunch_deadline = t0 + seconds(10);
       },
       seconds(9), std::nullopt},
      {"grace run out",
       [&](KeeperShared& s) {
         s.ever_attached = true;
         s.relaunch_deadline = t0 + seconds(10);
       },
       seconds(10), "no window came back within the relaunch grace and background mode is off"},
      {"background, quiet short",
       [&](KeeperShared& s) {
         // The idle time runs from since_detach: 100 + 1800 = 1900, so 1899 s is still too early
         // and the next row's 1900 s stops.
         s.ever_attached = s.background = true;
         s.since_detach = t0 + seconds(100);
       },
       seconds(1899), std::nullopt},
      {"background, quiet long",
       [&](KeeperShared& s) {
         s.ever_attached = s.background = true;
         s.since_detach = t0 + seconds(100);
       },
       seconds(1900), "no window and no activity for the idle limit"},
      {"background, busy", [&](KeeperShared& s) { s.ever_attached = s.background = s.busy = true; },
       seconds(9000), std::nullopt},
      {"background, busy report later",
       [&](KeeperShared& s) {
         // The later of the two stamps counts. The detach at 0 would have run out at 1800, but the
         // busy change at 500 moves the end to 2300, so 2299 s gives no reason.
         s.ever_attached = s.background = true;
         s.since_busy = t0 + seconds(500);
       },
       seconds(2299), std::nullopt},
  };
  for (auto& row : rows) {
    KeeperShared s;
    // Both stamps start at t0, so a row needs to set only what it is about.
    s.since_detach = s.since_busy = t0;
    row.set(s);
    EXPECT_EQ(idle_stop_reason(s, t0 + row.now, t0, limit, never), row.reason) << row.name;
  }
  // An idle limit of zero stops a background keeper in the very instant it becomes idle.
  KeeperShared zero;
  zero.ever_attached = zero.background = true;
  zero.since_detach = zero.since_busy = t0;
  EXPECT_TRUE(idle_stop_reason(zero, t0, t0, seconds(0), never));
}

// The whole file is compared as text: two-space indent, sorted keys, and a final newline. Unset
// optional members of a build source are left out, while the missing host pid is written as null.
TEST(StateFiles, KeeperJsonPrintedForm) {
  Fixture f;
  f.state->info.started_at = 1700000000;
  f.state->info.build =
      BuildSource{"abc", "2024-01-01", std::nullopt, 1, std::nullopt, "/h", std::nullopt};
  {
    // The guard ends with this block, because write_keeper_json is given only the state and has to
    // reach the shared data itself.
    auto shared = f.state->shared.lock();
    (*shared)->background = true;
    (*shared)->source = BuildSource{"abc",        std::nullopt, std::nullopt,  std::nullopt,
                                    std::nullopt, "/h",         "/d/hosts/abc"};
    (*shared)->status = HostStatus::restarting(1);
  }
  write_keeper_json(*f.state);
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(*read_file(f.tmp.path() + "/keeper.json"),
            "{\n"
            "  \"background\": true,\n"
            "  \"build\": {\n"
            "    \"builtAt\": \"2024-01-01\",\n"
            "    \"commit\": \"abc\",\n"
            "    \"hostDir\": \"/h\",\n"
            "    \"protocolVersion\": 1\n"
            "  },\n"
            "  \"frontDoor\": \"ws://127.0.0.1:0\",\n"
            "  \"host\": {\n"
            "    \"pid\": null,\n"
            "    \"source\": {\n"
            "      \"commit\": \"abc\",\n"
            "      \"copyDir\": \"/d/hosts/abc\",\n"
            "      \"hostDir\": \"/h\"\n"
            "    },\n"
            "    \"state\": \"restarting\"\n"
            "  },\n"
            "  \"pid\": " +
                pid +
                ",\n"
                "  \"protocol\": 1,\n"
                "  \"sock\": \"" +
                f.tmp.path() +
                "/keeper.sock\",\n"
                "  \"startedAt\": 1700000000,\n"
                "  \"version\": \"0.1.0-beta.15\"\n"
                "}\n");
}

// One reader parses the file again and again while 8 writers replace it 800 times in all; a
// half-written version would show up as text that does not parse.
TEST(StateFilesConcurrency, KeeperJsonAlwaysHoldsOneWholeVersion) {
  Fixture f;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file(f.tmp.path() + "/keeper.json");
      if (text) {
        // With exceptions switched off a bad text gives a discarded value. A throw on this thread
        // would end the whole test process.
        auto json = nlohmann::json::parse(*text, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << *text;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        // The lock is released before the write, so another writer may change the value in between
        // and the writes really do overlap.
        if (auto shared = f.state->shared.lock()) (*shared)->background = (w + i) % 2;
        write_keeper_json(*f.state);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  bool last = (*f.state->shared.lock())->background;
  // This write has no rival, so the file must hold exactly the value read just before.
  write_keeper_json(*f.state);
  EXPECT_EQ(nlohmann::json::parse(*read_file(f.tmp.path() + "/keeper.json"))["background"], last);
}

}  // namespace
}  // namespace nv
