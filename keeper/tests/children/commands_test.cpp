// The keeper's commands against a running service: StopChildren, Shutdown on its timeline,
// Freeze with its snapshot and duplicated descriptors, Thaw, ReapNow, and the sending side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace nv::children_test {
namespace {

using Steady = std::chrono::steady_clock;

// Descriptors that refer to the same open pipe or socket report the same inode, which is how a
// duplicate is matched to its original. The struct starts zeroed, so a failed fstat yields 0.
ino_t inode_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// stat follows links, so a path such as /proc/PID/fd/0 yields the inode of the pipe behind it,
// comparable with the result of the descriptor overload.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(ChildrenCommands, StopChildrenWithoutHostIsAnsweredAtOnce) {
  ServiceRun run;
  auto [tx, rx] = make_reply_channel<Done>();
  ASSERT_TRUE(send_children_command(run.service, ChildrenCommand::StopChildren{std::move(tx)}));
  EXPECT_TRUE(rx.wait_for(kWait));
  EXPECT_TRUE(run.log->wait_for("no host connected to stop its children"));
}

TEST(ChildrenCommands, StopChildrenWaitsUntilTheHostLeaves) {
  ServiceRun run;
  // This open control connection makes the service see a host, so StopChildren is passed on as an
  // event instead of being answered at once.
  auto c = control(run.sock());
  auto [tx, rx] = make_reply_channel<Done>();
  ASSERT_TRUE(send_children_command(run.service, ChildrenCommand::StopChildren{std::move(tx)}));
  EXPECT_EQ(*c->read_line(), R"({"event":"stop"})");
  EXPECT_TRUE(run.log->wait_for("asked the host to stop its children"));
  // A pending stop excludes a freeze: it is refused with a reason, and the stop stays unanswered
  // until the connection closes below.
  auto refused = freeze(run.service);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "the child service is stopping");
  EXPECT_FALSE(rx.answered());
  c->close();
  EXPECT_TRUE(rx.wait_for(kWait));
}

// A terminal whose group ignores HUP and TERM: the shutdown needs its KILL step.
void start_stubborn(ServiceRun& run, Client& c) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell also
  // survives HUP and TERM. "ready" is printed after the trap is set, so once it is read no signal
  // can arrive too early. A failed ASSERT here leaves only this helper, and the calling test goes
  // on with the failure recorded.
  ASSERT_EQ(spawn(c, {{"kind", "pty"},
                      {"cmd", "/bin/sh"},
                      {"cwd", "/"},
                      {"env", {{"PATH", "/usr/bin:/bin"}}},
                      {"args", {"-c", "trap '' HUP TERM; echo ready; exec sleep 60"}}})["ok"],
            true);
  auto a = attach(run.sock(), "c1");
  ASSERT_TRUE(
      a->read_until([](const std::string& d) { return d.find("ready") != std::string::npos; }));
}

// Measures from just before the first send to the first answer. With twice set, a second Shutdown
// is queued behind the first and must get its own answer; its wait is outside the measured time.
Steady::duration timed_shutdown(ServiceRun& run, std::chrono::milliseconds grace, bool twice) {
  auto [tx, rx] = make_reply_channel<Done>();
  auto [tx2, rx2] = make_reply_channel<Done>();
  auto sent = Steady::now();
  EXPECT_TRUE(send_children_command(run.service, ChildrenCommand::Shutdown{grace, std::move(tx)}));
  if (twice) {
    EXPECT_TRUE(
        send_children_command(run.service, ChildrenCommand::Shutdown{grace, std::move(tx2)}));
  }
  EXPECT_TRUE(rx.wait_for(kWait));
  auto took = Steady::now() - sent;
  if (twice) {
    EXPECT_TRUE(rx2.wait_for(kWait));
  }
  return took;
}

TEST(ChildrenCommands, ShutdownRunsItsTimeline) {
  ServiceRun run;
  auto c = control(run.sock());
  start_stubborn(run, *c);
  // The grace is 300 ms, so an answer given at the TERM step would come about 200 ms short of the
  // 500 ms expected below.
  auto took = timed_shutdown(run, 300ms, true);
  // HUP and TERM are ignored: the answer waits for the KILL a step after TERM.
  EXPECT_GE(took, 500ms);
  EXPECT_TRUE(run.log->wait_for("stopping 1 children still running"));
  // The connection is still readable after the shutdown was answered, so the exit event can be
  // read here. Death by signal shows as a null code with signal 9.
  EXPECT_EQ(c->next_event(),
            Json({{"code", nullptr}, {"event", "exit"}, {"id", "c1"}, {"signal", 9}}));
  EXPECT_NE(::access(run.sock().c_str(), F_OK), 0);
}

