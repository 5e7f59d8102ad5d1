// The stand-in agent host (the built folder) under the real Node.js 22: the ready line, the
// WebSocket greeting and calls, the test controls and who may use them, the STANDIN_ knobs, the
// drain and activate lines, and --watch-parent.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/io.h"
#include "base/unique_fd.h"
#include "support/standin_process.h"
#include "support/test_paths.h"
#include "support/ws_client.h"

namespace nv {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An upper bound on each wait, not a sleep: a wait returns as soon as its condition holds. The
// drain tests use delays and timeouts of 600000 ms because these lie far beyond this bound, so a
// host that sat them out would fail the test.
constexpr milliseconds kWait{20000};

#define NV_CAT_(a, b) a##b
#define NV_CAT(a, b) NV_CAT_(a, b)
// Declares `decl` from a Result, failing the test with the error's message.
#define ASSERT_OK_ASSIGN(decl, expr)                                                  \
  auto NV_CAT(result_, __LINE__) = (expr);                                            \
  ASSERT_TRUE(NV_CAT(result_, __LINE__).ok()) << NV_CAT(result_, __LINE__).message(); \
  decl = std::move(NV_CAT(result_, __LINE__)).value()

// The args given here replace the default list as a whole, so a test that passes its own flags
// repeats --port 0 if it still wants the system to choose a free port.
StandinOptions with_env(std::vector<std::pair<std::string, std::string>> env,
                        std::vector<std::string> args = {"--port", "0"}) {
  StandinOptions o;
  o.env = std::move(env);
  o.args = std::move(args);
  return o;
}

// A started host, its ready line read, and a greeted client.
struct Greeted {
  StandinProcess host;
  StandinReady ready;
  WsClient ws;
};

// The cast truncates, so 399.9 ms counts as 399. A check such as at least 400 therefore cannot
// pass early through rounding.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// ---- ready line and token ----

TEST(StandinReady, AnnouncesPortAndTheKeepersToken) {
  // The flags that follow --port are there to show that the host starts with them and still
  // announces itself.
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env(
                       {{"QV_HOST_TOKEN", "tok-123"}},
                       {"--port", "0", "--watch-parent", "--db", "/tmp/nv-standin-x/store.db"})));
  ASSERT_OK_ASSIGN(std::string line, host.out().read_line(kWait));
  auto ready = parse_standin_ready(line);
  ASSERT_TRUE(ready) << line;
  EXPECT_NE(ready->port, 0);
  // Comparing the whole text fixes the order of the keys and the absence of spaces, which a
  // comparison of parsed JSON would let through.
  EXPECT_EQ(line,
            R"({"ready":true,"port":)" + std::to_string(ready->port) + R"(,"token":"tok-123"})");
  ASSERT_OK_ASSIGN(WsClient ws, WsClient::connect(ready->port, kWait));
}

