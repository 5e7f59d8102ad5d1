// The owning descriptor type: move-only, closes on destruction. Borrowed descriptors are plain
// ints.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nv {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership; the caller now owns the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1);

  // A close-on-exec duplicate numbered min_fd or above.
  Result<UniqueFd> duplicate(int min_fd = 3) const;
  static Result<UniqueFd> duplicate_of(int fd, int min_fd = 3);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe; extra_flags may add O_NONBLOCK.
Result<Pipe> make_pipe(int extra_flags = 0);

// A close-on-exec Unix stream socket pair.
Result<std::pair<UniqueFd, UniqueFd>> make_socket_pair(int extra_flags = 0);

// Sets or clears O_NONBLOCK.
Result<void> set_nonblocking(int fd, bool on);

// Appends a close-on-exec duplicate of fd, numbered 3 or above, to list (which owns it) and
// returns its position; on failure nothing is appended. Descriptor tables that travel with a
// message are built this way.
Result<size_t> push_dup_descriptor(std::vector<UniqueFd>& list, int fd);

}  // namespace nv
