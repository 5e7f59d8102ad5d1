// The host supervisor with real hosts (small sh scripts) and shortened timings: status sequences
// and messages, restarts and give-up rules, the ready line and reports, logging, stop, single
// start, the build switch and swap flags, and adopted hosts.
#include "host_proc/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support.h"

namespace nv::test {
namespace {

// The full status list of a host that never gets going: one first start, five counted restarts,
// then the give-up status with the message after "failed ". That is six launches, so tests that
// expect this list also expect six provider calls.
std::vector<std::string> failing_sequence(const std::string& message) {
  return {"starting",     "restarting 1", "restarting 2",     "restarting 3",
          "restarting 4", "restarting 5", "failed " + message};
}

// What a test keeps of a started supervisor. Handle and recorder are shared pointers because the
// supervisor's side uses them as well; the provider's call counter is read through a pointer after
// the run.
struct HostRun {
  std::shared_ptr<HostHandle> handle;
  std::shared_ptr<Recorder> events;
  CountingProvider provider;
};

// Starts a supervisor whose provider gives the same launch result on each call, be it a spec to
// run or a LaunchError. A refused start is recorded as a test failure but does not end the test,
// so the caller still gets the run. Log lines go to descriptor 2, standard error, unless a test
// passes a pipe.
HostRun start_run(LaunchResult launch, HostTiming timing = fast_timing(), int log_fd = 2,
                  bool handle_reports = true) {
  HostRun run{new_host_handle(timing, log_fd), std::make_shared<Recorder>(handle_reports), {}};
  EXPECT_TRUE(start_host(run.handle, run.events, run.provider.make(std::move(launch))));
  return run;
}

// The failure message is the exit line followed by at most six of the host's last non-blank lines.
// In the first case l1 to l7 are seven non-blank lines, so l1 drops out; the empty line and the
// one of spaces take no place. The shell that kills itself with signal 9 has no exit code, hence
// None.
TEST(Supervisor, AHostThatKeepsFailingIsStartedSixTimesThenReportedFailed) {
  struct Case {
    std::string name;
    LaunchSpec launch_spec;
    std::string message;
  };
  const Case cases[] = {
      {"exit code and the last six non-blank lines",
       fixture_spec("exit_with.sh", {"1", "l1", "", "l2", "l3", "   ", "l4", "l5", "l6", "l7"}),
       "agent-host exited (code Some(1))\nl2\nl3\nl4\nl5\nl6\nl7"},
      {"a signal is written None", sh_spec("echo bye; kill -9 $$"),
       "agent-host exited (code None)\nbye"},
      {"no output, no line break", fixture_spec("exit_with.sh", {"0"}),
       "agent-host exited (code Some(0))"},
      {"the last line without a final newline", fixture_spec("no_newline.sh"),
       "agent-host exited (code Some(1))\nfirst line\nlast words without a newline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogPipe log;
    HostRun run = start_run(c.launch_spec, fast_timing(), log.fd());
    run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
    // Waiting for the supervisor's end after the "failed" status means that the counter and the
    // handle's fields can no longer change while they are compared.
    wait_supervisor_end(*run.handle);
    EXPECT_EQ(run.events->statuses(), failing_sequence(c.message));
    // The provider is asked again before each launch, not once for the whole run: one start plus
    // five restarts.
    EXPECT_EQ(run.provider.calls->load(), 6);
    // The stored failure is the text of the last status without its "failed " prefix. Listen info
    // and pid must be empty by then, or callers would go on using a host that is gone.
    EXPECT_EQ(host_last_failure(*run.handle), std::optional<std::string>(c.message));
    EXPECT_EQ(host_listen_info(*run.handle), std::nullopt);
    EXPECT_EQ(host_pid(*run.handle), std::nullopt);
  }
}

// Log and failure message treat the same output differently: the log gets the blank line as a bare
// tag, the message leaves it out. Both keep the spaces around "two".
TEST(Supervisor, PlainLinesAreLoggedWithTheHostTagBlankOnesIncluded) {
  LogPipe log;
  HostRun run =
      start_run(fixture_spec("exit_with.sh", {"1", "one", "", "  two  "}), fast_timing(), log.fd());
  run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
  wait_supervisor_end(*run.handle);
  std::string one_run = "[agent-host] one\n[agent-host] \n[agent-host]   two  \n";
  std::string expected;
  // Six launches print the same three lines, so the log must hold the block six times, in order
  // and with nothing in between.
  for (int i = 0; i < 6; ++i) expected += one_run;
  EXPECT_TRUE(eventually([&] { return log.text() == expected; })) << log.text();
  // Two lines, not six: the tail is collected afresh for each launch. Had it carried lines over
  // from the earlier runs, it would have filled up with repeated "one" and "  two  ".
  EXPECT_EQ(host_last_failure(*run.handle),
            std::optional<std::string>("agent-host exited (code Some(1))\none\n  two  "));
}

// The pause before restart k is the base doubled k times, held at the cap. With a base of 10 ms
// that gives 20, 40, 80 and 160 ms; the fifth would be 320 ms and is cut to 160.
TEST(Supervisor, ThePauseGrowsBeforeEachRestart) {
  HostTiming timing = fast_timing();
  timing.backoff_base = 10ms;
  timing.backoff_cap = 160ms;
  HostRun run = start_run(fixture_spec("exit_with.sh", {"1"}), timing);
  run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
  wait_supervisor_end(*run.handle);
  auto events = run.events->status_events();
  ASSERT_EQ(events.size(), 7u);
  const std::chrono::milliseconds pauses[] = {20ms, 40ms, 80ms, 160ms, 160ms};
  for (size_t k = 1; k <= 5; ++k) {
    EXPECT_EQ(events[k].status, "restarting " + std::to_string(k));
    // The pause falls before the "restarting" status is published, so it shows in the gap to the
    // status before. That gap also holds the host's own short run, and a busy machine can stretch
    // it, so just the lower bound is checked.
    EXPECT_GE(events[k].at - events[k - 1].at, pauses[k - 1]) << "before restart " << k;
  }
}

// Certain phrases among the last six lines mean that a new launch would meet the same obstacle, so
// the supervisor gives up after the first exit. The exit code plays no part, as the cases with 1
// and 0 show, and the message is then the host's words alone, without the "agent-host exited"
// line.
TEST(Supervisor, TheHostsLastWordsAboutItsDataStopRestartsAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {{"1", "starting", "Error: another agent host is already using this data folder"},
       {"starting",
        "failed starting\nError: another agent host is already using this data folder"}},
      {{"0", "store.db was written by a newer Norvanta (schema 9)"},
       {"starting", "failed store.db was written by a newer Norvanta (schema 9)"}},
      // Words that scrolled out of the last six lines no longer count.
      {{"1", "already using this data", "a", "b", "c", "d", "e", "f"},
       failing_sequence("agent-host exited (code Some(1))\na\nb\nc\nd\ne\nf")},
  };
  for (const auto& c : cases) {
    HostRun run = start_run(fixture_spec("exit_with.sh", c.args));
    run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
    wait_supervisor_end(*run.handle);
    EXPECT_EQ(run.events->statuses(), c.statuses);
    // Each launch publishes one status and the closing "failed" adds one without a launch: two
    // statuses mean one call, seven mean six.
    EXPECT_EQ(run.provider.calls->load(), static_cast<int>(c.statuses.size()) - 1);
  }
}

// The host sleeps 0.3 s, twice the 150 ms that count as a long run here. Each exit therefore
// resets the restart count, the number stays at 1 and the limit of five is not reached, so the
// test has to stop the handle itself.
TEST(Supervisor, AHostThatRanLongCountsItsRestartsAfresh) {
  HostTiming timing = fast_timing();
  timing.long_run = 150ms;
  HostRun run = start_run(sh_spec("sleep 0.3; exit 3"), timing);
  run.events->wait_status_count(4);
  stop_host(*run.handle);
  wait_supervisor_end(*run.handle);
  auto statuses = run.events->statuses();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], "starting");
  // The loop covers the whole list because further restarts may slip in between the fourth status
  // and the stop.
  for (size_t i = 1; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], "restarting 1");
}

