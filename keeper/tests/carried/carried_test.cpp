// The carried keeper copy: the copy-out with its manifest and modes, the reuse of an intact copy,
// the reasons a copy is not intact and what replacing allowed or not makes of them, refusals of
// sources that cannot be copied, and several processes preparing the same copy at once.
#include "keeper/carried.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "../builds/fixture.h"
#include "base/io.h"

namespace nv {
namespace {

// Names the folder of the copy under data/content and appears as appVersion in its manifest, so it
// has to be a version such a folder may be named after.
constexpr const char* kVersion = "0.1.0-beta.15";

// An installation with a window, a keeper beside it and a host folder, plus an empty data folder
// to copy into. The using declarations make path and write public because the damage functions
// reach them through a CarriedTest reference, where protected members would not be accessible.
class CarriedTest : public testing::TempDir {
 public:
  using testing::TempDir::path;
  using testing::TempDir::write;

 protected:
  void SetUp() override {
    TempDir::SetUp();
    mkdirs("install/host/lib");
    write("install/norvanta", "window", 0755);
    write("install/norvanta-keeper", "#!/bin/sh\nkeeper one\n", 0755);
    write("install/host/main.mjs", "main", 0644);
    write("install/host/bundle-info.json", "{\"commit\":\"abc\"}", 0644);
    write("install/host/lib/a.js", "a", 0644);
    // A relative link inside the host: it must be in the copy with the same target, but not in the
    // manifest.
    ASSERT_EQ(::symlink("lib/a.js", path("install/host/link.js").c_str()), 0);
    mkdirs("data");
  }

 public:
  // Only the window's executable is named; the keeper is looked for beside it. The log function
  // holds a pointer to this fixture and stores each line as a string of its own, since a view may
  // not outlive the call.
  CarriedCopyInputs inputs(bool may_replace) {
    CarriedCopyInputs in;
    in.exe = path("install/norvanta");
    in.data_dir = path("data");
    in.host_source = path("install/host");
    in.app_version = kVersion;
    in.may_replace = may_replace;
    in.log = [this](std::string_view line) { logged.emplace_back(line); };
    return in;
  }
  std::string copy() { return path(std::string("data/content/") + kVersion); }
  // Digests are taken from the installation anew on each call. A test that changes the installed
  // keeper thereby changes what a copy has to match.
  ExpectedDigests expected() {
    return {*sha256_file_hex(path("install/norvanta-keeper")),
            *sha256_file_hex(path("install/host/bundle-info.json"))};
  }
  // Edits the manifest of a finished copy. The copy folder is read-only, so it is made writable
  // first; then the old manifest is unlinked and the edited text written as a new file.
  void rewrite_manifest(const std::function<void(std::string&)>& edit) {
    std::string m = *read_file(copy() + "/content-manifest.json");
    edit(m);
    ::chmod(copy().c_str(), 0755);
    ::unlink((copy() + "/content-manifest.json").c_str());
    write(std::string("data/content/") + kVersion + "/content-manifest.json", m);
  }

