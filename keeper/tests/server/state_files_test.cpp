#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/io.h"
#include "keeper/server/state_files.h"

namespace nv {
namespace {

TEST(StateFiles, TemporaryNames) {
  EXPECT_EQ(temp_path_for("/d/keeper.json", 4242), "/d/keeper.tmp-4242");
  EXPECT_EQ(temp_path_for("/d/keeper-settings.json", 4242), "/d/keeper-settings.tmp-4242");
  EXPECT_EQ(temp_path_for("/d/noext", 7), "/d/noext.tmp-7");
}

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
  EXPECT_FALSE(parse_background_setting("{\"background\":true,\"n\":\"\xFF\"}"));
}

TEST(StateFiles, SavedSettingsHaveTheThreeLineFormAndMode0600) {
  char tmpl[] = "/tmp/nvsetXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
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
  EXPECT_FALSE(read_background_setting(dir + "/missing"));

  // A leftover temporary file is truncated and reused.
  std::string temp = temp_path_for(dir + "/keeper-settings.json", ::getpid());
  ASSERT_TRUE(write_atomically(temp, std::string(1000, 'x')).ok());
  ASSERT_TRUE(save_keeper_settings(dir, false).ok());
  EXPECT_EQ(*read_file(dir + "/keeper-settings.json"), "{\n  \"background\": false\n}\n");
  EXPECT_NE(::access(temp.c_str(), F_OK), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace nv
