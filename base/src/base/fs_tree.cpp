/*
 * Makes a folder tree writable and then removes it, reaching entries relative to their open parent
 * folder. In remove_tree_forcibly the modes are set from the top down, then remove_contents
 * empties folders from the bottom up and the top folder goes last. Both walks read entries through
 * DirStream, and each level of recursion keeps its folder open, so a deep tree uses many
 * descriptors.
 */
#include "base/fs_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "base/syscall.h"
#include "base/unique_fd.h"

namespace nv {

DirStream::DirStream(UniqueFd fd) {
  int raw = fd.release();
  dir_ = ::fdopendir(raw);
  if (dir_ == nullptr) {
    // close may change errno, and callers read the reason from errno once valid() is false.
    int err = errno;
    ::close(raw);
    errno = err;
  }
}

DirStream::~DirStream() {
  if (dir_ != nullptr) ::closedir(dir_);
}

const dirent* DirStream::next(int* err) {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      *err = errno;
      return nullptr;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    return e;
  }
}

Result<UniqueFd> open_dir_at(int parent, const char* name, FollowLink follow) {
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == FollowLink::kYes ? 0 : O_NOFOLLOW);
  int fd = retry_eintr([&] { return ::openat(parent, name, flags); });
  if (fd < 0) return last_os_error();
  return UniqueFd(fd);
}

namespace {

// chmod of one folder entry without following a link in its place.
Result<void> chmod_folder_at(int parent, const char* name) {
  if (::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0) return {};
  int err = errno;
  // Without /proc the C library cannot chmod through an O_PATH descriptor; the entry was just
  // seen as a folder, so a plain chmod reaches the same folder.
  if (err == EOPNOTSUPP || err == ENOSYS) {
    if (::fchmodat(parent, name, 0700, 0) == 0) return {};
    err = errno;
  }
  return os_error(err);
}

Result<void> make_writable_at(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return {};
  // The mode is set before opening, since a folder without read permission could not be opened,
  // nor its entries reached.
  NV_TRY(chmod_folder_at(parent, name));
  DirStream dir(NV_TRY(open_dir_at(parent, name)));
  if (!dir.valid()) return last_os_error();
  int err = 0;
  while (const dirent* e = dir.next(&err)) {
    NV_TRY(make_writable_at(dir.fd(), e->d_name));
  }
  if (err != 0) return os_error(err);
  return {};
}

// Removes everything inside the open folder; a vanished entry counts as removed.
Result<void> remove_contents(int dirfd) {
  // The stream closes the descriptor it takes, while dirfd stays with the caller and is used
  // below, so the stream gets a duplicate.
  auto dup = NV_TRY(UniqueFd::duplicate_of(dirfd));
  DirStream dir(std::move(dup));
  if (!dir.valid()) return last_os_error();
  int err = 0;
  while (const dirent* e = dir.next(&err)) {
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in the type, so it is asked for here, without following a
    // link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return last_os_error();
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      auto sub = open_dir_at(dirfd, e->d_name);
      if (!sub.ok()) {
        if (sub.error().os_code() == ENOENT) continue;
        return std::move(sub).error();
      }
      // A folder must be empty before AT_REMOVEDIR can take it, so its contents go first.
      NV_TRY(remove_contents(sub->get()));
    }
    if (::unlinkat(dirfd, e->d_name, is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return last_os_error();
    }
  }
  if (err != 0) return os_error(err);
  return {};
}

}  // namespace

Result<void> make_tree_writable(const std::string& path) {
  return make_writable_at(AT_FDCWD, path.c_str());
}

Result<void> remove_tree_forcibly(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_os_error();
  }
  if (auto w = make_tree_writable(path); !w.ok()) {
    // ENOENT can also come from an entry that vanished deep inside, so it counts as removed only
    // when the path itself is gone.
    if (w.error().os_code() == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return {};
    }
    return w;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_os_error();
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  auto dir = open_dir_at(AT_FDCWD, path.c_str());
  if (!dir.ok()) return std::move(dir).error();
  NV_TRY(remove_contents(dir->get()));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
  return {};
}

}  // namespace nv
