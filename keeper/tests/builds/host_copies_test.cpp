/*
 * Checks how host folders are copied into the data folder, how claims keep copies alive, and how
 * the cleaner removes the rest. copy_host_folder yields a claim with a registry key and the folder
 * to run from; the cleaner spares what is claimed, in use, being written or the keeper's own copy.
 * Claims, the frozen flag and the being-written set sit behind one lock in CopyRegistry. The
 * cleaner holds that lock while it works, so a test that takes it by hand lets go before starting
 * a run.
 */
#include "keeper/host_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixture.h"
#include "keeper/source.h"

namespace nv {
namespace {

using testing::contents;
using testing::exists_no_follow;

// Looks the key up as exact text, so callers pass the tidied form, "/d/hosts/x" and not
// "/d//hosts/x/". A missing key gives 0, the same as a zero count would; entries() tells whether
// an entry is left behind.
uint64_t count_of(CopyRegistry& r, const std::string& key) {
  auto l = r.state.lock_ignoring_poison();
  auto it = l->claims.find(key);
  return it == l->claims.end() ? 0 : it->second;
}

// The temporary lock lives until the end of the full expression, so the size is read while it is
// still held.
size_t entries(CopyRegistry& r) {
  return r.state.lock_ignoring_poison()->claims.size();
}

TEST(CopyClaims, CountedPerKeyAndReleasedExactlyOnce) {
  CopyRegistry reg("/d", std::nullopt);
  // Declared outside the block so that this claim outlasts the lock taken inside it, while b ends
  // with the block.
  std::optional<CopyClaim> a;
  {
    auto l = reg.state.lock();
    ASSERT_TRUE(l.has_value());
    a.emplace(claim_host_copy(reg, **l, "/d/hosts/x", "/d/hosts/x"));
    // The same key written differently is the same entry.
    CopyClaim b = claim_host_copy(reg, **l, "/d//hosts/x/", "/d/hosts/x");
    EXPECT_EQ((*l)->claims.size(), 1u);
    EXPECT_EQ((*l)->claims.begin()->second, 2u);
    // This thread already holds the lock, so the variant that is handed the locked state is used.
    // The count falls from 2 to 1 and the claim of a stays.
    release_host_copy_locked(b, **l);
    EXPECT_TRUE(b.released());
    release_host_copy_locked(b, **l);  // a second release changes nothing
    EXPECT_EQ((*l)->claims.begin()->second, 1u);
  }  // b dropped here, already released: no lock taken
  EXPECT_EQ(count_of(reg, "/d/hosts/x"), 1u);

  CopyClaim moved = std::move(*a);
  EXPECT_TRUE(a->released());  // a moved-from claim holds nothing
  // Destroying the moved-from claim must not lower the count: it stays at 1, now owed to moved
  // alone.
  a.reset();
  EXPECT_EQ(count_of(reg, "/d/hosts/x"), 1u);
  { CopyClaim dropped = std::move(moved); }  // released by being dropped
  EXPECT_EQ(entries(reg), 0u);
  // This claim was moved from in turn, so releasing it must neither fail nor bring an entry back.
  release_host_copy(moved);
  EXPECT_EQ(entries(reg), 0u);
}

// Lays out an empty data folder beside a small bundle whose host has a main file, a build stamp
// and a nested folder. Tests vary the commit or the host folder of build() to reach the different
// outcomes.
class HostCopy : public testing::TempDir {
 protected:
  // The base SetUp comes first because mkdirs and write build their paths from root_, which it
  // sets.
  void SetUp() override {
    TempDir::SetUp();
    data_ = mkdirs("data");
    host_ = mkdirs("bundle/host");
    write("bundle/host/main.mjs", "export {}\n");
    write("bundle/host/bundle-info.json", R"({"commit":"abc1234"})");
    mkdirs("bundle/host/lib");
    write("bundle/host/lib/x.mjs", "x");
  }
  BuildSource build(const std::string& commit = "abc1234") {
    BuildSource b;
    b.commit = commit;
    b.host_dir = host_;
    return b;
  }
  std::string data_;
  std::string host_;
};

TEST_F(HostCopy, CopiesOnceAndReusesTheCopy) {
  CopyRegistry reg(data_, std::nullopt);
  // A leftover of an earlier attempt by this process is cleared first.
  mkdirs("data/hosts/.tmp-abc1234-" + std::to_string(::getpid()) + "/stale");
  auto first = copy_host_folder(reg, build());
  ASSERT_TRUE(first.ok()) << first.message();
  const std::string dest = data_ + "/hosts/abc1234";
  EXPECT_EQ(first->key, dest);
  EXPECT_EQ(first->folder, dest);
  EXPECT_EQ(contents(dest + "/lib/x.mjs"), "x");
  // The working folder must be gone under its temporary name once the copy stands at its final
  // path.
  EXPECT_FALSE(exists_no_follow(data_ + "/hosts/.tmp-abc1234-" + std::to_string(::getpid())));

  // Changing the source between the calls makes reuse visible: a second copy would read "changed",
  // while the reused one still reads "x".
  write("bundle/host/lib/x.mjs", "changed");
  auto second = copy_host_folder(reg, build());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(contents(dest + "/lib/x.mjs"), "x");  // reused, not copied again
  // Both calls share one folder but hold a claim each, so the count is 2 and both must be released
  // before the entry goes.
  EXPECT_EQ(count_of(reg, dest), 2u);
  release_host_copy(*first);
  release_host_copy(*second);
  EXPECT_EQ(entries(reg), 0u);
}

TEST_F(HostCopy, AContentCopyRunsWhereItLies) {
  CopyRegistry reg(data_, std::nullopt);
  std::string content_host = mkdirs("data/content/1.2.3/host");
  write("data/content/1.2.3/host/main.mjs", "");
  BuildSource b = build();
  b.host_dir = content_host;
  auto claim = copy_host_folder(reg, b);
  ASSERT_TRUE(claim.ok()) << claim.message();
  // The key is the version folder while the folder to run from is the host below it, so the claim
  // protects the whole content copy and not just its host part.
  EXPECT_EQ(claim->key, data_ + "/content/1.2.3");
  EXPECT_EQ(claim->folder, content_host);
  EXPECT_FALSE(exists_no_follow(data_ + "/hosts"));
}

TEST_F(HostCopy, RefusalTable) {
  CopyRegistry reg(data_, std::nullopt);
  std::string empty = mkdirs("empty");
  mkdirs("data/content/2.0.0/host");
  struct Row {
    std::optional<std::string> host_dir;
    bool frozen;
    std::string error;
  };
  // The frozen row uses the good host folder, so the flag alone can cause its refusal. The last
  // row shows that a host under content/, which is run in place, still needs its main.mjs.
  const std::vector<Row> rows = {
      {host_, true, "the keeper is handing itself over to another keeper"},
      {std::nullopt, false, "this build has no host folder to copy"},
      {empty, false, "no host in " + empty + " (main.mjs is missing)"},
      {data_ + "/content/2.0.0/host", false,
       "no host in " + data_ + "/content/2.0.0/host (main.mjs is missing)"},
  };
  for (const auto& r : rows) {
    // Set afresh for each row, so the true of the first row does not carry over and hide the later
    // errors.
    reg.state.lock_ignoring_poison()->frozen = r.frozen;
    BuildSource b = build();
    b.host_dir = r.host_dir;
    auto claim = copy_host_folder(reg, b);
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.message(), r.error);
    // A refusal must leave no claim behind, or the cleaner would go on sparing a folder that
    // nobody uses.
    EXPECT_EQ(entries(reg), 0u);
  }
}

// Copying such a folder would copy its own copy, level after level, until descriptors ran out.
TEST_F(HostCopy, AHostFolderThatHoldsTheDataFolderIsRefused) {
  // One data folder lies right below the host folder and the other a level deeper, so a check of
  // direct children alone would not pass.
  for (const std::string& rel :
       {std::string("bundle/host/data"), std::string("bundle/host/lib/d")}) {
    const std::string data = mkdirs(rel);
    CopyRegistry reg(data, std::nullopt);
    auto claim = copy_host_folder(reg, build());
    ASSERT_FALSE(claim.ok()) << rel;
    EXPECT_EQ(claim.message(),
              "the host folder " + host_ + " holds the data folder " + data +
                  ", into which it would be copied; move the data folder out of it");
    EXPECT_FALSE(exists_no_follow(data + "/hosts")) << "nothing is written";
    EXPECT_EQ(entries(reg), 0u);
  }
  // Reached through a link, the same.
  const std::string link = path("linked-data");
  // The path of the link lies outside host_, so comparing path text would let it through; the link
  // has to be resolved first.
  ASSERT_EQ(::symlink(path("bundle/host/data").c_str(), link.c_str()), 0);
  CopyRegistry reg(link, std::nullopt);
  EXPECT_FALSE(copy_host_folder(reg, build()).ok());
  // A folder counts as holding itself. In the last case "lib" starts with "li" but is a sibling,
  // so a match has to end at a whole path component and not at a text prefix.
  EXPECT_TRUE(folder_holds(host_, host_));
  EXPECT_FALSE(folder_holds(host_, data_));
  EXPECT_FALSE(folder_holds(host_ + "/li", host_ + "/lib"));
}

TEST_F(HostCopy, AnUnknownCommitWithoutStampAndAFailedCopy) {
  CopyRegistry reg(data_, std::nullopt);
  // A commit of blanks counts as unknown, and build() sets no stamp, so both parts of the folder
  // name fall back: unknown and nostamp.
  auto claim = copy_host_folder(reg, build("  "));
  ASSERT_TRUE(claim.ok());
  EXPECT_EQ(claim->folder, data_ + "/hosts/unknown-nostamp");
  EXPECT_EQ(testing::mode_of(data_ + "/hosts"), 0700u);

  // Added after the first copy, which it would have spoiled. The new commit below matters as well:
  // it gives a fresh destination, so the source really is read again and the fifo is met.
  ASSERT_EQ(::mkfifo(path("bundle/host/fifo").c_str(), 0600), 0);
  auto failed = copy_host_folder(reg, build("other"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(),
            "copying the host from " + host_ + " failed: " + host_ + "/fifo is not a regular file");
}

// ---- The cleaner ----

class Cleaner : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    data_ = mkdirs("data");
    mkdirs("data/hosts");
    mkdirs("data/content");
  }

