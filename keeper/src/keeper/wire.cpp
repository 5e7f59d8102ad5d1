/*
 * Moves newline-ended text over Unix stream sockets: requests come in through a per-connection
 * buffer and JSON goes out one value to a line. read_request_line uses up what the
 * ConnectionReader already holds before it touches the socket, and with an end descriptor it polls
 * both descriptors ahead of each receive. That poll takes its limit from the socket's own
 * SO_RCVTIMEO, so the time-out setters here bound both kinds of wait. The remaining functions keep
 * no state between calls and work on a bare descriptor or a path.
 */
#include "keeper/wire.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/syscall.h"
#include "base/utf8.h"

namespace nv {

ConnectionReader::ConnectionReader(UniqueFd fd, int end_fd)
    : fd_(std::move(fd)),
      end_fd_(end_fd),
      buf_(std::make_unique_for_overwrite<char[]>(kLineReaderBuffer)) {}

namespace {

// Waits until the connection has bytes (or its end, or an error) within the socket's receive
// time-out, or until the end descriptor is readable. Nothing when a receive would not block now.
std::optional<Error> wait_readable(int fd, int end_fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  int wait_ms = -1;
  // An all-zero timeval means no limit, so wait_ms stays -1 and the poll waits without end.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 &&
      (tv.tv_sec != 0 || tv.tv_usec != 0)) {
    // Rounds up to whole milliseconds: 1 microsecond gives (1 + 999) / 1000 = 1, where plain
    // division would give 0 and make the poll return at once.
    wait_ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {end_fd, POLLIN, 0}};
  int n = retry_eintr([&] { return ::poll(p, 2, wait_ms); });
  if (n < 0) return last_os_error();
  // What has come is still read (a request already sent is answered while the keeper ends).
  if (p[0].revents != 0) return std::nullopt;
  if (p[1].revents != 0) return Error(std::string(kReadEnded));
  return os_error(EAGAIN);  // what the receive's own time-out says
}

}  // namespace

Result<std::optional<std::string>> read_request_line(ConnectionReader& r) {
  std::string line;
  bool got_any = false;
  for (;;) {
    // The buffer is refilled only once it is used up, so receiving to its start overwrites no
    // unread byte.
    if (r.pos_ == r.end_) {
      if (r.end_fd_ >= 0) {
        if (auto stop = wait_readable(r.fd_.get(), r.end_fd_)) return std::move(*stop);
      }
      ssize_t n =
          retry_eintr([&] { return ::recv(r.fd_.get(), r.buf_.get(), kLineReaderBuffer, 0); });
      if (n < 0) return last_os_error();
      if (n == 0) break;
      r.pos_ = 0;
      r.end_ = static_cast<size_t>(n);
    }
    got_any = true;
    // Never 0 here, because the loop ends at the cap. With 262,140 bytes gathered and 8,192
    // buffered, at most 4 are taken and the rest stay buffered.
    size_t room = kMaxRequestLine - line.size();
    size_t avail = std::min(r.end_ - r.pos_, room);
    const char* start = r.buf_.get() + r.pos_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    line.append(start, take);
    r.pos_ += take;
    if (nl != nullptr || line.size() == kMaxRequestLine) break;
  }
  if (!got_any) return std::optional<std::string>();
  // Checked on the gathered line, not per receive, since one character's bytes may be split
  // between two receives.
  if (!utf8_valid(line)) return Error("stream did not contain valid UTF-8");
  if (line.size() == kMaxRequestLine && line.back() != '\n') return Error("line too long");
  return std::optional<std::string>(std::move(line));
}

Result<void> check_peer_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    // Saved first, because building the text may change errno.
    int err = errno;
    return Error("Err(" + os_error_text(err) + ")", err);
  }
  if (cred.uid != ::getuid()) return Error("Ok(" + std::to_string(cred.uid) + ")");
  return {};
}

Result<UnixAddress> unix_address(const std::string& path) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  // sun_path needs room for the terminating NUL as well.
  if (path.size() >= sizeof a.addr.sun_path) return os_error(ENAMETOOLONG);
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  // Counts the bytes before sun_path, the path and its NUL; with an offset of 2, "/tmp/s" gives 2
  // + 6 + 1 = 9.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

Result<UniqueFd> connect_unix(const std::string& path) {
  UnixAddress a = NV_TRY(unix_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    if (errno != EINTR) return last_os_error();
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd p{fd.get(), POLLOUT, 0};
    if (retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return last_os_error();
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded (0) or why it
    // failed.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_os_error();
    if (err != 0) return os_error(err);
  }
  return fd;
}

namespace {

Result<void> set_timeout(int fd, int option, unsigned seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_os_error();
  return {};
}

}  // namespace

Result<void> set_socket_timeouts(int fd, unsigned seconds) {
  NV_TRY(set_timeout(fd, SO_RCVTIMEO, seconds));
  return set_timeout(fd, SO_SNDTIMEO, seconds);
}

Result<void> set_receive_timeout(int fd, unsigned seconds) {
  return set_timeout(fd, SO_RCVTIMEO, seconds);
}

Result<void> write_json_line(int fd, const nlohmann::json& value) {
  std::string text = NV_TRY(json_to_text(value));
  // JSON escapes line breaks inside strings, so this byte is the line's only "\n".
  text.push_back('\n');
  return write_all_fd(fd, text);
}

}  // namespace nv