// A provider error with its retry flag set uses up the same five restarts as a quick exit; without
// the flag the first error is final. In both cases the message is the provider's text as it
// stands, with no exit line, since no process ran.
TEST(Supervisor, ProviderErrorsRetryOnlyWhenTheyMayHelp) {
  struct Case {
    bool retry;
    std::vector<std::string> statuses;
    int calls;
  };
  const Case cases[] = {
      {true, failing_sequence("no host in /x (main.mjs is missing)"), 6},
      {false, {"starting", "failed no host in /x (main.mjs is missing)"}, 1},
  };
  for (const auto& c : cases) {
    HostRun run = start_run(LaunchError{c.retry, "no host in /x (main.mjs is missing)"});
    run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
    wait_supervisor_end(*run.handle);
    EXPECT_EQ(run.events->statuses(), c.statuses);
    EXPECT_EQ(run.provider.calls->load(), c.calls);
  }
}

// Here the provider succeeds and running the program fails, because the path lies in a new, empty
// directory. The error names the program and the system's reason, and the attempt is retried like
// an early exit instead of ending the supervisor at once.
TEST(Supervisor, AHostThatCannotBeStartedCountsLikeAQuickExit) {
  TempDir dir;
  std::string program = dir / "no-such-host";
  HostRun run = start_run(LaunchSpec{program, {}, {}});
  run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
  wait_supervisor_end(*run.handle);
  EXPECT_EQ(run.events->statuses(),
            failing_sequence("failed to start agent-host: failed to run " + program +
                             ": No such file or directory (os error 2)"));
  EXPECT_EQ(run.provider.calls->load(), 6);
}

