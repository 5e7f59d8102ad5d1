/*
 * Joins tag, message and newline in one buffer before writing, so that a line normally leaves in
 * one system call, and drops the rest when the descriptor fails.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace nv {

void log_line_to(int fd, std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 1);
  line.append(tag);
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // A short write resumes after the bytes already taken.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void log_line(std::string_view tag, std::string_view message) {
  log_line_to(2, tag, message);
}

}  // namespace nv
