/*
 * Loops over send, write and read until the whole buffer is written or the end of the file is
 * reached, carrying on after partial transfers and interrupts.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace nv {

Result<void> write_all_fd(int fd, std::string_view bytes) {
  bool use_send = true;
  while (!bytes.empty()) {
    ssize_t n;
    if (use_send) {
      n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // On a non-socket the first send fails before any byte is taken, so switching to write loses
      // nothing, and the choice holds for the rest of the call.
      if (n < 0 && errno == ENOTSOCK) {
        use_send = false;
        continue;
      }
    } else {
      n = ::write(fd, bytes.data(), bytes.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace nv
