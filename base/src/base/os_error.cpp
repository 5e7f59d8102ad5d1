#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace nv {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) {
  return Error(os_error_text(err), err);
}

Error os_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + os_error_text(err), err);
}

Error last_os_error() {
  return os_error(errno);
}

Error last_os_error(std::string_view what) {
  return os_error(what, errno);
}

}  // namespace nv
