// The children protocol against a real children.sock: the hello, every request with its exact
// reply and error text, the framing, the caps on queued replies and request lines, and the
// refusal of another user's connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "harness.h"

namespace nv::children_test {
namespace {

// The service runs in the test's own process, so this is the keeperPid that a hello reply must
// carry.
std::string pid_text() {
  return std::to_string(::getpid());
}

// A first request, its exact reply, and whether the service ends the connection after it.
struct FirstRow {
  std::string line;
  std::string reply;
  bool closes;
};

// Each row opens a fresh connection, because the first accepted request settles a connection's
// role. The version is checked before the op, so protocol 2 with attach reports the mismatch, and
// a version that is absent or written as 1.0 is reported as host 0. The hello reply leaves out the
// rid it was sent.
TEST(ChildrenProtocol, FirstRequests) {
  ServiceRun run;
  auto holder = control(run.sock());
  // Gives the attach rows a living child c1 whose kind has no separate stderr.
  Json pty =
      spawn(*holder, {{"kind", "pty"}, {"cmd", "/bin/sleep"}, {"args", {"30"}}, {"cwd", "/"}});
  ASSERT_EQ(pty["child"]["id"], "c1");
  FirstRow rows[] = {
      {R"j({"protocol":1,"op":"hello","rid":5})j",
       R"j({"keeperPid":)j" + pid_text() + R"j(,"ok":true,"protocol":1})j", false},
      {R"j({"protocol":1.0,"op":"hello"})j",
       R"j({"error":"children protocol mismatch (keeper 1, host 0)","ok":false})j", true},
      {R"j({"protocol":2,"op":"attach"})j",
       R"j({"error":"children protocol mismatch (keeper 1, host 2)","ok":false})j", true},
      {R"j({"op":"hello"})j",
       R"j({"error":"children protocol mismatch (keeper 1, host 0)","ok":false})j", true},
      {R"j({"protocol":1,"op":"attach"})j", R"j({"error":"attach needs an id","ok":false})j", true},
      {R"j({"protocol":1,"op":"attach","id":"c1","stream":"both"})j",
       R"j({"error":"unknown stream \"both\"","ok":false})j", true},
      {R"j({"protocol":1,"op":"attach","id":"c9"})j", R"j({"error":"no child c9","ok":false})j",
       true},
      {R"j({"protocol":1,"op":"attach","id":"c1","stream":"err"})j",
       R"j({"error":"a pty has no separate stderr","ok":false})j", true},
      {R"j({"protocol":1,"op":"nope\n"})j",
       R"j({"error":"unknown first op \"nope\\n\"","ok":false})j", true},
      {R"j({"protocol":1})j", R"j({"error":"unknown first op \"\"","ok":false})j", true},
      {R"j([1])j", R"j({"error":"children protocol mismatch (keeper 1, host 0)","ok":false})j",
       true},
  };
  for (const FirstRow& row : rows) {
    Client c(run.sock());
    c.send(row.line + "\n");
    auto reply = c.read_line();
    ASSERT_TRUE(reply) << row.line;
    EXPECT_EQ(*reply, row.reply) << row.line;
    if (row.closes) {
      EXPECT_TRUE(c.wait_eof()) << row.line;
    } else {
      // Allows 100 ms for an unwanted close to show; without this read eof() could not have
      // changed.
      c.drain_for(100ms);
      EXPECT_FALSE(c.eof()) << row.line;
    }
  }
}

TEST(ChildrenProtocol, BadJsonKeepsTheConnectionAndItsRole) {
  ServiceRun run;
  Client c(run.sock());
  // Three bad lines in one send: plain text, an empty line and an object cut short. Each gets its
  // own error, so the empty line is not skipped, and the rid in the third is not echoed because
  // the line never parsed.
  c.send("garbage\n\n{\"op\":\"hello\",\"protocol\":1,\"rid\":\n");
  for (int i = 0; i < 3; ++i) {
    auto reply = c.read_line();
    ASSERT_TRUE(reply);
    Json j = Json::parse(*reply);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"].get<std::string>().rfind("not JSON: ", 0), 0u) << *reply;
    EXPECT_FALSE(j.contains("rid"));
  }
  // A hello accepted here shows that the bad lines neither closed the connection nor used up its
  // first request.
  Json hello = c.request({{"op", "hello"}, {"protocol", 1}});
  EXPECT_EQ(hello["ok"], true);
  // The brackets balance, so this is well-formed JSON, and it is refused for its depth of 200
  // alone.
  std::string deep(200, '[');
  c.send(deep + std::string(200, ']') + "\n");
  EXPECT_EQ(*c.read_line(), R"j({"error":"not JSON: recursion limit exceeded","ok":false})j");
  // The connection has kept its control role, since list is not accepted as a first op.
  EXPECT_EQ(c.request({{"op", "list"}})["ok"], true);
}