// The child's environment is built without inherited QV_ variables, so a QV_HOST_TOKEN in the
// environment of the test run cannot reach the host and hide the random token. Two runs are needed
// to tell a random token from a constant one.
TEST(StandinReady, MakesUpARandomTokenWithoutOne) {
  auto hex32 = [](const std::string& t) {
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  std::string tokens[2];
  for (auto& token : tokens) {
    ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start({}));
    ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
    EXPECT_TRUE(hex32(ready.token)) << ready.token;
    token = ready.token;
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(StandinReady, ExitsWhenItsPortIsTaken) {
  // This socket stays open until the test ends, so the port is still in use when the host tries to
  // listen on it.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 in bind, which makes the kernel pick a free one; getsockname reads back
  // which it was.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));

  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(with_env({}, {"--port", port})));
  // Reading to the end also waits for the host to close its output. The empty result shows that no
  // ready line was printed before the failure.
  ASSERT_OK_ASSIGN(std::string out, host.out().read_to_end(kWait));
  EXPECT_EQ(out, "");
  auto status = host.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
}

// ---- WebSocket greeting and calls ----

class StandinSocket : public ::testing::Test {
 protected:
  // Starts a host with the env, reads its ready line and connects (not yet greeted).
  void start(std::vector<std::pair<std::string, std::string>> env = {},
             bool capture_stderr = false) {
    // The fixture's fixed token: greet() and the hellos that the tests write by hand have to use
    // the same text.
    env.emplace_back("QV_HOST_TOKEN", "secret-token");
    StandinOptions o = with_env(std::move(env));
    o.capture_stderr = capture_stderr;
    auto host = StandinProcess::start(o);
    // A fatal assertion leaves just this helper, not the test that called it. Callers wrap start()
    // and greet() in ASSERT_NO_FATAL_FAILURE so that they do not go on to use an empty host_ or
    // ws_.
    ASSERT_TRUE(host.ok()) << host.message();
    host_.emplace(std::move(host).value());
    // The port is known from the ready line alone, so this has to come before the connection.
    auto ready = host_->read_ready(kWait);
    ASSERT_TRUE(ready.ok()) << ready.message();
    ready_ = *ready;
    auto ws = WsClient::connect(ready_.port, kWait);
    ASSERT_TRUE(ws.ok()) << ws.message();
    ws_.emplace(std::move(ws).value());
  }
  // Sends the hello on the open connection and keeps the reply in hello_, where the tests read the
  // build, the sequence number and the epoch. Needs a start() that succeeded.
  void greet() {
    auto hello = host_hello(*ws_, "secret-token", kWait);
    ASSERT_TRUE(hello.ok()) << hello.message();
    hello_ = *hello;
  }

  // Empty until start() fills them. Members are destroyed in reverse order, so the client goes
  // first and the host is killed after it.
  std::optional<StandinProcess> host_;
  StandinReady ready_;
  std::optional<WsClient> ws_;
  json hello_;
};

TEST_F(StandinSocket, GreetsWithProtocolOneAndTheKeepersBuild) {
  ASSERT_NO_FATAL_FAILURE(
      start({{"QV_HOST_SOURCE", R"({"commit":"abc1234","builtAt":"5","version":"1.2.3",)"
                                R"("protocolVersion":1,"hostDir":"/h","copyDir":"/c"})"}}));
  ASSERT_NO_FATAL_FAILURE(greet());
  EXPECT_EQ(hello_["kind"], "hello_ok");
  EXPECT_EQ(hello_["protocolVersion"], 1);
  EXPECT_EQ(hello_["resyncRequired"], false);
  EXPECT_TRUE(hello_["currentSeq"].is_number_unsigned());
  EXPECT_TRUE(hello_["streamEpoch"].is_string() &&
              !hello_["streamEpoch"].get<std::string>().empty());
  // The build in the greeting is a selection: builtAt and hostDir were in QV_HOST_SOURCE but must
  // not appear here. The order of keys does not matter, as both sides are compared as parsed JSON.
  EXPECT_EQ(
      hello_["build"],
      json::parse(R"({"commit":"abc1234","protocolVersion":1,"version":"1.2.3","copyDir":"/c"})"));
}

TEST_F(StandinSocket, WithoutAKeeperBuildGreetsWithItsBundleInfo) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(greet());
  // The expected values are read from the built folder rather than written down here, so the test
  // holds for whichever build is being tested. With no keeper build, version and copyDir are
  // absent as well.
  ASSERT_OK_ASSIGN(std::string info, read_file(standin_host_dir() + "/bundle-info.json"));
  json bundle = json::parse(info);
  EXPECT_EQ(hello_["build"],
            (json{{"commit", bundle["commit"]}, {"protocolVersion", bundle["protocolVersion"]}}));
}

TEST_F(StandinSocket, EchoAnswersWithItsParameters) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(greet());
  // The text mixes non-ASCII characters, quotes and a newline to exercise UTF-8 and JSON escaping
  // in both directions. The 200000-character string pushes the frame past 65535 bytes, into the
  // 64-bit length form.
  json params = {{"text", "grüße \u2603 \"quoted\"\n"},
                 {"list", {1, 2.5, nullptr, true}},
                 {"big", std::string(200000, 'x')}};
  ASSERT_OK_ASSIGN(json res, host_call(*ws_, "1", "echo", params, kWait));
  EXPECT_EQ(res, (json{{"kind", "res"}, {"id", "1"}, {"ok", true}, {"result", params}}));
}

TEST_F(StandinSocket, UnknownMethodIsAnInternalError) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(greet());
  // The test controls exist only with STANDIN_CONTROL.
  for (std::string method : {"no.such", "standin.print"}) {
    ASSERT_OK_ASSIGN(json res, host_call(*ws_, "u", method, json::object(), kWait));
    EXPECT_EQ(res["ok"], false);
    // The name of the method is part of the message, and retryable is false because asking again
    // would not help. The refusal during a drain has the same code but is retryable.
    EXPECT_EQ(res["error"], (json{{"code", "internal"},
                                  {"message", "unknown method: " + method},
                                  {"retryable", false}}));
  }
}

TEST_F(StandinSocket, BinaryMessagesComeBackByteForByte) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(greet());
  // Sizes around the 7-bit, 16-bit and 64-bit length forms.
  for (size_t size :
       {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{(1 << 20) + 3}}) {
    std::string bytes(size, '\0');
    // Adding i / 256 shifts the pattern by one in each block of 256 bytes: byte 0 is 0, while byte
    // 256 is (1792 + 1) & 0xff = 1. Without it the blocks would be identical, and swapped or
    // repeated ones would go unnoticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    ASSERT_TRUE(ws_->send_binary(bytes).ok());
    ASSERT_OK_ASSIGN(WsMessage m, ws_->receive(kWait));
    EXPECT_EQ(m.opcode, WsOpcode::kBinary) << size;
    // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing up to a
    // megabyte of binary data.
    EXPECT_TRUE(m.data == bytes) << "size " << size;
  }
}