// The keeper's own numbers: a grace of 2 s, then TERM, KILL a second later.
TEST(ChildrenCommands, ShutdownRealTime) {
  // Default-constructed timings replace the shortened ones the other tests run with.
  ServiceRun run(ChildrenTimings{});
  auto c = control(run.sock());
  start_stubborn(run, *c);
  auto took = timed_shutdown(run, 2000ms, false);
  // 2 s of grace plus 1 s up to KILL makes 3 s; the bound leaves 100 ms of slack. The upper bound
  // is loose so that a busy machine does not fail the test.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10000ms);
}

TEST(ChildrenCommands, ShutdownWithNothingRunningFinishesAtOnce) {
  ServiceRun run;
  auto took = timed_shutdown(run, 5000ms, false);
  // Less than the 5 s grace, so the service cannot have waited it out with no child to stop.
  EXPECT_LT(took, 4000ms);
  EXPECT_NE(::access(run.sock().c_str(), F_OK), 0);
  EXPECT_EQ(run.log->count("stopping"), 0u);
}

TEST(ChildrenCommands, ShutdownClosesPipesInputAtOnce) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/cat"}, {"cwd", "/"}})["ok"], true);
  auto took = timed_shutdown(run, 5000ms, false);
  EXPECT_LT(took, 4000ms);
  // cat ends with code 0 when its input reaches the end; a signal would have left the code null.
  // Together with the time bound this shows that closing the input ended it, not a later step.
  EXPECT_EQ(c->next_event()["code"], 0);
}