// Sends raw lines and compares whole reply texts, so key order, quoting and the presence of rid
// are all checked. A rid comes back as sent, whatever its JSON type, and an explicit null differs
// from no rid at all. The number in c18446744073709551616 is 2^64, one more than 64 bits can hold,
// so the id counts as missing. Releasing an unknown child succeeds, while the other requests on an
// unknown id fail.
TEST(ChildrenProtocol, ControlRequestErrors) {
  ServiceRun run;
  auto c = control(run.sock());
  std::pair<std::string, std::string> rows[] = {
      {R"j({"op":"list","rid":{"a":[1]}})j", R"j({"children":[],"ok":true,"rid":{"a":[1]}})j"},
      {R"j({"op":"list","rid":null})j", R"j({"children":[],"ok":true,"rid":null})j"},
      {R"j({"op":"list"})j", R"j({"children":[],"ok":true})j"},
      {R"j({"op":"hello","protocol":1,"rid":1})j",
       R"j({"error":"unknown op \"hello\"","ok":false,"rid":1})j"},
      {R"j({})j", R"j({"error":"unknown op \"\"","ok":false})j"},
      {R"j([1,2])j", R"j({"error":"unknown op \"\"","ok":false})j"},
      {R"j({"op":"spawn"})j", R"j({"error":"unknown kind None","ok":false})j"},
      {R"j({"op":"spawn","kind":7})j", R"j({"error":"unknown kind None","ok":false})j"},
      {R"j({"op":"spawn","kind":"she\"ll"})j",
       R"j({"error":"unknown kind Some(\"she\\\"ll\")","ok":false})j"},
      {R"j({"op":"spawn","kind":"pipes"})j", R"j({"error":"spawn needs a cmd","ok":false})j"},
      {R"j({"op":"spawn","kind":"pipes","cmd":""})j",
       R"j({"error":"spawn needs a cmd","ok":false})j"},
      {R"j({"op":"spawn","kind":"pty","cmd":"true"})j",
       R"j({"error":"spawn needs a cwd","ok":false})j"},
      {R"j({"op":"spawn","kind":"pipes","cmd":"nope-xyz","cwd":"/","rid":"r"})j",
       R"j({"error":"could not start nope-xyz: No such file or directory (os error 2)","ok":false,"rid":"r"})j"},
      {R"j({"op":"spawn","kind":"pipes","cmd":"/bin/true","cwd":"/nonexistent-dir"})j",
       R"j({"error":"could not start /bin/true: No such file or directory (os error 2)","ok":false})j"},
      {R"j({"op":"spawn","kind":"pipes","cmd":"/bin/true","args":["a\u0000b"],"cwd":"/"})j",
       R"j({"error":"could not start /bin/true: nul byte found in provided data","ok":false})j"},
      {R"j({"op":"signal"})j", R"j({"error":"signal needs an id","ok":false})j"},
      {R"j({"op":"signal","id":"c18446744073709551616"})j",
       R"j({"error":"signal needs an id","ok":false})j"},
      {R"j({"op":"signal","id":"c5"})j", R"j({"error":"no child c5","ok":false})j"},
      {R"j({"op":"resize","id":5})j", R"j({"error":"resize needs an id","ok":false})j"},
      {R"j({"op":"resize","id":"c5"})j", R"j({"error":"no child c5","ok":false})j"},
      {R"j({"op":"set_tag"})j", R"j({"error":"set_tag needs an id","ok":false})j"},
      {R"j({"op":"set_tag","id":"c5"})j", R"j({"error":"no child c5","ok":false})j"},
      {R"j({"op":"release"})j", R"j({"error":"release needs an id","ok":false})j"},
      {R"j({"op":"release","id":"c5"})j", R"j({"ok":true})j"},
      {R"j({"op":"close_stdin"})j", R"j({"error":"close_stdin needs an id","ok":false})j"},
      {R"j({"op":"close_stdin","id":"c5"})j", R"j({"error":"no child c5","ok":false})j"},
  };
  for (const auto& [line, expected] : rows) {
    c->send(line + "\n");
    auto reply = c->read_line();
    ASSERT_TRUE(reply) << line;
    EXPECT_EQ(*reply, expected) << line;
  }
  // No failed start used up a child number.
  Json ok = spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}});
  EXPECT_EQ(ok["child"]["id"], "c1");
}

