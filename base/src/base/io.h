// Whole-buffer reads and writes on descriptors, EINTR retried.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nv {

// Writes every byte; fails with the system error, or "failed to write whole buffer" when a write
// makes no progress. Sockets are written with MSG_NOSIGNAL so a vanished peer is an error, never a
// SIGPIPE.
Result<void> write_all_fd(int fd, std::string_view bytes);

// Reads a whole file into memory.
Result<std::string> read_file(const std::string& path);

}  // namespace nv
