/*
 * Pins down how the keeper's state files are named, parsed and written, from pure string checks up
 * to real writes in temporary folders. The settings test saves, compares the raw bytes, then reads
 * back through the folder-level reader, so writer and reader are held to the same format. The last
 * test forces a write to fail and inspects what is left in the folder.
 */
#include "keeper/server/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/io.h"
#include "support/temp_dir.h"

namespace nv {
namespace {

TEST(StateFiles, TemporaryNames) {
  EXPECT_EQ(temp_path_for("/d/keeper.json", 4242), "/d/keeper.tmp-4242");
  EXPECT_EQ(temp_path_for("/d/keeper-settings.json", 4242), "/d/keeper-settings.tmp-4242");
  EXPECT_EQ(temp_path_for("/d/noext", 7), "/d/noext.tmp-7");
}

// Anything but one complete, well-formed value with a boolean true reads as false. A repeated
// "background" is refused, yet a repeated unrelated key is not, and a nested "background" does not
// count as a repeat. A one-element array is accepted by position.
TEST(StateFiles, SettingsReaderTable) {
  struct Row {
    const char* text;
    bool value;
  };
  for (auto row : std::vector<Row>{
           {"{\"background\": true, \"other\": 1}", true},
           {"{\"background\": \"yes\"}", false},
           {"[true]", true},
           {"[]", false},
           {"[true, false]", false},
           {"", false},
           {"{}", false},
           {" \n{\"background\":true}\r\n\t", true},
           {"{\"background\":true,\"background\":true}", false},
           {"{\"other\":1,\"other\":2,\"background\":true}", true},
           {"{\"background\":true} x", false},
           {"true", false},
           {"{\"background\":true,\"x\":{\"background\":1}}", true},
       }) {
    EXPECT_EQ(parse_background_setting(row.text), row.value) << row.text;
  }
  // The byte 0xFF never occurs in UTF-8, so bad text in an unrelated field still turns the setting
  // off.
  EXPECT_FALSE(parse_background_setting("{\"background\":true,\"n\":\"\xFF\"}"));
}

TEST(StateFiles, SavedSettingsHaveTheThreeLineFormAndMode0600) {
  char tmpl[] = "/tmp/nvsetXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // With a umask of 077, a file created as 0666 would also show 0600; clearing it exposes the mode
  // the writer really sets.
  mode_t old = ::umask(0);
  ASSERT_TRUE(save_keeper_settings(dir, true).ok());
  ::umask(old);
  auto text = read_file(dir + "/keeper-settings.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"background\": true\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/keeper-settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_background_setting(dir));
  // A missing folder reads as false.
  EXPECT_FALSE(read_background_setting(dir + "/missing"));

  ASSERT_TRUE(save_keeper_settings(dir, false).ok());
  EXPECT_EQ(*read_file(dir + "/keeper-settings.json"), "{\n  \"background\": false\n}\n");
  std::filesystem::remove_all(dir);
}

// Every file in a folder, by name.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateFiles, EachWriteHasATemporaryNameOfItsOwnAndAFailedOneLeavesNothing) {
  std::string a = unique_temp_path_for("/d/keeper.json");
  std::string b = unique_temp_path_for("/d/keeper.json");
  // For pid 4242 this is "/d/keeper.tmp-4242-"; rfind from position 0 matches only at the start.
  std::string prefix = temp_path_for("/d/keeper.json", ::getpid()) + "-";
  EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
  EXPECT_EQ(b.rfind(prefix, 0), 0u) << b;
  EXPECT_NE(a, b);

  test::TempDir tmp;
  const std::string& dir = tmp.path();
  // The rename fails onto a folder that is not empty.
  std::filesystem::create_directories(dir + "/keeper.json/x");
  EXPECT_FALSE(write_atomically(dir + "/keeper.json", "{}").ok());
  // Just the blocking folder remains, so the failed write removed its temporary file.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"keeper.json"});
}

}  // namespace
}  // namespace nv
