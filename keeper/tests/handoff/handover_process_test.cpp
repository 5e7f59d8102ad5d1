// Real keepers handing over: the old keeper started by the test, the new one started by the old
// from the same program, with a byte stream through the front door, windows attached to
// keeper.sock and the stand-in host running throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/io.h"
#include "handover_fixture.h"
#include "support/test_paths.h"

namespace nv::test {
namespace {

struct Running {
  uint16_t door = 0;
  pid_t host = -1;
};

// A keeper whose data folder cannot hold children.sock runs without a children service.
void block_children_service(KeeperRun& k) {
  std::filesystem::create_directories(k.data() + "/children.sock/blocked");
}

Result<Running> start_keeper(KeeperRun& k,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
  KeeperOptions options;
  options.env = std::move(env);
  options.env.push_back({"STANDIN_RAW_ECHO", "1"});
  if (auto started = k.start(options); !started) return started.error();
  auto view = k.wait_ready_view();
  if (!view) return view.error();
  Running r;
  r.door = (*view)["status"]["port"].get<uint16_t>();
  r.host = (*view)["hostPid"].get<pid_t>();
  return r;
}

bool is_status_from(const nlohmann::json& event, uint32_t keeper_pid) {
  static const nlohmann::json::json_pointer kPid("/view/keeper/pid");
  return event.value("event", "") == "status" && event.contains(kPid) &&
         event.at(kPid) == keeper_pid;
}

TEST(Handover, EverythingKeepsRunningAcrossAHandOverToAnotherKeeper) {
  KeeperRun k;
  block_children_service(k);
  auto running = start_keeper(k);
  ASSERT_TRUE(running.ok()) << running.message() << k.log();
  auto w1 = Window::attach(k.sock());
  auto w2 = Window::attach(k.sock());
  ASSERT_TRUE(w1.ok() && w2.ok());
  auto stream = EchoStream::open(running->door);
  ASSERT_TRUE(stream.ok()) << stream.message();
  ASSERT_TRUE((*stream)->wait_progress(4096, 10s));

  auto answer = request_upgrade(k, keeper_program());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();

  EXPECT_EQ(k.wait_exit(20s), 0) << k.log();
  auto new_pid = wait_new_keeper_pid(k, k.pid(), 10s);
  ASSERT_TRUE(new_pid.ok()) << new_pid.message() << k.log();
  // Bytes still flow both ways through the same connection after the old keeper is gone.
  EXPECT_TRUE((*stream)->wait_progress(4096, 10s)) << k.log();

  auto status = k.request({{"op", "status"}});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ((*status)["view"]["keeper"]["pid"], *new_pid);
  EXPECT_EQ((*status)["view"]["status"]["port"], running->door);
  EXPECT_EQ((*status)["view"]["hostPid"], running->host);
  EXPECT_EQ(::kill(running->host, 0), 0);
  EXPECT_NE(k.log().find("took over from keeper pid " + std::to_string(k.pid())), std::string::npos)
      << k.log();
  EXPECT_NE(k.log().find("[keeper] handoff: handed over to keeper pid " + std::to_string(*new_pid) +
                         " (committed); this keeper (pid " + std::to_string(k.pid()) + ") exits"),
            std::string::npos)
      << k.log();

  // Both windows get the new keeper's status events without attaching again.
  for (Window* w : {&*w1, &*w2}) {
    auto event =
        w->event_where([&](const nlohmann::json& e) { return is_status_from(e, *new_pid); });
    EXPECT_TRUE(event.ok()) << event.message();
  }
  auto bg = k.request({{"op", "set_background"}, {"on", true}});
  ASSERT_TRUE(bg.ok());
  for (Window* w : {&*w1, &*w2}) {
    auto event = w->event_where(
        [](const nlohmann::json& e) { return e.value("/view/background"_json_pointer, false); });
    EXPECT_TRUE(event.ok()) << event.message();
  }

  auto finished = (*stream)->finish(10s);
  EXPECT_TRUE(finished.ok()) << finished.message();
  stop_current_keeper(k);
}

// A keeper.sock client that connected and sent nothing is no request in flight, and it is carried
// to the new keeper like the other connections.
TEST(Handover, AnIdleControlConnectionDoesNotBlockAHandOver) {
  KeeperRun k;
  ASSERT_TRUE(k.start().ok());
  ASSERT_TRUE(k.wait_ready_view().ok()) << k.log();
  UniqueFd idle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", k.sock().c_str());
  ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Accepted and waiting for its line before the hand-over begins.
  ASSERT_TRUE(k.request({{"op", "status"}}).ok());

  auto answer = request_upgrade(k, keeper_program());
  ASSERT_TRUE(answer.ok() && (*answer)["ok"] == true) << k.log();
  ASSERT_EQ(k.wait_exit(20s), 0) << k.log();
  auto next = wait_new_keeper_pid(k, k.pid(), 10s);
  ASSERT_TRUE(next.ok()) << next.message() << k.log();
  EXPECT_EQ(k.count_in_log("a control request did not finish in time"), 0u) << k.log();

  // The connection went over with everything else: its request now is the new keeper's.
  ASSERT_TRUE(write_all_fd(idle.get(), R"({"op":"status"})"
                                       "\n")
                  .ok());
  pollfd p{idle.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << k.log();
  std::string reply;
  char c;
  while (::read(idle.get(), &c, 1) == 1 && c != '\n') reply.push_back(c);
  auto view = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_TRUE(view.is_object()) << "reply: " << reply << "\n" << k.log();
  EXPECT_EQ(view["view"]["keeper"]["pid"], *next) << reply;
  stop_current_keeper(k);
}

// A front door client that stops reading, with every buffer on its way full, neither fails the
// hand-over nor loses a byte: the new keeper relays it, and once it reads it gets everything back.
TEST(Handover, AFrontDoorClientThatDoesNotReadDoesNotBlockAHandOver) {
  KeeperRun k;
  block_children_service(k);
  auto running = start_keeper(k);
  ASSERT_TRUE(running.ok()) << running.message() << k.log();
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(running->door);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string preamble = "STANDIN-RAW-ECHO\n";
  ASSERT_TRUE(write_all_fd(client.get(), preamble).ok());
  ASSERT_TRUE(set_nonblocking(client.get(), true).ok());
  // Send until nothing more goes in: the echo's answers fill the way back, the relay sits in a
  // delivery to this client, and then the way there fills too.
  auto byte_at = [](uint64_t i) { return static_cast<char>(i % 251); };
  uint64_t sent = 0;
  std::string chunk(1 << 16, 0);
  for (int idle = 0; idle < 30;) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(sent + i);
    ssize_t n = ::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      idle = 0;
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      ++idle;
      pollfd p{client.get(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }

  auto answer = request_upgrade(k, keeper_program());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump() << k.log();
  ASSERT_EQ(k.wait_exit(20s), 0) << k.log();
  auto next = wait_new_keeper_pid(k, k.pid(), 10s);
  ASSERT_TRUE(next.ok()) << next.message() << k.log();
  EXPECT_EQ(k.count_in_log("did not pause in time"), 0u) << k.log();

  // Now read: every byte comes back once and in order through the new keeper.
  ASSERT_TRUE(set_nonblocking(client.get(), false).ok());
  timeval tv{30, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  std::vector<char> buf(1 << 16);
  uint64_t received = 0;
  while (received < sent) {
    ssize_t n = ::recv(client.get(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "the connection ended after " << received << " of " << sent
                    << " bytes: " << (n == 0 ? "end of stream" : std::strerror(errno)) << "\n"
                    << k.log();
    for (ssize_t i = 0; i < n; ++i) {
      ASSERT_EQ(buf[static_cast<size_t>(i)], byte_at(received + static_cast<uint64_t>(i)))
          << "at byte " << received + static_cast<uint64_t>(i);
    }
    received += static_cast<uint64_t>(n);
  }
  // The connection is still relayed: a further round trip goes through.
  const std::string more(100, byte_at(sent));
  ASSERT_TRUE(write_all_fd(client.get(), more).ok());
  std::string back;
  while (back.size() < more.size()) {
    ssize_t n = ::recv(client.get(), buf.data(), more.size() - back.size(), 0);
    ASSERT_GT(n, 0);
    back.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(back, more);
  stop_current_keeper(k);
}

TEST(Handover, SeveralHandOversInARowCloseNothingAndLeakNothing) {
  run_handover_chain(5);
}

}  // namespace
}  // namespace nv::test
