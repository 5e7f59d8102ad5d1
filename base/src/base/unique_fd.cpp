/*
 * Gives descriptors a single owner and creates them close-on-exec in the same system call, so that
 * a fork and exec on another thread cannot leak them. Failures come back as the system error.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/os_error.h"

namespace nv {

void UniqueFd::reset(int fd) {
  // Resetting to the number already held keeps it open; closing it would leave the object owning a
  // dead descriptor.
  if (fd_ >= 0 && fd_ != fd) {
    // Linux always releases the descriptor, even when close reports EINTR: never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

Result<UniqueFd> UniqueFd::duplicate(int min_fd) const {
  return duplicate_of(fd_, min_fd);
}

Result<UniqueFd> UniqueFd::duplicate_of(int fd, int min_fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, min_fd);
  if (d < 0) return last_os_error();
  return UniqueFd(d);
}

Result<Pipe> make_pipe(int extra_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::pair<UniqueFd, UniqueFd>> make_socket_pair(int extra_flags) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0, fds) != 0) {
    return last_os_error();
  }
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Result<void> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_os_error();
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The second call is skipped when the flag already has the wanted state; the other status flags
  // are kept.
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return last_os_error();
  return {};
}

Result<size_t> push_dup_descriptor(std::vector<UniqueFd>& list, int fd) {
  UniqueFd dup = NV_TRY(UniqueFd::duplicate_of(fd));
  list.push_back(std::move(dup));
  return list.size() - 1;
}

}  // namespace nv
