// The verified copy, its publication, the check of an existing copy and forcible removal. Mode
// bits are read back with stat, as root ignores them; the Unprivileged tests run again as an
// ordinary user (run_unprivileged.sh) and are skipped when run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/fs_tree.h"
#include "content_verify/content_files.h"
#include "signed_fixture.h"

namespace nv {
namespace {

using content_sign::KeyPair;
using test::TempDir;

// The size and the hash are computed from bytes, so the entry is correct as built; tests that need
// a wrong entry spoil it afterwards.
VerifiedFile listed(const std::string& path, const std::string& bytes, bool exec = false) {
  return VerifiedFile{path, bytes.size(), sha256(bytes), exec};
}

// Each test gets its own signed source folder and an empty content root. The target does not exist
// until a test publishes or creates it.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(content_root);
    test::make_signed_content(source, files, key);
  }
  Result<VerifiedManifest, VerifyError> publish() {
    return test::verify_copy_publish(source, keys, content_root);
  }

  // Member order matters: the paths below are built from tmp, and keys is built from key, so both
  // must be declared before their users.
  TempDir tmp;
  std::string source = tmp / "bundle/content";
  std::string content_root = tmp / "data/content";
  std::string target = content_root + "/1.4.0";
  // Covers a file two folders deep, one a single folder deep, an executable and a plain file at
  // the top, so that each kind of mode bits occurs.
  std::vector<test::FileSpec> files = {{"a/b/c.txt", "c", false},
                                       {"d/e.txt", "e", false},
                                       {"run", "#!/bin/sh\n", true},
                                       {"top.txt", "top", false}};
  // The source is signed with this key, which is also the first trusted one; the second trusted
  // key is unrelated and signs nothing.
  KeyPair key = content_sign::generate_key_pair();
  std::vector<BuiltinKey> keys = test::keys_of(key, content_sign::generate_key_pair());
};

// Folders and executables must end up 0555 and other files 0444, the manifest and its signature
// included.
TEST_F(CopyTest, PublishedCopyIsReadOnlyThroughout) {
  auto r = publish();
  ASSERT_TRUE(r.ok()) << r.message();
  struct Row {
    std::string rel;
    mode_t mode;
  };
  // The empty path stands for the target folder itself.
  const std::vector<Row> rows = {
      {"", 0555},
      {"a", 0555},
      {"a/b", 0555},
      {"a/b/c.txt", 0444},
      {"d", 0555},
      {"d/e.txt", 0444},
      {"run", 0555},
      {"top.txt", 0444},
      {"content-manifest.json", 0444},
      {"content-manifest.json.sig", 0444},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test::mode_of(row.rel.empty() ? target : target + "/" + row.rel), row.mode)
        << row.rel;
  }
  EXPECT_EQ(test::read_whole(target + "/content-manifest.json"),
            test::read_whole(source + "/content-manifest.json"));
  EXPECT_EQ(test::read_whole(target + "/a/b/c.txt"), "c");
  // An untouched copy has to pass the same check that the altered copies below must fail.
  auto check = check_copied_content(target, keys, test::linux_expectation(),
                                    test::read_whole(source + "/content-manifest.json"));
  EXPECT_TRUE(check.ok()) << check.message();
}

// "a/b" has two components and goes first. The others have one and sort by byte value, so "B"
// (0x42) precedes "a" (0x61). "a" is returned although no file lies directly in it, and "top" adds
// no folder.
TEST(CopyFolders, DeepestFirstThenByteOrder) {
  const std::vector<VerifiedFile> files = {listed("a/b/c.txt", "c"), listed("d/e.txt", "e"),
                                           listed("B/x", "x"), listed("top", "t")};
  EXPECT_EQ(copy_folders_deepest_first(files), (std::vector<std::string>{"a/b", "B", "a", "d"}));
}

// Calls the copy step directly with hand-made lists, without signing, so that a list can disagree
// with the source on purpose.
class CopyOneFile : public ::testing::Test {
 protected:
  Result<void, VerifyError> copy(const std::vector<VerifiedFile>& list) {
    auto src = open_content_dir(tmp / "src");
    // A failure to open the source comes back as the copy's own error, so the calling test shows
    // it.
    if (!src.ok()) return std::move(src).error();
    return copy_verified_content(src->get(), list, dest, "{}", "{}");
  }
  void SetUp() override {
    test::make_dirs(tmp / "src");
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  }
  TempDir tmp;
  std::string dest = tmp / "dest";
};