TEST_F(StandinSocket, FramesBeforeTheGreetingAreDropped) {
  ASSERT_NO_FATAL_FAILURE(start());
  // An otherwise valid call, bytes that would be echoed after the greeting, and text that is not
  // JSON. None may be answered, kept for later or cause the connection to close.
  ASSERT_TRUE(ws_->send_text(R"({"kind":"rpc","id":"early","method":"echo","params":{}})").ok());
  ASSERT_TRUE(ws_->send_binary("early bytes").ok());
  ASSERT_TRUE(ws_->send_text("not json").ok());
  ASSERT_NO_FATAL_FAILURE(greet());
  ASSERT_TRUE(ws_->send_text(R"({"kind":"rpc","id":"late","method":"echo","params":{}})").ok());
  // The next frame has to be the answer to the late call. Had the host queued the early call or
  // the early bytes, their answer would arrive ahead of it.
  ASSERT_OK_ASSIGN(json res, ws_->receive_json(kWait));
  EXPECT_EQ(res["id"], "late");
}

TEST_F(StandinSocket, ClosingHandshakeIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(greet());
  // The host returns the close code it was sent and then ends the TCP connection, which wait_eof
  // checks separately from the close frame.
  ASSERT_TRUE(ws_->send_close(1000, "bye").ok());
  ASSERT_OK_ASSIGN(WsMessage m, ws_->receive(kWait));
  EXPECT_EQ(m.opcode, WsOpcode::kClose);
  EXPECT_EQ(m.close_code, 1000);
  EXPECT_TRUE(ws_->wait_eof(kWait));
}

// Each refused hello is its own case, so that they run side by side.
class StandinRefusedHello : public StandinSocket {
 protected:
  // The first frame to arrive must already be the close, so a refused client learns the code but
  // gets no hello reply. In the cases below, 4001 goes with a bad token and 4002 with a bad
  // protocol version.
  void expect_closed_without_an_answer(const json& hello, uint16_t close_code) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ws_->send_text(hello.dump()).ok());
    ASSERT_OK_ASSIGN(WsMessage m, ws_->receive(kWait));
    EXPECT_EQ(m.opcode, WsOpcode::kClose) << m.data;
    EXPECT_EQ(m.close_code, close_code);
    EXPECT_TRUE(ws_->wait_eof(kWait));
  }
};

// Same length as the right token and different in the last letter's case alone, so a comparison of
// lengths or one that ignores case would let it in.
TEST_F(StandinRefusedHello, WrongToken) {
  expect_closed_without_an_answer(
      {{"kind", "hello"}, {"token", "secret-tokeN"}, {"protocolVersion", 1}}, 4001);
}
// The right token is a prefix of this one, which catches a comparison that stops at the end of the
// shorter text.
TEST_F(StandinRefusedHello, LongerToken) {
  expect_closed_without_an_answer(
      {{"kind", "hello"}, {"token", "secret-token2"}, {"protocolVersion", 1}}, 4001);
}
TEST_F(StandinRefusedHello, NoToken) {
  expect_closed_without_an_answer({{"kind", "hello"}, {"protocolVersion", 1}}, 4001);
}
// A number in place of the text has to be refused like a wrong token, without bringing the host
// down before it can send the close frame.
TEST_F(StandinRefusedHello, TokenNotAString) {
  expect_closed_without_an_answer({{"kind", "hello"}, {"token", 5}, {"protocolVersion", 1}}, 4001);
}
// The token is right, so the code can come from the version alone.
TEST_F(StandinRefusedHello, ProtocolTwo) {
  expect_closed_without_an_answer(
      {{"kind", "hello"}, {"token", "secret-token"}, {"protocolVersion", 2}}, 4002);
}
// A missing version is refused like a wrong one and is not taken to mean version 1.
TEST_F(StandinRefusedHello, NoProtocol) {
  expect_closed_without_an_answer({{"kind", "hello"}, {"token", "secret-token"}}, 4002);
}

