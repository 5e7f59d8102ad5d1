/*
 * Checks how a build is read from a host folder, turned into a folder name and compared, how host
 * and bundle paths are recognised, and how a folder tree is copied. The path and name rules run as
 * tables of input and expected result, so a new rule is mostly a new row. Tests that need real
 * files build them under the temporary folder of their fixture, where names given to the helpers
 * are relative. Code under test gets full paths, from path() or from what mkdirs() returns.
 */
#include "keeper/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fixture.h"
#include "keeper/host_copies.h"

namespace nv {
namespace {

using testing::contents;
using testing::exists_no_follow;
using testing::mode_of;

class BuildInfo : public testing::TempDir {};

TEST_F(BuildInfo, ReadsTheThreeKeysWithTheirFallbacks) {
  struct Row {
    std::optional<std::string> bundle_info;  // nothing: no file
    std::string commit;
    std::optional<std::string> built_at;
    std::optional<uint32_t> protocol;
  };
  // The same second that main.mjs gets as its modification time below, so a row expecting it shows
  // that the build time fell back to that file.
  const std::string stamp = "1700000000";
  // A bad key falls back alone, while a file that does not parse as an object loses all three.
  // Blank is judged differently per key: a blank commit becomes "unknown", but an empty builtAt is
  // kept as "". The number 4294967298 is 2^32 + 2, hence 2.
  const std::vector<Row> rows = {
      {R"({"commit":"abc","builtAt":"2024-01-02","protocolVersion":3})", "abc", "2024-01-02", 3},
      {R"({"commit":"  "})", "unknown", stamp, std::nullopt},
      {R"({"commit":"\u3000\u00a0"})", "unknown", stamp, std::nullopt},  // Unicode blanks
      {R"({"commit":" abc "})", " abc ", stamp, std::nullopt},
      {R"({"commit":7})", "unknown", stamp, std::nullopt},
      {"not json", "unknown", stamp, std::nullopt},
      {R"({"commit":"a"} x)", "unknown", stamp, std::nullopt},  // only white space may follow
      {R"(["abc"])", "unknown", stamp, std::nullopt},
      {"{\"commit\":\"a\xFF\"}", "unknown", stamp, std::nullopt},  // not UTF-8
      {std::nullopt, "unknown", stamp, std::nullopt},
      {R"({"builtAt":""})", "unknown", "", std::nullopt},
      {R"({"builtAt":17})", "unknown", stamp, std::nullopt},
      {R"({"protocolVersion":2})", "unknown", stamp, 2},
      {R"({"protocolVersion":0})", "unknown", stamp, 0},
      {R"({"protocolVersion":4294967298})", "unknown", stamp, 2},  // its low 32 bits
      {R"({"protocolVersion":2.0})", "unknown", stamp, std::nullopt},
      {R"({"protocolVersion":-1})", "unknown", stamp, std::nullopt},
      {R"({"protocolVersion":"2"})", "unknown", stamp, std::nullopt},
      {R"({"commit":"a","commit":"b"})", "b", stamp, std::nullopt},  // the last one wins
  };
  std::string host = mkdirs("host");
  write("host/main.mjs", "// host");
  set_mtime("host/main.mjs", 1700000000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bundle_info.value_or("<no file>"));
    ::unlink(path("host/bundle-info.json").c_str());
    // The rows share one folder. The file of the row before was unlinked just above, so a row
    // without one really runs with no bundle-info.json.
    if (row.bundle_info) write("host/bundle-info.json", *row.bundle_info);
    BuildSource b = read_build_info(host, std::string("/b/N.app"), std::string("1.2.3"));
    EXPECT_EQ(b.commit, row.commit);
    EXPECT_EQ(b.built_at, row.built_at);
    EXPECT_EQ(b.protocol_version, row.protocol);
    // Version and bundle path come back as they were passed in, whatever the file holds, and
    // reading a build leaves the copy folder unset.
    EXPECT_EQ(b.version, std::optional<std::string>("1.2.3"));
    EXPECT_EQ(b.bundle_path, std::optional<std::string>("/b/N.app"));
    EXPECT_EQ(b.host_dir, std::optional<std::string>(host));
    EXPECT_FALSE(b.copy_dir.has_value());
  }
}

// With neither a builtAt key nor a main.mjs to take the time from, the build time stays unset. It
// does not become an empty string, which a file could have given.
TEST_F(BuildInfo, WithoutMainMjsThereIsNoBuildTime) {
  std::string host = mkdirs("host");
  BuildSource b = read_build_info(host, std::nullopt, std::nullopt);
  EXPECT_EQ(b.commit, "unknown");
  EXPECT_FALSE(b.built_at.has_value());
  EXPECT_FALSE(b.version.has_value());
  EXPECT_FALSE(b.bundle_path.has_value());
}

TEST_F(BuildInfo, TheBuildTimeFollowsALinkedMainMjs) {
  std::string host = mkdirs("host");
  write("real.mjs", "x");
  // The link made next has a modification time of its own, the present. Only reading through the
  // link to its target can give 1234567890.
  set_mtime("real.mjs", 1234567890);
  ASSERT_EQ(::symlink(path("real.mjs").c_str(), path("host/main.mjs").c_str()), 0);
  EXPECT_EQ(read_build_info(host, std::nullopt, std::nullopt).built_at,
            std::optional<std::string>("1234567890"));
}

TEST(HostCopyName, Table) {
  struct Row {
    std::string commit;
    std::optional<std::string> built_at;
    std::string name;
  };
  // The commit is trimmed and each character outside the allowed set becomes "_", so " 1.2 " gives
  // "1_2" and "a/../b" cannot climb out of its parent. A name left empty or all "_" turns into
  // "unknown". Only "unknown" and names ending in "-dirty" get a stamp, because they do not
  // identify one build: the digits of the build time, "5.6" giving "56", or "nostamp" when there
  // are none.
  const std::vector<Row> rows = {
      {"abc1234", std::nullopt, "abc1234"},
      {" 1.2 ", std::nullopt, "1_2"},
      {"abc1234-dirty", "5.6", "abc1234-dirty-56"},
      {"abc1234-dirty", "no digits", "abc1234-dirty-nostamp"},
      {"-dirty", std::nullopt, "-dirty-nostamp"},
      {"", std::nullopt, "unknown-nostamp"},
      {"   ", "2024-01-02T03:04:05Z", "unknown-20240102030405"},
      {"___", "7", "unknown-7"},
      {"\xC3\xA9", std::nullopt, "unknown-nostamp"},  // one non-ASCII character: one "_"
      {"a\xC3\xA9"
       "b",
       std::nullopt, "a_b"},
      {"unknown", "1", "unknown-1"},
      {"dirty", std::nullopt, "dirty"},
      {"x-dirtyy", std::nullopt, "x-dirtyy"},
      {"a/../b", std::nullopt, "a____b"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(host_copy_name(r.commit, r.built_at), r.name) << r.commit;
  }
}

TEST(SameBuild, OnlyTheCopyNameCounts) {
  // These two differ in all fields except the commit. A clean commit takes no stamp into its name,
  // so both are named "abc" and even the build times do not matter.
  BuildSource a{"abc",
                std::string("1"),
                std::string("1.0.0"),
                1,
                std::string("/a"),
                std::string("/h1"),
                std::string("/c1")};
  BuildSource b{"abc",        std::string("2"),   std::string("2.0.0"), 2,
                std::nullopt, std::string("/h2"), std::nullopt};
  EXPECT_TRUE(same_build(a, b));
  BuildSource u1{"unknown", std::string("100"), {}, {}, {}, {}, {}};
  BuildSource u2{"unknown", std::string("101"), {}, {}, {}, {}, {}};
  // A blank commit is named "unknown" and "x100" keeps only its digits, so this is "unknown-100",
  // the same name as u1 although both fields are spelled differently.
  BuildSource u3{"  ", std::string("x100"), {}, {}, {}, {}, {}};
  EXPECT_FALSE(same_build(u1, u2));
  EXPECT_TRUE(same_build(u1, u3));
  BuildSource d1{"abc-dirty", std::string("1"), {}, {}, {}, {}, {}};
  BuildSource d2{"abc-dirty", std::string("2"), {}, {}, {}, {}, {}};
  EXPECT_FALSE(same_build(d1, d2));
  EXPECT_FALSE(same_build(a, BuildSource{"abd", {}, {}, {}, {}, {}, {}}));
}

class HostFolders : public testing::TempDir {};

// The folder is completed one step at a time, and the answer must stay false until main.mjs and
// bundle-info.json are both there as files.
TEST_F(HostFolders, BothFilesMustBeRegular) {
  std::string h = mkdirs("h");
  EXPECT_FALSE(is_host_folder(h));
  write("h/main.mjs", "");
  EXPECT_FALSE(is_host_folder(h));
  // The name alone is not enough: a folder called bundle-info.json does not count.
  mkdirs("h/bundle-info.json");
  EXPECT_FALSE(is_host_folder(h));
  ::rmdir(path("h/bundle-info.json").c_str());
  write("info", "{}");
  // A link to a regular file is accepted, so the check looks at the link's target and not at the
  // link itself.
  ASSERT_EQ(::symlink(path("info").c_str(), path("h/bundle-info.json").c_str()), 0);
  EXPECT_TRUE(is_host_folder(h));
  ::unlink(path("info").c_str());  // a dangling link does not count
  EXPECT_FALSE(is_host_folder(h));
}

TEST_F(HostFolders, ContentVersionOfHost) {
  std::string data = mkdirs("data");
  mkdirs("data/content/0.1.0/host/x");
  // This folder exists, so the row for it below is refused because "latest" is not a version and
  // not because something is missing.
  mkdirs("data/content/latest/host");
  const std::string c010 = data + "/content/0.1.0";
  struct Row {
    std::string host;
    std::optional<std::string> want;
  };
  // The host must be exactly content/<version>/host under the data folder, with case respected.
  // Doubled slashes and "." make no difference, and a path that fails as written gets a second
  // chance once resolved, which is how the rows with ".." are found.
  const std::vector<Row> rows = {
      {data + "/content/0.1.0/host", c010},
      {data + "//content/./0.1.0/host/", c010},
      {data + "/content/0.1.0-beta.14/host", data + "/content/0.1.0-beta.14"},  // need not exist
      {data + "/content/0.1.0/host/x", std::nullopt},
      {data + "/content/latest/host", std::nullopt},
      {data + "/content/0.1.0/Host", std::nullopt},
      {data + "/content/0.1.0", std::nullopt},
      {data + "/content/0.1.0/host/x/..", c010},  // only once resolved
      {data + "/content/../content/0.1.0/host", c010},
      {"/elsewhere/content/0.1.0/host", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(content_version_of_host(data, r.host), r.want) << r.host;
  }
}

TEST_F(HostFolders, ContentVersionThroughLinksKeepsTheGivenDataPath) {
  std::string data = mkdirs("data");
  mkdirs("data/content/1.2.3/host");
  ASSERT_EQ(::symlink(path("data/content/1.2.3/host").c_str(), path("link").c_str()), 0);
  // The link lies outside the data folder, so its text matches nothing; only its resolved target
  // is a version's host.
  EXPECT_EQ(content_version_of_host(data, path("link")),
            std::optional<std::string>(data + "/content/1.2.3"));
  ASSERT_EQ(::symlink(data.c_str(), path("data-link").c_str()), 0);
  // Here the data folder is the linked one. Both sides have to be resolved to match, yet the
  // result is built on the data path as the caller gave it, so it can be compared with other paths
  // made from that same spelling.
  EXPECT_EQ(content_version_of_host(path("data-link"), data + "/content/1.2.3/host"),
            std::optional<std::string>(path("data-link") + "/content/1.2.3"));
  // Resolving fails for a missing folder: nothing.
  EXPECT_EQ(content_version_of_host(path("data-link"), path("missing/host")), std::nullopt);
}

TEST(BundleRoot, Table) {
  // The innermost folder ending in ".app" is the root, so "/a.app/b.app/x" gives "/a.app/b.app".
  // The ending is case-sensitive and needs a name before it. A path without such a folder is
  // returned unchanged.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/opt/Norvanta.app/Contents/MacOS/norvanta", "/opt/Norvanta.app"},
      {"/opt/Norvanta.app", "/opt/Norvanta.app"},
      {"/usr/bin/norvanta", "/usr/bin/norvanta"},
      {"/opt/.app/Contents/MacOS/norvanta", "/opt/.app/Contents/MacOS/norvanta"},
      {"/opt/N.APP/x", "/opt/N.APP/x"},
      {"/a.app/b.app/x", "/a.app/b.app"},
      {"rel/X.app/Contents", "rel/X.app"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(bundle_root(in), want) << in;
}

TEST(ContentDirOfBundle, Table) {
  using K = BundleContent::Kind;
  struct Row {
    bool signed_content;
    std::optional<std::string> exe;
    std::optional<std::string> bundle;
    K kind;
    std::string folder;
  };
  // Without signed content the paths are not considered at all. With it, the bundle around the
  // executable wins over the one passed in, which serves only when the executable lies in none.
  // With neither, the kind is kNone and the folder is empty.
  const std::vector<Row> rows = {
      {false, "/A.app/Contents/MacOS/norvanta-keeper", "/B.app", K::kNotApplicable, ""},
      {true, "/A.app/Contents/MacOS/norvanta-keeper", "/B.app", K::kFolder,
       "/A.app/Contents/Resources/content"},
      {true, "/usr/lib/norvanta/norvanta-keeper", "/B.app", K::kFolder,
       "/B.app/Contents/Resources/content"},
      {true, "/x/macos/norvanta-keeper", std::nullopt, K::kNone, ""},
      {true, std::nullopt, std::nullopt, K::kNone, ""},
  };
  for (const auto& r : rows) {
    auto got = content_dir_of_bundle(r.signed_content, r.exe, r.bundle);
    EXPECT_EQ(got.kind, r.kind) << r.exe.value_or("-");
    EXPECT_EQ(got.folder, r.folder) << r.exe.value_or("-");
  }
}

// Repeated and trailing slashes and inner "." are ignored, but a leading "." counts as a
// component. A ".." is not folded away, since "/a/.." need not be "/" when "/a" is a link.
TEST(SamePath, BytesThenComponents) {
  EXPECT_TRUE(same_path("/a/b", "/a/b"));
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/../b", "/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_TRUE(same_path("./a", "./a/"));
  EXPECT_FALSE(same_path("./a", "a"));
}

class CopyTree : public testing::TempDir {};

TEST_F(CopyTree, CopiesFoldersFilesAndLinksAsLinks) {
  mkdirs("src/sub/deeper", 0755);
  mkdirs("src/empty", 0555);
  write("src/run.sh", "#!/bin/sh\n", 0755);
  write("src/sub/ro.txt", "read only", 0444);
  write("src/sub/deeper/big.bin", std::string(300000, 'z'), 0640);
  // A copier that followed this link would fail on the missing target. The one to a folder, made
  // next, would come out as a second copy of "sub", which the lstat at the end would notice.
  ASSERT_EQ(::symlink("../nowhere", path("src/sub/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("sub", path("src/to-folder").c_str()), 0);
  ::chmod(path("src/sub").c_str(), 0555);

  ASSERT_TRUE(copy_tree(path("src"), path("dst")).ok());
  // Folders become 0700 whatever the source had, so even those that are 0555 in the source can be
  // filled. Files keep their modes.
  for (const char* folder : {"dst", "dst/sub", "dst/sub/deeper", "dst/empty"}) {
    EXPECT_EQ(mode_of(path(folder)), 0700u) << folder;
  }
  EXPECT_EQ(contents(path("dst/run.sh")), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(path("dst/run.sh")), 0755u);
  EXPECT_EQ(contents(path("dst/sub/ro.txt")), "read only");
  EXPECT_EQ(mode_of(path("dst/sub/ro.txt")), 0444u);
  EXPECT_EQ(contents(path("dst/sub/deeper/big.bin")), std::string(300000, 'z'));
  EXPECT_EQ(mode_of(path("dst/sub/deeper/big.bin")), 0640u);
  char target[64] = {};
  // readlink writes no terminating zero. Leaving the last byte of the zeroed buffer free keeps the
  // target a valid string.
  ASSERT_GT(::readlink(path("dst/sub/dangling").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../nowhere");
  struct stat st {};
  ASSERT_EQ(::lstat(path("dst/to-folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(CopyTree, AnExistingDestinationFailsBeforeCopying) {
  mkdirs("src");
  write("src/a", "a");
  mkdirs("dst");
  auto r = copy_tree(path("src"), path("dst"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "File exists (os error 17)");
  EXPECT_FALSE(exists_no_follow(path("dst/a")));

  // The parent of the destination has to exist already; it is not created along the way.
  auto no_parent = copy_tree(path("src"), path("missing/dst"));
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().os_code(), ENOENT);
}

TEST_F(CopyTree, APipeIsRefusedInsteadOfBlocking) {
  mkdirs("src");
  write("src/a", "a");
  // Opening a pipe for reading waits until somebody opens it for writing, which nobody does here.
  // The copier must therefore look at the file type rather than just open it, or this test would
  // hang.
  ASSERT_EQ(::mkfifo(path("src/pipe").c_str(), 0600), 0);
  auto r = copy_tree(path("src"), path("dst"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), path("src") + "/pipe is not a regular file");
}

// Only the top of the source is followed when it is a link; links found inside the tree are copied
// as links.
TEST_F(CopyTree, ASourceThatIsALinkToAFolderIsFollowed) {
  mkdirs("real");
  write("real/f", "f");
  ASSERT_EQ(::symlink(path("real").c_str(), path("src").c_str()), 0);
  ASSERT_TRUE(copy_tree(path("src"), path("dst")).ok());
  EXPECT_EQ(contents(path("dst/f")), "f");
}

}  // namespace
}  // namespace nv