TEST(ChildrenCommands, FreezeHandsOverEveryDescriptorAndByte) {
  ChildrenTimings timings = fast_timings();
  // A long delay keeps the sweep of c2's group pending, so the snapshot still has an entry for it.
  timings.sweep_delay = 10000ms;
  ServiceRun run(timings);
  auto c = control(run.sock());
  // c1 leaves 7 bytes without a line feed on its output and 5 on its error stream, then becomes a
  // sleep that never reads its input. exec keeps the pid, so /proc/PID/fd stays valid for the
  // checks below.
  Json c1 = spawn(*c, {{"kind", "pipes"},
                       {"cmd", "/bin/sh"},
                       {"cwd", "/"},
                       {"args", {"-c", "printf partial; printf 'oops\\n' >&2; exec sleep 30"}},
                       {"env", {{"PATH", "/usr/bin:/bin"}}},
                       {"tag", {{"k", "v"}}}});
  ASSERT_EQ(c1["ok"], true);
  int pid = c1["child"]["pid"];
  // The shell exits at once but leaves a sleep in its group that ignores TERM. That sleep writes
  // to /dev/null, so it does not hold c2's streams open and they can end.
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"},
                       {"cmd", "/bin/sh"},
                       {"cwd", "/"},
                       {"env", {{"PATH", "/usr/bin:/bin"}}},
                       {"args", {"-c", "trap '' TERM; sleep 30 >/dev/null 2>&1 & exit 0"}}})["ok"],
            true);
  EXPECT_EQ(c->next_event()["id"], "c2");
  // c2's streams have ended and been delivered.
  EXPECT_EQ(read_stream(run.sock(), "c2"), "");
  EXPECT_EQ(read_stream(run.sock(), "c2", "err"), "");
  // 7 is the length of "partial". Waiting for it ensures the output is in the service's buffer,
  // not still in the pipe, when the freeze comes.
  ASSERT_TRUE(eventually([&] {
    return c->request({{"op", "list"}})["children"][0]["buffered"] == 7;
  }));
  // 200 lines of 1000 bytes make 200000 bytes, more than a default Linux pipe of 65536 holds. As
  // c1 never reads, whole lines must remain queued in the service.
  std::string line(999, 'n');
  line += '\n';
  std::string input;
  for (int i = 0; i < 200; ++i) input += line;
  auto a = attach(run.sock(), "c1", "out", nullptr, input + "abc");
  ASSERT_TRUE(run.log->wait_for("c2: TERM"));
  // Taken before the freeze so that the count at the end shows whether the duplicates were closed.
  size_t fds_before = open_fd_count();
  {
    // The result owns the duplicated descriptors; the enclosing block ends their life before the
    // final count.
    Result<FrozenChildren> frozen = freeze(run.service);
    ASSERT_TRUE(frozen.ok()) << frozen.message();
    const Json& state = frozen->state;
    EXPECT_TRUE(run.log->wait_for("frozen for a handoff (2 children, 2 connections)"));
    // Values such as listener, stdin and out_fd are indexes into the descriptor list, while
    // out_data, inbuf and rbuf index the blob list. The two are numbered separately, each from 0.
    EXPECT_EQ(state["listener"], 0);
    EXPECT_EQ(state["next_child"], 3);
    // Four connections were made: the control one, two stream reads of c2 and the attach to c1.
    // The next number is therefore 5.
    EXPECT_EQ(state["next_conn"], 5);
    const Json& k1 = state["children"][0];
    EXPECT_EQ(k1["n"], 1);
    EXPECT_EQ(k1["pid"], pid);
    EXPECT_EQ(k1["tag"], Json({{"k", "v"}}));
    EXPECT_EQ(k1["out"]["policy"], Json({{"Lines", {{"cap", 67108864}}}}));
    EXPECT_EQ(k1["err"]["policy"], Json({{"Tail", {{"cap", 262144}}}}));
    EXPECT_EQ(k1["stdin"], 1);
    EXPECT_EQ(k1["out_fd"], 2);
    EXPECT_EQ(k1["err_fd"], 3);
    EXPECT_EQ(k1["out_data"], 0);
    EXPECT_EQ(k1["err_data"], 1);
    EXPECT_EQ(k1["inbuf"], 2);
    // This is a connection's number, not an index: the attach was the fourth connection.
    EXPECT_EQ(k1["out_reader"], 4);
    EXPECT_EQ(k1["exit"], nullptr);
    EXPECT_EQ(k1["exited_ms_ago"], nullptr);
    const auto& fds = frozen->descriptors;
    const auto& blobs = frozen->blobs;
    std::string proc = "/proc/" + std::to_string(pid) + "/fd/";
    // Both ends of a pipe share one inode, so the service's end matches what the child holds as
    // descriptor 0.
    EXPECT_EQ(inode_of(fds[1].get()), inode_of(proc + "0"));
    EXPECT_EQ(inode_of(fds[2].get()), inode_of(proc + "1"));
    EXPECT_EQ(inode_of(fds[3].get()), inode_of(proc + "2"));
    EXPECT_EQ(blobs[0], "partial");
    EXPECT_EQ(blobs[1], "oops\n");
    // Whole lines beyond what the child's pipe took; the unfinished "abc" stays unread.
    ASSERT_FALSE(blobs[2].empty());
    EXPECT_LT(blobs[2].size(), input.size());
    EXPECT_EQ(blobs[2].back(), '\n');
    const Json& k2 = state["children"][1];
    EXPECT_EQ(k2["exit"], Json({{"code", 0}, {"signal", nullptr}}));
    EXPECT_LT(k2["exited_ms_ago"].get<uint64_t>(), 10000u);
    EXPECT_EQ(k2["stdin"], 4);
    // An ended stream has no descriptor to hand over but still gets a blob entry.
    EXPECT_EQ(k2["out_fd"], nullptr);
    EXPECT_EQ(k2["out_data"], 3);
    EXPECT_EQ(k2["inbuf"], 5);
    const Json& conns = state["conns"];
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0]["id"], 1);
    EXPECT_EQ(conns[0]["role"], Json({{"role", "control"}}));
    EXPECT_EQ(conns[0]["fd"], 5);
    EXPECT_EQ(conns[1]["role"],
              Json({{"role", "attach"}, {"child", 1}, {"which", "out"}, {"detaching", false}}));
    EXPECT_EQ(conns[1]["rbuf"], 8);
    EXPECT_EQ(blobs[8], "abc");
    // The listener, three for c1, c2's input and two connections make 7.
    EXPECT_EQ(fds.size(), 7u);
    EXPECT_EQ(blobs.size(), 10u);
    ASSERT_EQ(state["sweeps"].size(), 1u);
    EXPECT_LE(state["sweeps"][0]["due_in_ms"].get<uint64_t>(), 10000u);
    // The duplicates name the same sockets: a line written on one reaches the host.
    std::string note = "{\"note\":1}\n";
    // MSG_NOSIGNAL turns a broken connection into a failed send instead of a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(::send(fds[5].get(), note.data(), note.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(note.size()));
    EXPECT_EQ(*c->read_line(), "{\"note\":1}");
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fds[0].get(), reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(std::string(addr.sun_path), run.sock());

    // Frozen: a new connection waits, a second freeze is refused.
    auto again = freeze(run.service);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "already frozen");
    // The kernel completes the connection from the listen queue without an accept, so the greeting
    // can be sent now and is answered only after the thaw.
    Client late(run.sock());
    late.send("{\"op\":\"hello\",\"protocol\":1}\n");
    late.drain_for(300ms);
    EXPECT_TRUE(late.data().empty());
    send_children_command(run.service, ChildrenCommand::Thaw{});
    EXPECT_TRUE(late.read_line());
    EXPECT_TRUE(run.log->wait_for("thawed: the handoff was rolled back"));
  }
  // The duplicates are closed with the answer (the service closes its end of the late
  // connection in its next pass).
  EXPECT_TRUE(eventually([&] { return open_fd_count() == fds_before; }));
}