TEST(StandinHttp, PlainRequestsAreRefused) {
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start({}));
  ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ready.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A plain GET without the Upgrade headers, written by hand because WsClient would send a
  // WebSocket handshake.
  ASSERT_TRUE(write_all_fd(fd.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").ok());
  LineReader reader(std::move(fd));
  ASSERT_OK_ASSIGN(std::string status, reader.read_line(kWait));
  // read_line cuts at the newline alone, so the carriage return that ends an HTTP line is still
  // there.
  EXPECT_EQ(status, "HTTP/1.1 426 Upgrade Required\r");
}

TEST_F(StandinSocket, EventsAreSequencedAndReplayedAfterAReconnection) {
  ASSERT_NO_FATAL_FAILURE(start({{"STANDIN_CONTROL", "1"}}));
  ASSERT_NO_FATAL_FAILURE(greet());
  // Numbers are checked relative to the greeting's currentSeq, so the test does not depend on
  // where the host starts counting.
  uint64_t base = hello_["currentSeq"];
  std::string epoch = hello_["streamEpoch"];
  for (int i = 1; i <= 3; ++i) {
    ASSERT_OK_ASSIGN(json res, host_call(*ws_, std::to_string(i), "standin.emit",
                                         {{"event", {{"type", "n"}, {"i", i}}}}, kWait));
    // The emit call answers with the number given to its event: base + 1, base + 2 and base + 3
    // for the three calls, with no gaps.
    EXPECT_EQ(res["result"]["seq"], base + i);
  }
  // A second client that last saw the first event gets the two after it, in order.
  auto replayed = [&](json hello) -> std::vector<json> {
    auto ws = WsClient::connect(ready_.port, kWait);
    EXPECT_TRUE(ws.ok());
    if (!ws.ok()) return {};
    EXPECT_TRUE(ws->send_text(hello.dump()).ok());
    std::vector<json> frames;
    for (;;) {
      auto f = ws->receive_json(milliseconds(2000));
      if (!f.ok()) break;
      frames.push_back(*f);
      if (frames.size() == 3) break;
    }
    return frames;
  };
  json hello = {{"kind", "hello"},
                {"token", "secret-token"},
                {"protocolVersion", 1},
                {"afterSeq", base + 1},
                {"streamEpoch", epoch}};
  auto frames = replayed(hello);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["resyncRequired"], false);
  EXPECT_EQ(frames[0]["currentSeq"], base + 3);
  EXPECT_EQ(frames[1],
            (json{{"kind", "event"}, {"seq", base + 2}, {"event", {{"type", "n"}, {"i", 2}}}}));
  EXPECT_EQ(frames[2]["seq"], base + 3);

  // Another epoch, or a cursor ahead of the stream, cannot continue.
  for (json bad : {json{{"afterSeq", base + 1}, {"streamEpoch", "other"}},
                   json{{"afterSeq", base + 9}, {"streamEpoch", epoch}}}) {
    json h = {{"kind", "hello"}, {"token", "secret-token"}, {"protocolVersion", 1}};
    h.update(bad);
    auto only = WsClient::connect(ready_.port, kWait);
    ASSERT_TRUE(only.ok());
    ASSERT_TRUE(only->send_text(h.dump()).ok());
    ASSERT_OK_ASSIGN(json ok, only->receive_json(kWait));
    EXPECT_EQ(ok["resyncRequired"], true) << bad;
  }
}

TEST_F(StandinSocket, ControlPathNeedsTheControlToken) {
  // Sets the control token without STANDIN_CONTROL, so the controls are reachable by the separate
  // path and not on the ordinary one.
  ASSERT_NO_FATAL_FAILURE(start({{"STANDIN_CONTROL_TOKEN", "control-secret"}}));
  // The ordinary path never serves the controls, even greeted with the host token.
  ASSERT_NO_FATAL_FAILURE(greet());
  ASSERT_OK_ASSIGN(json plain, host_call(*ws_, "1", "standin.info", json::object(), kWait));
  EXPECT_EQ(plain["ok"], false);
  // The control path refuses the host token and takes the control token.
  for (auto [token, served] :
       {std::pair{"secret-token", false}, std::pair{"control-secret", true}}) {
    ASSERT_OK_ASSIGN(WsClient control, WsClient::connect(ready_.port, kWait, "/__control"));
    auto hello = host_hello(control, token, kWait);
    EXPECT_EQ(hello.ok(), served) << token;
    if (!served) {
      // A refused hello comes back from host_hello as an error that names the close code; 4001 is
      // the same code as for a wrong token on the ordinary path.
      EXPECT_NE(hello.message().find("code 4001"), std::string::npos) << hello.message();
      continue;
    }
    ASSERT_OK_ASSIGN(json info, host_call(control, "2", "standin.info", json::object(), kWait));
    // Comparing the pid with that of the started process proves that the answer comes from this
    // host and that the call was really served.
    EXPECT_EQ(info["result"]["pid"], host_->pid());
  }
}

TEST(StandinControl, NoControlPathWithoutAControlToken) {
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start({}));
  ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
  // Here the WebSocket connection itself must fail. With a control token set, the path accepts the
  // connection and refuses a wrong token later, at the hello.
  auto control = WsClient::connect(ready.port, kWait, "/__control");
  EXPECT_FALSE(control.ok());
}

