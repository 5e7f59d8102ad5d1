/*
 * Tests what the keeper settles at startup from its command line, environment and executable path:
 * the options, idle limit, data folder, the move of an older folder, the cleanup of inherited
 * variables, and whether it runs from a version folder under content. Quoting and UTF-8 helpers
 * are checked at the end. Several tests change process-wide state such as variables or the umask,
 * and others make real folders under /tmp. The parsers are lenient: bad input mostly gives an
 * empty option or a default, not an error.
 */
#include "keeper/args.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json_write.h"
#include "base/utf8.h"
#include "keeper/server/instance.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace nv {
namespace {

// Puts the program name in front, because parse_keeper_args gets a full argv in which the options
// start at index 1.
std::vector<std::string> words(std::initializer_list<const char*> list) {
  std::vector<std::string> out = {"norvanta-keeper"};
  for (auto* w : list) out.emplace_back(w);
  return out;
}

TEST(KeeperArgs, CommandLineTable) {
  struct Row {
    std::vector<std::string> argv;
    std::optional<std::string> data_dir, host_source, app_version;
    std::optional<int32_t> fd;
  };
  // An option takes the next word whatever it looks like: after --host-source the word
  // --app-version becomes the value, and 1.0 is left over. The last use wins, even when it is
  // broken, so a trailing --data-dir without a value clears the earlier /a. The descriptor is a
  // signed 32-bit number with an optional sign: -1 is accepted, while 2147483648, one above the
  // maximum, gives no value.
  std::vector<Row> rows = {
      {words({"--data-dir"}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {words({"--data-dir", "/a", "--data-dir", "/b"}), "/b", std::nullopt, std::nullopt,
       std::nullopt},
      {words({"--data-dir", "/a", "--data-dir"}), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {words({"--host-source", "--app-version", "1.0"}), std::nullopt, "--app-version",
       std::nullopt, std::nullopt},
      {words({"--keeper", "--app-version", "2.0.0"}), std::nullopt, std::nullopt, "2.0.0",
       std::nullopt},
      {words({"--take-over-fd", "x"}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {words({"--take-over-fd", "3"}), std::nullopt, std::nullopt, std::nullopt, 3},
      {words({"--take-over-fd", "+3"}), std::nullopt, std::nullopt, std::nullopt, 3},
      {words({"--take-over-fd", "-1"}), std::nullopt, std::nullopt, std::nullopt, -1},
      {words({"--take-over-fd", "-"}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {words({"--take-over-fd", "2147483648"}), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {words({"--take-over-fd", "-2147483648"}), std::nullopt, std::nullopt, std::nullopt,
       INT32_MIN},
      {words({"--take-over-fd", "3", "--take-over-fd"}), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {words({"--take-over-fd", "--data-dir", "/d"}), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& row : rows) {
    KeeperArgs args = parse_keeper_args(row.argv);
    // The whole argv goes into the failure text, since rows differ by a word or two.
    std::string what = ::testing::PrintToString(row.argv);
    EXPECT_EQ(args.data_dir, row.data_dir) << what;
    EXPECT_EQ(args.host_source, row.host_source) << what;
    EXPECT_EQ(args.app_version, row.app_version) << what;
    EXPECT_EQ(args.take_over_fd, row.fd) << what;
  }
}

TEST(KeeperArgs, HostSourceOverride) {
  KeeperArgs args = parse_keeper_args(words({"--host-source", "/arg"}));
  ::setenv("QV_KEEPER_HOST_SOURCE", "  \t ", 1);
  // A value made of blanks counts as not set, so the command line keeps its say.
  apply_host_source_override(args);
  EXPECT_EQ(args.host_source, "/arg");
  ::setenv("QV_KEEPER_HOST_SOURCE", " /env ", 1);
  // A value with content replaces the argument and is kept as it is, spaces included: trimming
  // serves only to decide whether it is blank.
  apply_host_source_override(args);
  EXPECT_EQ(args.host_source, " /env ");
  ::unsetenv("QV_KEEPER_HOST_SOURCE");
}

TEST(KeeperArgs, IdleLimitTable) {
  struct Row {
    const char* value;
    uint64_t secs;
  };
  // Here the surrounding spaces are dropped, so " 7 " gives 7. Anything that is not an unsigned
  // 64-bit number falls back to 1800 seconds, including -5, a trailing letter and 2^64, one above
  // the largest accepted value. Zero is a valid limit and does not mean the default.
  for (auto row : std::vector<Row>{{"0", 0},
                                   {"+5", 5},
                                   {" 7 ", 7},
                                   {"-5", 1800},
                                   {"5x", 1800},
                                   {"", 1800},
                                   {"+", 1800},
                                   {"18446744073709551615", UINT64_MAX},
                                   {"18446744073709551616", 1800},
                                   {nullptr, 1800}}) {
    // A null value stands for an unset variable, which has to be removed explicitly because the
    // row before left one behind.
    if (row.value)
      ::setenv("QV_KEEPER_IDLE_SECS", row.value, 1);
    else
      ::unsetenv("QV_KEEPER_IDLE_SECS");
    EXPECT_EQ(idle_limit_secs(), row.secs) << (row.value ? row.value : "unset");
  }
  ::unsetenv("QV_KEEPER_IDLE_SECS");
}

TEST(KeeperArgs, DataFolderRules) {
  test::ScopedEnv home("HOME", "/home/u");
  // Blank, so it is ignored and the folder comes from HOME; the flag just adds the -dev suffix.
  test::ScopedEnv data("QV_DATA_DIR", "   ");
  EXPECT_EQ(data_folder_for(false), "/home/u/.norvanta");
  EXPECT_EQ(data_folder_for(true), "/home/u/.norvanta-dev");
  data.set(" /x ");
  // A path from the variable is used untrimmed, with no folder name added to it.
  EXPECT_EQ(data_folder_for(false), " /x ");
  data.set(std::nullopt);
  home.set(std::nullopt);
  // With neither variable set the result is a relative path, which depends on the working
  // directory.
  EXPECT_EQ(data_folder_for(false), ".norvanta");
  EXPECT_EQ(data_folder_for(true), ".norvanta-dev");
}

TEST(DataFolder, MadeWithMode0700HoweverItIsWritten) {
  test::TempDir tmp;
  const std::string& root = tmp.path();
  // With a mask of 022, a folder created with the usual 0777 would end up as 0755 and fail the
  // check, so 0700 has to be asked for. The mask belongs to the whole process, which is why the
  // old one is kept.
  mode_t old_mask = ::umask(022);
  // Trailing slashes must not lead to a different mode, and the last name also needs its parent
  // created on the way.
  for (const char* name : {"plain", "slash/", "slashes//", "parent/child/"}) {
    std::string dir = root + "/" + name;
    ASSERT_TRUE(prepare_data_folder(dir).ok()) << name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
  ::umask(old_mask);
}

// Gives each test its own home folder that holds only the older .tamberlow folder, with HOME
// pointing at it and QV_DATA_DIR unset. The environment members are built before SetUp runs, so
// HOME gets its real value there.
class LegacyMove : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/nvlegXXXXXX";
    home_ = ::mkdtemp(tmpl);
    home_env_.set(home_);
    ASSERT_EQ(::mkdir((home_ + "/.tamberlow").c_str(), 0700), 0);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
  test::ScopedEnv home_env_{"HOME", std::nullopt};
  test::ScopedEnv data_env_{"QV_DATA_DIR", std::nullopt};
};

TEST_F(LegacyMove, MovesIntoTheDefaultFolder) {
  auto moved = move_legacy_data_folder(home_ + "/.norvanta", false);
  ASSERT_TRUE(moved);
  // The result is the pair of old and new path.
  EXPECT_EQ(moved->first, home_ + "/.tamberlow");
  EXPECT_EQ(moved->second, home_ + "/.norvanta");
  EXPECT_EQ(::access((home_ + "/.norvanta").c_str(), F_OK), 0);
}

TEST_F(LegacyMove, StaysWhenTheNewFolderExistsOrAnotherFolderIsUsed) {
  // Three reasons to stay, each tried alone. First, the folder in use is not the default one.
  EXPECT_FALSE(move_legacy_data_folder(home_ + "/elsewhere", false));
  // Second, the variable names a folder explicitly. It is the same path as the default, so the
  // mere presence of the setting stops the move.
  data_env_.set(home_ + "/.norvanta");
  EXPECT_FALSE(move_legacy_data_folder(home_ + "/.norvanta", false));
  // Cleared again, so that the next refusal can come only from the folder that already exists.
  // That case is last because it creates the folder.
  data_env_.set(std::nullopt);
  ASSERT_EQ(::mkdir((home_ + "/.norvanta").c_str(), 0700), 0);
  EXPECT_FALSE(move_legacy_data_folder(home_ + "/.norvanta", false));
  EXPECT_EQ(::access((home_ + "/.tamberlow").c_str(), F_OK), 0);
}

TEST(InheritedEnvironment, AppDirElementsAreRemoved) {
  // The folder in APPDIR ends with a slash, and /opt/appx shares its leading letters. A plain
  // prefix test on /opt/app would wrongly drop /opt/appx/bin; the match has to end at a path
  // separator.
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "/opt/app/usr/bin:/usr/bin:/opt/appx/bin"},
      {"APPDIR", "/opt/app/"},
      {"APPIMAGE", "/x.AppImage"},
      {"LD_LIBRARY_PATH", "/opt/app/lib"},
      {"HOME", "/home/u"},
  };
  auto changes = inherited_env_changes(env);
  // Changes keep the order of the input and leave out variables that stay the same, here HOME. The
  // size is asserted first because the lines below index into the list.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].name, "PATH");
  EXPECT_EQ(changes[0].value, "/usr/bin:/opt/appx/bin");
  EXPECT_EQ(changes[1].name, "APPDIR");
  EXPECT_FALSE(changes[1].value);
  EXPECT_EQ(changes[2].name, "APPIMAGE");
  EXPECT_EQ(changes[3].name, "LD_LIBRARY_PATH");
  // The single element lay inside the app folder, so nothing is left and the variable is removed
  // instead of being set to an empty string.
  EXPECT_FALSE(changes[3].value);
  // An APPDIR of slashes alone names no folder once they are trimmed. Taking it as the root would
  // match every absolute path, so nothing is changed at all.
  EXPECT_TRUE(inherited_env_changes({{"APPDIR", "///"}, {"PATH", "/"}}).empty());
  EXPECT_TRUE(inherited_env_changes({{"PATH", "/opt/app"}}).empty());
}

TEST(InheritedEnvironment, CleanupLine) {
  // Empty lists are still printed as brackets, which keeps the line in one shape. Descriptors are
  // bare numbers and variable names are quoted.
  EXPECT_EQ(inherited_cleanup_line({}, {}),
            "closed inherited descriptors []; cleaned variables []");
  EXPECT_EQ(inherited_cleanup_line({5, 7}, {"APPDIR", "PATH"}),
            "closed inherited descriptors [5, 7]; cleaned variables [\"APPDIR\", \"PATH\"]");
}

// Accepts exactly 1.2.3, so a folder such as content/nov is refused by its name.
bool any_version(std::string_view v) {
  return v == "1.2.3";
}

TEST(CarriedBuild, OnlyTheKeeperInsideAVersionFolderOfContent) {
  char tmpl[] = "/tmp/nvcarXXXXXX";
  std::string data = ::mkdtemp(tmpl);
  std::string dir = data + "/content/1.2.3";
  // Lays out content/1.2.3 with a keeper and a signature file, both empty, next to a content/nov
  // folder.
  std::system(("mkdir -p " + dir + " " + data + "/content/nov && touch " + dir +
               "/norvanta-keeper " + dir + "/content-manifest.json.sig")
                  .c_str());
  auto carried = carried_build_of(data, dir + "/norvanta-keeper", any_version);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->dir, data + "/content/1.2.3");
  EXPECT_EQ(carried->version, "1.2.3");
  // The signature file has no content, so this flag reflects that the file is there, not that a
  // signature was verified.
  EXPECT_TRUE(carried->signed_);
  // The refusals cover a folder name that fails the version check, a program other than
  // norvanta-keeper in the right folder, and a data folder that does not contain the program.
  EXPECT_FALSE(carried_build_of(data, data + "/content/nov/norvanta-keeper", any_version));
  EXPECT_FALSE(carried_build_of(data, dir + "/norvanta", any_version));
  EXPECT_FALSE(carried_build_of(data + "/other", dir + "/norvanta-keeper", any_version));
  std::system(("rm -rf " + data).c_str());
}

TEST(Text, DebugQuoteAndUtf8) {
  EXPECT_EQ(debug_quote("hello"), "\"hello\"");
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
  // The length is passed because the string starts with a zero byte, where the plain constructor
  // would stop. Zero is written as \0 and other control characters by their hex code.
  EXPECT_EQ(debug_quote(std::string("\0\x01", 2)), "\"\\0\\u{1}\"");
  EXPECT_TRUE(utf8_valid("gr\xC3\xBC\xC3\x9F"));
  EXPECT_FALSE(utf8_valid("\xFF"));
  // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow even though the
  // byte pattern looks regular.
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));
  // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
  // The bad byte becomes U+FFFD, the bytes EF BF BD, and its neighbours stay.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace nv