// Works through the life of two children, c1 with pipes and c2 on a pty. The steps depend on each
// other: tags and sizes set by the table are read back by the list after it, and c1 must have
// exited before it can be released.
TEST(ChildrenProtocol, RequestsOnChildren) {
  ServiceRun run;
  auto c = control(run.sock());
  // Neither -5 nor the string "9" is a usable size, so the view shows the defaults of 80 by 24.
  Json pipes = spawn(*c, {{"kind", "pipes"},
                          {"cmd", "/bin/sleep"},
                          {"args", {"30"}},
                          {"cwd", "/"},
                          {"tag", {{"t", 1}}},
                          {"cols", -5},
                          {"rows", "9"}});
  ASSERT_EQ(pipes["ok"], true) << pipes;
  Json view = pipes["child"];
  EXPECT_EQ(view["id"], "c1");
  EXPECT_EQ(view["kind"], "pipes");
  EXPECT_EQ(view["cmd"], "/bin/sleep");
  EXPECT_EQ(view["args"], Json::array({"30"}));
  EXPECT_EQ(view["cwd"], "/");
  EXPECT_EQ(view["alive"], true);
  EXPECT_EQ(view["exit"], nullptr);
  EXPECT_EQ(view["tag"], Json({{"t", 1}}));
  EXPECT_EQ(view["cols"], 80);
  EXPECT_EQ(view["rows"], 24);
  EXPECT_EQ(view["buffered"], 0);
  EXPECT_EQ(view["attached"], false);
  // The bound has thirteen digits, so a present time given in seconds, with ten, would fail.
  EXPECT_GT(view["startedAt"].get<uint64_t>(), 1600000000000u);
  std::vector<std::string> keys;
  // The JSON library keeps object keys sorted, so this compares the set of keys, not their order
  // on the wire. A field added to the view must be added here too.
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"alive", "args", "attached", "buffered", "cmd", "cols", "cwd",
                                      "exit", "id", "kind", "pid", "rows", "startedAt", "tag"}));

  // A spawn moves a pty size into range instead of refusing it: 1 becomes 2 and 100000 becomes
  // 65535. The resize rows below show that a later resize to 1 column is refused.
  Json pty = spawn(*c, {{"kind", "pty"},
                        {"cmd", "/bin/sleep"},
                        {"args", {"30"}},
                        {"cwd", "/"},
                        {"cols", 1},
                        {"rows", 100000}});
  ASSERT_EQ(pty["ok"], true) << pty;
  EXPECT_EQ(pty["child"]["cols"], 2);
  EXPECT_EQ(pty["child"]["rows"], 65535);

  // The rows run in order against the same two children. Signal names are case-sensitive, "c+2"
  // reaches c2, and a set_tag without a tag clears the old one to null.
  std::pair<Json, std::string> rows[] = {
      {{{"op", "signal"}, {"id", "c1"}, {"signal", "sigint"}},
       R"j({"error":"signal \"sigint\" is not allowed","ok":false})j"},
      {{{"op", "signal"}, {"id", "c1"}, {"signal", "SIGSTOP"}},
       R"j({"error":"signal \"SIGSTOP\" is not allowed","ok":false})j"},
      {{{"op", "resize"}, {"id", "c1"}, {"cols", 100}, {"rows", 40}},
       R"j({"error":"resize needs a pty and a size of at least 2x2","ok":false})j"},
      {{{"op", "resize"}, {"id", "c2"}, {"cols", 1}, {"rows", 40}},
       R"j({"error":"resize needs a pty and a size of at least 2x2","ok":false})j"},
      {{{"op", "resize"}, {"id", "c2"}, {"cols", 100}},
       R"j({"error":"resize needs a pty and a size of at least 2x2","ok":false})j"},
      {{{"op", "resize"}, {"id", "c2"}, {"cols", 100}, {"rows", 40}}, R"j({"ok":true})j"},
      {{{"op", "release"}, {"id", "c1"}},
       R"j({"error":"still running: signal it first","ok":false})j"},
      {{{"op", "close_stdin"}, {"id", "c2"}},
       R"j({"error":"a pty has no stdin of its own to close","ok":false})j"},
      {{{"op", "set_tag"}, {"id", "c+2"}, {"tag", {1, 2}}}, R"j({"ok":true})j"},
      {{{"op", "set_tag"}, {"id", "c1"}}, R"j({"ok":true})j"},
  };
  for (const auto& [request, expected] : rows) {
    c->send_json(request);
    EXPECT_EQ(*c->read_line(), expected) << request;
  }
  Json list = c->request({{"op", "list"}});
  ASSERT_EQ(list["children"].size(), 2u);
  // Null here comes from the last row, which replaced the tag given at spawn.
  EXPECT_EQ(list["children"][0]["tag"], nullptr);
  EXPECT_EQ(list["children"][1]["tag"], Json::array({1, 2}));
  EXPECT_EQ(list["children"][1]["cols"], 100);
  EXPECT_EQ(list["children"][1]["rows"], 40);

  // A number as the signal means the default, TERM.
  EXPECT_EQ(c->request({{"op", "signal"}, {"id", "c1"}, {"signal", 9}}), Json({{"ok", true}}));
  // Waiting for the exit first makes the next replies certain: a signal to an exited child answers
  // with exited, and release no longer finds it running.
  Json exit = c->next_event();
  EXPECT_EQ(exit, Json({{"event", "exit"}, {"id", "c1"}, {"code", nullptr}, {"signal", 15}}));
  EXPECT_EQ(c->request({{"op", "signal"}, {"id", "c1"}}), Json({{"exited", true}, {"ok", true}}));
  EXPECT_EQ(c->request({{"op", "release"}, {"id", "c1"}}), Json({{"ok", true}}));
  EXPECT_EQ(c->request({{"op", "list"}})["children"].size(), 1u);
  // A group signal reaches the pty child's whole group.
  EXPECT_EQ(
      c->request({{"op", "signal"}, {"id", "c2"}, {"signal", " SIGSIGKILL "}, {"group", true}}),
      Json({{"ok", true}}));
  // Signal 9 shows that " SIGSIGKILL " was read as KILL despite the spaces and the doubled prefix.
  EXPECT_EQ(c->next_event(),
            Json({{"event", "exit"}, {"id", "c2"}, {"code", nullptr}, {"signal", 9}}));
}

