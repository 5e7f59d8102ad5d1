/*
 * Checks the client's half of the keeper's socket protocol: one JSON line out, one line back, and
 * a fixed error text for the ways this can fail. The tests work on a socket path in a fresh
 * temporary folder, where most of them start a FakeKeeper whose callback is handed the connection
 * and plays the keeper's part. The full request call returns the parsed answer or an error
 * message, while the probe boils the same exchange down to yes or no. Two cases use raw sockets
 * instead: a path too long for a socket address, and a server running as another user.
 */
#include "keeper/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs_tree.h"
#include "base/io.h"
#include "fake_keeper.h"

namespace nv {
namespace {

using testing::FakeKeeper;
using Json = nlohmann::json;

// The folder name is short so that the socket path fits in the 108 bytes of a Unix socket address.
class KeeperClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/nvcl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/keeper.sock";
  }
  void TearDown() override { (void)remove_tree_forcibly(dir_); }

  std::string dir_;
  std::string sock_;
};

// A failed ASSERT returns from this function only, so the calling test or callback carries on.
void answer(int fd, std::string_view bytes) {
  ASSERT_TRUE(write_all_fd(fd, bytes).ok());
}

// Blocks until the client closes its end.
void wait_for_close(int fd) {
  char c;
  // Ends on 0, the client's close, and on an error alike; whatever still arrives is thrown away.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// The answer stops at the first line feed, so the refusal sent right behind it must not affect the
// result.
TEST_F(KeeperClient, SendsOneCompactLineAndReturnsTheWholeAnswer) {
  FakeKeeper keeper(sock_, [](int fd, const std::string&) {
    answer(fd, "{\"ok\":true,\"view\":{\"busy\":false}}\n{\"ok\":false}\n");
  });
  // The keys are given out of order on purpose: Z (0x5A) sorts before o (0x6F), and "on" before
  // "op".
  auto r = keeper_request(sock_, Json{{"op", "set_background"}, {"on", true}, {"Z", 1}}, 5);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, Json::parse(R"({"ok":true,"view":{"busy":false}})"));
  ASSERT_EQ(keeper.requests().size(), 1u);
  // Keys in byte order, no white space, one line feed.
  EXPECT_EQ(keeper.requests()[0], "{\"Z\":1,\"on\":true,\"op\":\"set_background\"}\n");
}

// Only the boolean true counts as ok; "true" and 1 are refusals. The keeper's error is passed on
// if it is a string, even an empty one, and otherwise replaced by a general text.
TEST_F(KeeperClient, AnswerTable) {
  struct Row {
    std::string reply;  // written, then the connection closes
    bool ok;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"{\"ok\":true}", true, ""},  // a last line without "\n" counts
      {"", false, "the keeper closed the connection without answering"},
      {"{\"ok\":false}\n", false, "the keeper refused"},
      {"{\"ok\":false,\"error\":\"\"}\n", false, ""},
      {"{\"ok\":false,\"error\":7}\n", false, "the keeper refused"},
      {"{\"ok\":\"true\",\"error\":\"x\"}\n", false, "x"},
      {"{\"ok\":\"true\"}\n", false, "the keeper refused"},
      {"{\"ok\":1}\n", false, "the keeper refused"},
      {"[true]\n", false, "the keeper refused"},
      {"{\"error\":\"the keeper is handing over to a new build; try again in a moment\","
       "\"ok\":false}\n",
       false, "the keeper is handing over to a new build; try again in a moment"},
      {"{\"ok\":true}\xFF\n", false,
       "the keeper did not answer: stream did not contain valid UTF-8"},
      {std::string(300000, ' '), false, "the keeper did not answer: line too long"},
  };
  for (const auto& row : rows) {
    // Cut to 60 characters so that the 300000 spaces do not flood a failure message.
    SCOPED_TRACE(row.reply.substr(0, 60));
    // Every row listens at the same path. Binding fails on a name that exists, so the socket file
    // is removed at the end of each row.
    FakeKeeper keeper(sock_, [&](int fd, const std::string&) { answer(fd, row.reply); });
    auto r = keeper_request(sock_, Json{{"op", "status"}}, 5);
    EXPECT_EQ(r.ok(), row.ok);
    // The message exists only on a failed result; a wrong outcome has already been reported above.
    if (!row.ok && !r.ok()) {
      EXPECT_EQ(r.message(), row.error);
    }
    ::unlink(sock_.c_str());
  }
}

// The parser's reason must follow the prefix, but without the "[json.exception...]" tag that the
// JSON library puts in front.
TEST_F(KeeperClient, AnAnswerThatIsNotJsonCarriesTheReadersText) {
  FakeKeeper keeper(sock_, [](int fd, const std::string&) { answer(fd, "{\"ok\":tru\n"); });
  auto r = keeper_request(sock_, Json{{"op", "status"}}, 5);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "the keeper's answer is not JSON: ";
  ASSERT_EQ(r.message().rfind(prefix, 0), 0u) << r.message();
  EXPECT_GT(r.message().size(), prefix.size());
  EXPECT_EQ(r.message().find("json.exception"), std::string::npos) << r.message();
}

