/*
 * Pins down the version grammar, the precedence order, the reading of version files and the
 * downgrade test. Parsing underlies the rest: the comparison rows pass through V, and file
 * contents and downgrade candidates are held to the same grammar, so a change in the parser can
 * fail later tests too. Refusals are checked by exact message, not only by the lack of a value.
 * The file tests each get a fresh temporary folder.
 */
#include "base/version.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs_tree.h"
#include "base/io.h"

namespace nv {
namespace {

TEST(ParseVersion, AcceptsTheGrammar) {
  struct Row {
    std::string text;
    uint64_t major, minor, patch;
    // Number of dot-separated identifiers: beta.15 has two, alpha-1 only one, as a hyphen does not
    // split.
    size_t pre;
  };
  const std::vector<Row> rows = {
      {"1.2.3", 1, 2, 3, 0},
      {"0.0.0", 0, 0, 0, 0},
      {"0.1.0-beta.15", 0, 1, 0, 2},
      {"1.2.3-alpha-1", 1, 2, 3, 1},
      {"1.2.3-0a", 1, 2, 3, 1},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, 0},
      {"1.0.0-18446744073709551615", 1, 0, 0, 1},
      {"1.0.0-0", 1, 0, 0, 1},
  };
  for (const auto& r : rows) {
    auto v = parse_version(r.text);
    ASSERT_TRUE(v.ok()) << r.text << ": " << v.message();
    EXPECT_EQ(v->major, r.major) << r.text;
    EXPECT_EQ(v->minor, r.minor) << r.text;
    EXPECT_EQ(v->patch, r.patch) << r.text;
    EXPECT_EQ(v->pre.size(), r.pre) << r.text;
  }
  // 0a may begin with a zero because it is not all digits and is held as text; 15 is all digits
  // and is held as a number.
  auto alnum = parse_version("1.2.3-0a");
  EXPECT_EQ(std::get<std::string>(alnum->pre[0]), "0a");
  auto num = parse_version("0.1.0-beta.15");
  EXPECT_EQ(std::get<uint64_t>(num->pre[1]), 15u);
}

TEST(ParseVersion, RefusesWithTheWholeInputQuoted) {
  // Leading zeros, empty parts, build metadata and UINT64_MAX plus one are refused. The message
  // escapes quotes, backslashes and newlines but leaves non-ASCII letters as they are, while the
  // error's text field keeps the raw input.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1.2", "\"1.2\" is not a version"},
      {"1.2.3.4", "\"1.2.3.4\" is not a version"},
      {"01.2.3", "\"01.2.3\" is not a version"},
      {"1.02.3", "\"1.02.3\" is not a version"},
      {" 1.2.3", "\" 1.2.3\" is not a version"},
      {"1.2.3 ", "\"1.2.3 \" is not a version"},
      {"+1.2.3", "\"+1.2.3\" is not a version"},
      {"v1.2.3", "\"v1.2.3\" is not a version"},
      {"1.2.3+build.5", "\"1.2.3+build.5\" is not a version"},
      {"1.2.3-", "\"1.2.3-\" is not a version"},
      {"1.2.3-a..b", "\"1.2.3-a..b\" is not a version"},
      {"1.2.3-01", "\"1.2.3-01\" is not a version"},
      {"1.2.3-b\xC3\xA9ta", "\"1.2.3-b\xC3\xA9ta\" is not a version"},
      {"18446744073709551616.0.0", "\"18446744073709551616.0.0\" is not a version"},
      {"1.0.0-18446744073709551616", "\"1.0.0-18446744073709551616\" is not a version"},
      {"", "\"\" is not a version"},
      {"1..3", "\"1..3\" is not a version"},
      {"1.2.3\n", "\"1.2.3\\n\" is not a version"},
      {"la\"test\\", "\"la\\\"test\\\\\" is not a version"},
  };
  for (const auto& [text, message] : rows) {
    auto v = parse_version(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().kind, VersionError::Kind::NotAVersion);
    EXPECT_EQ(v.error().text, text);
    EXPECT_EQ(v.message(), message);
  }
}