// Requests are split at line feeds and not at reads: two may share one send, and one may arrive in
// pieces.
TEST(ChildrenProtocol, Framing) {
  ServiceRun run;
  auto c = control(run.sock());
  c->send("{\"op\":\"list\",\"rid\":1}\n{\"op\":\"list\",\"rid\":2}\n");
  EXPECT_EQ(c->read_json()["rid"], 1);
  EXPECT_EQ(c->read_json()["rid"], 2);
  c->send("{\"op\":\"li");
  c->drain_for(100ms);
  // Half a line must draw no reply, not even an error.
  EXPECT_TRUE(c->data().empty());
  // The carriage return before the line feed is harmless, as JSON counts it as white space.
  c->send("st\",\"rid\":3}\r\n");
  EXPECT_EQ(c->read_json()["rid"], 3);
  // Exactly 16 MiB without a line feed still waits for it.
  std::string big(16777216, 'x');
  c->send(big);
  c->drain_for(200ms);
  EXPECT_FALSE(c->eof());
  c->send("\n");
  auto reply = c->read_line();
  ASSERT_TRUE(reply);
  // An ordinary parse error proves that the full-sized line was taken whole and that the
  // connection survived it.
  EXPECT_EQ(reply->rfind(R"j({"error":"not JSON: )j", 0), 0u);
  // One byte more closes the connection without a reply.
  c->send(big + "x");
  EXPECT_TRUE(c->wait_eof());
  EXPECT_TRUE(c->data().empty());
}

// Shutting down the sending side must not discard requests already sent: both are answered in
// order, and only then does the service close.
TEST(ChildrenProtocol, HalfClosedControlConnectionStillGetsItsReplies) {
  ServiceRun run;
  auto c = control(run.sock());
  c->send("{\"op\":\"list\",\"rid\":1}\n{\"op\":\"list\",\"rid\":2}\n");
  c->half_close();
  EXPECT_EQ(c->read_json()["rid"], 1);
  EXPECT_EQ(c->read_json()["rid"], 2);
  EXPECT_TRUE(c->wait_eof());
}

TEST(ChildrenProtocol, PeerThatDoesNotReadIsDropped) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}})["ok"], true);
  // The tag is 1048576 bytes and every list reply repeats it, so twenty replies come to more than
  // 20 MiB against a cap of 8388608 bytes.
  std::string tag(1 << 20, 't');
  ASSERT_EQ(c->request({{"op", "set_tag"}, {"id", "c1"}, {"tag", tag}})["ok"], true);
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += "{\"op\":\"list\"}\n";
  // From here on the test must not read from c, or the queue would drain and the cap might never
  // be passed.
  c->send(requests);
  // Ten megabyte-sized replies are made before the cap is passed: a while in an instrumented build
  // on a busy machine.
  ASSERT_TRUE(run.log->wait_for("dropped control connection 1: ", kLongWait));
  EXPECT_TRUE(run.log->wait_for("-byte cap, its peer is not reading"));
  for (const auto& l : run.log->lines()) {
    if (l.find("dropped control") == std::string::npos) continue;
    EXPECT_NE(l.find("bytes queued past the 8388608-byte cap"), std::string::npos) << l;
  }
}

