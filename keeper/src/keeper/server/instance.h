// One keeper per data folder: the folder itself, keeper.lock with its exclusive lock and pid,
// the keeper.sock listener, and the front door token. Main thread, during start-up.
#pragma once

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// Creates the data folder with its parents; the folder itself gets mode 0700, and an existing
// folder owned by another user is refused, so nobody else can plant sockets or files in it.
Result<void> prepare_data_folder(const std::string& data_dir);

// keeper.lock opened for reading and writing (0600 when created, never truncated here).
Result<UniqueFd> open_lock_file(const std::string& data_dir);

enum class LockOutcome { kLocked, kHeld };
// flock(LOCK_EX | LOCK_NB): locked, held (EWOULDBLOCK), or the error.
Result<LockOutcome> try_lock_exclusive(int fd);

// Truncates the lock file and writes "<pid>\n"; errors are ignored.
void write_pid_to_lock(int fd);

// Removes any file at path and binds a listening Unix stream socket there (umask 077 while
// binding, then mode 0600). A path too long for a socket address is refused, never shortened.
Result<UniqueFd> listen_unix_socket(const std::string& path);

// 32 lowercase hexadecimal digits from 16 bytes of /dev/urandom.
Result<std::string> new_door_token();

}  // namespace nv
