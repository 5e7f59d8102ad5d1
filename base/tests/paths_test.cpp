/*
 * Checks path resolution and existence on real files and links, each test in its own temporary
 * folder that is removed when the test leaves scope.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nv {
namespace {

struct Folder {
  std::string path;
  Folder() {
    // mkdtemp writes the chosen name into the template, so it has to be a writable array.
    char templ[] = "/tmp/nv-paths-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

TEST(Paths, ResolvedFormFollowsLinksAndDots) {
  Folder tmp;
  const std::string real = canonical_or_same(tmp.path);  // /tmp may itself be a link
  std::filesystem::create_directory(real + "/a");
  std::ofstream(real + "/a/f") << "x";
  std::filesystem::create_symlink(real + "/a", real + "/link");

  // The link gives way to its target, so /link/f comes out as /a/f.
  EXPECT_EQ(*canonical_path(tmp.path + "/link/f"), real + "/a/f");
  EXPECT_EQ(*canonical_path(tmp.path + "/a/../a/./f"), real + "/a/f");
  EXPECT_EQ(canonical_or_same(tmp.path + "/link"), real + "/a");
}

TEST(Paths, AMissingPathIsAnErrorOrKeptAsGiven) {
  Folder tmp;
  const std::string missing = tmp.path + "/none/f";
  auto resolved = canonical_path(missing);
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(canonical_or_same(missing), missing);
}

TEST(Paths, ExistsWithoutFollowingTheLastLink) {
  Folder tmp;
  // The target is never created: a check that followed the link would find nothing, while the link
  // itself exists.
  std::filesystem::create_symlink(tmp.path + "/nowhere", tmp.path + "/dangling");
  struct stat st {};
  EXPECT_TRUE(exists_no_follow(tmp.path + "/dangling", &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(exists_no_follow(tmp.path + "/nowhere"));
  EXPECT_TRUE(exists_no_follow(tmp.path));
}

}  // namespace
}  // namespace nv
