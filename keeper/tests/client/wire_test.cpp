/*
 * Exercises request-line reading, the peer check, socket addresses and JSON output on real socket
 * pairs and a pipe. Most tests write raw bytes into one end of a pair, hand the other end to a
 * ConnectionReader and look at what read_request_line gives back. That result has three outcomes
 * which the tests keep apart: an error, a line, or an empty optional once the stream has ended.
 */
#include "keeper/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/io.h"

namespace nv {
namespace {

struct Pair {
  UniqueFd reader_end;
  UniqueFd writer_end;
};

Pair pair() {
  auto p = make_socket_pair();
  EXPECT_TRUE(p.ok());
  return {std::move(p->first), std::move(p->second)};
}

TEST(ReadRequestLine, LinesStayApartAndLeftoversStayBuffered) {
  auto p = pair();
  ASSERT_TRUE(write_all_fd(p.writer_end.get(), "one\ntwo\nthr").ok());
  // The last piece has no newline, so only the end of the stream can turn "thr" into a line; with
  // the writer left open the third read would go on waiting.
  p.writer_end.reset();
  ConnectionReader r(std::move(p.reader_end));
  auto a = read_request_line(r);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(**a, "one\n");
  EXPECT_EQ(r.buffered(), "two\nthr");
  EXPECT_EQ(**read_request_line(r), "two\n");
  EXPECT_EQ(**read_request_line(r), "thr");  // cut by the end of the stream
  auto end = read_request_line(r);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(ReadRequestLine, LengthLimitTable) {
  struct Row {
    std::string bytes;
    bool ok;
    std::string error;
    size_t length;
  };
  // Built by append: GCC 12 at -O1 sees a false array-bounds overflow in `string + "\n"` here.
  const auto line_of = [](size_t length) { return std::string(length, 'a').append("\n"); };
  // The limit counts the newline: kMaxRequestLine - 1 letters plus "\n" just fit, while
  // kMaxRequestLine letters with no newline are refused. In the last row \xC3 opens a two-byte
  // UTF-8 sequence that \x28 cannot continue.
  const std::vector<Row> rows = {
      {line_of(kMaxRequestLine - 1), true, "", kMaxRequestLine},
      {std::string(kMaxRequestLine, 'a'), false, "line too long", 0},
      {line_of(kMaxRequestLine + 5), false, "line too long", 0},
      {std::string(kMaxRequestLine - 1, 'a'), true, "", kMaxRequestLine - 1},
      {"\xC3\x28\n", false, "stream did not contain valid UTF-8", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes.size());
    auto p = pair();
    ConnectionReader r(std::move(p.reader_end));
    // A second thread writes so that a row larger than the socket buffer cannot block the test
    // before it starts to read. The lambda owns the writer end, which closes with it and so ends
    // the row that has no newline.
    std::thread writer([fd = std::move(p.writer_end), &row]() mutable {
      (void)write_all_fd(fd.get(), row.bytes);
    });
    auto line = read_request_line(r);
    writer.join();
    ASSERT_EQ(line.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ((*line)->size(), row.length);
    } else {
      EXPECT_EQ(line.message(), row.error);
    }
  }
}

TEST(ReadRequestLine, AReceiveTimeOutIsAnError) {
  auto p = pair();
  ASSERT_TRUE(set_socket_timeouts(p.reader_end.get(), 1).ok());
  ConnectionReader r(std::move(p.reader_end));
  auto line = read_request_line(r);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.message(), "Resource temporarily unavailable (os error 11)");
}

TEST(CheckPeerSameUser, PassesForOurOwnPeerAndNamesAFailedLookup) {
  auto p = pair();
  EXPECT_TRUE(check_peer_same_user(p.reader_end.get()).ok());
  // A pipe end is an open descriptor but not a socket, so the lookup fails with ENOTSOCK, 88 on
  // Linux.
  auto pipe = make_pipe();
  auto r = check_peer_same_user(pipe->read.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Err(Socket operation on non-socket (os error 88))");
}

TEST(UnixAddress, RefusesWhatDoesNotFit) {
  std::string fits = "/" + std::string(106, 'a');  // 107 bytes and the NUL
  EXPECT_TRUE(unix_address(fits).ok());
  auto too_long = unix_address(fits + "b");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.message(), "File name too long (os error 36)");
  // The explicit length of 8 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would stop at "/tmp/a" and be a valid path.
  auto nul = unix_address(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().os_code(), EINVAL);
}

TEST(JsonLines, WriteIsCompactWithKeysInByteOrder) {
  auto p = pair();
  // The keys go in as "op", "b" and come out sorted, because nlohmann::json keeps objects in an
  // ordered map by default.
  ASSERT_TRUE(write_json_line(p.writer_end.get(), nlohmann::json{{"op", "a"}, {"b", {1, 2}}}).ok());
  p.writer_end.reset();
  ConnectionReader r(std::move(p.reader_end));
  EXPECT_EQ(**read_request_line(r), "{\"b\":[1,2],\"op\":\"a\"}\n");
}

}  // namespace
}  // namespace nv
