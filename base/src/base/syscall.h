// The one place that retries system calls interrupted by a signal.
#pragma once

#include <cerrno>

namespace nv {

// Calls f until it returns something other than -1 with errno EINTR.
template <typename F>
auto retry_eintr(F&& f) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace nv
