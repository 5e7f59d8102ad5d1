/*
 * Exercises the folder-tree helpers on real files under a temporary root: forced removal, making
 * folders writable, and opening and listing folders by descriptor. Trees are built with the
 * fixture's helpers, links and modes are set by hand, and the outcome is checked with lstat, so a
 * link is judged itself and not by what it points to. TearDown removes the root with
 * remove_tree_forcibly too, so the cleanup relies on the helper under test.
 */
#include "base/fs_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace nv {
namespace {

using testing::contents;
using testing::exists_no_follow;

class TreeRemoval : public testing::TempDir {};

TEST_F(TreeRemoval, RemovesAReadOnlyTreeAsAnOrdinaryUser) {
  mkdirs("t/a/b");
  mkdirs("t/d");
  write("t/a/b/c.txt", "c", 0444);
  write("t/d/e.txt", "e", 0444);
  ASSERT_EQ(::symlink("/etc/passwd", path("t/a/link").c_str()), 0);
  // Unlinking an entry needs write permission on its folder, which 0555 takes away; the 0444 of
  // the files plays no part in that.
  for (const char* f : {"t/a/b", "t/a", "t/d", "t"}) ::chmod(path(f).c_str(), 0555);
  const std::string tree = path("t");
  // Without first making the folders writable, removing fails for an ordinary user.
  EXPECT_TRUE(testing::run_unprivileged(root_, [&] { return ::rmdir(tree.c_str()) != 0; }));
  // The whole root is handed to the other user, not just t, because removing t itself needs write
  // permission on its parent.
  EXPECT_TRUE(testing::run_unprivileged(
      root_, [&] { return remove_tree_forcibly(tree).ok() && !exists_no_follow(tree); }));
  EXPECT_FALSE(exists_no_follow(tree));
}

TEST_F(TreeRemoval, ALinkGoesItselfAPlainFileStaysAMissingPathCountsAsRemoved) {
  mkdirs("victim");
  write("victim/f", "keep");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
  ASSERT_TRUE(remove_tree_forcibly(path("link")).ok());
  EXPECT_FALSE(exists_no_follow(path("link")));
  EXPECT_EQ(contents(path("victim/f")), "keep");

  write("plain", "p");
  auto r = remove_tree_forcibly(path("plain"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
  EXPECT_TRUE(exists_no_follow(path("plain")));

  EXPECT_TRUE(remove_tree_forcibly(path("never-was")).ok());
}

TEST_F(TreeRemoval, MakeTreeWritableSetsFoldersOnly) {
  mkdirs("t/sub");
  write("t/sub/f", "", 0444);
  ::chmod(path("t/sub").c_str(), 0500);
  ::chmod(path("t").c_str(), 0555);
  ASSERT_TRUE(make_tree_writable(path("t")).ok());
  EXPECT_EQ(testing::mode_of(path("t")), 0700u);
  EXPECT_EQ(testing::mode_of(path("t/sub")), 0700u);
  EXPECT_EQ(testing::mode_of(path("t/sub/f")), 0444u);
}

TEST_F(TreeRemoval, FoldersOpenRelativeToTheirParentAndListWithoutDots) {
  mkdirs("t/sub");
  write("t/f", "f");
  ASSERT_EQ(::symlink(path("t").c_str(), path("link").c_str()), 0);

  auto refused = open_dir_at(AT_FDCWD, path("link").c_str());
  ASSERT_FALSE(refused.ok());
  // Opening a link as a folder without following it can fail with either error, so both are
  // accepted.
  EXPECT_TRUE(refused.error().os_code() == ENOTDIR || refused.error().os_code() == ELOOP)
      << refused.message();
  auto followed = open_dir_at(AT_FDCWD, path("link").c_str(), FollowLink::kYes);
  ASSERT_TRUE(followed.ok()) << followed.message();

  DirStream dir(std::move(followed).value());
  ASSERT_TRUE(dir.valid());
  auto sub = open_dir_at(dir.fd(), "sub");
  ASSERT_TRUE(sub.ok()) << sub.message();
  std::vector<std::string> names;
  // Starts at -1 so that the 0 expected below must have been set by next(), which tells the end of
  // the listing from a read error.
  int err = -1;
  while (const dirent* e = dir.next(&err)) names.emplace_back(e->d_name);
  EXPECT_EQ(err, 0);
  // The order of a folder listing is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"}));
}

}  // namespace
}  // namespace nv