// A line counts as ready only if it is a JSON object whose "ready" is the boolean true; "yes", 1
// and an array around such an object become reports. Space before the object and a carriage return
// after it do no harm. A port keeps its low 16 bits: 65537 gives 1 and 70000 gives 4464. A port
// that is missing, negative or written as a float gives 0, and a token that is missing or not a
// string gives an empty one.
TEST(Supervisor, ReadyLinesBecomeReadyAndOtherJsonLinesBecomeReports) {
  LogPipe log;
  HostRun run = start_run(fixture_spec("print_then_wait.sh",
                                       {
                                           R"({"ready":true,"port":43117,"token":"tok-1"})",
                                           R"({"ready":"yes","port":1})",
                                           " {\"ready\":true,\"port\":65537,\"token\":\"crlf\"}\r",
                                           R"({"ready":true})",
                                           R"({"ready":1,"port":2})",
                                           R"({"port":70000,"ready":true,"token":5})",
                                           R"([{"ready":true}])",
                                           R"({"ready":true,"port":-5,"token":"neg"})",
                                           R"({"ready":true,"port":43117.0,"token":"float"})",
                                           "not json {",
                                       }),
                          fast_timing(), log.fd());
  // One "starting" and six ready lines. The host stays up throughout, so a later ready line simply
  // replaces what the earlier one announced.
  run.events->wait_status_count(7);
  // Ready lines and handled reports stay out of the log, so the line that is not JSON must be its
  // entire content.
  EXPECT_TRUE(eventually([&] { return log.text() == "[agent-host] not json {\n"; })) << log.text();
  EXPECT_EQ(run.events->statuses(),
            (std::vector<std::string>{"starting", "ready 43117 tok-1", "ready 1 crlf", "ready 0 ",
                                      "ready 4464 ", "ready 0 neg", "ready 0 float"}));
  auto reports = run.events->reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], nlohmann::json::parse(R"({"ready":"yes","port":1})"));
  EXPECT_EQ(reports[1], nlohmann::json::parse(R"({"ready":1,"port":2})"));
  EXPECT_EQ(reports[2], nlohmann::json::parse(R"([{"ready":true}])"));
  // The last ready line wins, even though its port was unusable and became 0.
  EXPECT_EQ(host_listen_info(*run.handle), std::optional<HostInfo>(HostInfo{0, "float"}));
  EXPECT_TRUE(host_pid(*run.handle).has_value());

  stop_host(*run.handle);
  wait_supervisor_end(*run.handle);
  EXPECT_EQ(run.events->statuses().size(), 7u) << "stop_host publishes nothing";
  // The stop clears the listen info although no status tells the owner so; after a stop, the
  // handle's fields are where the change shows.
  EXPECT_EQ(host_listen_info(*run.handle), std::nullopt);
}

