// The signing command as people run it: key files, a keys document and a signed folder that the
// verifier accepts with those keys, and refusal of a folder holding a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/spawn.h"
#include "signed_fixture.h"

namespace nv {
namespace {

int run_sign(std::vector<std::string> args) {
  args.insert(args.begin(), CONTENT_SIGN_PROGRAM);
  SpawnOptions o;
  o.program = CONTENT_SIGN_PROGRAM;
  o.argv = args;
  auto child = spawn_process(o);
  if (!child.ok()) return -1;
  WaitStatus st = reap(child->pid);
  return st.code.value_or(-1);
}

TEST(SigningCommand, SignsAFolderThatVerifiesWithItsKeysDocument) {
  test::TempDir tmp;
  ASSERT_EQ(run_sign({"keygen", tmp / "current.key"}), 0);
  ASSERT_EQ(run_sign({"keygen", tmp / "next.key"}), 0);
  EXPECT_EQ(test::mode_of(tmp / "current.key"), 0600u);
  EXPECT_NE(run_sign({"keygen", tmp / "current.key"}), 0) << "a key file is never replaced";
  ASSERT_EQ(run_sign({"keys-document", tmp / "current.key", tmp / "next.key", "2026-12-14",
                      "made by a test", tmp / "keys.json"}),
            0);
  const std::string content = tmp / "content";
  test::make_dirs(content);
  test::write_files(content, test::small_content());
  ASSERT_EQ(run_sign({"sign", tmp / "next.key", content, "2.0.0"}), 0);

  auto keys = load_keys_from_document(test::read_whole(tmp / "keys.json"));
  ASSERT_TRUE(keys.ok()) << keys.message();
  auto v = verify_content_dir(content, *keys, test::linux_expectation());
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v->manifest.app_version, "2.0.0");
  EXPECT_EQ(v->manifest.key_id, keys->at(1).key_id);
  ASSERT_EQ(v->manifest.files.size(), 4u);
  EXPECT_EQ(v->manifest.files[2].path, "host/main.mjs");
  EXPECT_TRUE(v->manifest.files[3].executable);

  // Signing again replaces both files; a link inside the folder is refused.
  ASSERT_EQ(run_sign({"sign", tmp / "current.key", content, "2.0.1"}), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (content + "/link").c_str()), 0);
  EXPECT_NE(run_sign({"sign", tmp / "current.key", content, "2.0.2"}), 0);
  v = verify_content_dir(content, *keys, test::linux_expectation());
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v->manifest.app_version, "2.0.1");
}

}  // namespace
}  // namespace nv
