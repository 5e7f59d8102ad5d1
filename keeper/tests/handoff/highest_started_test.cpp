// The highest started version a keeper from signed content records after a take-over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "keeper/handoff/rebuild.h"
#include "keeper/source.h"

namespace nv {
namespace {

// Each case puts a recorded version in place, or none, and offers `mine`. Versions compare by
// precedence, so 1.3.0-rc.1 does not replace 1.3.0. A text that is no version gives an error on
// either side, and "banana" stays in the file.
TEST(HighestStarted, OnlyAHigherVersionIsWritten) {
  struct Case {
    std::optional<std::string> recorded;
    std::string mine;
    std::string after;  // the file's text afterwards
    std::string error;  // the start of the error text, empty for none
  } cases[] = {
      {std::nullopt, "1.3.0", "1.3.0\n", ""},
      {"1.2.0\n", "1.3.0", "1.3.0\n", ""},
      {"1.3.0\n", "1.3.0", "1.3.0\n", ""},
      {"1.4.0\n", "1.3.0", "1.4.0\n", ""},
      {"1.3.0\n", "1.3.0-rc.1", "1.3.0\n", ""},
      {"banana\n", "1.3.0", "banana\n", "\"banana\" is not a version"},
      {std::nullopt, "one", "", "\"one\" is not a version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mine + " over " + c.recorded.value_or("nothing"));
    std::string data =
        std::filesystem::temp_directory_path() / ("nvhs" + std::to_string(::getpid()));
    // A failed ASSERT returns before the removal at the end of the loop, so leftovers are cleared
    // here too.
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data + "/content");
    std::string path = highest_started_path(data);
    if (c.recorded) std::ofstream(path) << *c.recorded;
    ::umask(0);
    // With umask 0 nothing is masked off, so a mode of 0600 can only come from the code that
    // creates the file.
    auto result = record_highest_started(data, c.mine);
    ::umask(022);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.message().rfind(c.error, 0), 0u) << result.message();
    }
    auto text = read_file(path);
    EXPECT_EQ(text.ok() ? *text : "", c.after);
    if (text.ok() && !c.recorded) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "private whatever the umask";
    }
    // The version file alone may be left, or nothing at all when none was written.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data + "/content"),
                            std::filesystem::directory_iterator()),
              text.ok() ? 1 : 0)
        << "a temporary file was left behind";
    std::filesystem::remove_all(data);
  }
}

}  // namespace
}  // namespace nv