// The host floods its output with numbered reports, starting at 1. None may be lost, doubled or
// swapped on the way from the pipe through the supervisor to the recorder.
TEST(Supervisor, ReportLinesReachTheOwnerInOrder) {
  constexpr int kLines = 20000;
  HostRun run = start_run(fixture_spec("flood.sh", {std::to_string(kLines)}));
  ASSERT_TRUE(run.events->wait_reports(kLines, 60s));
  auto reports = run.events->reports();
  for (int i = 0; i < kLines; ++i) {
    // ASSERT ends the test at the first wrong report; EXPECT could print thousands of follow-on
    // failures after a single lost line.
    ASSERT_EQ(reports[i], nlohmann::json({{"n", i + 1}})) << "report " << i;
  }
  stop_host(*run.handle);
  wait_supervisor_end(*run.handle);
  // Reports leave the status alone, and without a ready line it stays at "starting".
  EXPECT_EQ(run.events->statuses(), std::vector<std::string>{"starting"});
}

// The recorder still notes the reports but answers that it did not handle them. The line then goes
// the way of plain text, into both the log and the tail of the failure message, so an error that
// happens to be JSON is not lost.
TEST(Supervisor, UnhandledReportsAreTreatedAsPlainOutput) {
  LogPipe log;
  HostRun run = start_run(fixture_spec("exit_with.sh", {"1", R"({"activity":{"busy":"yes"}})"}),
                          fast_timing(), log.fd(), /*handle_reports=*/false);
  run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
  wait_supervisor_end(*run.handle);
  // One report for each of the six launches.
  EXPECT_EQ(run.events->reports().size(), 6u);
  EXPECT_EQ(host_last_failure(*run.handle),
            std::optional<std::string>(
                "agent-host exited (code Some(1))\n{\"activity\":{\"busy\":\"yes\"}}"));
  EXPECT_TRUE(eventually(
      [&] { return log.text().find("[agent-host] {\"activity\":{\"busy\":\"yes\"}}\n") == 0; }));
}

// The line is valid JSON nested 100,000 levels deep, which a parser that recurses per level could
// not take without risking its stack. It must count as plain output and leave the reader able to
// handle the ready line behind it.
TEST(Supervisor, ADeeplyNestedLineIsPlainOutput) {
  TempDir tmp;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  write_file(tmp / "out", deep + "\n" + R"({"ready":true,"port":5,"token":"after"})" + "\n");
  LogPipe log;
  // The text reaches the shell through a file, as 200,000 bytes exceed Linux's limit of 128 KiB
  // for a single argument. With -c, the argument after the command becomes $0, here the file's
  // path. The read loop then keeps the host alive for as long as its stdin stays open.
  HostRun run = start_run(
      LaunchSpec{"/bin/sh", {"-c", "cat \"$0\"; while read -r _; do :; done", tmp / "out"}, {}},
      fast_timing(), log.fd());
  run.events->wait_status_count(2);
  EXPECT_EQ(run.events->statuses(), (std::vector<std::string>{"starting", "ready 5 after"}));
  EXPECT_TRUE(run.events->reports().empty());
  // Long lines are logged whole: all 200,000 characters, under one tag.
  EXPECT_TRUE(eventually([&] { return log.text() == "[agent-host] " + deep + "\n"; }))
      << log.text().size();
  stop_host(*run.handle);
  wait_supervisor_end(*run.handle);
}