// A child that ends while the service is frozen is reaped for the commit's list; when the
// hand-over rolls back instead, its exit is still announced once, logged and its group swept.
TEST(ChildrenCommands, ReapNowKeepsTheExitForAThaw) {
  ServiceRun run;
  auto c = control(run.sock());
  Json reply = spawn(*c, {{"kind", "pipes"},
                          {"cmd", "/bin/sh"},
                          {"cwd", "/"},
                          {"env", {{"PATH", "/usr/bin:/bin"}}},
                          {"args", {"-c", "sleep 60 >/dev/null 2>&1 & echo up; exec sleep 30"}}});
  int pid = reply["child"]["pid"];
  // Its leftover runs before it is killed.
  auto out = attach(run.sock(), "c1");
  ASSERT_TRUE(out->read_until([](const std::string& d) { return d == "up\n"; }));
  out.reset();
  // The snapshot is dropped at once, closing its duplicates, but the service stays frozen because
  // the answer was received.
  ASSERT_TRUE(freeze(run.service).ok());
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
  auto reaped = collect_reaped_children(run.service);
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].pid, pid);
  EXPECT_EQ(reaped[0].status, (ExitStatus{std::nullopt, 9}));
  EXPECT_TRUE(c->next_event(300ms).is_null()) << "an event while frozen";
  send_children_command(run.service, ChildrenCommand::Thaw{});
  Json event = c->next_event(kWait);
  EXPECT_EQ(event, Json({{"code", nullptr}, {"event", "exit"}, {"id", "c1"}, {"signal", 9}}));
  EXPECT_TRUE(
      run.log->wait_for("c1 pid " + std::to_string(pid) + " exited (code None, signal Some(9))"));
  EXPECT_TRUE(run.log->wait_for("c1: TERM to what it left in its process group"));
  // Signal 0 only probes; ESRCH for the negative pid means that no process is left in the group.
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }))
      << "the group was not swept";
  Json view = c->request({{"op", "list"}})["children"][0];
  EXPECT_EQ(view["alive"], false);
  EXPECT_EQ(view["exit"], Json({{"code", nullptr}, {"signal", 9}}));
  EXPECT_TRUE(c->next_event(300ms).is_null()) << "the exit was announced twice";
  EXPECT_EQ(run.log->count("exited"), 1u);
}

TEST(ChildrenCommands, FreezeNobodyWaitsForLeavesTheServiceServing) {
  ServiceRun run;
  auto c = control(run.sock());
  size_t fds = open_fd_count();
  {
    // The receiving end is destroyed before the command is sent, so the snapshot can reach nobody
    // and the service must thaw by itself.
    auto [tx, rx] = make_reply_channel<Result<FrozenChildren>>();
    { auto gone = std::move(rx); }
    ASSERT_TRUE(send_children_command(run.service, ChildrenCommand::Freeze{std::move(tx)}));
  }
  EXPECT_TRUE(run.log->wait_for("thawed: the handoff was rolled back"));
  EXPECT_EQ(c->request({{"op", "list"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return open_fd_count() == fds; }));
}

TEST(ChildrenCommands, SendingWithoutAServiceOrAnAnswer) {
  auto [tx, rx] = make_reply_channel<Done>();
  EXPECT_FALSE(send_children_command(nullptr, ChildrenCommand::StopChildren{std::move(tx)}));
  EXPECT_FALSE(rx.wait_for(kWait));
  EXPECT_TRUE(collect_reaped_children(nullptr).empty());
  ServiceRun run;
  run.service->stop_for_test();
  auto sent = Steady::now();
  // With the service stopped, the command is never answered, so the call waits its full 200 ms and
  // returns an empty list.
  EXPECT_TRUE(collect_reaped_children(run.service, 200ms).empty());
  EXPECT_GE(Steady::now() - sent, 200ms);
  // A stopped service still had a queue that took commands; once the queue is poisoned, sending
  // itself reports failure.
  run.service->queue().poison_for_test();
  EXPECT_FALSE(send_children_command(run.service, ChildrenCommand::Thaw{}));
}

}  // namespace
}  // namespace nv::children_test