// Text that does not parse is recorded as a failure and replaced by 0.0.0, so the caller's
// comparison still runs instead of reading a missing value.
Version V(const char* text) {
  auto v = parse_version(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Version{};
}

TEST(CompareVersions, FollowsPrecedence) {
  const std::vector<const char*> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.1.0",       "2.0.0"};
  // Every pair is tried in both directions and each version against itself. The index order is the
  // expected result: beta at 3 against beta.11 at 5 must give less.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      auto c = compare_versions(V(ascending[i]), V(ascending[j]));
      EXPECT_EQ(c, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(CompareVersions, PairsThatNeedTheFinerRules) {
  struct Row {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  // The last row needs a rule of its own: a release has an empty identifier list, which plain list
  // comparison would put below rc.1 instead of above it.
  const std::vector<Row> rows = {
      {"1.0.0-Beta", "1.0.0-alpha", std::strong_ordering::less},  // byte order: 'B' < 'a'
      {"1.0.0-2", "1.0.0-10", std::strong_ordering::less},        // numeric, not text
      {"1.0.0-999", "1.0.0-a", std::strong_ordering::less},       // numeric below alphanumeric
      {"1.0.0-ab", "1.0.0-abc", std::strong_ordering::less},      // a prefix is less
      {"1.0.0-x.1", "1.0.0-x.1", std::strong_ordering::equal},
      {"10.0.0", "9.99.99", std::strong_ordering::greater},
      {"0.0.1", "0.0.1-rc.1", std::strong_ordering::greater},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(compare_versions(V(r.a), V(r.b)), r.want) << r.a << " vs " << r.b;
  }
}

class VersionFile : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without its folder.
  void SetUp() override {
    char tmpl[] = "/tmp/nvver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)remove_tree_forcibly(dir_); }
  // O_TRUNC lets a loop reuse one name with no bytes left from the row before. The checks are
  // EXPECT because ASSERT does not compile in a function that returns a value.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(write_all_fd(fd, bytes).ok());
    ::close(fd);
    return p;
  }
  std::string dir_;
};

TEST_F(VersionFile, ReadsTrimmedTextOrNothing) {
  auto r = read_version_file(write("v", " \t0.2.0  \n"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value(), std::optional<std::string>("0.2.0"));

  // A missing file is a success that holds no text, unlike an empty file, which is refused as not
  // a version.
  auto missing = read_version_file(dir_ + "/absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(VersionFile, RefusesWhatIsNotAVersion) {
  // The message quotes the text after trimming, so the last row shows 1.2 without its blanks.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "\"\" is not a version"},
      {"latest\n", "\"latest\" is not a version"},
      {"\xC2\xA0 1.2\xE2\x80\x83", "\"1.2\" is not a version"},  // Unicode blanks trimmed
  };
  for (const auto& [bytes, message] : rows) {
    auto r = read_version_file(write("v", bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, VersionError::Kind::NotAVersion);
    EXPECT_EQ(r.message(), message);
  }
}

TEST_F(VersionFile, ReadFailuresAreIoWithThePath) {
  // The FF byte makes the failure Io rather than NotAVersion: the contents are not valid text, so
  // there is no version text to quote.
  auto bad = write("bad", "0.1.0\xFF");
  auto r = read_version_file(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VersionError::Kind::Io);
  EXPECT_EQ(r.message(), "read " + bad + ": stream did not contain valid UTF-8");

  // A folder in the file's place cannot be read.
  std::string folder = dir_ + "/folder";
  // On Linux a folder can be opened for reading; it is the read that fails, with EISDIR.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto f = read_version_file(folder);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, VersionError::Kind::Io);
  EXPECT_EQ(f.message(), "read " + folder + ": Is a directory (os error 21)");
  EXPECT_EQ(f.error().os_code, EISDIR);
}

TEST(CheckNotOlder, RefusesOnlyALowerCandidate) {
  EXPECT_TRUE(check_not_older("1.0.0", std::string("1.0.0")).ok());
  EXPECT_TRUE(check_not_older("1.0.1", std::string("1.0.0")).ok());
  EXPECT_TRUE(check_not_older("0.0.1-a", std::nullopt).ok());

  // A pre-release ranks below its release, so going from 1.0.0 back to 1.0.0-rc.1 is a downgrade.
  auto older = check_not_older("1.0.0-rc.1", std::string("1.0.0"));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().kind, VersionError::Kind::OlderThanStarted);
  EXPECT_EQ(older.message(), "1.0.0-rc.1 is older than 1.0.0, which has already run");

  // The candidate has to parse even when there is no recorded version to compare it with.
  auto bad_candidate = check_not_older("x", std::nullopt);
  ASSERT_FALSE(bad_candidate.ok());
  EXPECT_EQ(bad_candidate.message(), "\"x\" is not a version");
  auto bad_recorded = check_not_older("1.0.0", std::string("y"));
  ASSERT_FALSE(bad_recorded.ok());
  EXPECT_EQ(bad_recorded.message(), "\"y\" is not a version");
}

}  // namespace
}  // namespace nv