// stop_host on a host that ignores SIGTERM and has a child of its own in its group.
void check_stop_of_stubborn_host(HostTiming timing) {
  HostRun run = start_run(fixture_spec("ignore_term.sh"), timing);
  run.events->wait_statuses([](const auto& s) { return ends_with_status(s, "ready"); });
  // The script has to print its child's pid before the ready line; output is handled in order, so
  // the report is there once "ready" is seen.
  ASSERT_EQ(run.events->reports().size(), 1u);
  pid_t child = run.events->reports()[0]["child"].get<pid_t>();
  auto pid = host_pid(*run.handle);
  ASSERT_TRUE(pid.has_value());
  pid_t host = static_cast<pid_t>(*pid);

  auto started = Clock::now();
  stop_host(*run.handle);
  auto took = Clock::now() - started;

  // stop_host blocks until the host has ended. As this host ignores SIGTERM, the call cannot
  // return before the grace has passed and SIGKILL follows.
  EXPECT_GE(took, timing.stop_grace) << "SIGKILL came before the grace ran out";
  // The host must be gone when stop_host returns, so this is checked without waiting. Its child
  // and the rest of the group may take a moment longer and are polled.
  EXPECT_TRUE(process_ended(host));
  EXPECT_TRUE(eventually([&] { return process_ended(child); })) << "the group got no SIGTERM";
  // The host leads its own process group, so its pid is also the group's id.
  EXPECT_TRUE(eventually([&] { return live_group_members(host).empty(); }));
  wait_supervisor_end(*run.handle);
  EXPECT_EQ(run.events->statuses(), (std::vector<std::string>{"starting", "ready 4000 stubborn"}));
  EXPECT_EQ(host_listen_info(*run.handle), std::nullopt);
  EXPECT_EQ(host_pid(*run.handle), std::nullopt);
  // A stopped handle never runs a host again.
  auto events = std::make_shared<Recorder>();
  // A new recorder and the unchanged call count show that neither way of starting gets as far as a
  // status or a provider call.
  EXPECT_FALSE(start_host(run.handle, events, run.provider.make(LaunchError{false, "x"})));
  start_host_once(run.handle, events, run.provider.make(LaunchError{false, "x"}));
  EXPECT_EQ(run.provider.calls->load(), 1);
  EXPECT_TRUE(events->statuses().empty());
}

TEST(Supervisor, StopEndsAHostThatIgnoresSigtermTogetherWithItsGroup) {
  check_stop_of_stubborn_host(fast_timing());
}

// The same check with the default timings, so it takes at least the full grace.
TEST(Supervisor, StopGivesTheHostItsFullGraceInRealTime) {
  HostTiming timing;  // the production grace of three seconds
  timing.backoff_base = 2ms;
  check_stop_of_stubborn_host(timing);
}

// Eight threads spin on one flag so that their calls overlap as closely as possible. Checking for
// a running supervisor and claiming the start must be one step, or two threads could both see a
// free handle and launch two hosts.
TEST(Supervisor, ConcurrentStartsGiveExactlyOneHost) {
  auto handle = new_host_handle(fast_timing());
  auto events = std::make_shared<Recorder>();
  CountingProvider provider;
  LaunchSpec launch_spec =
      fixture_spec("print_then_wait.sh", {R"({"ready":true,"port":1,"token":"t"})"});
  std::atomic<bool> go{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (start_host(handle, events, provider.make(launch_spec))) started.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  events->wait_statuses([](const auto& s) { return ends_with_status(s, "ready"); });
  EXPECT_FALSE(start_host(handle, events, provider.make(launch_spec))) << "a supervisor is running";
  stop_host(*handle);
  wait_supervisor_end(*handle);
  // The refused starts, the eight threads' and the later one, did not reach the provider; it was
  // called for the winner alone.
  EXPECT_EQ(provider.calls->load(), 1);
  EXPECT_EQ(events->statuses(), (std::vector<std::string>{"starting", "ready 1 t"}));
}

// The two ways of starting differ in what they do with the previous failure. start_host clears it
// as part of the claim, while start_host_once and a claim with kNo leave it readable.
TEST(Supervisor, AStartClearsTheLastFailureAndStartOnceKeepsIt) {
  auto handle = new_host_handle(fast_timing());
  auto events = std::make_shared<Recorder>();
  CountingProvider provider;
  start_host_once(handle, events, provider.make(LaunchError{false, "first failure"}));
  events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); });
  wait_supervisor_end(*handle);
  EXPECT_EQ(host_last_failure(*handle), std::optional<std::string>("first failure"));

  EXPECT_TRUE(claim_host_start(*handle, ClearFailure::kNo));
  EXPECT_EQ(host_last_failure(*handle), std::optional<std::string>("first failure"));
  EXPECT_FALSE(claim_host_start(*handle, ClearFailure::kYes)) << "already claimed";
  // The claim marked the handle as running, but no supervisor thread was started that would reset
  // the mark. Without this line the start_host below would be refused.
  handle->fields.lock().value()->running = false;

  LaunchSpec launch_spec =
      fixture_spec("print_then_wait.sh", {R"({"ready":true,"port":9,"token":"t"})"});
  ASSERT_TRUE(start_host(handle, events, provider.make(launch_spec)));
  EXPECT_EQ(host_last_failure(*handle), std::nullopt);
  events->wait_statuses([](const auto& s) { return ends_with_status(s, "ready"); });
  stop_host(*handle);
  wait_supervisor_end(*handle);
}