TEST_F(KeeperClient, NoSocketFileCannotBeReached) {
  auto r = keeper_request(sock_, Json{{"op", "status"}}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "cannot reach the keeper at " + sock_ + ": No such file or directory (os error 2)");
  EXPECT_FALSE(keeper_is_answering(sock_));
}

TEST_F(KeeperClient, APathTooLongIsRefusedNotCutShort) {
  // A listener at the first 108 bytes of the long path: a client that cut the path to fit the
  // socket address would reach it.
  std::string path = dir_ + "/" + std::string(120, 'k');
  // The path is 137 bytes long: 16 for the folder, a slash and 120 k's. The decoy's name is its
  // first 108 bytes, which fill sun_path with no room for a terminating zero.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), sizeof addr.sun_path);
  UniqueFd decoy(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(decoy.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(decoy.get(), 4), 0);
  // Without this the accept below would block when nobody has connected, which is the outcome
  // wanted here. EAGAIN then proves that no connection was queued.
  ASSERT_TRUE(set_nonblocking(decoy.get(), true).ok());

  auto r = keeper_request(path, Json{{"op", "status"}}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "cannot reach the keeper at " + path + ": File name too long (os error 36)");
  EXPECT_LT(::accept4(decoy.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_EQ(errno, EAGAIN);
}

// The callback holds the connection open; if it returned, the client would see a close instead of
// running out of time. The limit is 1 s, and checking for 900 ms leaves room for a timer that
// fires slightly early.
TEST_F(KeeperClient, ASilentKeeperRunsIntoTheTimeOut) {
  FakeKeeper keeper(sock_, [](int fd, const std::string&) { wait_for_close(fd); });
  auto start = std::chrono::steady_clock::now();
  auto r = keeper_request(sock_, Json{{"op", "status"}}, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "the keeper did not answer: Resource temporarily unavailable (os error 11)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// The probe takes no time limit from its caller. It must come back with no, having sent its status
// request exactly once.
TEST_F(KeeperClient, TheProbeGivesUpOnAKeeperSlowerThanTwoSeconds) {
  FakeKeeper keeper(sock_, [](int fd, const std::string&) { wait_for_close(fd); });
  EXPECT_FALSE(keeper_is_answering(sock_));
  ASSERT_EQ(keeper.requests().size(), 1u);
  EXPECT_EQ(keeper.requests()[0], "{\"op\":\"status\"}\n");
}

TEST_F(KeeperClient, TheProbeSaysYesOnlyToOk) {
  {
    FakeKeeper keeper(sock_, [](int fd, const std::string&) { answer(fd, "{\"ok\":true}\n"); });
    EXPECT_TRUE(keeper_is_answering(sock_));
  }
  ::unlink(sock_.c_str());
  {
    // A keeper that answers but refuses counts as not answering.
    FakeKeeper keeper(sock_, [](int fd, const std::string&) {
      answer(fd, "{\"error\":\"busy\",\"ok\":false}\n");
    });
    EXPECT_FALSE(keeper_is_answering(sock_));
  }
}

TEST_F(KeeperClient, AKeeperThatStopsReadingFailsTheSend) {
  // The keeper closes at once without reading: the large request meets a reset connection.
  FakeKeeper keeper(
      sock_, [](int fd, const std::string&) { ::shutdown(fd, SHUT_RDWR); }, false);
  // 4 MiB is more than the socket buffers normally hold, so the send is still under way when the
  // connection goes down. A small request could be buffered whole and fail only at the read.
  std::string big(4 << 20, 'x');
  auto r = keeper_request(sock_, Json{{"op", "status"}, {"pad", big}}, 5);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, because the system's reason for the broken connection can differ.
  EXPECT_EQ(r.message().rfind("the keeper did not take the request: ", 0), 0u) << r.message();
}

TEST_F(KeeperClient, ASocketServedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  const uid_t other = 65534;
  // mkdtemp makes the folder accessible to its owner only, so the other user must own it to create
  // a socket there.
  ASSERT_EQ(::chown(dir_.c_str(), other, other), 0);
  // The child writes one byte here once it is listening, so the client cannot connect too early.
  auto ready = make_pipe();
  ASSERT_TRUE(ready.ok());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is changed, the process may no longer change its group.
    if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(2);
    auto addr = unix_address(sock_);
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!addr.ok() || ::bind(l, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0 ||
        ::listen(l, 1) != 0) {
      ::_exit(3);
    }
    (void)!::write(ready->write.get(), "r", 1);
    // It would answer ok, but the client must hang up before sending anything.
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    // A result of 0 means the client closed without sending a byte. Anything else makes the child
    // exit with 4, which the parent checks.
    char byte;
    ssize_t n = ::recv(c, &byte, 1, 0);
    ::_exit(n == 0 ? 0 : 4);
  }
  // With the parent's copy closed, a child that dies before it is ready makes the read return 0
  // instead of blocking forever.
  ready->write.reset();
  char b;
  ASSERT_EQ(::read(ready->read.get(), &b, 1), 1);
  auto r = keeper_request(sock_, Json{{"op", "status"}}, 5);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "cannot reach the keeper at " + sock_ +
                             ": the socket is served by another user (Ok(65534))");
}

}  // namespace
}  // namespace nv
