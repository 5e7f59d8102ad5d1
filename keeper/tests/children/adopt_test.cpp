// Taking the children service over: a running service frozen and rebuilt from its snapshot and
// duplicated descriptors, with its children, buffers, readers and the host's connections carrying
// on; a rebuilt state's timers, exits and readers; and every refusal closing what it took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "handoff_wire.h"
#include "harness.h"
#include "keeper/children/reactor.h"

namespace nv::children_test {
namespace {

using Steady = std::chrono::steady_clock;

// A service rebuilt from a snapshot and then started, stopped at the end of the test.
struct AdoptedRun {
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<ChildrenService> service;
  ~AdoptedRun() {
    if (service) service->stop_for_test();
  }
  ChildrenOptions options() {
    ChildrenOptions o;
    o.timings = fast_timings();
    auto sink = log;
    o.log = [sink](std::string_view line) { sink->add(line); };
    return o;
  }
};

// The frozen service's lists behind a prefix of entries that belong to the rest of a hand-over,
// as a keeper receives them.
struct Received {
  HandoffTable table;
  ChildrenSnap snap;
};

Received receive(FrozenChildren frozen, size_t fd_prefix, size_t blob_prefix) {
  Received r;
  for (size_t i = 0; i < fd_prefix; ++i)
    r.table.descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (size_t i = 0; i < blob_prefix; ++i) r.table.blobs.emplace_back("not the service's");
  for (auto& fd : frozen.descriptors) r.table.descriptors.push_back(std::move(fd));
  for (auto& blob : frozen.blobs) r.table.blobs.emplace_back(std::move(blob));
  // The state travels as text.
  r.snap = ChildrenSnap{Json::parse(frozen.state.dump()), fd_prefix, blob_prefix};
  return r;
}

// The counter lines a terminal printed ("1\r\n2\r\n..."): how many arrived, each once and in
// order from 1, or 0 when one is missing, repeated or garbled.
size_t counter_lines(const std::string& data) {
  size_t expected = 1;
  size_t at = 0;
  for (;;) {
    size_t end = data.find("\r\n", at);
    if (end == std::string::npos) return expected - 1;
    if (data.compare(at, end - at, std::to_string(expected)) != 0) return 0;
    ++expected;
    at = end + 2;
  }
}

std::string seq_text(int to) {
  std::string out;
  for (int i = 1; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

Json sh(const std::string& kind, const std::string& script) {
  return {{"kind", kind},
          {"cmd", "/bin/sh"},
          {"cwd", "/"},
          {"env", {{"PATH", "/usr/bin:/bin"}}},
          {"args", {"-c", script}}};
}

// What both take-overs of a running service start from: c1, a terminal printing a counter,
// watched by reader; c2, a pipes child whose output nobody has read, that then takes a line of
// input, echoes it and exits with 7.
struct Scene {
  Json c1;
  Json c2;
  std::unique_ptr<Client> reader;
  std::string held = seq_text(5000);
};

void set_scene(Scene& s, const std::string& sock, Client& c) {
  s.c1 = spawn(c, sh("pty", "i=0; while :; do i=$((i+1)); echo $i; sleep 0.002; done"));
  ASSERT_EQ(s.c1["ok"], true);
  s.c2 = spawn(c, sh("pipes", "seq 1 5000; read x; echo \"got $x\"; exit 7"));
  ASSERT_EQ(s.c2["ok"], true);
  s.reader = attach(sock, "c1");
  ASSERT_TRUE(s.reader->read_until([](const std::string& d) { return counter_lines(d) >= 20; }));
  ASSERT_TRUE(eventually([&] {
    return c.request({{"op", "list"}})["children"][1]["buffered"] == s.held.size();
  }));
}

// After the take-over: the counter goes on where it was on the same socket, and c2's held output
// reaches its first reader from offset 0, followed by what its input makes it write, and its exit.
void check_scene_carried_on(Scene& s, const std::string& sock, Client& c, size_t lines_at_freeze) {
  ASSERT_TRUE(s.reader->read_until(
      [&](const std::string& d) { return counter_lines(d) >= lines_at_freeze + 100; }));
  auto out = attach(sock, "c2");
  ASSERT_TRUE(out->read_until([&](const std::string& d) { return d.size() >= s.held.size(); }));
  out->send("hi\n");
  ASSERT_TRUE(out->wait_eof());
  EXPECT_TRUE(out->data() == s.held + "got hi\n");
  Json exit = c.next_event();
  EXPECT_EQ(exit["id"], "c2");
  EXPECT_EQ(exit["code"], 7);
}

// Service A runs a watched terminal printing a counter, a pipes child whose output nobody has
// read yet, an exited child, a control connection with half a request read, and a connection
// that has not said hello. Frozen and rebuilt as service B, everything carries on: the same
// sockets, the same pids, the same offsets, not a byte lost or repeated.
TEST(ChildrenAdopt, RunningServiceCarriesOnWithoutLosingAByte) {
  ServiceRun a_run;
  auto c = control(a_run.sock());
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(set_scene(scene, a_run.sock(), *c));
  ASSERT_EQ(
      spawn(*c, {{"kind", "pipes"}, {"cmd", probe()}, {"args", {"exit", "3"}}, {"cwd", "/"}})["ok"],
      true);
  ASSERT_EQ(c->next_event()["id"], "c3");
  Client quiet(a_run.sock());
  c->send("{\"op\":\"li");
  // Answered only after A has read both of the above (they were sent first).
  auto last = control(a_run.sock());

  Result<FrozenChildren> frozen = freeze(a_run.service);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  size_t lines_at_freeze = counter_lines(scene.reader->data());
  Received got = receive(std::move(*frozen), 2, 1);

  AdoptedRun b_run;
  auto adopted = adopt_children_service(a_run.dir.path(), got.table, got.snap, b_run.options());
  ASSERT_TRUE(adopted.ok()) << adopted.message();
  children::Reactor& r = adopted->reactor();
  EXPECT_EQ(r.next_child, 4u);
  ASSERT_EQ(r.children.size(), 3u);
  EXPECT_EQ(r.children.at(1).pid, scene.c1["child"]["pid"].get<int>());
  EXPECT_EQ(r.children.at(2).pid, scene.c2["child"]["pid"].get<int>());
  EXPECT_EQ(r.children.at(2).out.bytes.to_string(), scene.held);
  EXPECT_EQ(r.children.at(2).out.base, 0u);
  EXPECT_EQ(r.children.at(3).exit, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(r.conns.size(), 4u);
  EXPECT_EQ(adopted->service()->path(), a_run.sock());
  // Every entry of the service's own was taken; the rest of the hand-over's were not.
  for (size_t i = 0; i < got.table.descriptors.size(); ++i)
    EXPECT_EQ(got.table.descriptors[i].valid(), i < 2) << i;
  for (size_t i = 0; i < got.table.blobs.size(); ++i)
    EXPECT_EQ(got.table.blobs[i].has_value(), i < 1) << i;

  auto started = start_adopted_children(std::move(*adopted), {});
  ASSERT_TRUE(started.ok()) << started.message();
  b_run.service = *started;
  EXPECT_TRUE(b_run.log->wait_for("took over " + a_run.sock() + " from the previous keeper"));

  // The half-read request is completed and answered by B.
  c->send("st\"}\n");
  Json list = c->read_json();
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["children"][0]["pid"], scene.c1["child"]["pid"]);
  EXPECT_EQ(list["children"][0]["attached"], true);
  EXPECT_EQ(list["children"][2]["exit"], Json({{"code", 3}, {"signal", nullptr}}));
  EXPECT_EQ(quiet.request({{"op", "hello"}, {"protocol", 1}})["ok"], true);
  EXPECT_EQ(last->request({{"op", "list"}})["ok"], true);
  ASSERT_NO_FATAL_FAILURE(check_scene_carried_on(scene, a_run.sock(), *c, lines_at_freeze));
  // New children take their numbers on from A's.
  EXPECT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}})["child"]["id"],
            "c4");
}