// Two flags change what the supervisor does when its host ends. restart_now launches again at
// once, publishes "starting" instead of "restarting 1" and skips the pause; retiring ends the
// supervisor with no new launch and no status.
TEST(Supervisor, ABuildSwitchRestartsAtOnceAndASwapRetiresTheSupervisor) {
  LaunchSpec launch_spec =
      fixture_spec("print_then_wait.sh", {R"({"ready":true,"port":5,"token":"t"})"});
  HostTiming slow_backoff = fast_timing();
  slow_backoff.backoff_base = 10s;  // any back-off would show as a stall
  slow_backoff.backoff_cap = 10s;
  {
    HostRun run = start_run(launch_spec, slow_backoff);
    run.events->wait_status_count(2);
    pid_t pid = static_cast<pid_t>(host_pid(*run.handle).value());
    // The flag has to be set before the signal: the supervisor looks at it when it sees the exit,
    // and would otherwise treat this as a failure and wait 10 s.
    run.handle->fields.lock().value()->restart_now = true;
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The limit of 5 s lies below the 10 s pause, so a back-off cannot pass unnoticed.
    run.events->wait_status_count(4, 5s);
    EXPECT_EQ(run.events->statuses(),
              (std::vector<std::string>{"starting", "ready 5 t", "starting", "ready 5 t"}));
    EXPECT_EQ(run.provider.calls->load(), 2);
    // The flag serves one exit. Left set, it would let a later crash restart without pause or
    // count.
    EXPECT_FALSE(run.handle->fields.lock().value()->restart_now);
    stop_host(*run.handle);
    wait_supervisor_end(*run.handle);
  }
  {
    HostRun run = start_run(launch_spec, slow_backoff);
    run.events->wait_status_count(2);
    pid_t pid = static_cast<pid_t>(host_pid(*run.handle).value());
    run.handle->fields.lock().value()->retiring = true;
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    wait_supervisor_end(*run.handle);
    EXPECT_EQ(run.events->statuses(), (std::vector<std::string>{"starting", "ready 5 t"}));
    EXPECT_EQ(run.provider.calls->load(), 1);
    EXPECT_FALSE(run.handle->fields.lock().value()->retiring);
    // Retired, not stopped: the handle can be started again.
    EXPECT_TRUE(claim_host_start(*run.handle, ClearFailure::kYes));
  }
}