  // Runs the cleaner with the given folders in use and returns what it logged.
  std::vector<std::string> run(CopyRegistry& reg, std::vector<std::string> in_use,
                               std::optional<uint64_t> hold = std::nullopt) {
    std::vector<std::string> logged;
    CleanOptions o;
    o.hold_ms = hold;
    o.log = [&](std::string_view line) { logged.emplace_back(line); };
    // Replaced by each run, so a test has to check removed_ before it runs the cleaner again.
    removed_ = remove_unused_copies(
        reg, [&] { return in_use; }, o);
    return logged;
  }

  std::string data_;
  std::vector<std::string> removed_;
};

// Fills both folders with one entry for each reason to stay or go, runs the cleaner once, and
// compares the returned names, the log line and what is left on disk.
TEST_F(Cleaner, RemovesWhatNothingKeeps) {
  // hosts/
  mkdirs("data/hosts/unused/lib");
  write("data/hosts/unused/lib/a.mjs", "a");
  mkdirs("data/hosts/running");
  mkdirs("data/hosts/claimed");
  mkdirs("data/hosts/.tmp-young-1");
  mkdirs("data/hosts/.tmp-old-1/x");
  // A temporary folder may belong to a copy still under way, so age decides: 10 seconds old stays,
  // 1200 seconds old goes. The ages are set last because creating x inside would renew the
  // modification time.
  age("data/hosts/.tmp-young-1", 10);
  age("data/hosts/.tmp-old-1", 20 * 60);
  write("data/hosts/stray-file", "");
  mkdirs("victim");
  write("victim/precious", "keep me");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("data/hosts/evil").c_str()), 0);
  // content/
  mkdirs("data/content/0.1.0-beta.14/host");
  write("data/content/0.1.0-beta.14/host/main.mjs", "", 0444);
  // One link lies inside a tree to be removed, and evil above is an entry of its own. Both lead to
  // victim, so its file shows whether either was followed.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("data/content/0.1.0-beta.14/out").c_str()), 0);
  ::chmod(path("data/content/0.1.0-beta.14/host").c_str(), 0555);
  ::chmod(path("data/content/0.1.0-beta.14").c_str(), 0555);
  mkdirs("data/content/1.0.0/host");  // the desired build runs from it
  mkdirs("data/content/2.0.0");       // claimed
  mkdirs("data/content/3.0.0");       // the keeper's own copy
  // content/ is judged more strictly than hosts/, where even a stray file goes. Here latest and
  // .hidden stay because they are neither version names nor partial copies, and 4.0.0 and 5.0.0
  // below stay because they are a file and a link, not folders.
  mkdirs("data/content/latest");
  mkdirs("data/content/.hidden");
  mkdirs("data/content/.n.partial-young");
  mkdirs("data/content/.n.partial-old/sub");
  // 660 seconds old, against the partial folder made just now, which stays.
  age("data/content/.n.partial-old", 11 * 60);
  write("data/content/highest-started", "1.0.0");
  write("data/content/4.0.0", "a file named like a version");
  ASSERT_EQ(::symlink(path("data/content/2.0.0").c_str(), path("data/content/5.0.0").c_str()), 0);

  // The second argument names the keeper's own copy, which is spared without a claim or a place in
  // the list of folders in use.
  CopyRegistry reg(data_, data_ + "/content/3.0.0");
  // Kept outside the block so the claims are still held during the run, while the lock is free
  // again for the cleaner to take.
  std::optional<CopyClaim> c1, c2;
  {
    auto l = reg.state.lock_ignoring_poison();
    c1.emplace(claim_host_copy(reg, *l, data_ + "/hosts/claimed", data_ + "/hosts/claimed"));
    c2.emplace(claim_host_copy(reg, *l, data_ + "/content/2.0.0", data_ + "/content/2.0.0/host"));
  }
  // The second path is the host folder inside 1.0.0, yet the whole version folder must stay, so a
  // folder in use also protects the content copy around it.
  auto logged = run(reg, {data_ + "/hosts/running", data_ + "/content/1.0.0/host"});

  const std::set<std::string> want = {"unused",
                                      ".tmp-old-1",
                                      "stray-file",
                                      "evil",
                                      "content/0.1.0-beta.14",
                                      "content/.n.partial-old"};
  // Compared as sets because the listing order within a folder is unspecified; the checks below
  // pin only that host names precede content names.
  EXPECT_EQ(std::set<std::string>(removed_.begin(), removed_.end()), want);
  // Host names come first, then the content entries.
  auto first_content = std::find_if(removed_.begin(), removed_.end(), [](const std::string& s) {
    return s.rfind("content/", 0) == 0;
  });
  EXPECT_TRUE(std::all_of(first_content, removed_.end(),
                          [](const std::string& s) { return s.rfind("content/", 0) == 0; }));
  ASSERT_EQ(logged.size(), 1u);
  // Built from removed_ in its own order, so the log must name the same entries in the same
  // sequence as the result.
  std::string line = "removed unused host copies: ";
  for (size_t i = 0; i < removed_.size(); ++i) line += (i ? ", " : "") + removed_[i];
  EXPECT_EQ(logged[0], line);

  for (const char* gone : {"hosts/unused", "hosts/.tmp-old-1", "hosts/stray-file", "hosts/evil",
                           "content/0.1.0-beta.14", "content/.n.partial-old"}) {
    EXPECT_FALSE(exists_no_follow(path(std::string("data/") + gone))) << gone;
  }
  for (const char* kept :
       {"hosts/running", "hosts/claimed", "hosts/.tmp-young-1", "content/1.0.0", "content/2.0.0",
        "content/3.0.0", "content/latest", "content/.hidden", "content/.n.partial-young",
        "content/highest-started", "content/4.0.0", "content/5.0.0"}) {
    EXPECT_TRUE(exists_no_follow(path(std::string("data/") + kept))) << kept;
  }
  // Links were removed, never followed.
  EXPECT_EQ(contents(path("victim/precious")), "keep me");
}