// The old keeper is another process: it freezes its service, sends it over a socket and leaves
// without stopping anything. Its children, orphans now, come to this process (a subreaper here,
// as the keeper's own parent would otherwise reap them) and keep running; the service taken over
// serves their output, input and exits on the host's same sockets.
TEST(ChildrenAdopt, TakenOverFromAnotherProcess) {
  TempDir dir;
  auto [ours, theirs] = make_socket_pair().value();
  timeval limit{20, 0};
  ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unset {
    ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;
  pid_t peer = ::fork();
  if (peer == 0) {
    if (theirs.get() == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(theirs.get(), 3);
    }
    ::execl(NV_HANDOFF_PEER, "children_handoff_peer", dir.path().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(peer, 0);
  theirs.reset();
  ASSERT_EQ(recv_wire_line(ours.get()).value(), "ready");

  std::string sock = children_socket_path(dir.path());
  auto c = control(sock);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(set_scene(scene, sock, *c));

  ASSERT_TRUE(send_wire_line(ours.get(), "freeze").ok());
  auto frame = recv_wire_frame(ours.get());
  ASSERT_TRUE(frame.ok()) << frame.message();
  size_t lines_at_freeze = counter_lines(scene.reader->data());
  HandoffTable table;
  table.descriptors = std::move(frame->descriptors);
  for (auto& blob : frame->blobs) table.blobs.emplace_back(std::move(blob));
  AdoptedRun b_run;
  auto adopted =
      adopt_children_service(dir.path(), table, ChildrenSnap{frame->state, 0, 0}, b_run.options());
  ASSERT_TRUE(adopted.ok()) << adopted.message();
  auto started = start_adopted_children(std::move(*adopted), {});
  ASSERT_TRUE(started.ok()) << started.message();
  b_run.service = *started;
  // Committed: the old keeper leaves.
  ASSERT_TRUE(send_wire_line(ours.get(), "exit").ok());
  int status = 0;
  ASSERT_EQ(::waitpid(peer, &status, 0), peer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_TRUE(process_alive(scene.c1["child"]["pid"]));
  Json list = c->request({{"op", "list"}});
  EXPECT_EQ(list["children"][0]["pid"], scene.c1["child"]["pid"]);
  EXPECT_EQ(list["children"][1]["pid"], scene.c2["child"]["pid"]);
  ASSERT_NO_FATAL_FAILURE(check_scene_carried_on(scene, sock, *c, lines_at_freeze));
}

// A state written by hand: a sweep due at once, a child that exited 5 s before the freeze, one
// that died during the hand-over (no process descriptor opens; its status comes from the
// commit's reaped list), a finished terminal whose ring cursor lies below its base, a reader of
// a child the state does not hold, and a control connection with a reply still queued.
TEST(ChildrenAdopt, RebuiltStateRunsItsTimersExitsAndReaders) {
  TempDir dir;
  std::string sock = children_socket_path(dir.path());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);

  // A process group whose leader has gone, holding one sleeping process.
  int pids[2];
  ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    pid_t member = ::fork();
    if (member == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pids[1], &member, sizeof member);
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t member = 0;
  ASSERT_EQ(::read(pids[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(pids[0]);
  ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  // A pid that no longer names a process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  auto [control_near, control_far] = make_socket_pair().value();
  auto [orphan_near, orphan_far] = make_socket_pair().value();
  auto [reader_near, reader_far] = make_socket_pair().value();

  ReactorState s;
  s.listener = 0;
  s.next_child = 7;
  s.next_conn = 40;
  s.sweeps = {SweepState{leader, 0}};
  auto child = [](uint64_t n, ChildKind kind, int32_t pid, std::optional<ExitStatus> exit,
                  size_t first_blob) {
    ChildState cs;
    cs.n = n;
    cs.kind = kind;
    cs.pid = pid;
    cs.cmd = "/bin/true";
    cs.cwd = "/";
    cs.cols = 80;
    cs.rows = 24;
    cs.out = BufState{
        kind == ChildKind::kPty ? BufPolicy::kRing : BufPolicy::kLines, 262144, 0, 0, 0, true, 0};
    cs.err = BufState{BufPolicy::kTail, 262144, 0, 0, 0, true, 0};
    cs.out_data = first_blob;
    cs.err_data = first_blob + 1;
    cs.inbuf = first_blob + 2;
    cs.exit = exit;
    return cs;
  };
  ChildState old_exit = child(3, ChildKind::kPipes, 999999, ExitStatus{0, std::nullopt}, 0);
  old_exit.exited_ms_ago = 5000;
  ChildState died = child(4, ChildKind::kPipes, dead, std::nullopt, 3);
  ChildState terminal = child(5, ChildKind::kPty, 999998, ExitStatus{0, std::nullopt}, 6);
  terminal.out.base = 100;
  terminal.out.cursor = 50;
  terminal.out_reader = 42;
  s.children = {old_exit, died, terminal};
  s.conns = {ConnState{40, 1, RoleState::control(), 9, 10},
             ConnState{41, 2, RoleState::attach(99, ChildStream::kOut, false), 11, 12},
             ConnState{42, 3, RoleState::attach(5, ChildStream::kOut, false), 13, 14}};

  HandoffTable table;
  table.descriptors.push_back(std::move(listener));
  table.descriptors.push_back(std::move(control_near));
  table.descriptors.push_back(std::move(orphan_near));
  table.descriptors.push_back(std::move(reader_near));
  for (int i = 0; i < 15; ++i) table.blobs.emplace_back("");
  table.blobs[6] = "abcdef";
  table.blobs[10] = "{\"queued\":true}\n";
  ChildrenSnap snap{reactor_state_to_value(s), 0, 0};

  AdoptedRun b_run;
  auto before = children::Clock::now();
  auto adopted = adopt_children_service(dir.path(), table, snap, b_run.options());
  auto after = children::Clock::now();
  ASSERT_TRUE(adopted.ok()) << adopted.message();
  children::Reactor& r = adopted->reactor();
  ASSERT_TRUE(r.children.at(3).exited_at.has_value());
  // Five seconds before the adoption, whenever it ran: a fixed upper bound failed the test on a
  // machine slow enough to spend a second adopting.
  EXPECT_LE(*r.children.at(3).exited_at, after - 5000ms);
  EXPECT_GE(*r.children.at(3).exited_at, before - 5000ms);
  EXPECT_EQ(r.unpolled_pids, std::vector<pid_t>{dead});
  ASSERT_EQ(r.sweeps.size(), 1u);

  auto started =
      start_adopted_children(std::move(*adopted), {ReapedChild{dead, ExitStatus{9, std::nullopt}}});
  ASSERT_TRUE(started.ok()) << started.message();
  b_run.service = *started;

  Client host(std::move(control_far));
  Client orphan(std::move(orphan_far));
  Client terminal_reader(std::move(reader_far));
  // The queued reply goes out first, then the exit found in the reaped list.
  EXPECT_EQ(host.read_line(), "{\"queued\":true}");
  EXPECT_EQ(host.next_event(),
            Json({{"event", "exit"}, {"id", "c4"}, {"code", 9}, {"signal", nullptr}}));
  // The leftover group is swept in the first pass.
  EXPECT_TRUE(b_run.log->wait_for("KILL to what pid " + std::to_string(leader) +
                                  " left in its process group"));
  EXPECT_TRUE(eventually([&] { return process_gone(member); }));
  // A reader of a child that is not there is closed; the terminal's reader gets its held bytes
  // from the base and then the end of the stream.
  EXPECT_TRUE(orphan.wait_eof());
  EXPECT_EQ(orphan.data(), "");
  EXPECT_TRUE(terminal_reader.wait_eof());
  EXPECT_EQ(terminal_reader.data(), "abcdef");
  // New children and connections go on from the state's numbers.
  auto c = control(sock);
  EXPECT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}})["child"]["id"],
            "c7");
}

// A reference to a descriptor or blob the hand-over does not hold, one used twice, or a state
// that cannot be read: refused with its text, every descriptor already taken closed, the rest
// left to the table.
TEST(ChildrenAdopt, RefusalsCloseEverythingTheyTook) {
  // Valid: the listener, one pipes child's three ends and one connection, behind one entry of
  // the hand-over's own; blobs behind two.
  auto valid = [] {
    ReactorState s;
    s.listener = 0;
    ChildState cs;
    cs.n = 1;
    cs.pid = 999999;
    cs.stdin_fd = 1;
    cs.out_fd = 2;
    cs.err_fd = 3;
    cs.out = BufState{BufPolicy::kLines, 67108864, 0, 0, 0, false, 0};
    cs.err = BufState{BufPolicy::kTail, 262144, 0, 0, 0, false, 0};
    cs.out_data = 0;
    cs.err_data = 1;
    cs.inbuf = 2;
    cs.exit = ExitStatus{0, std::nullopt};
    s.children = {cs};
    s.conns = {ConnState{1, 4, RoleState::control(), 3, 4}};
    return reactor_state_to_value(s);
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change_state;
    size_t descriptors;  // of the service's 5
    std::string error;
    size_t left;  // entries the table still holds afterwards (of 1 + descriptors)
  };
  const size_t huge = std::numeric_limits<size_t>::max();
  std::vector<Case> cases = {
      {"state too short",
       [](Json& s) {
         s = Json::array({0, 1, 1, Json::array()});
       },
       5, "child table: invalid length 4, expected struct ReactorState with 6 elements", 6},
      {"state not a record", [](Json& s) { s = "state"; }, 5,
       "child table: invalid type: string \"state\", expected struct ReactorState", 6},
      {"pid out of range", [](Json& s) { s["children"][0]["pid"] = 2147483648u; }, 5,
       "child table: invalid value: integer `2147483648`, expected i32", 6},
      {"one descriptor short", [](Json&) {}, 4, "descriptor 5 is missing or used twice", 1},
      {"listener past the end", [](Json& s) { s["listener"] = 9; }, 5,
       "descriptor 10 is missing or used twice", 6},
      {"index past the largest position", [&](Json& s) { s["listener"] = huge; }, 5,
       "descriptor 18446744073709551616 is missing or used twice", 6},
      {"listener used again by the child", [](Json& s) { s["children"][0]["err_fd"] = 0; }, 5,
       "descriptor 1 is missing or used twice", 3},
      {"connection blob past the end", [](Json& s) { s["conns"][0]["wbuf"] = 7; }, 5,
       "blob 9 is missing or used twice", 1},
      {"child blob used twice", [](Json& s) { s["children"][0]["inbuf"] = 0; }, 5,
       "blob 2 is missing or used twice", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t before = open_fd_count();
    {
      HandoffTable table;
      for (size_t i = 0; i < 1 + k.descriptors; ++i) {
        table.descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      }
      for (int i = 0; i < 7; ++i) table.blobs.emplace_back("b");
      Json state = valid();
      k.change_state(state);
      ChildrenSnap snap{state, 1, 2};
      auto adopted = adopt_children_service("/nonexistent", table, snap, {});
      ASSERT_FALSE(adopted.ok());
      EXPECT_EQ(adopted.message(), k.error);
      size_t left = 0;
      for (auto& fd : table.descriptors) left += fd.valid();
      EXPECT_EQ(left, k.left);
      // What was taken is closed already, the wake pipe too; only the table's remain.
      EXPECT_EQ(open_fd_count(), before + left);
    }
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST(ChildrenAdopt, TakingAnEntryTwiceOrPastTheEndIsRefused) {
  HandoffTable table;
  table.descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  table.blobs.emplace_back("x");
  auto fd = take_descriptor(table, 0);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(fd->valid());
  EXPECT_EQ(take_descriptor(table, 0).message(), "descriptor 0 is missing or used twice");
  EXPECT_EQ(take_descriptor(table, 1).message(), "descriptor 1 is missing or used twice");
  EXPECT_EQ(*take_blob(table, 0), "x");
  EXPECT_EQ(take_blob(table, 0).message(), "blob 0 is missing or used twice");
  EXPECT_EQ(take_blob(table, 5).message(), "blob 5 is missing or used twice");
}

}  // namespace
}  // namespace nv::children_test
