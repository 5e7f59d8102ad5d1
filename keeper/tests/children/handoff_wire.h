// A minimal hand-over channel for the take-over tests across processes: one frame carrying the
// children service's snapshot value, its blobs and its descriptors over a Unix stream socket.
// Both ends are blocking; used by the test and by the old-keeper stand-in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv::children_test {

struct WireFrame {
  nlohmann::json state;
  std::vector<std::string> blobs;
  std::vector<UniqueFd> descriptors;
};

Result<void> send_wire_frame(int fd, const WireFrame& frame);
Result<WireFrame> recv_wire_frame(int fd);

// One line (without its line feed), written or read a byte at a time.
Result<void> send_wire_line(int fd, const std::string& line);
Result<std::string> recv_wire_line(int fd);

}  // namespace nv::children_test