TEST_F(Cleaner, AFrozenRegistryRemovesNothingAndSaysNothing) {
  mkdirs("data/hosts/unused");
  mkdirs("data/content/9.9.9");
  CopyRegistry reg(data_, std::nullopt);
  reg.state.lock_ignoring_poison()->frozen = true;
  // Stays false if the run stops before asking which builds are in use. Both folders above are
  // unused, so without the frozen flag they would be removed.
  bool asked = false;
  CleanOptions o;
  std::vector<std::string> logged;
  o.log = [&](std::string_view l) { logged.emplace_back(l); };
  auto removed = remove_unused_copies(
      reg,
      [&] {
        asked = true;
        return std::vector<std::string>{};
      },
      o);
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(asked);
  EXPECT_TRUE(exists_no_follow(path("data/hosts/unused")));
  EXPECT_TRUE(exists_no_follow(path("data/content/9.9.9")));
}

// A content copy an adoption is writing outside the registry lock (just published, not yet
// claimed) is spared; once its registration ends, the next run removes it as unused.
TEST_F(Cleaner, ACopyBeingWrittenIsSpared) {
  mkdirs("data/content/2.0.0/host");
  CopyRegistry reg(data_, std::nullopt);
  // Registered by the version folder, the level at which the cleaner removes content copies. With
  // no claim and an empty in-use list, this entry alone keeps the folder.
  reg.state.lock_ignoring_poison()->being_written.insert(data_ + "/content/2.0.0");
  run(reg, {});
  EXPECT_TRUE(removed_.empty());
  EXPECT_TRUE(exists_no_follow(path("data/content/2.0.0/host")));
  reg.state.lock_ignoring_poison()->being_written.clear();
  run(reg, {});
  EXPECT_EQ(removed_, std::vector<std::string>{"content/2.0.0"});
}

