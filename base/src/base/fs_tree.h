// Walking folder trees through descriptors (an open folder's entries, folders opened relative to
// their parent), and removal of trees that may be read-only (published content copies are made
// 0555/0444): every folder is made writable first, then the tree is removed without ever
// following a symbolic link. Any thread; the caller keeps others from writing into a tree it
// removes meanwhile.
#pragma once

#include <dirent.h>

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// The entries of an open folder; closes the folder with its owner. One thread at a time.
class DirStream {
 public:
  // Takes fd. When the stream cannot be made, fd is closed and valid() is false (errno tells why).
  explicit DirStream(UniqueFd fd);
  ~DirStream();
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  bool valid() const { return dir_ != nullptr; }
  // The folder's descriptor, for the *at calls on its entries.
  int fd() const { return ::dirfd(dir_); }

  // The next entry other than "." and "..", nullptr at the end; *err then holds a read error
  // (0 at a plain end).
  const dirent* next(int* err);

 private:
  DIR* dir_ = nullptr;
};

enum class FollowLink { kNo, kYes };

// Opens the folder `name` relative to `parent` (a folder descriptor or AT_FDCWD), close-on-exec.
// A symbolic link in its place is refused (ENOTDIR, as Linux reports it) unless it is to be
// followed.
Result<UniqueFd> open_dir_at(int parent, const char* name, FollowLink follow = FollowLink::kNo);

// Sets every folder of the tree to 0700, top first; files and links keep their modes (removing
// them needs only the folder's write permission). A path that is not a folder is left alone.
Result<void> make_tree_writable(const std::string& path);

// make_tree_writable, then removes the path: a symbolic link is unlinked (never what it points
// to), a folder with everything below it; any other entry is left and gives ENOTDIR. A path that
// does not exist counts as removed.
Result<void> remove_tree_forcibly(const std::string& path);

}  // namespace nv
