// The poll loop's timing and its guard against spinning: an idle service wakes about once a
// second, and readers that stop reading or leave in the middle of a line cost no CPU.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <thread>

#include "harness.h"

namespace nv::children_test {
namespace {

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs for the window and returns the CPU time the service thread used meanwhile.
double cpu_over(ServiceRun& run, std::chrono::milliseconds window) {
  clockid_t clock = run.service->thread_cpu_clock_for_test();
  double before = thread_cpu_seconds(clock);
  std::this_thread::sleep_for(window);
  return thread_cpu_seconds(clock) - before;
}

// The real idle time-out of one second: an idle service's passes come a second apart. Counted,
// not sampled over a window, so a slow machine only makes the test wait longer.
TEST(ChildrenLoop, IdleServiceWakesAboutOnceASecond) {
  ServiceRun run(ChildrenTimings{});
  auto c = control(run.sock());
  ASSERT_EQ(c->request({{"op", "list"}})["ok"], true);
  auto passes = [&] { return run.service->passes_for_test(); };
  // The pass that served the request may still be under way: count from the one after it.
  uint64_t served = passes();
  ASSERT_TRUE(eventually([&] { return passes() > served; }));
  uint64_t from = passes();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return passes() >= from + 3; }, std::chrono::seconds(30)));
  auto took = std::chrono::steady_clock::now() - start;
  // The first of the three may end at once; each further one waits out a whole second.
  EXPECT_GE(took, 1900ms);
}

TEST(ChildrenLoop, ReaderThatStopsReadingCostsNothingAndLosesNothing) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", probe()},
                       {"args", {"lines", "800000", "100"}},
                       {"cwd", "/"}})["ok"],
            true);
  auto reader = attach(run.sock(), "c1");
  // The buffer fills to its cap and the child waits on its pipe: tens of megabytes, minutes only in
  // a sanitizer build on a machine loaded many times over.
  ASSERT_TRUE(eventually(
      [&] {
        return c->request({{"op", "list"}})["children"][0]["buffered"].get<uint64_t>() >=
               67108864 - 4 * 1048576;
      },
      kLongWait));
  EXPECT_LT(cpu_over(run, 2000ms), 0.5);
  ASSERT_TRUE(reader->wait_eof(kLongWait));
  EXPECT_EQ(reader->data().size(), 80000000u);
}

TEST(ChildrenLoop, ReadersLeavingMidLineCostNothing) {
  ServiceRun run;
  auto c = control(run.sock());
  // A line longer than the buffer, still being written when its readers leave.
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", "/bin/sh"},
                       {"cwd", "/"},
                       {"args", {"-c", "\"$0\" bytes 67200000; exec sleep 30", probe()}}})["ok"],
            true);
  auto half = attach(run.sock(), "c1");
  auto a_megabyte = [](const std::string& d) { return d.size() >= 1000000; };
  ASSERT_TRUE(half->read_until(a_megabyte, kLongWait));
  half->half_close();
  auto gone = attach(run.sock(), "c1");
  ASSERT_TRUE(half->wait_eof(kLongWait));
  ASSERT_TRUE(gone->read_until(a_megabyte, kLongWait));
  gone->close();
  auto leaving = attach(run.sock(), "c1");
  leaving->half_close();
  EXPECT_LT(cpu_over(run, 2000ms), 0.5);
  EXPECT_EQ(c->request({{"op", "list"}})["ok"], true);
}

// Out of descriptors, the listener stays readable: accepting pauses instead of spinning, with one
// log line for the burst, and resumes once descriptors are free again.
TEST(ChildrenLoop, AcceptBacksOffWhenOutOfDescriptors) {
  ServiceRun run;
  std::vector<std::unique_ptr<Client>> waiting;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  {
    // Sockets made first; connecting needs no new descriptor on this side.
    for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<Client>());
    // Every free number below the highest open descriptor is taken, so none is left under
    // the limit.
    int highest = waiting.back()->fd();
    std::vector<UniqueFd> fillers;
    for (;;) {
      UniqueFd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (f.get() > highest) break;
      fillers.push_back(std::move(f));
    }
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (auto& c : waiting) c->connect(run.sock());
    EXPECT_TRUE(run.log->wait_for("accept failed: Too many open files (os error 24)"));
    double cpu = cpu_over(run, 1000ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_LT(cpu, 0.5);
  }
  EXPECT_EQ(run.log->count("accept failed"), 1u);
  for (auto& c : waiting) {
    EXPECT_EQ(c->request({{"op", "hello"}, {"protocol", 1}})["ok"], true);
  }
}

}  // namespace
}  // namespace nv::children_test
