// Temporary folders and files for the build tests, and a way to run a check without root's
// power to ignore folder modes.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>

#include "base/fs_tree.h"
#include "base/io.h"

namespace nv::testing {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(remove_tree_forcibly(root_).ok()); }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates the folder and its parents under the root.
  std::string mkdirs(const std::string& rel, mode_t mode = 0755) {
    std::string p = root_;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      p += "/" + rel.substr(start, slash - start);
      if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << p;
      start = slash + 1;
    }
    return p;
  }

  std::string write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    std::string p = path(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << p;
    EXPECT_TRUE(write_all_fd(fd, bytes).ok());
    ::fchmod(fd, mode);
    ::close(fd);
    return p;
  }

  // Sets the modification time (and access time) to `secs_ago` before now.
  void age(const std::string& rel, long secs_ago) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= secs_ago;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

  void set_mtime(const std::string& rel, time_t secs) {
    timespec t[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), t, 0), 0) << rel;
  }

  std::string root_;
};

inline bool exists_no_follow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline std::string contents(const std::string& p) {
  auto r = read_file(p);
  return r.ok() ? *r : "<unreadable>";
}

// Runs check as user 65534 in a child process when we are root (root passes any folder mode,
// so a test of read-only folders proves nothing as root); in this process otherwise. `tree` is
// handed to that user first.
inline bool run_unprivileged(const std::string& tree, const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  static const uid_t kNobody = 65534;
  ::nftw(
      tree.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        return ::lchown(p, kNobody, kNobody) == 0 ? 0 : 1;
      },
      16, FTW_PHYS);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace nv::testing
