// The real-time waits, one test per family: the restart pauses, the wait for an adopted host whose
// output ended, and the lookup's time limit. (The stop grace and the reader's pause time-out, a
// few seconds each, are checked in real time with the other tests.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_machine.h"
#include "host_proc/supervisor.h"
#include "support.h"

namespace nv::test {
namespace {

TEST(SupervisorSlow, AQuickFailingHostWaitsTheRealPausesBeforeEachRestart) {
  auto handle = new_host_handle();  // production timings
  auto events = std::make_shared<Recorder>();
  CountingProvider provider;
  ASSERT_TRUE(start_host(handle, events, provider.make(fixture_spec("exit_with.sh", {"1"}))));
  events->wait_statuses([](const auto& s) { return ends_with_status(s, "failed"); }, 60s);
  wait_supervisor_end(*handle);
  auto seen = events->status_events();
  ASSERT_EQ(seen.size(), 7u);
  const std::chrono::milliseconds pauses[] = {400ms, 800ms, 1600ms, 3200ms, 5000ms};
  for (size_t k = 1; k <= 5; ++k) {
    EXPECT_EQ(seen[k].status, "restarting " + std::to_string(k));
    auto gap = seen[k].at - seen[k - 1].at;
    EXPECT_GE(gap, pauses[k - 1]) << "before restart " << k;
    // Loose: the pause, not a multiple of it.
    EXPECT_LT(gap, pauses[k - 1] * 2 + 2s) << "before restart " << k;
  }
  EXPECT_EQ(seen[6].status, "failed agent-host exited (code Some(1))");
}

TEST(SupervisorSlow, AnAdoptedHostWhoseOutputEndedCountsAsExitedAfterTenSeconds) {
  TempDir dir;
  HostTiming timing;
  timing.backoff_base = 2ms;
  auto handle = new_host_handle(timing);
  auto events = std::make_shared<Recorder>();
  CountingProvider provider;
  auto old = spawn_host_process(fixture_spec("closes_stdout.sh", {dir / "pid"}));
  ASSERT_TRUE(old.ok());
  auto reader = new_host_reader(std::move(old->stdout_fd));
  {
    auto fields = handle->fields.lock();
    (*fields)->process = adopt_host_process(old->pid, std::move(old->stdin_fd));
    (*fields)->reader = reader;
    (*fields)->listen = HostInfo{1, "old"};
  }
  ASSERT_TRUE(claim_host_start(*handle, ClearFailure::kNo));
  auto started = Clock::now();
  spawn_supervisor_thread(handle, events,
                          provider.make(fixture_spec("print_then_wait.sh",
                                                     {R"({"ready":true,"port":2,"token":"new"})"})),
                          AdoptedHost{reader_line_source(reader), HostStatus::ready(1, "old")});
  events->wait_status_count(2, 60s);
  auto seen = events->status_events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, "ready 1 old");
  EXPECT_EQ(seen[1].status, "restarting 1");
  EXPECT_GE(seen[1].at - started, 10s);
  EXPECT_TRUE(pid_alive(old->pid)) << "the adopted host is left alone";
  events->wait_status_count(3);
  stop_host(*handle);
  wait_supervisor_end(*handle);
  ::kill(old->pid, SIGKILL);
  EXPECT_EQ(wait_host_exit(*old), std::nullopt);
}

TEST(NodeLookupSlow, AHangingShellIsEndedAfterFiveSeconds) {
  check_hanging_shell(NodeLookupConfig{}.time_limit);
}

}  // namespace
}  // namespace nv::test