TEST_F(StandinSocket, ControlMethodsPrintExitAndDescribe) {
  ASSERT_NO_FATAL_FAILURE(start({{"STANDIN_CONTROL", "1"}, {"QV_KEEPER", "1"}}));
  ASSERT_NO_FATAL_FAILURE(greet());
  ASSERT_OK_ASSIGN(json info, host_call(*ws_, "i", "standin.info", json::object(), kWait));
  EXPECT_EQ(info["result"]["argv"], (json{"--port", "0"}));
  EXPECT_EQ(info["result"]["pid"], host_->pid());
  EXPECT_EQ(info["result"]["port"], ready_.port);
  // The report lists the QV_ variables and leaves out STANDIN_CONTROL, though it was set as well.
  // The comparison is exact, so an additional variable in the report would fail the test.
  EXPECT_EQ(info["result"]["env"], (json{{"QV_HOST_TOKEN", "secret-token"}, {"QV_KEEPER", "1"}}));

  // The text brings its own newline. The line reader strips it, so the expected line below is
  // without one.
  ASSERT_OK_ASSIGN(json printed, host_call(*ws_, "p", "standin.print",
                                           {{"text", "{\"activity\":{\"busy\":true}}\n"}}, kWait));
  EXPECT_EQ(printed["ok"], true);
  ASSERT_OK_ASSIGN(std::string line, host_->out().read_line(kWait));
  EXPECT_EQ(line, R"({"activity":{"busy":true}})");

  // Sent without waiting for a reply, since the process is about to end and the exit code is what
  // shows that the call was taken.
  ASSERT_TRUE(
      ws_->send_text(R"({"kind":"rpc","id":"x","method":"standin.exit","params":{"code":7}})")
          .ok());
  auto status = host_->wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
}

// ---- STANDIN_ knobs ----

TEST(StandinKnobs, ExitCodeExitsAtOnce) {
  // The code on its own makes the host exit before it announces itself; together with
  // STANDIN_EXIT_AFTER_MS, in the next test, it becomes the code of the later exit.
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_EXIT_CODE", "3"}})));
  ASSERT_OK_ASSIGN(std::string out, host.out().read_to_end(kWait));
  EXPECT_EQ(out, "");
  auto status = host.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
}

TEST(StandinKnobs, ExitAfterAWhileWithOrWithoutACode) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int code;
  };
  for (const Case& c : {Case{{{"STANDIN_EXIT_AFTER_MS", "300"}, {"STANDIN_EXIT_CODE", "4"}}, 4},
                        Case{{{"STANDIN_EXIT_AFTER_MS", "300"}}, 0}}) {
    // Taken before the process is started, so the time measured includes startup and cannot be
    // shorter than the host's own delay. The same holds in ReadyDelay.
    auto t0 = Clock::now();
    ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(with_env(c.env)));
    ASSERT_TRUE(host.read_ready(kWait).ok());
    auto status = host.wait_exit(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_GE(elapsed_ms(t0), 300);
  }
}

TEST(StandinKnobs, ReadyDelay) {
  auto t0 = Clock::now();
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_READY_DELAY_MS", "400"}})));
  ASSERT_TRUE(host.read_ready(kWait).ok());
  EXPECT_GE(elapsed_ms(t0), 400);
}

TEST(StandinKnobs, NoReadyLine) {
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_NO_READY", "1"},
                                                   {"STANDIN_EXIT_AFTER_MS", "300"},
                                                   {"STANDIN_STDOUT_AT_EXIT", "bye\n"}})));
  ASSERT_OK_ASSIGN(std::string out, host.out().read_to_end(kWait));
  EXPECT_EQ(out, "bye\n");
}

TEST(StandinKnobs, ReadyLineReplaced) {
  // Port 70000 is above 65535, the highest TCP port, so the host cannot be listening there. The
  // test compares the line as text and makes no connection.
  std::string line = R"({"ready":true,"port":70000,"token":"not-the-door's"})";
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_READY_LINE", line}})));
  ASSERT_OK_ASSIGN(std::string first, host.out().read_line(kWait));
  EXPECT_EQ(first, line);
}

TEST(StandinKnobs, FloodOfLinesBeforeTheReadyLine) {
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_FLOOD_LINES", "20000"}})));
  ASSERT_TRUE(host.read_ready(kWait).ok());
  // read_ready keeps the lines it passes over in skipped(). Their number and their order, counted
  // from 1, show that nothing was lost or mixed up under a large burst of output.
  ASSERT_EQ(host.skipped().size(), 20000u);
  for (size_t i = 0; i < host.skipped().size(); ++i) {
    ASSERT_EQ(host.skipped()[i], "standin flood line " + std::to_string(i + 1));
  }
}

TEST(StandinKnobs, TextBeforeAndAfterTheReadyLine) {
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env(
                       {{"STANDIN_STDOUT_BEFORE_READY", "plain words\n{\"ready\":\"yes\"}\n"},
                        {"STANDIN_STDOUT_AFTER_READY", "{\"swap\":{\"keepsAgents\":true}}\n"}})));
  ASSERT_TRUE(host.read_ready(kWait).ok());
  EXPECT_EQ(host.skipped(), (std::vector<std::string>{"plain words", R"({"ready":"yes"})"}));
  ASSERT_OK_ASSIGN(std::string after, host.out().read_line(kWait));
  EXPECT_EQ(after, R"({"swap":{"keepsAgents":true}})");
}

