/*
 * Provides the start-up steps that make a data folder belong to one process. The folder comes
 * first, since the lock file and the socket live in it. The lock must be held before the pid is
 * written or the socket is bound, because those steps overwrite the pid and remove the socket of
 * whichever keeper was there.
 */
#include "keeper/server/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/io.h"
#include "base/os_error.h"
#include "base/syscall.h"
#include "keeper/wire.h"

namespace nv {

Result<void> prepare_data_folder(const std::string& data_dir) {
  // Without its trailing slashes, so that the parent made with the umask's mode is never the
  // folder itself.
  std::filesystem::path dir(data_dir);
  while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  std::error_code ec;
  if (dir.has_parent_path() && !dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  // An existing entry is accepted here and may be a plain file or someone else's folder, which is
  // why the type and owner are checked next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  if (st.st_uid != ::getuid()) {
    return Error("the folder belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  return {};
}

Result<UniqueFd> open_lock_file(const std::string& data_dir) {
  std::string path = (std::filesystem::path(data_dir) / "keeper.lock").string();
  // Close-on-exec matters for the lock: flock belongs to the open file, so a child program that
  // inherited the descriptor could keep it locked after the keeper has died.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return last_os_error();
  return fd;
}

Result<LockOutcome> try_lock_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::kLocked;
  // A lock held elsewhere is an ordinary outcome, not an error, so the caller can tell waiting
  // from failing.
  if (errno == EWOULDBLOCK) return LockOutcome::kHeld;
  return last_os_error();
}

void write_pid_to_lock(int fd) {
  if (retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) return;
  // Truncating does not move the offset. After an earlier "1234\n" it would still be 5, and the
  // new pid would follow five zero bytes.
  if (::lseek(fd, 0, SEEK_SET) < 0) return;
  (void)write_all_fd(fd, std::to_string(::getpid()) + "\n");
}

// The old name is removed first because bind refuses an existing path, even one left by a dead
// process.
Result<UniqueFd> listen_unix_socket(const std::string& path) {
  ::unlink(path.c_str());
  const UnixAddress addr = NV_TRY(unix_address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  // The umask is process-wide: this runs while the main thread is the only thread.
  mode_t old = ::umask(077);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len);
  // Kept at once, before later calls can change errno. Nothing may return between here and the
  // umask's restoration.
  int err = errno;
  if (rc == 0) {
    rc = ::listen(fd.get(), 128);
    err = errno;
  }
  ::umask(old);
  if (rc != 0) return os_error(err);
  ::chmod(path.c_str(), 0600);
  return fd;
}

Result<std::string> new_door_token() {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return last_os_error();
  unsigned char bytes[16];
  size_t got = 0;
  // A read may deliver fewer bytes than asked or be interrupted, so it continues from `got` until
  // all 16 are in.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    if (n == 0) return Error("failed to fill whole buffer");
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first: the byte 0xa7 becomes "a7".
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

}  // namespace nv