// The counterpart of the dropped peer: a single reply larger than the cap still gets through when
// the client reads it.
TEST(ChildrenProtocol, OneLargeReplyReachesAReadingPeer) {
  ServiceRun run;
  auto c = control(run.sock());
  ASSERT_EQ(spawn(*c, {{"kind", "pipes"}, {"cmd", "/bin/true"}, {"cwd", "/"}})["ok"], true);
  // 9437184 bytes, which is 1048576 over the reply cap but still within the 16777216-byte limit on
  // a request line.
  std::string tag(9 << 20, 't');
  // Megabytes of JSON each way take a while in an instrumented build on a busy machine.
  auto patient = std::chrono::seconds(120);
  ASSERT_EQ(c->request({{"op", "set_tag"}, {"id", "c1"}, {"tag", tag}}, patient)["ok"], true);
  Json list = c->request({{"op", "list"}}, patient);
  ASSERT_EQ(list["children"].size(), 1u);
  EXPECT_EQ(list["children"][0]["tag"].get<std::string>().size(), tag.size());
  // The size alone does not show that the cap was left alone; the log must hold no drop either.
  EXPECT_EQ(run.log->count("dropped"), 0u);
}

// Tests run as root: a forked child takes the uid 65534 and connects.
TEST(ChildrenProtocol, AnotherUserIsRefusedWithoutReply) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to take another user's id";
  ServiceRun run;
  // Opens the folder and the socket to everyone, so that connect succeeds and the refusal must
  // come from the service's own check of the user.
  ASSERT_EQ(::chmod(run.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(run.sock().c_str(), 0666), 0);
  // Built before the fork: the child of a process with several threads has only the forking
  // thread, and a lock another thread held, such as the allocator's, would stay locked.
  std::string path = run.sock();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since the right to change it is lost with uid 0. Raw system calls
    // change only the calling thread, whereas the library's wrappers try to involve all threads.
    // The exit codes 10, 11 and 12 tell which step failed.
    if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating null. The path fits easily: 15 characters of folder
    // and 14 for "/children.sock".
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const char hello[] = "{\"op\":\"hello\",\"protocol\":1}\n";
    (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // No reply byte: the end of the stream, or a reset since the hello was never read.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(run.log->wait_for("refused a connection from another user (Ok(65534))"));
  // The next connection of the keeper's own user gets the first id.
  auto [tx, rx] = make_reply_channel<Result<FrozenChildren>>();
  // Must connect before the freeze, as the frozen state is expected to count this connection.
  auto c = control(run.sock());
  ASSERT_TRUE(send_children_command(run.service, ChildrenCommand::Freeze{std::move(tx)}));
  auto frozen = rx.wait_for(kWait);
  ASSERT_TRUE(frozen && frozen->ok());
  // This connection took id 1, so the next is 2; had the refused one used an id, it would be 3.
  EXPECT_EQ((*frozen)->state["next_conn"], 2);
  send_children_command(run.service, ChildrenCommand::Thaw{});
}

TEST(ChildrenProtocol, SocketIsPrivateWhateverTheUmask) {
  TempDir dir;
  std::string path = dir.path() + "/children.sock";
  {
    // A leftover regular file is replaced.
    FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
  }
  // A mask of 0 removes no permission bits, so the 0600 checked below has to come from the service
  // itself.
  mode_t old = ::umask(0);
  {
    ChildrenOptions options;
    options.log = [](std::string_view) {};
    auto service = start_children_service(dir.path(), options);
    ASSERT_TRUE(service.ok()) << service.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // umask returns the mask it replaces, so 0 shows that starting the service left the
    // process-wide mask as it was.
    EXPECT_EQ(::umask(0), 0u);
    (*service)->stop_for_test();
  }
  ::umask(old);
}

TEST(ChildrenProtocol, OverlongSocketPathIsRefused) {
  // The folder name has 115 characters and "/children.sock" adds 14; the resulting 129 exceed the
  // 108 bytes Linux allows for a socket path. The start must report this as an error, not cut the
  // path short.
  std::string dir = "/tmp/" + std::string(110, 'd');
  auto service = start_children_service(dir);
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.message(), "File name too long (os error 36)");
}

}  // namespace
}  // namespace nv::children_test