TEST(StandinKnobs, LastWordsWithoutAFinalNewline) {
  StandinOptions o =
      with_env({{"STANDIN_EXIT_CODE", "1"},
                {"STANDIN_STDOUT_AT_EXIT", "one\nagent host already using this data"},
                {"STANDIN_STDERR_AT_EXIT", "to stderr\n"}});
  o.capture_stderr = true;
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(o));
  ASSERT_OK_ASSIGN(std::string out, host.out().read_to_end(kWait));
  // The last line has no newline and must still arrive in full, which needs the host to finish
  // writing before it exits.
  EXPECT_EQ(out, "one\nagent host already using this data");
  ASSERT_OK_ASSIGN(std::string err, host.err().read_to_end(kWait));
  // Searched for rather than compared, as the host may write other lines to standard error.
  EXPECT_NE(err.find("to stderr\n"), std::string::npos) << err;
  auto status = host.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
}

TEST(StandinKnobs, SigtermEndsTheHostUnlessIgnored) {
  {
    ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start({}));
    ASSERT_TRUE(host.read_ready(kWait).ok());
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    auto status = host.wait_exit(kWait);
    ASSERT_TRUE(status);
    // A process that dies of a signal has the signal recorded and not an exit code, so an exit
    // with 0 means the host caught SIGTERM and ended by itself.
    EXPECT_EQ(status->code, 0);
  }
  StandinOptions o = with_env({{"STANDIN_IGNORE_SIGTERM", "1"}, {"QV_HOST_TOKEN", "t"}});
  o.capture_stderr = true;
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(o));
  ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  // Waiting for this message makes sure the signal has been handled before the connection is
  // tried. Without it the echo could succeed just because the signal had not yet taken effect.
  ASSERT_TRUE(host.err().wait_for_line_containing("ignoring SIGTERM", kWait).ok());
  ASSERT_OK_ASSIGN(WsClient ws, WsClient::connect(ready.port, kWait));
  ASSERT_TRUE(host_hello(ws, "t", kWait).ok());
  ASSERT_OK_ASSIGN(json res, host_call(ws, "1", "echo", {{"alive", true}}, kWait));
  EXPECT_EQ(res["result"]["alive"], true);
}

TEST(StandinKnobs, BadValuesAreReportedAndIgnored) {
  StandinOptions o = with_env({{"STANDIN_EXIT_CODE", "three"}});
  o.capture_stderr = true;
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(o));
  // The ready line shows that the bad value was dropped: a valid STANDIN_EXIT_CODE on its own
  // would have ended the host before this line.
  ASSERT_TRUE(host.read_ready(kWait).ok());
  ASSERT_TRUE(host.err().wait_for_line_containing("ignoring STANDIN_EXIT_CODE", kWait).ok());
}

TEST(StandinKnobs, RawEchoReturnsTheStreamByteForByte) {
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_RAW_ECHO", "1"}})));
  ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ready.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string bytes(300000, '\0');
  // The pattern repeats after 251 bytes, a prime, so it does not line up with buffers whose size
  // is a power of two, and a lost or moved chunk changes the result.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  // The echo is read while writing so that neither side's buffers fill up.
  std::string sent = "STANDIN-RAW-ECHO\n" + bytes;
  std::string got;
  size_t off = 0;
  bool shut = false;
  auto deadline = Clock::now() + kWait;
  for (;;) {
    ASSERT_LT(Clock::now(), deadline) << "echo incomplete: " << got.size();
    // POLLOUT is asked for just while there is something left to send. A socket with free buffer
    // space is always writable, so leaving it on would make poll return at once and the loop spin.
    pollfd p{fd.get(), static_cast<short>(POLLIN | (off < sent.size() ? POLLOUT : 0)), 0};
    ASSERT_GE(::poll(&p, 1, 1000), 0);
    if ((p.revents & POLLOUT) && off < sent.size()) {
      // MSG_DONTWAIT sends as much as fits now and goes back to reading, and MSG_NOSIGNAL turns a
      // closed connection into an error instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd.get(), sent.data() + off, std::min<size_t>(65536, sent.size() - off),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) off += static_cast<size_t>(n);
    }
    if (off == sent.size() && !shut) {
      // Closes the sending half alone. The host sees the end of the input while the rest of the
      // echo can still be read.
      ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
      shut = true;
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      // A zero means that the host closed its side after the echo, the one normal way out of this
      // loop. A negative result, such as nothing to read yet, goes round again until the deadline.
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_TRUE(got == bytes) << got.size();
}

// ---- standby, activate and drain ----

TEST(StandinSwap, StandbyWaitsForActivateThenGoesLive) {
  ASSERT_OK_ASSIGN(
      StandinProcess host,
      StandinProcess::start(with_env({{"QV_HOST_TOKEN", "t"}}, {"--port", "0", "--standby"})));
  ASSERT_OK_ASSIGN(std::string check, host.out().read_line(kWait));
  // The standby line has to be the first output. A ready line here would mean that the host went
  // live before it was told to.
  EXPECT_EQ(check, R"({"standby":true})");
  // Commands are lines of JSON on standard input, so the newline is needed to end the command.
  ASSERT_TRUE(host.write_stdin("{\"op\":\"activate\"}\n").ok());
  ASSERT_OK_ASSIGN(std::string line, host.out().read_line(kWait));
  auto ready = parse_standin_ready(line);
  ASSERT_TRUE(ready) << line;
  ASSERT_OK_ASSIGN(WsClient ws, WsClient::connect(ready->port, kWait));
  ASSERT_TRUE(host_hello(ws, "t", kWait).ok());
}

TEST(StandinSwap, StandbyLineReplacedAndActivateExit) {
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_STANDBY_LINE", "not a check"},
                                                   {"STANDIN_ACTIVATE_EXIT_CODE", "5"}},
                                                  {"--standby"})));
  ASSERT_OK_ASSIGN(std::string check, host.out().read_line(kWait));
  EXPECT_EQ(check, "not a check");
  ASSERT_TRUE(host.write_stdin("{\"op\":\"activate\"}\n").ok());
  auto status = host.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 5);
  EXPECT_TRUE(host.out().read_to_end(kWait).ok());
}