  std::vector<std::string> logged;
};

using testing::exists_no_follow;
using testing::mode_of;

TEST_F(CarriedTest, CopiesOutWithManifestAndReadOnlyModesThenReusesTheCopy) {
  auto made = prepare_keeper_copy(inputs(true));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, copy());
  // Comparing the whole list also shows that nothing else was logged.
  ASSERT_EQ(logged, std::vector<std::string>{
                        "copied the keeper and host this window carries into " + copy()});
  EXPECT_EQ(*read_file(copy() + "/norvanta-keeper"), "#!/bin/sh\nkeeper one\n");
  // Write permission is gone everywhere: folders and the executable keeper are 0555, and a plain
  // file that was 0644 is 0444. The damage cases further down need a chmod before they can change
  // anything for this reason.
  EXPECT_EQ(mode_of(copy()), 0555u);
  EXPECT_EQ(mode_of(copy() + "/host"), 0555u);
  EXPECT_EQ(mode_of(copy() + "/host/lib"), 0555u);
  EXPECT_EQ(mode_of(copy() + "/norvanta-keeper"), 0555u);
  EXPECT_EQ(mode_of(copy() + "/host/main.mjs"), 0444u);
  char target[64] = {};
  ASSERT_GT(::readlink((copy() + "/host/link.js").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "lib/a.js");
  EXPECT_FALSE(exists_no_follow(copy() + "/content-manifest.json.sig"));

  // Depth first, names ascending, links skipped, the manifest itself not listed.
  const std::string a = *sha256_file_hex(path("install/host/lib/a.js"));
  const std::string info = expected().host_info;
  const std::string main = *sha256_file_hex(path("install/host/main.mjs"));
  const std::string keeper = expected().keeper;
  // The text is compared byte for byte, without a newline at the end. Sizes are those of the files
  // made in SetUp: "#!/bin/sh\n" is 10 bytes and "keeper one\n" 11, giving 21 for the keeper. The
  // window's own executable is not carried and so not listed.
  const std::string want =
      "{\n  \"format\": 1,\n  \"appVersion\": \"0.1.0-beta.15\",\n  \"platform\": \"linux-x64\",\n"
      "  \"minShellVersion\": 0,\n  \"files\": [\n"
      "    {\n      \"path\": \"host/bundle-info.json\",\n      \"size\": 16,\n      \"sha256\": "
      "\"" +
      info +
      "\",\n      \"executable\": false\n    },\n"
      "    {\n      \"path\": \"host/lib/a.js\",\n      \"size\": 1,\n      \"sha256\": \"" +
      a +
      "\",\n      \"executable\": false\n    },\n"
      "    {\n      \"path\": \"host/main.mjs\",\n      \"size\": 4,\n      \"sha256\": \"" +
      main +
      "\",\n      \"executable\": false\n    },\n"
      "    {\n      \"path\": \"norvanta-keeper\",\n      \"size\": 21,\n      \"sha256\": \"" +
      keeper + "\",\n      \"executable\": true\n    }\n  ]\n}";
  EXPECT_EQ(*read_file(copy() + "/content-manifest.json"), want);

  logged.clear();
  // An intact copy needs no replacing, so it is reused even when replacing is not allowed.
  ASSERT_EQ(prepare_keeper_copy(inputs(false)), copy());
  EXPECT_EQ(logged,
            std::vector<std::string>{copy() + " holds this build intact; starting from it"});
}

TEST_F(CarriedTest, AnEmptyFileListIsWrittenAsEmptyBrackets) {
  CarriedManifest m{1, kVersion, "linux-x64", 0, {}};
  EXPECT_EQ(write_content_manifest(m),
            "{\n  \"format\": 1,\n  \"appVersion\": \"0.1.0-beta.15\",\n  \"platform\": "
            "\"linux-x64\",\n  \"minShellVersion\": 0,\n  \"files\": []\n}");
}

// One way to spoil a good copy and the reason that must be reported for it. The reason is compared
// as a beginning only, so whatever detail follows it is left open.
struct Damage {
  const char* name;
  std::function<void(CarriedTest&, const std::string& copy)> apply;
  std::string reason;  // after the copy folder
};

TEST_F(CarriedTest, DamagedCopiesAreRedoneWhenAllowedAndRefusedAsInUseOtherwise) {
  const std::vector<Damage> cases = {
      {"edited host file",
       [](CarriedTest& t, const std::string& c) {
         ::chmod((c + "/host/lib").c_str(), 0755);
         // The new content is one byte long like the old, so the size still agrees and only the
         // digest can reveal the change.
         t.write(std::string("data/content/") + kVersion + "/host/lib/a.js", "b");
       },
       "holds a changed host/lib/a.js"},
      {"deleted host file",
       [](CarriedTest&, const std::string& c) {
         ::chmod((c + "/host/lib").c_str(), 0755);
         ASSERT_EQ(::unlink((c + "/host/lib/a.js").c_str()), 0);
       },
       "does not hold host/lib/a.js as it was copied"},
      {"path from the root",
       [](CarriedTest& t, const std::string&) {
         // The 13 characters replaced are exactly "host/lib/a.js", which leaves the manifest well
         // formed with one entry pointing elsewhere.
         t.rewrite_manifest(
             [](std::string& m) { m.replace(m.find("host/lib/a.js"), 13, "/etc/hostname"); });
       },
       "lists a path outside itself (/etc/hostname)"},
      {"path upwards",
       [](CarriedTest& t, const std::string&) {
         // Starts inside the copy, but the first ".." leads back to the copy folder and the second
         // out of it, so looking at the beginning of the path would not be enough.
         t.rewrite_manifest(
             [](std::string& m) { m.replace(m.find("host/lib/a.js"), 13, "host/../../x"); });
       },
       "lists a path outside itself (host/../../x)"},
      {"missing field",
       [](CarriedTest& t, const std::string&) {
         // The 21 characters include the comma. The rest stays valid JSON, and the absent field is
         // the only thing to complain about.
         t.rewrite_manifest(
             [](std::string& m) { m.replace(m.find("\"minShellVersion\": 0,"), 21, ""); });
       },
       "has an unreadable content-manifest.json (missing field `minShellVersion`)"},
      {"duplicate field",
       [](CarriedTest& t, const std::string&) {
         t.rewrite_manifest([](std::string& m) {
           // Still valid JSON, and both values agree, yet a repeated key is refused here, whereas
           // bundle-info.json takes the last one.
           m.replace(m.find("\"format\": 1,"), 12, "\"format\": 1, \"format\": 1,");
         });
       },
       "has an unreadable content-manifest.json (duplicate field `format`)"},
      {"another keeper",
       [](CarriedTest& t, const std::string&) {
         // Changes the installation and leaves the copy alone. The copy still agrees with its own
         // manifest but no longer with the keeper this window carries.
         t.write("install/norvanta-keeper", "#!/bin/sh\nkeeper two\n", 0755);
       },
       "holds another build"},
      {"no manifest",
       [](CarriedTest&, const std::string& c) {
         ::chmod(c.c_str(), 0755);
         ASSERT_EQ(::unlink((c + "/content-manifest.json").c_str()), 0);
       },
       "has no readable content-manifest.json"},
      // Read as plainly as any file, a pipe would hang the window's start for good and an endless
      // file would use up its memory.
      {"a pipe in place of the manifest",
       [](CarriedTest&, const std::string& c) {
         ::chmod(c.c_str(), 0755);
         ASSERT_EQ(::unlink((c + "/content-manifest.json").c_str()), 0);
         ASSERT_EQ(::mkfifo((c + "/content-manifest.json").c_str(), 0600), 0);
       },
       "has no readable content-manifest.json (content-manifest.json is not a regular file)"},
      {"a link to an endless device in place of the manifest",
       [](CarriedTest&, const std::string& c) {
         ::chmod(c.c_str(), 0755);
         ASSERT_EQ(::unlink((c + "/content-manifest.json").c_str()), 0);
         ASSERT_EQ(::symlink("/dev/zero", (c + "/content-manifest.json").c_str()), 0);
       },
       "has no readable content-manifest.json (content-manifest.json is a symlink)"},
      {"a manifest too large to be one",
       [](CarriedTest&, const std::string& c) {
         ::chmod(c.c_str(), 0755);
         ASSERT_EQ(::chmod((c + "/content-manifest.json").c_str(), 0644), 0);
         // truncate extends the file to 64 MiB without writing data. It needs write permission on
         // the file, hence the chmod before it.
         ASSERT_EQ(::truncate((c + "/content-manifest.json").c_str(), 64ll * 1024 * 1024), 0);
       },
       "has no readable content-manifest.json (content-manifest.json is too large)"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // The "another keeper" case changes the installed keeper, so it is put back before a fresh
    // copy is made for the next case.
    write("install/norvanta-keeper", "#!/bin/sh\nkeeper one\n", 0755);
    ASSERT_TRUE(remove_tree_forcibly(copy()).ok());
    ASSERT_TRUE(prepare_keeper_copy(inputs(true)).has_value());
    d.apply(*this, copy());

    // The check itself names only the reason; the callers' log lines below put the copy's path in
    // front of it.
    auto checked = check_carried_copy(copy(), expected());
    ASSERT_FALSE(checked.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the reason.
    EXPECT_EQ(checked.error().rfind(d.reason, 0), 0u) << checked.error();

    logged.clear();
    // A damaged copy is left as it is when replacing is not allowed, because a keeper may be
    // running from it. The next call must still find the same damage, which shows that this one
    // repaired nothing.
    EXPECT_FALSE(prepare_keeper_copy(inputs(false)).has_value());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("not running the keeper from a copy: " + copy() + " " + d.reason, 0),
              0u)
        << logged[0];
    EXPECT_NE(logged[0].find(", and a keeper may run from it; restart Norvanta completely to start "
                             "this build (in-use)"),
              std::string::npos);

    logged.clear();
    ASSERT_EQ(prepare_keeper_copy(inputs(true)), copy());
    // The first line tells why the copy is redone and ends in "; copying again", 15 characters;
    // the second reports the copy-out.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].rfind(copy() + " " + d.reason, 0), 0u) << logged[0];
    EXPECT_EQ(logged[0].substr(logged[0].size() - 15), "; copying again");
    EXPECT_TRUE(check_carried_copy(copy(), expected()).ok());
  }
}

TEST_F(CarriedTest, SourcesThatCannotBeCopiedAreRefused) {
  struct Case {
    const char* name;
    std::function<void(CarriedCopyInputs&)> set_up;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"host without bundle-info.json",
       [this](CarriedCopyInputs&) { ::unlink(path("install/host/bundle-info.json").c_str()); },
       "not running the keeper from a copy: no keeper at " + path("install/norvanta-keeper") +
           " or no complete host in " + path("install/host") + " (no-content)"},
      {"host inside the content folder",
       [this](CarriedCopyInputs& in) {
         // This host is complete, so its place inside the content folder is the only ground for
         // refusing it.
         mkdirs("data/content/old/host");
         write("data/content/old/host/main.mjs", "m");
         write("data/content/old/host/bundle-info.json", "{}");
         in.host_source = path("data/content/old/host");
       },
       "not running the keeper from a copy: " + path("data/content/old/host") +
           " is already inside the folder it would be copied into (content)"},
      {"host folder that holds the data folder",
       [this](CarriedCopyInputs& in) { in.data_dir = mkdirs("install/host/data"); },
       "not running the keeper from a copy: " + path("install/host") + " holds the data folder " +
           path("install/host/data") + ", into which it would be copied (content)"},
      {"version that names no folder",
       [](CarriedCopyInputs& in) { in.app_version = "not a version"; },
       "not running the keeper from a copy: not a version is not a version a content folder can "
       "be named after (content)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarriedCopyInputs in = inputs(true);
    // Runs after the inputs are filled in, so a case can change either the inputs or the files on
    // disk.
    c.set_up(in);
    logged.clear();
    EXPECT_FALSE(prepare_keeper_copy(in).has_value());
    EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    // A refusal must come before anything is created, at the usual place or, for the case that
    // moves the data folder into the host, under that one.
    EXPECT_FALSE(exists_no_follow(copy()));
    EXPECT_FALSE(exists_no_follow(path("install/host/data/content")));
    // Puts back the file that the first case deletes; the later cases would otherwise be refused
    // for an incomplete host.
    write("install/host/bundle-info.json", "{\"commit\":\"abc\"}", 0644);
  }
  CarriedCopyInputs no_host = inputs(true);
  no_host.host_source.reset();
  logged.clear();
  // Having no host source at all is not reported as a failure: there is no copy and no log line.
  EXPECT_FALSE(prepare_keeper_copy(no_host).has_value());
  EXPECT_TRUE(logged.empty());
}

TEST_F(CarriedTest, InsideContentComparesComponentsThenResolvedPaths) {
  mkdirs("data/content/x");
  ASSERT_EQ(::symlink(path("data").c_str(), path("alias").c_str()), 0);
  EXPECT_TRUE(is_inside_content(path("data/content/x"), path("data")));
  EXPECT_TRUE(is_inside_content(path("data//content/./x"), path("data")));
  EXPECT_TRUE(is_inside_content(path("alias/content/x"), path("data")));
  // Shares its leading characters with data/content but is a different folder, which a plain
  // comparison of text would miss.
  EXPECT_FALSE(is_inside_content(path("data/contents"), path("data")));
  EXPECT_FALSE(is_inside_content(path("install/host"), path("data")));
}

// Windows started together each copy into a folder of their own; one rename wins and every one
// of them ends with the same intact copy.
TEST_F(CarriedTest, ProcessesRacingLeaveOneIntactCopy) {
  // Forty more files of 20000 bytes make each copy take longer, so the processes are more likely
  // to overlap.
  for (int i = 0; i < 40; ++i)
    write("install/host/lib/f" + std::to_string(i) + ".js", std::string(20000, 'x'));
  constexpr int kRacers = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports only through its exit status and leaves with _exit, so neither the test
    // framework nor the fixture's clean-up runs in it; the latter would delete the folder the
    // others are still using.
    if (pid == 0) {
      CarriedCopyInputs in = inputs(true);
      in.log = [](std::string_view) {};
      auto got = prepare_keeper_copy(in);
      ::_exit(got && *got == copy() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(check_carried_copy(copy(), expected()).ok());
  auto dir = list_files_with_digests(path("data/content"));
  ASSERT_TRUE(dir.ok());
  // Paths are relative to the content folder. Any file not under the version's own folder is left
  // over from a process that lost the race.
  for (const CarriedEntry& e : *dir) {
    EXPECT_EQ(e.path.rfind(std::string(kVersion) + "/", 0), 0u) << "left behind: " << e.path;
  }
}

}  // namespace
}  // namespace nv