// A source far longer than listed stops after at most one chunk past the listed size.
TEST_F(CopyOneFile, LongerSourceStopsEarly) {
  test::write_file(tmp / "src/big", std::string(10 * 1024 * 1024, 'b'));
  // The hash is right for the first byte of the source, so the length is the only thing wrong.
  auto r = copy({VerifiedFile{"big", 1, sha256("b"), false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VerifyError::Kind::WrongSize);
  EXPECT_EQ(r.error().number2, 1u);
  // number counts what was read before the copy stopped, which is why it is checked against a
  // range and not against the 10 MiB of the source.
  EXPECT_GT(r.error().number, 1u);
  EXPECT_LE(r.error().number, 1u + kCopyChunk);
}

TEST_F(CopyOneFile, ShorterSourceAndChangedByte) {
  test::write_file(tmp / "src/f", "abc");
  auto r = copy({VerifiedFile{"f", 5, sha256("abcde"), false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "\"f\" is 3 bytes, the manifest says 5");

  // The second copy needs an empty folder: a file "f" left by the first attempt would make
  // creation fail before the hash is compared.
  TempDir again;
  dest = again / "d";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  // The length now matches the source, so only the hash can differ.
  r = copy({VerifiedFile{"f", 3, sha256("abd"), false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "\"f\" does not match its hash");
}

// Files are copied by several threads, yet the error is the one a copy in manifest order
// meets first, every file before it is complete, and the same holds for an existing copy's check.
TEST_F(CopyOneFile, TheFirstFailureInManifestOrderWins) {
  std::vector<VerifiedFile> list;
  // 64 files are spread over five folders, with sizes from 1000 to 63811 bytes (1000 + 63 * 997),
  // so that work on them takes unequal time.
  for (int i = 0; i < 64; ++i) {
    const std::string path = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
    const std::string bytes(1000 + static_cast<size_t>(i) * 997, static_cast<char>('a' + i % 26));
    test::make_dirs(tmp / ("src/d" + std::to_string(i % 5)));
    test::write_file(tmp / ("src/" + path), bytes);
    list.push_back(listed(path, bytes));
  }
  list[41].size += 1;       // a shorter source, late in the list
  // The lowest bad index decides the expected error: 23 % 5 is 3, hence "d3/f23", even if a thread
  // meets the fault at 41 or 57 sooner.
  list[23].sha256[0] ^= 1;  // a changed byte, earlier
  list[57].sha256[5] ^= 1;
  // Thread timing differs between runs, so one pass could succeed by luck. Each round starts from
  // an empty folder because existing files are not overwritten.
  for (int round = 0; round < 5; ++round) {
    (void)remove_tree_forcibly(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    auto r = copy(list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "\"d3/f23\" does not match its hash");
    // Mode 0444 marks a finished file. Nothing is asserted about files after index 23, since other
    // threads may or may not have reached them.
    for (int i = 0; i < 23; ++i) {
      EXPECT_EQ(test::mode_of(dest + "/" + list[static_cast<size_t>(i)].path), 0444u) << i;
    }
  }
}

// Creation must fail with EEXIST (17) and leave the old bytes alone, instead of truncating the
// file and writing over it.
TEST_F(CopyOneFile, ExistingDestinationFileIsNotOverwritten) {
  test::write_file(tmp / "src/f", "abc");
  test::write_file(dest + "/f", "old");
  auto r = copy({listed("f", "abc")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "create the copy of f: File exists (os error 17)");
  EXPECT_EQ(test::read_whole(dest + "/f"), "old");
}

// Runs verification, copy and publication as separate steps, so that the test knows the temporary
// folder and can look at it after the refusal.
TEST_F(CopyTest, PublishOntoAnExistingTargetTouchesNothing) {
  test::make_dirs(target);
  test::write_file(target + "/mine", "keep");
  const std::string temp = content_root + "/.1.4.0.partial-x";
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  auto verified = verify_content_dir(source, keys, test::linux_expectation());
  ASSERT_TRUE(verified.ok());
  auto src = open_content_dir(source);
  auto copied =
      copy_verified_content(src->get(), verified->manifest.files, temp, verified->manifest_bytes,
                            test::read_whole(source + "/content-manifest.json.sig"));
  ASSERT_TRUE(copied.ok()) << copied.message();
  auto r = publish_content_copy(copied, temp, target, verified->manifest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), target + " already exists");
  EXPECT_EQ(test::read_whole(target + "/mine"), "keep");
  // The refused copy stays as it was, with its own mode and contents; removing it is left to the
  // caller.
  EXPECT_EQ(test::mode_of(temp), 0700u);
  EXPECT_EQ(test::read_whole(temp + "/top.txt"), "top");
}

// The file is added between copy and publication, the gap in which the contents of the temporary
// folder can still change.
TEST_F(CopyTest, ExtraTopLevelFileBeforePublicationUndoesIt) {
  const std::string temp = content_root + "/.1.4.0.partial-x";
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  auto verified = verify_content_dir(source, keys, test::linux_expectation());
  ASSERT_TRUE(verified.ok());
  auto src = open_content_dir(source);
  auto copied =
      copy_verified_content(src->get(), verified->manifest.files, temp, verified->manifest_bytes,
                            test::read_whole(source + "/content-manifest.json.sig"));
  ASSERT_TRUE(copied.ok());
  test::write_file(temp + "/dropped", "x");
  auto r = publish_content_copy(copied, temp, target, verified->manifest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "the copy of \"dropped\" changed after it was written");
  // After the failure nothing may remain under the target's name, or a later start could find a
  // copy that was refused.
  EXPECT_EQ(::access(target.c_str(), F_OK), -1);
}

// Each row spoils one property of a freshly published copy and leaves the others intact, so the
// expected reason can come only from that change.
TEST_F(CopyTest, ExistingCopyChecks) {
  const std::string manifest = test::read_whole(source + "/content-manifest.json");
  struct Row {
    std::string what;
    std::function<void()> change;
    std::string reason;
  };
  // The lambdas capture by reference and run later in the loop, once the target exists. Rows that
  // add or remove entries first make the folder writable, because published folders are 0555.
  const std::vector<Row> rows = {
      {"made writable", [&] { ASSERT_EQ(::chmod((target + "/top.txt").c_str(), 0644), 0); },
       "does not verify (the copy of \"top.txt\" changed after it was written)"},
      {"plain file made executable",
       [&] { ASSERT_EQ(::chmod((target + "/top.txt").c_str(), 0555), 0); },
       "does not verify (the copy of \"top.txt\" changed after it was written)"},
      {"executable lost its bit", [&] { ASSERT_EQ(::chmod((target + "/run").c_str(), 0444), 0); },
       "does not verify (the copy of \"run\" changed after it was written)"},
      {"extra deep file",
       [&] {
         ASSERT_EQ(::chmod((target + "/a/b").c_str(), 0755), 0);
         test::write_file(target + "/a/b/new.txt", "n");
       },
       "does not verify (the copy of \"a/b/new.txt\" changed after it was written)"},
      {"link inside",
       [&] {
         ASSERT_EQ(::chmod((target + "/d").c_str(), 0755), 0);
         ASSERT_EQ(::unlink((target + "/d/e.txt").c_str()), 0);
         // The file behind the link has the listed bytes and mode, so only the link itself can be
         // the reason for refusal.
         test::write_file(tmp / "e.txt", "e", 0444);
         ASSERT_EQ(::symlink((tmp / "e.txt").c_str(), (target + "/d/e.txt").c_str()), 0);
       },
       "does not verify (\"d/e.txt\" goes through a symlink)"},
      {"a listed file's bytes changed",
       [&] {
         ASSERT_EQ(::chmod((target + "/d").c_str(), 0755), 0);
         ASSERT_EQ(::unlink((target + "/d/e.txt").c_str()), 0);
         // "E" is as long as "e" and the mode is 0444 again, so size and mode pass and the hash
         // has to catch it.
         test::write_file(target + "/d/e.txt", "E", 0444);
       },
       "does not verify (\"d/e.txt\" does not match its hash)"},
      {"manifest gone",
       [&] {
         ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
         ASSERT_EQ(::unlink((target + "/content-manifest.json").c_str()), 0);
       },
       "does not verify (content-manifest.json is missing)"},
      {"same version signed again",
       [&] {
         ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
         // The added space changes the manifest's bytes but not its meaning, and a trusted key
         // signs it. The copy is therefore valid in itself and differs only from the manifest the
         // caller passes in.
         test::sign_manifest_into(target, manifest + " ", key);
         // Restores the published mode, so that the mode check does not answer before the
         // comparison of manifests.
         ASSERT_EQ(::chmod((target + "/content-manifest.json").c_str(), 0444), 0);
       },
       "holds a differently signed manifest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Publishing refuses an existing target, so the previous row's copy must go first. In the
    // first round there is none, and removing a path that does not exist has to succeed.
    ASSERT_TRUE(remove_tree_forcibly(target).ok());
    ASSERT_TRUE(publish().ok());
    row.change();
    auto r = check_copied_content(target, keys, test::linux_expectation(), manifest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), row.reason);
  }
}

// ---- As an ordinary user, where the mode bits bind ----

class Unprivileged : public CopyTest {
 protected:
  // The skip comes before the base SetUp, so as root no content is built, and the test body does
  // not run.
  void SetUp() override {
    if (::geteuid() == 0)
      GTEST_SKIP() << "mode bits do not bind root; run_unprivileged.sh runs this";
    CopyTest::SetUp();
  }
};

TEST_F(Unprivileged, PublishedCopyRefusesWritesAndIsRemovedForcibly) {
  ASSERT_TRUE(publish().ok());
  EXPECT_EQ(::open((target + "/top.txt").c_str(), O_WRONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::open((target + "/a/b/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(errno, EACCES);
  // Unlinking and renaming need write permission on the containing folder, not on the entry, so
  // these two lines test the 0555 of the target.
  EXPECT_NE(::unlink((target + "/run").c_str()), 0);
  EXPECT_NE(::rename((target + "/d").c_str(), (target + "/d2").c_str()), 0);

  // A link inside the tree to a read-only folder elsewhere: removed as a link, never followed.
  const std::string victim = tmp / "victim";
  test::make_dirs(victim);
  test::write_file(victim + "/keep", "k", 0444);
  ASSERT_EQ(::chmod(victim.c_str(), 0555), 0);
  // The target is opened just long enough to plant the link and then closed again, so that removal
  // starts from a read-only tree.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (target + "/to-victim").c_str()), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0555), 0);

  auto r = remove_tree_forcibly(target);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(::access(target.c_str(), F_OK), -1);
  EXPECT_EQ(test::read_whole(victim + "/keep"), "k");
  // A removal that followed the link would have had to make this folder writable to delete "keep".
  EXPECT_EQ(test::mode_of(victim), 0555u);
}

// A plain file is refused with ENOTDIR and kept, while a link to a folder is removed without
// touching what it points to.
TEST_F(Unprivileged, RemovalOfAFileOrALinkAlone) {
  const std::string file = tmp / "plain";
  test::write_file(file, "p", 0444);
  auto r = remove_tree_forcibly(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
  EXPECT_EQ(test::read_whole(file), "p");

  ASSERT_TRUE(publish().ok());
  const std::string link = tmp / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(remove_tree_forcibly(link).ok());
  // access follows links and the target still exists, so a failure here shows that the link itself
  // is gone.
  EXPECT_EQ(::access(link.c_str(), F_OK), -1);
  EXPECT_EQ(test::mode_of(target), 0555u);
  EXPECT_EQ(test::read_whole(target + "/top.txt"), "top");
}

// Repeats the writable-file case without root's privileges: the check must be able to read the
// whole read-only tree and still reject the mode.
TEST_F(Unprivileged, ExistingCopyWithAWritableFileIsRefused) {
  ASSERT_TRUE(publish().ok());
  ASSERT_EQ(::chmod((target + "/top.txt").c_str(), 0644), 0);
  auto r = check_copied_content(target, keys, test::linux_expectation(),
                                test::read_whole(source + "/content-manifest.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "does not verify (the copy of \"top.txt\" changed after it was written)");
}

}  // namespace
}  // namespace nv