TEST(StandinSwap, ActivateIsIgnoredByAHostThatIsNoStandby) {
  StandinOptions o = with_env({{"QV_HOST_TOKEN", "t"}});
  o.capture_stderr = true;
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(o));
  ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
  ASSERT_TRUE(host.write_stdin("{\"op\":\"activate\"}\n").ok());
  // The message shows that the command was read and turned down; the greeting after it shows that
  // the host still serves.
  ASSERT_TRUE(host.err().wait_for_line_containing("ignoring activate", kWait).ok());
  ASSERT_OK_ASSIGN(WsClient ws, WsClient::connect(ready.port, kWait));
  ASSERT_TRUE(host_hello(ws, "t", kWait).ok());
}

class StandinDrain : public StandinSocket {};

TEST_F(StandinDrain, WithNothingInProgressReportsAndExits) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(greet());
  // With no call running the host need not use up the 10000 ms: it reports an empty cut list,
  // closes the connection and exits with 0.
  ASSERT_TRUE(host_->write_stdin("{\"op\":\"drain\",\"timeoutMs\":10000}\n").ok());
  ASSERT_OK_ASSIGN(std::string report, host_->out().read_line(kWait));
  EXPECT_EQ(report, R"({"drained":{"cut":[]}})");
  ASSERT_OK_ASSIGN(WsMessage m, ws_->receive(kWait));
  EXPECT_EQ(m.opcode, WsOpcode::kClose);
  // 1001 is the WebSocket code for an endpoint that is going away, unlike the 4001 and 4002 of a
  // refused hello.
  EXPECT_EQ(m.close_code, 1001);
  auto status = host_->wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(StandinDrain, CutsCallsStillRunningAtTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(start({}, /*capture_stderr=*/true));
  ASSERT_NO_FATAL_FAILURE(greet());
  ASSERT_TRUE(
      ws_->send_text(R"({"kind":"rpc","id":"slow","method":"echo","params":{"delayMs":600000}})")
          .ok());
  // Calls on one connection are taken in order: once this answer is in, the slow call runs.
  ASSERT_TRUE(host_call(*ws_, "quick", "echo", json::object(), kWait).ok());
  ASSERT_TRUE(host_->write_stdin("{\"op\":\"drain\",\"timeoutMs\":1500}\n").ok());
  // The new call may be sent only once the host has read the drain line, as the pipe and the
  // socket have no common order. Sent sooner, it could be answered as an ordinary echo.
  ASSERT_TRUE(host_->err().wait_for_line_containing("draining", kWait).ok());
  // New calls are refused while draining, as retryable.
  ASSERT_OK_ASSIGN(json refused, host_call(*ws_, "new", "echo", json::object(), kWait));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            (json{{"code", "internal"}, {"message", "the host is draining"}, {"retryable", true}}));
  ASSERT_OK_ASSIGN(std::string report, host_->out().read_line(kWait));
  // The list holds the method of the cut call, not its id: echo, not slow. The refused call is not
  // in it, because it never started.
  EXPECT_EQ(report, R"({"drained":{"cut":["echo"]}})");
  // The cut call is never answered.
  ASSERT_OK_ASSIGN(WsMessage m, ws_->receive(kWait));
  EXPECT_EQ(m.opcode, WsOpcode::kClose) << m.data;
  auto status = host_->wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(StandinDrain, WaitsForCallsThatFinishInTime) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(greet());
  ASSERT_TRUE(
      ws_->send_text(R"({"kind":"rpc","id":"slow","method":"echo","params":{"delayMs":1500}})")
          .ok());
  ASSERT_TRUE(host_call(*ws_, "quick", "echo", json::object(), kWait).ok());
  // The delay of 1500 ms ends well within kWait and the drain timeout of 600000 ms far beyond it.
  // The test passes only if the host finishes as soon as the last call is done, not when the
  // timeout runs out.
  ASSERT_TRUE(host_->write_stdin("{\"op\":\"drain\",\"timeoutMs\":600000}\n").ok());
  ASSERT_OK_ASSIGN(json res, ws_->receive_json(kWait));
  EXPECT_EQ(res["id"], "slow");
  EXPECT_EQ(res["ok"], true);
  ASSERT_OK_ASSIGN(std::string report, host_->out().read_line(kWait));
  EXPECT_EQ(report, R"({"drained":{"cut":[]}})");
  auto status = host_->wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(StandinSwap, DrainReportReplaced) {
  // The knob replaces the inner value alone, and the host still wraps it in the drained key. A
  // number where a list belongs gives a malformed report to try on a reader.
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({{"STANDIN_DRAIN_REPORT", R"({"cut":5})"}})));
  ASSERT_TRUE(host.read_ready(kWait).ok());
  ASSERT_TRUE(host.write_stdin("{\"op\":\"drain\",\"timeoutMs\":100}\n").ok());
  ASSERT_OK_ASSIGN(std::string report, host.out().read_line(kWait));
  EXPECT_EQ(report, R"({"drained":{"cut":5}})");
}

