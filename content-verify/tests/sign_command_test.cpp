// The signing command as people run it: key files, a keys document and a signed folder that the
// verifier accepts with those keys, and refusal of a folder holding a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The exit code and what the command wrote to standard error.
std::pair<int, std::string> run_sign_stderr(std::vector<std::string> args) {
  args.insert(args.begin(), CONTENT_SIGN_PROGRAM);
  test::TempDir tmp;
  const std::string err_path = tmp / "stderr";
  UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  SpawnOptions o;
  o.program = CONTENT_SIGN_PROGRAM;
  o.argv = args;
  o.fds = {{2, err.get()}};
  auto child = spawn_process(o);
  if (!child.ok()) return {-1, ""};
  WaitStatus st = reap(child->pid);
  return {st.code.value_or(-1), test::read_whole(err_path)};
}

// A damaged secret key file is named and its damage told, but none of its text reaches the
// terminal or a CI log: the parser's quote of what it last read would be the key itself.
TEST(SigningCommand, ADamagedKeyFileIsNamedWithoutItsContents) {
  test::TempDir tmp;
  ASSERT_EQ(run_sign({"keygen", tmp / "good.key"}), 0);
  const std::string good = test::read_whole(tmp / "good.key");
  const size_t at = good.find("\"secretKey\": \"") + 14;
  const std::string secret = good.substr(at, good.find('"', at) - at);
  ASSERT_EQ(secret.size(), 88u);
  const std::string content = tmp / "content";
  test::make_dirs(content);
  test::write_files(content, test::small_content());

  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"unclosed key", good.substr(0, good.find('"', at))},
      {"cut short", good.substr(0, at + 44)},
      {"a stray byte", good.substr(0, at + 30) + "\x01" + good.substr(at + 30)},
      {"junk after", good + "x" + secret},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string name = row.name;
    for (char& c : name) c = c == ' ' ? '-' : c;
    const std::string key = tmp / (name + ".key");
    test::write_file(key, row.text, 0600);
    auto [code, err] = run_sign_stderr({"sign", key, content, "1.0.0"});
    EXPECT_NE(code, 0);
    EXPECT_EQ(err.rfind("content-sign: " + key + ": not a readable key file (", 0), 0u) << err;
    for (size_t i = 0; i + 8 <= secret.size(); ++i) {
      ASSERT_EQ(err.find(secret.substr(i, 8)), std::string::npos) << err;
    }
  }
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
