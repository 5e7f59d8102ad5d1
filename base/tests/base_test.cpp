/*
 * Checks the base helpers against the running system, with real pipes, descriptors and child
 * processes. Spawn tests that need a child's output use run_capture, which gives the child a pipe
 * as standard output, reads it to the end and reaps the child. Children are state shared by the
 * whole process: the failed-spawn test expects none to remain, so a test that leaves one unreaped
 * breaks it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/decimal.h"
#include "base/guarded.h"
#include "base/io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

namespace nv {
namespace {

TEST(OsError, TextCarriesDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error("open /x", EACCES).message(), "open /x: Permission denied (os error 13)");
  EXPECT_EQ(os_error(EACCES).os_code(), EACCES);
}

Result<int> half(int v) {
  if (v % 2) return Error("odd value " + std::to_string(v));
  return v / 2;
}
// For 8 the steps give 4 and 2; for 6 the first gives 3 and the second fails, so the error names
// 3, not 6.
Result<int> quarter(int v) {
  int h = NV_TRY(half(v));
  return NV_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).message(), "odd value 3");
}

TEST(Guarded, AnExceptionThroughAHeldLockPoisonsItForGood) {
  Guarded<int> g;
  { **g.lock() = 5; }
  EXPECT_FALSE(g.poisoned());
  try {
    // The guard needs a name: a temporary would be released before the throw, and nothing would be
    // poisoned.
    auto l = g.lock();
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(g.poisoned());
  EXPECT_FALSE(g.lock().has_value());
  EXPECT_EQ(*g.lock_ignoring_poison(), 5);
}

TEST(Guarded, ALockTakenDuringUnwindingDoesNotPoisonByItself) {
  Guarded<int> g;
  // This guard is taken and released while an outer exception is already in flight, so poisoning
  // must depend on an exception that began under the lock, not on one merely being active.
  struct Taker {
    Guarded<int>& g;
    ~Taker() { auto l = g.lock(); }
  };
  try {
    Taker t{g};
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(g.poisoned());
}

TEST(Log, OneLinePerCallWithTheTag) {
  Pipe p = make_pipe().value();
  log_line_to(p.write.get(), kTagKeeper, "started");
  log_line_to(p.write.get(), kTagAgentHost, "hello");
  p.write.reset();
  char buf[256];
  ssize_t n = ::read(p.read.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "[keeper] started\n[agent-host] hello\n");
}

TEST(Log, AFailureBurstIsReportedOnceUntilASuccessEndsIt) {
  FailureBurst burst;
  std::string seen;
  // Each 's' rearms the report: ff gives "L.", the next ff "L." again, the lone f "L" and the last
  // ff "L.".
  for (char step : std::string("ffsffsfsff")) {
    if (step == 's') {
      burst.end();
    } else {
      seen.push_back(burst.begins() ? 'L' : '.');
    }
  }
  EXPECT_EQ(seen, "L.L.LL.");
}

TEST(Decimal, SignsDigitsAndOverflow) {
  struct Row {
    std::string_view text;
    std::optional<int64_t> i32;
    std::optional<uint64_t> u64;
  };
  // The limits are tried from both sides: 2147483647 fits int32_t and one more does not, and
  // UINT64_MAX plus one is refused, not wrapped.
  const Row rows[] = {
      {"0", 0, 0},
      {"+7", 7, 7},
      {"-7", -7, std::nullopt},
      {"2147483647", 2147483647, 2147483647u},
      {"2147483648", std::nullopt, 2147483648u},
      {"-2147483648", -2147483648LL, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto i32 = parse_decimal<int32_t>(row.text);
    EXPECT_EQ(i32 ? std::optional<int64_t>(*i32) : std::nullopt, row.i32) << row.text;
    EXPECT_EQ(parse_decimal<uint64_t>(row.text), row.u64) << row.text;
  }
}

TEST(UniqueFd, DescriptorsAreCloseOnExec) {
  Pipe p = make_pipe().value();
  EXPECT_TRUE(::fcntl(p.read.get(), F_GETFD) & FD_CLOEXEC);
  auto d = p.read.duplicate().value();
  EXPECT_GE(d.get(), 3);
  EXPECT_TRUE(::fcntl(d.get(), F_GETFD) & FD_CLOEXEC);
  int raw = d.release();
  EXPECT_FALSE(d.valid());
  ::close(raw);
}

// Takes the options by value because it adds its own pipe as descriptor 1. The local write end
// must be closed before the loop, or the read never sees the end. Reading comes before reaping,
// since a child blocked on a full pipe would not exit. A failed spawn yields an empty string.
std::string run_capture(SpawnOptions o) {
  Pipe out = make_pipe().value();
  o.fds.push_back({1, out.write.get()});
  auto child = spawn_process(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.message());
  out.write.reset();
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out.read.get(), buf, sizeof buf)) > 0) s.append(buf, n);
  if (child.ok()) reap(child->pid);
  return s;
}

TEST(Spawn, ChildGetsDefaultSignalsEmptyMaskAndOnlyPlannedDescriptors) {
  // The parent ignores SIGPIPE and blocks SIGUSR1; neither may reach the child.
  ignore_sigpipe();
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Pipe stray = make_pipe().value();
  int inheritable = ::fcntl(stray.read.get(), F_DUPFD, 50);  // deliberately not close-on-exec
  SpawnOptions o;
  o.program = "sh";
  // grep shows the state it inherited through sh, since blocked and ignored signals survive fork
  // and exec. tr puts the descriptor list on one line, which then follows the output's last
  // newline.
  o.argv = {
      "sh", "-c",
      "grep -E '^(SigBlk|SigIgn)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"};
  std::string out = run_capture(o);
  ::close(inheritable);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // These are hexadecimal masks with signal N at bit N-1: an ignored SIGPIPE (13) would end in
  // 1000.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  // 0, 1, 2 and the descriptor ls itself opens for /proc/self/fd, and nothing else.
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "0 1 2 3 ") << out;
}

TEST(Spawn, MapsDescriptorsAboveTwoAndSetsEnvironmentAndFolder) {
  Pipe extra = make_pipe().value();
  SpawnOptions o;
  o.program = "sh";
  o.argv = {"sh", "-c", "echo \"$GREETING $(pwd)\"; echo via3 >&3"};
  o.env = std::vector<std::string>{"GREETING=hi", "PATH=/usr/bin:/bin"};
  o.cwd = "/tmp";
  o.fds.push_back({3, extra.write.get()});
  EXPECT_EQ(run_capture(o), "hi /tmp\n");
  // With this end closed, the read returns 0 instead of hanging if the child wrote nothing.
  extra.write.reset();
  char buf[16];
  ssize_t n = ::read(extra.read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "via3\n");
}

TEST(Spawn, ExecFailureIsReportedAndNothingIsLeftRunning) {
  SpawnOptions o;
  o.program = "/nonexistent/program";
  auto r = spawn_process(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "No such file or directory (os error 2)");
  o.program = "no-such-program-anywhere";
  o.search_path = "/usr/bin:/bin";
  EXPECT_EQ(spawn_process(o).message(), "No such file or directory (os error 2)");
  // ECHILD means no child at all, not even an unreaped one, so both failed spawns have cleaned up.
  // A child still running would make the call return 0.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, NewGroupLeadsItsOwnGroupAndCanBeSignalledThroughThePidfd) {
  SpawnOptions o;
  o.program = "sleep";
  o.argv = {"sleep", "30"};
  auto child = spawn_process(o).value();
  ASSERT_TRUE(child.pidfd.valid());
  EXPECT_EQ(::getpgid(child.pid), child.pid);
  ASSERT_TRUE(signal_process(child.pidfd.get(), child.pid, SIGTERM).ok());
  auto st = reap_within(child.pidfd.get(), child.pid, std::chrono::seconds(5));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(Process, OwnGroupIsNeverSignalled) {
  // Signal 0 only probes, so a wrong success harms nothing. Group 1 matters because kill() takes a
  // negated group, and -1 addresses every process the caller may signal.
  EXPECT_FALSE(signal_process_group(::getpgrp(), 0).ok());
  EXPECT_FALSE(signal_process_group(1, 0).ok());
}

TEST(Io, WriteAllToAClosedPeerIsAnErrorNotASignal) {
  auto pair = make_socket_pair().value();
  // The peer is gone before the write, which by default would raise SIGPIPE and end the test
  // process.
  pair.second.reset();
  auto r = write_all_fd(pair.first.get(), "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), EPIPE);
}

}  // namespace
}  // namespace nv