TEST(StandinSwap, DrainIgnored) {
  StandinOptions o = with_env({{"STANDIN_IGNORE_DRAIN", "1"}, {"QV_HOST_TOKEN", "t"}});
  o.capture_stderr = true;
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(o));
  ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
  // A timeout of 0 leaves no time to wait, so a host that obeyed would end at once. The greeting
  // afterwards shows that it did not.
  ASSERT_TRUE(host.write_stdin("{\"op\":\"drain\",\"timeoutMs\":0}\n").ok());
  ASSERT_TRUE(host.err().wait_for_line_containing("ignoring drain", kWait).ok());
  ASSERT_OK_ASSIGN(WsClient ws, WsClient::connect(ready.port, kWait));
  ASSERT_TRUE(host_hello(ws, "t", kWait).ok());
}

// ---- --watch-parent ----

TEST(StandinWatchParent, EndOfStandardInputEndsTheHost) {
  ASSERT_OK_ASSIGN(StandinProcess host,
                   StandinProcess::start(with_env({}, {"--port", "0", "--watch-parent"})));
  ASSERT_TRUE(host.read_ready(kWait).ok());
  // Closing the test's end of the pipe is what the host would see if its parent had gone; with
  // --watch-parent it ends with code 0.
  host.close_stdin();
  auto status = host.wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(StandinWatchParent, WithoutTheFlagTheHostOutlivesItsStandardInput) {
  StandinOptions o = with_env({{"QV_HOST_TOKEN", "t"}});
  o.capture_stderr = true;
  ASSERT_OK_ASSIGN(StandinProcess host, StandinProcess::start(o));
  ASSERT_OK_ASSIGN(StandinReady ready, host.read_ready(kWait));
  host.close_stdin();
  // The message proves that the host noticed the end of its input. Connecting before that would
  // not show that it outlived it.
  ASSERT_TRUE(host.err().wait_for_line_containing("standard input closed", kWait).ok());
  ASSERT_OK_ASSIGN(WsClient ws, WsClient::connect(ready.port, kWait));
  ASSERT_TRUE(host_hello(ws, "t", kWait).ok());
}

TEST(StandinWatchParent, WithoutAStdinPipeTheHostEndsWhenItsParentDies) {
  // The orphaned host is reparented to this test process, which can then reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StandinOptions o;
  // start() puts program and script first in the command line, so -c takes the place of the host's
  // script. The shell then sees the first argument as its commands, the Node.js program as $0 and
  // the host's main file as $1.
  o.program = "/bin/sh";
  o.script = "-c";
  // The host runs in the background, so the shell is its parent and can print its pid from $!. The
  // final wait keeps the shell alive until the test kills it.
  o.args = {"\"$0\" \"$1\" --port 0 --watch-parent & echo \"pid $!\"; wait", node22_program(),
            standin_host_main()};
  o.pipe_stdin = false;
  ASSERT_OK_ASSIGN(StandinProcess shell, StandinProcess::start(o));
  ASSERT_OK_ASSIGN(std::string pid_line, shell.out().read_line(kWait));
  ASSERT_EQ(pid_line.rfind("pid ", 0), 0u) << pid_line;
  pid_t host_pid = std::stoi(pid_line.substr(4));
  ASSERT_TRUE(shell.read_ready(kWait).ok());
  // Opened while the host still runs, so it refers to that very process. It becomes readable when
  // the process ends, which allows a wait with a time limit.
  UniqueFd host_fd(static_cast<int>(::syscall(SYS_pidfd_open, host_pid, 0)));
  ASSERT_TRUE(host_fd);

  // Signals the shell by its pid and not the whole group. The host shares the shell's process
  // group, so a signal to the group would kill it directly and prove nothing about watching the
  // parent.
  ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
  pollfd p{host_fd.get(), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(kWait.count()));
  EXPECT_EQ(r, 1) << "the host did not end after its parent";
  int status = 0;
  // Works because the orphan has become a child of this process. An exit with 0 means that the
  // host left by itself and was not killed by a signal.
  EXPECT_EQ(::waitpid(host_pid, &status, 0), host_pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nv
