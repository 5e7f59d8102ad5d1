/*
 * Walks a relative path one component at a time with openat, so a symbolic link is refused at
 * whichever component it stands, and reads small files whole up to a byte limit. open_content_dir
 * gives the starting descriptor, open_no_follow walks down from it and checks the type of what it
 * reached, and read_bounded_file builds on that walk and rewords its errors for a file looked up
 * by name.
 */
#include "content_verify/content_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syscall.h"

namespace nv {

Result<UniqueFd, VerifyError> open_content_dir(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return VerifyError::bad_path(std::string(path), "contains a NUL byte");
  }
  const std::string p(path);
  int fd = retry_eintr([&] { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return VerifyError::io("open " + p, errno);
  return UniqueFd(fd);
}

Result<UniqueFd, VerifyError> open_no_follow(int dir_fd, std::string_view path) {
  const std::string whole(path);
  if (path.find('\0') != std::string_view::npos) {
    return VerifyError::bad_path(whole, "contains a NUL byte");
  }
  UniqueFd current;  // the open intermediate folder, none while at dir_fd
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string name(path.substr(start, last ? std::string_view::npos : slash - start));
    const int parent = current.valid() ? current.get() : dir_fd;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat below then refuses
    // it as not regular.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    int fd = retry_eintr([&] { return ::openat(parent, name.c_str(), flags); });
    if (fd < 0) {
      // The errno of a refused open does not say clearly what was in the way, so the entry itself
      // is looked at. err is saved first because fstatat may overwrite errno; a folder or a
      // vanished entry keeps that original error.
      const int err = errno;
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return VerifyError::symlink(whole);
        if (!S_ISDIR(st.st_mode)) return VerifyError::not_regular(whole);
      }
      return VerifyError::io("open " + whole, err);
    }
    UniqueFd opened(fd);
    if (last) {
      struct stat st {};
      if (::fstat(opened.get(), &st) != 0) return VerifyError::io("stat " + whole, errno);
      if (!S_ISREG(st.st_mode)) return VerifyError::not_regular(whole);
      return opened;
    }
    current = std::move(opened);
    start = slash + 1;
  }
}

Result<std::string, VerifyError> read_bounded_file(int dir_fd, std::string_view name,
                                                   uint64_t limit) {
  const std::string n(name);
  auto opened = open_no_follow(dir_fd, name);
  if (!opened.ok()) {
    const VerifyError& e = opened.error();
    switch (e.kind) {
      case VerifyError::Kind::Symlink:
        return VerifyError::unusable(n, "is a symlink");
      case VerifyError::Kind::NotRegular:
        return VerifyError::unusable(n, "is not a regular file");
      case VerifyError::Kind::Io:
        if (e.os_code == ENOENT) return VerifyError::missing(n);
        break;
      default:
        break;
    }
    return std::move(opened).error();
  }
  const int fd = opened->get();
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= limit) {
    // Asking for up to limit + 1 bytes tells a file of exactly limit bytes from a longer one. With
    // a limit of 65536 the first read may fill buf, the next asks for 1 byte, and getting it makes
    // the size 65537, which is refused.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit + 1 - out.size()));
    ssize_t n_read = retry_eintr([&] { return ::read(fd, buf, want); });
    if (n_read < 0) return VerifyError::io("read " + n, errno);
    if (n_read == 0) break;
    out.append(buf, static_cast<size_t>(n_read));
  }
  if (out.size() > limit) return VerifyError::unusable(n, "is too large");
  return out;
}

}  // namespace nv