TEST_F(Cleaner, ARunThatRemovesNothingLogsNothing) {
  mkdirs("data/hosts/running");
  CopyRegistry reg(data_, std::nullopt);
  EXPECT_TRUE(run(reg, {data_ + "/hosts/running"}).empty());
  EXPECT_TRUE(removed_.empty());
  ::rmdir(path("data/hosts/running").c_str());
  ::rmdir(path("data/hosts").c_str());
  ::rmdir(path("data/content").c_str());
  EXPECT_TRUE(run(reg, {}).empty());  // folders that cannot be listed are passed over
}

TEST_F(Cleaner, TheBuildsInUseAreAskedForUnderTheRegistryLock) {
  mkdirs("data/hosts/h");
  CopyRegistry reg(data_, std::nullopt);
  // Empty means the callback did not run and false means it ran without the lock, so the
  // comparison below fails in both cases.
  std::optional<bool> held;
  CleanOptions o;
  o.log = [](std::string_view) {};
  remove_unused_copies(
      reg,
      [&] {
        // Looked at from another thread: a host copy claimed meanwhile waits for the run.
        std::thread([&] { held = reg.state.held_for_test(); }).join();
        return std::vector<std::string>{};
      },
      o);
  EXPECT_EQ(held, std::optional<bool>(true));
  // The lock must be free again once the run returns, or later copies would wait for good.
  EXPECT_FALSE(reg.state.held_for_test());
}