// Takes over a running host without launching it. The fields are filled in by hand, then the start
// is claimed, then the supervisor thread is spawned directly with the adopted host's line source
// and status. The provider is first needed once that host has ended.
TEST(Supervisor, AnAdoptedHostPublishesItsStatusFirstAndIsRestartedAfterItEnds) {
  auto handle = new_host_handle(fast_timing());
  auto events = std::make_shared<Recorder>();
  CountingProvider provider;

  // The host an older keeper started: here a child of this test that the supervisor does not
  // know as its own.
  auto old = spawn_host_process(fixture_spec("print_then_wait.sh", {R"({"busy":true})"}));
  ASSERT_TRUE(old.ok());
  pid_t old_pid = old->pid;
  // The second argument is output that was read earlier but not yet handled. The reader hands it
  // out before anything from the pipe, so no line is lost or overtaken in the change of owner.
  auto reader = new_host_reader(std::move(old->stdout_fd), "{\"carried\":1}\n");
  {
    // The inner block releases the lock before the start is claimed, as the claim works on the
    // same fields.
    auto fields = handle->fields.lock();
    ASSERT_TRUE(fields.has_value());
    (*fields)->process = adopt_host_process(old_pid, std::move(old->stdin_fd));
    (*fields)->listen = HostInfo{7001, "adopted"};
    (*fields)->reader = reader;
  }
  ASSERT_TRUE(claim_host_start(*handle, ClearFailure::kNo));
  spawn_supervisor_thread(
      handle, events,
      provider.make(
          fixture_spec("print_then_wait.sh", {R"({"ready":true,"port":7002,"token":"n"})"})),
      AdoptedHost{reader_line_source(reader), HostStatus::ready(7001, "adopted")});
  ASSERT_TRUE(events->wait_reports(2));
  // The status comes from the AdoptedHost argument; the old host printed no ready line under this
  // supervisor.
  EXPECT_EQ(events->statuses(), std::vector<std::string>{"ready 7001 adopted"});
  EXPECT_EQ(events->reports()[0], nlohmann::json({{"carried", 1}})) << "carried output first";
  EXPECT_EQ(events->reports()[1], nlohmann::json({{"busy", true}}));
  EXPECT_EQ(host_pid(*handle), std::optional<uint32_t>(static_cast<uint32_t>(old_pid)));

  ASSERT_EQ(::kill(old_pid, SIGTERM), 0);
  events->wait_status_count(3);
  EXPECT_EQ(events->statuses(),
            (std::vector<std::string>{"ready 7001 adopted", "restarting 1", "ready 7002 n"}));
  stop_host(*handle);
  wait_supervisor_end(*handle);
  EXPECT_EQ(provider.calls->load(), 1);
  int status = 0;
  // waitpid still finds the process, so the supervisor noticed the end of the adopted host without
  // reaping it. The test is its real parent and has to collect it.
  EXPECT_EQ(::waitpid(old_pid, &status, 0), old_pid);
}

// Holds the provider inside its call so that the stop arrives when there is no process yet to
// signal. The supervisor has to notice the stop after the provider returns and must not leave the
// new host running.
TEST(Supervisor, AStopDuringAStartEndsTheHostThatWasBeingStarted) {
  auto handle = new_host_handle(fast_timing());
  auto events = std::make_shared<Recorder>();
  // Both flags are shared pointers because the provider is called on the supervisor's thread and
  // holds its own references to them.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  LaunchProvider provider = [entered, release]() -> LaunchResult {
    entered->store(true);
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return fixture_spec("print_then_wait.sh", {R"({"ready":true,"port":3,"token":"t"})"});
  };
  ASSERT_TRUE(start_host(handle, events, provider));
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  stop_host(*handle);  // nothing to stop yet
  release->store(true);
  wait_supervisor_end(*handle);
  EXPECT_EQ(events->statuses(), std::vector<std::string>{"starting"});
  errno = 0;
  // With WNOHANG, a child still running would give 0 and an unreaped one its pid; -1 with ECHILD
  // means this process has no children at all. That includes other tests' children, so those must
  // reap what they start.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a host was left running";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Supervisor, AHostThatClosedItsOutputIsStillStopped) {
  TempDir dir;
  HostRun run = start_run(fixture_spec("closes_stdout.sh", {dir / "pid"}));
  ASSERT_TRUE(eventually([&] { return !read_text(dir / "pid").empty(); }));
  // The pid comes from the file the script writes, because the handle stops reporting one as soon
  // as the output has ended.
  pid_t pid = std::stoi(read_text(dir / "pid"));
  // The output has ended: the supervisor has taken the process back and waits for its exit.
  ASSERT_TRUE(eventually([&] { return !host_pid(*run.handle).has_value(); }));
  stop_host(*run.handle);
  // The stop must reach the host even though the handle no longer holds the process; otherwise the
  // supervisor would go on waiting for its exit.
  EXPECT_TRUE(eventually([&] { return process_ended(pid); }));
  wait_supervisor_end(*run.handle);
  EXPECT_EQ(run.events->statuses(), std::vector<std::string>{"starting"});
}

TEST(Supervisor, AStopEndsThePauseBeforeARetryAndTheSupervisorIsJoined) {
  HostTiming timing = fast_timing();
  timing.backoff_base = timing.backoff_cap = 600s;  // a pause only the stop can end
  HostRun run = start_run(LaunchError{true, "not yet"}, timing);
  // The stop may land just before the pause or inside it, and must end the supervisor either way.
  ASSERT_TRUE(eventually([&] { return run.provider.calls->load() == 1; }));
  stop_host(*run.handle);
  // The join gives up after 60 s, far less than the 600 s pause, so it succeeds only if the stop
  // cut the pause short.
  EXPECT_TRUE(join_host_supervisor(*run.handle, 60s));
  EXPECT_EQ(run.handle->supervisor.count(), 0u);
  EXPECT_EQ(run.provider.calls->load(), 1);
  EXPECT_EQ(run.events->statuses(), std::vector<std::string>{"starting"});
}

TEST(Supervisor, AReleasedHostIsLeftRunningUnreadAndItsSupervisorIsJoined) {
  HostRun run =
      start_run(fixture_spec("print_then_wait.sh", {R"({"ready":true,"port":5,"token":"t"})"}));
  run.events->wait_status_count(2);
  auto pid = host_pid(*run.handle);
  ASSERT_TRUE(pid.has_value());
  // The shared pointer is copied out under the lock, so the reader can be paused without holding
  // the fields.
  std::shared_ptr<HostReader> reader = run.handle->fields.lock().value()->reader;
  ASSERT_TRUE(reader);
  // As a hand-over does: the reader is paused, the host passed on, then given up here.
  ASSERT_TRUE(pause_host_reader(*reader).ok());
  release_host(*run.handle);
  EXPECT_TRUE(join_host_supervisor(*run.handle, 60s));
  EXPECT_EQ(run.handle->supervisor.count(), 0u);
  // Neither signalled nor reaped nor restarted: the host is the new owner's.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), 0);
  // Unlike a stop, a release keeps the pid in the handle, yet the handle refuses a new start just
  // the same.
  EXPECT_EQ(host_pid(*run.handle), pid);
  EXPECT_EQ(run.events->statuses(), (std::vector<std::string>{"starting", "ready 5 t"}));
  EXPECT_FALSE(start_host(run.handle, run.events, run.provider.make(LaunchError{false, "no"})));
  ::kill(-static_cast<pid_t>(*pid), SIGKILL);  // the host with its group
  // The blocking wait reaps the killed host, so that no child is left over for a later test that
  // checks for none.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, 0), static_cast<pid_t>(*pid));
}

// Once the lock is poisoned, the getters return nothing, starts are refused and a stop returns
// quietly. The failure text is stored first, so that the empty answer can come only from the
// poisoning and not from a field that was never set.
TEST(Supervisor, APoisonedHandleAnswersNothingAndStartsNothing) {
  auto handle = new_host_handle(fast_timing());
  handle->fields.lock().value()->last_failure = "kept";
  handle->fields.poison_for_test();
  EXPECT_EQ(host_last_failure(*handle), std::nullopt);
  EXPECT_EQ(host_listen_info(*handle), std::nullopt);
  EXPECT_EQ(host_pid(*handle), std::nullopt);
  EXPECT_FALSE(claim_host_start(*handle, ClearFailure::kYes));
  CountingProvider provider;
  EXPECT_FALSE(
      start_host(handle, std::make_shared<Recorder>(), provider.make(LaunchError{false, "x"})));
  stop_host(*handle);
  EXPECT_EQ(provider.calls->load(), 0);
}

}  // namespace
}  // namespace nv::test