TEST(CleanHold, ParseTable) {
  // Blanks around the number and a single plus sign are accepted; a minus sign, a fraction or any
  // other byte gives no value. The largest 64-bit number still fits, and one more gives no value
  // instead of wrapping round to 0. The null row stands for an unset variable.
  const std::vector<std::pair<const char*, std::optional<uint64_t>>> rows = {
      {" 1500 ", 1500},
      {"+7", 7},
      {"0", 0},
      {"\t42\n", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1\xFF", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, want] : rows) {
    EXPECT_EQ(parse_clean_hold(value), want) << (value ? value : "<unset>");
  }
}

TEST_F(Cleaner, TheHoldLogsAndWaitsFirst) {
  CopyRegistry reg(data_, std::nullopt);
  auto start = std::chrono::steady_clock::now();
  auto logged = run(reg, {}, 30);
  // Only a lower bound is checked, since a busy machine may make the wait longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "holding 30ms before removing unused host copies (QV_KEEPER_CLEAN_HOLD_MS)");
  // A hold of 0 is still a hold: it waits for nothing but logs its line, unlike an absent hold,
  // which stays silent.
  EXPECT_EQ(run(reg, {}, 0),
            std::vector<std::string>{
                "holding 0ms before removing unused host copies (QV_KEEPER_CLEAN_HOLD_MS)"});
}

TEST_F(Cleaner, TheHoldComesFromTheEnvironmentInRealTime) {
  ::setenv("QV_KEEPER_CLEAN_HOLD_MS", " 1500 ", 1);
  // The value is read here and kept in the options, so unsetting the variable right after does not
  // affect the run below; it also keeps the hold from reaching other tests.
  CleanOptions o = CleanOptions::from_environment();
  ::unsetenv("QV_KEEPER_CLEAN_HOLD_MS");
  EXPECT_EQ(o.hold_ms, std::optional<uint64_t>(1500));
  EXPECT_FALSE(CleanOptions::from_environment().hold_ms.has_value());
  CopyRegistry reg(data_, std::nullopt);
  std::vector<std::string> logged;
  o.log = [&](std::string_view l) { logged.emplace_back(l); };
  auto start = std::chrono::steady_clock::now();
  (void)remove_unused_copies(reg, nullptr, o);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(logged,
            std::vector<std::string>{
                "holding 1500ms before removing unused host copies (QV_KEEPER_CLEAN_HOLD_MS)"});
}

TEST(BuildDirsInUse, SourceThenDesiredThenTheSwitchTarget) {
  BuildSource source{"a", {}, {}, {}, {}, std::string("/h/a"), std::string("/c/a")};
  BuildSource desired{"b", {}, {}, {}, {}, std::string("/h/b"), std::nullopt};
  BuildSource target{"c", {}, {}, {}, {}, std::nullopt, std::string("/c/c")};
  // Within one build the last field comes before the host folder, so a gives /c/a and then /h/a,
  // the reverse of how it was filled in. Then b adds just /h/b and c just /c/c: an unset path is
  // skipped and leaves no empty string.
  EXPECT_EQ(build_dirs_in_use(source, desired, target),
            (std::vector<std::string>{"/c/a", "/h/a", "/h/b", "/c/c"}));
  // An absent source or switch target adds nothing, so the desired build's one path is the whole
  // list.
  EXPECT_EQ(build_dirs_in_use(std::nullopt, desired, std::nullopt),
            (std::vector<std::string>{"/h/b"}));
}

}  // namespace
}  // namespace nv
