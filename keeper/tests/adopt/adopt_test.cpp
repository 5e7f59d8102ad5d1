// Adoption of a signed build, with content signed by the test keys this build trusts: each
// refusal with its code and text as the windows see it, the downgrade guard, the verified copy,
// reuse of an intact copy, a copy that appears meanwhile, and a keeper already on the copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/fs_tree.h"
#include "base/io.h"
#include "base/json_read.h"
#include "keeper/adopt_signed.h"
#include "keeper/handoff/freeze.h"
#include "keeper/server/window_outbox.h"
#include "keeper/source.h"
#include "sign.h"

namespace nv {
namespace {

// Makes the parent folders and replaces the file instead of rewriting it: the unlink lets O_EXCL
// succeed and also gets past an old file without write permission. The mode is set again through
// fchmod because the umask may have removed bits from the one given to open. Throws when the file
// cannot be created; a failed write goes unreported.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  (void)write_all_fd(fd, bytes);
  ::fchmod(fd, mode);
  ::close(fd);
}

// Counts the entries of /proc/self/fd. The directory iterator's own descriptor is among them in
// each call, so only the difference between two counts means something.
long open_fd_count() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

// Reads a key from the test key folder. It throws instead of using an ASSERT, because it returns a
// value and also serves as a default argument.
content_sign::KeyPair test_key(const char* name) {
  auto k = content_sign::read_secret_key_file(std::string(NV_TEST_KEYS_DIR) + "/" + name);
  if (!k.ok()) throw std::runtime_error(k.message());
  return k.value();
}

// What the adoption did; it runs on the test's own thread.
struct Calls {
  std::vector<std::string> log;
  std::vector<std::string> hand_overs;  // exe paths
  // Filled together with hand_overs, so the same index in both belongs to the same hand-over.
  std::vector<BuildSource> hand_over_builds;
  std::vector<BuildSource> switches;
  // The claim count on the copy's folder at the moment hand_over was called, 0 when there was no
  // entry. It has to be taken then, because the claim is gone again once the adoption returns.
  uint64_t claims_during_hand_over = 0;
};

// Gives each test its own temporary root with a signed 1.4.0 bundle, an empty data folder and a
// keeper state whose switch slot is already taken. Tests change one of these, call adopt(), and
// read the outcome from calls, from the window's socket and from the disk. make_content and
// make_state may be called again within a test to start another round on the same data folder.
class AdoptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/nv-adopt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    data = root + "/data";
    bundle = root + "/b.app/Contents/Resources/content";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    make_content("1.4.0");
    make_state(std::nullopt);
  }
  // Published copies are folders of mode 0555, from which an ordinary user's plain recursive
  // delete could not remove the entries.
  void TearDown() override { (void)remove_tree_forcibly(root); }

  // Builds the bundle anew with three files and signs it. The commit is derived from the version
  // ("1.4.0" gives "c1.4.0"), which is how later checks recognise a build that was read from the
  // content and not from the request. A different flavour changes main.mjs and therefore the
  // manifest, while the version stays the same.
  void make_content(const std::string& version,
                    const content_sign::KeyPair& key = test_key("current.key"),
                    const std::string& flavour = "") {
    (void)remove_tree_forcibly(bundle);
    write_file(bundle + "/norvanta-keeper", "#!/bin/sh\nexit 0\n", 0755);
    write_file(bundle + "/host/main.mjs", "console.log('host " + version + flavour + "');\n");
    write_file(bundle + "/host/bundle-info.json",
               "{\"commit\": \"c" + version + "\", \"builtAt\": \"100\", \"protocolVersion\": 1}");
    // Signing comes last, because the manifest has to describe the files as they now stand.
    auto r = content_sign::sign_folder(bundle, key, version, "linux-x64", 0);
    ASSERT_TRUE(r.ok()) << r.message();
  }

  // Replaces the keeper state, the copy registry and the window connection, but leaves the data
  // folder alone, so copies made by an earlier adoption are still there for the next one.
  // `carried` goes to the registry; passing target() sets up a keeper that already runs from that
  // copy.
  void make_state(std::optional<std::string> carried) {
    state = std::make_shared<KeeperState>();
    state->data_dir = data;
    state->info.pid = static_cast<uint32_t>(::getpid());
    state->info.data_dir = data;
    state->host = new_host_handle();
    state->copies = new_copy_registry(data, std::move(carried));
    auto pair = make_socket_pair();
    ASSERT_TRUE(pair.ok());
    // The test keeps this end to read what a window would receive; the other end goes to the
    // outbox below.
    window = std::move(pair->second);
    auto shared = state->shared.lock();
    (*shared)->desired = default_build_source();
    (*shared)->switching = true;  // the request took the slot
    auto outbox = start_window_outbox(state->threads, std::move(pair->first), [](WindowOutbox*) {});
    ASSERT_TRUE(outbox.ok());
    // The shared pointer is copied here before the next statement moves it into the window list;
    // the other way round, the fixture would be left with an empty one.
    window_outbox = *outbox;
    (*shared)->windows.push_back(AttachedWindow{1, std::move(*outbox)});
  }

  // Callbacks that write down what the adoption asked for in `calls` and do nothing else: no
  // keeper is handed over and no host is switched. They capture the fixture, so they must not
  // outlive the test.
  AdoptionSteps steps() {
    AdoptionSteps s;
    s.log = [this](std::string_view t) { calls.log.emplace_back(t); };
    s.hand_over = [this](std::shared_ptr<KeeperState> st, std::string exe, BuildSource build,
                         bool) {
      auto locked = st->copies->state.lock_ignoring_poison();
      // Claims are keyed by the copy's folder, while the adoption passes the program inside it,
      // hence the parent path.
      auto it = locked->claims.find(std::filesystem::path(exe).parent_path());
      calls.claims_during_hand_over = it == locked->claims.end() ? 0 : it->second;
      calls.hand_overs.push_back(exe);
      calls.hand_over_builds.push_back(std::move(build));
    };
    s.start_switch = [this](const std::shared_ptr<KeeperState>&, BuildSource build) {
      calls.switches.push_back(std::move(build));
    };
    return s;
  }

  // Runs one adoption to its end on the calling thread. Steps without a log callback are replaced
  // as a whole by steps(), so a test that adds a hook has to start from steps() or its hook is
  // lost. The requested commit is "requested", which tells the request apart from the build found
  // in the content.
  void adopt(bool then_switch = true, AdoptionSteps s = {}) {
    if (!s.log) s = steps();
    BuildSource requested;
    requested.commit = "requested";
    requested.bundle_path = root + "/b.app";
    adopt_build(AdoptionInput{state, bundle_override ? *bundle_override : std::optional(bundle),
                              requested, then_switch},
                s);
  }

  // The swap view of the last status event the window received. The window's writer sends in
  // order, so a marker queued behind everything posted so far tells when all of it has arrived.
  Json last_swap_view() {
    static const std::string kMarker = "{\"event\":\"marker\"}";
    std::string got;
    // The marker is posted even when no event is expected, so an empty result means that none was
    // sent, without having to wait for a time-out.
    if (window_outbox && window_outbox->post(kMarker + "\n")) {
      char buf[65536];
      while (got.find(kMarker) == std::string::npos) {
        struct pollfd p {
          window.get(), POLLIN, 0
        };
        // Waits up to 10 seconds for each chunk; on a time-out or a closed socket, whatever has
        // arrived so far is examined.
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::recv(window.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      auto at = got.find(kMarker);
      if (at != std::string::npos) got.erase(at);
    }
    if (got.empty()) return Json();
    // Drops the last event's own "\n" so that the search below finds the one before it: "A\nB\n"
    // becomes "A\nB" and yields "B". With a single event nothing is found and the line starts at
    // 0.
    got.pop_back();
    auto line = got.substr(got.rfind('\n') == std::string::npos ? 0 : got.rfind('\n') + 1);
    auto parsed = parse_json(line);
    if (!parsed.ok()) return Json();
    return (*parsed)["view"]["swap"];
  }

  bool slot_taken() { return (*state->shared.lock())->switching; }
  bool has_log(const std::string& line) {
    return std::find(calls.log.begin(), calls.log.end(), line) != calls.log.end();
  }
  // Fixed to version 1.4.0; a test that signs another version cannot use it to find its copy.
  std::string target() { return data + "/content/1.4.0"; }

  std::string root, data, bundle;
  // Two levels: the outer one says whether a test overrides the bundle at all, the inner one is
  // the path handed to the adoption, which may itself be nothing. Resetting it returns to
  // `bundle`.
  std::optional<std::optional<std::string>> bundle_override;
  std::shared_ptr<KeeperState> state;
  UniqueFd window;
  std::shared_ptr<WindowOutbox> window_outbox;
  Calls calls;
};

// Each row spoils one thing in an otherwise good setup and names the refusal expected from it. All
// rows share the same checks: the window's view, the log line, the freed slot, no hand-over and no
// manifest at the target.
TEST_F(AdoptTest, RefusalTable) {
  struct Row {
    std::string what;
    std::function<void()> arrange;
    std::string code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no bundle", [&] { bundle_override = std::optional<std::string>(); }, "no-content",
       "the new build names no bundle to take its signed content from"},
      {"bundle missing", [&] { bundle_override = std::optional(root + "/none"); }, "no-content",
       "the new build carries no signed content at " + root + "/none"},
      {"bundle is a file",
       [&] {
         write_file(root + "/file", "x");
         bundle_override = std::optional(root + "/file");
       },
       "no-content", "the new build carries no signed content at " + root + "/file"},
      {"bundle inside the copies",
       [&] {
         std::filesystem::create_directories(data + "/content/x");
         bundle_override = std::optional(data + "/content/x");
       },
       "content", data + "/content/x is inside the folder the keeper copies into"},
      {"bundle reaching the copies through a link",
       [&] {
         std::filesystem::create_directories(data + "/content/y");
         // The link's own path lies outside the data folder, so the refusal depends on resolving
         // it; the message still names the path as it was given.
         ASSERT_EQ(::symlink((data + "/content/y").c_str(), (root + "/via").c_str()), 0);
         bundle_override = std::optional(root + "/via");
       },
       "content", root + "/via is inside the folder the keeper copies into"},
      {"tampered manifest",
       [&] {
         std::string m;
         ASSERT_TRUE(read_file(bundle + "/content-manifest.json").ok());
         // One trailing space leaves the JSON's meaning unchanged but not its bytes, and the
         // signature covers the bytes.
         m = read_file(bundle + "/content-manifest.json").value() + " ";
         write_file(bundle + "/content-manifest.json", m);
       },
       "content",
       "the new build's content at " + bundle +
           " is not what the project signed: the signature does not match the manifest"},
      {"signature missing", [&] { ::unlink((bundle + "/content-manifest.json.sig").c_str()); },
       "content",
       "the new build's content at " + bundle +
           " is incomplete or unreadable: content-manifest.json.sig is missing"},
      {"signed by a key this build does not trust",
       [&] {
         // The key is new on each run, so the full message cannot be written down; the empty text
         // in this row selects the looser check below.
         auto stranger = content_sign::generate_key_pair();
         make_content("1.4.0", stranger);
       },
       "content", ""},
      {"keeper program not executable",
       [&] {
         ::chmod((bundle + "/norvanta-keeper").c_str(), 0644);
         // Signed again after the mode change, so that manifest and folder agree and the missing
         // execute bit is the only thing left to refuse.
         ASSERT_TRUE(
             content_sign::sign_folder(bundle, test_key("next.key"), "1.4.0", "linux-x64", 0).ok());
       },
       "content", "the new build's content has no executable norvanta-keeper"},
      {"no host",
       [&] {
         ::unlink((bundle + "/host/main.mjs").c_str());
         // Signed again without main.mjs; otherwise the content would be refused for a missing
         // file before the check for a host is reached.
         ASSERT_TRUE(
             content_sign::sign_folder(bundle, test_key("current.key"), "1.4.0", "linux-x64", 0)
                 .ok());
       },
       "content", "the new build's content has no host/main.mjs"},
      {"downgrade", [&] { write_file(data + "/content/highest-started", "1.5.0\n"); }, "downgrade",
       "Norvanta 1.4.0 is older than 1.5.0, which has already run here; an older version starts "
       "only when rolled back on purpose"},
      {"broken copy in use",
       [&] {
         // The folder exists without a manifest, so it does not verify, and the claim count of 1
         // marks it as used. Both are needed for "in-use".
         write_file(target() + "/junk", "x");
         auto locked = state->copies->state.lock_ignoring_poison();
         locked->claims[target()] = 1;
       },
       "in-use",
       target() + " does not verify (content-manifest.json is missing), and something runs from "
                  "it; restart Norvanta completely to start this build"},
      {"registry frozen by a hand-over",
       [&] { state->copies->state.lock_ignoring_poison()->frozen = true; }, "copy",
       "the keeper is handing itself over to another keeper"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    (void)remove_tree_forcibly(data + "/content");
    // Undoes the previous row's changes before this row's arrange runs. Only the log is cleared
    // from `calls`, since no row may leave a hand-over behind.
    bundle_override.reset();
    make_content("1.4.0");
    make_state(std::nullopt);
    calls.log.clear();
    row.arrange();
    // Counted after make_state and arrange, which open and close descriptors of their own.
    const auto fds = open_fd_count();
    adopt();
    EXPECT_EQ(open_fd_count(), fds) << "a descriptor was left open";
    const Json view = last_swap_view();
    ASSERT_TRUE(view.is_object()) << "no status event";
    EXPECT_EQ(view["phase"], "failed");
    EXPECT_EQ(view["refused"], row.code);
    EXPECT_EQ(view["rolledBack"], false);
    EXPECT_EQ(view["target"]["commit"], "requested");
    // The two bounds tell the unit: the present time is above 1,000,000,000 in seconds, and in
    // milliseconds it would be above 1,000,000,000,000 and fail the second check.
    EXPECT_GT(view["startedAt"].get<uint64_t>(), 1000000000u);
    EXPECT_LT(view["startedAt"].get<uint64_t>(), 100000000000u);  // seconds, not ms
    if (!row.message.empty()) {
      EXPECT_EQ(view["message"], row.message);
      EXPECT_TRUE(has_log("the keeper stays on its build: the new build's content was refused (" +
                          row.code + "): " + row.message));
    } else {
      // The position found must equal the length of the expected lead-in, so the key complaint has
      // to follow it directly. A text without the complaint gives npos and fails as well.
      EXPECT_EQ(
          view["message"].get<std::string>().find("signed with an unknown key \""),
          ("the new build's content at " + bundle + " is not what the project signed: ").size());
    }
    EXPECT_FALSE(slot_taken()) << "the slot must be free for the next switch";
    EXPECT_TRUE(calls.hand_overs.empty());
    // Looks for the manifest and not for the folder, because the row with a broken copy leaves its
    // own folder at the target.
    EXPECT_EQ(::access((target() + "/content-manifest.json").c_str(), F_OK), -1);
  }
}

// The good path from start to end: the build handed over is described by the verified content
// (commit, version, host folder in the copy), while bundle_path still comes from the request.
TEST_F(AdoptTest, VerifiedCopyIsClaimedAndHandedOver) {
  const auto fds = open_fd_count();
  adopt();
  EXPECT_EQ(open_fd_count(), fds) << "a descriptor was left open";
  ASSERT_EQ(calls.hand_overs.size(), 1u) << (calls.log.empty() ? "" : calls.log.back());
  EXPECT_EQ(calls.hand_overs[0], target() + "/norvanta-keeper");
  const BuildSource& b = calls.hand_over_builds[0];
  EXPECT_EQ(b.commit, "c1.4.0");
  EXPECT_EQ(b.version, "1.4.0");
  EXPECT_EQ(b.host_dir, target() + "/host");
  EXPECT_EQ(b.bundle_path, root + "/b.app");
  EXPECT_EQ(calls.claims_during_hand_over, 1u);
  EXPECT_TRUE(state->copies->state.lock_ignoring_poison()->claims.empty()) << "claim released";
  // The three are the keeper program, main.mjs and bundle-info.json; the manifest and its
  // signature are not counted.
  EXPECT_TRUE(has_log("verified and copied 3 files into " + target()));
  EXPECT_TRUE(
      has_log("verified Norvanta 1.4.0 into " + target() + "; handing the keeper over to it"));
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // The copy and its program are read-only even for their owner, although the bundle's program was
  // 0755; the folder above stays writable so that further copies can be added.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((data + "/content").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((target() + "/norvanta-keeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  // No temporary folder is left beside the copy.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(data + "/content")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// The copy runs outside the registry lock: while it is written another thread takes the lock
// (to release or claim another host copy), sees the target registered as being written, and a
// hand-over freeze gives up on it; a host start from that very copy waits for it to be finished.
TEST_F(AdoptTest, TheRegistryLockIsFreeWhileTheCopyIsWritten) {
  bool lock_taken = false;
  bool registered = false;
  std::string freeze_error;
  // Declared outside the hook because this thread outlives it: it can only finish after the
  // adoption has published its copy.
  std::thread host_start;
  Result<CopyClaim> host_claim = Error("not started");
  AdoptionSteps s = steps();
  s.before_copy_for_test = [&](const std::string& t) {
    // Tried from a second thread because the hook runs on the adoption's own thread, where trying
    // a mutex that the thread already holds would be undefined.
    std::thread other([&] {
      auto held = state->copies->state.try_lock_ignoring_poison();
      lock_taken = held.has_value();
      if (held) registered = (*held)->being_written.count(t) == 1;
    });
    other.join();
    // The copy cannot proceed until this hook returns, so the 30 ms are certain to run out. The
    // check of `frozen` further down shows that the failed attempt left the registry usable.
    auto frozen = freeze_copies(*state->copies, std::chrono::milliseconds(30));
    if (!frozen.ok()) freeze_error = frozen.message();
    // Nothing is at the target yet: a host start that did not wait would find no main.mjs.
    host_start = std::thread([&, t] {
      BuildSource b;
      b.commit = "c1.4.0";
      b.host_dir = t + "/host";
      host_claim = copy_host_folder(*state->copies, b);
    });
  };
  adopt(true, s);
  // Must come before host_claim is read, since the other thread assigns it.
  host_start.join();
  EXPECT_TRUE(lock_taken) << "the registry lock was held across the copy";
  EXPECT_TRUE(registered);
  EXPECT_EQ(freeze_error, "a host copy was still being written");
  ASSERT_EQ(calls.hand_overs.size(), 1u) << (calls.log.empty() ? "" : calls.log.back());
  ASSERT_TRUE(host_claim.ok()) << host_claim.message();
  EXPECT_EQ(host_claim->key, std::filesystem::path(target()));
  auto locked = state->copies->state.lock_ignoring_poison();
  EXPECT_TRUE(locked->being_written.empty());
  EXPECT_FALSE(locked->frozen);
  // Uses the variant that takes the locked state, as this thread already holds the lock.
  // Afterwards no claim may remain, neither the host's nor the adoption's.
  release_host_copy_locked(*host_claim, *locked);
  EXPECT_TRUE(locked->claims.empty());
}

// A refused copy ends its registration too, and a freeze then goes through at once.
TEST_F(AdoptTest, ARefusedCopyEndsItsRegistration) {
  AdoptionSteps s = steps();
  s.before_copy_for_test = [&](const std::string&) {
    // The file now differs from the manifest that has already been verified, so only the check
    // made during copying can notice it. The fault lies in the bundle, hence the code "content"
    // and not "copy".
    write_file(bundle + "/host/main.mjs", "changed after the second reading\n");
  };
  adopt(true, s);
  EXPECT_TRUE(calls.hand_overs.empty());
  EXPECT_EQ(last_swap_view()["refused"], "content");
  EXPECT_TRUE(state->copies->state.lock_ignoring_poison()->being_written.empty());
  // With no time to wait, this succeeds only if no copy is still registered as being written.
  EXPECT_TRUE(freeze_copies(*state->copies, std::chrono::milliseconds(0)).ok());
}

TEST_F(AdoptTest, DowngradeGuardLetsEqualNewerAndUnreadableRecordsPass) {
  struct Row {
    std::string recorded;
    std::string version;
  };
  // The rows cover an equal version, a newer one whose record has no trailing newline, and a
  // record that is no version at all, which is logged and then ignored.
  for (const Row& row :
       std::vector<Row>{{"1.5.0\n", "1.5.0"}, {"1.5.0", "1.5.1"}, {"garbage", "1.4.0"}}) {
    SCOPED_TRACE(row.version);
    (void)remove_tree_forcibly(data + "/content");
    write_file(data + "/content/highest-started", row.recorded);
    make_content(row.version);
    make_state(std::nullopt);
    calls = {};
    adopt();
    EXPECT_EQ(calls.hand_overs.size(), 1u);
    if (row.recorded == "garbage") {
      EXPECT_TRUE(has_log("ignoring an unreadable " + data +
                          "/content/highest-started: \"garbage\" is not a version"));
    }
  }
}

TEST_F(AdoptTest, IntactCopyIsReusedWithoutCopying) {
  adopt();
  ASSERT_EQ(calls.hand_overs.size(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat((target() + "/host/main.mjs").c_str(), &before), 0);
  // The new state has an empty registry, so the reuse can only rest on what is found on disk.
  make_state(std::nullopt);
  calls = {};
  adopt();
  ASSERT_EQ(calls.hand_overs.size(), 1u);
  EXPECT_TRUE(has_log(target() + " verifies; handing over to it"));
  EXPECT_FALSE(has_log("verified and copied 3 files into " + target()));
  struct stat after {};
  ASSERT_EQ(::stat((target() + "/host/main.mjs").c_str(), &after), 0);
  // An unchanged inode and modification time show that the file was neither replaced nor
  // rewritten; the log alone would not prove that.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(AdoptTest, DifferentlySignedCopyIsCopiedAgainWhenUnused) {
  adopt();
  make_content("1.4.0", test_key("next.key"), " rebuilt");  // same version, other manifest
  make_state(std::nullopt);
  calls = {};
  adopt();
  ASSERT_EQ(calls.hand_overs.size(), 1u);
  EXPECT_TRUE(has_log(target() + " holds a differently signed manifest; copying again"));
  EXPECT_TRUE(has_log("verified and copied 3 files into " + target()));
  // The manifest at the target is now the bundle's, so the old copy was really replaced and not
  // just reported as such.
  EXPECT_EQ(read_file(target() + "/content-manifest.json").value(),
            read_file(bundle + "/content-manifest.json").value());
}

TEST_F(AdoptTest, DifferentlySignedCopyInUseIsRefused) {
  adopt();
  make_content("1.4.0", test_key("next.key"), " rebuilt");
  make_state(std::nullopt);
  {
    // Here the running host's folder marks the copy as used, without any claim in the registry.
    // The inner scope releases the lock before adopt(), which needs it too.
    auto shared = state->shared.lock();
    BuildSource running;
    running.commit = "c1.4.0";
    running.host_dir = target() + "/host";
    (*shared)->source = running;
  }
  calls = {};
  adopt();
  EXPECT_TRUE(calls.hand_overs.empty());
  const Json view = last_swap_view();
  EXPECT_EQ(view["refused"], "in-use");
  EXPECT_EQ(view["message"], target() +
                                 " holds a differently signed manifest, and something runs "
                                 "from it; restart Norvanta completely to start this build");
}

// Another adoption publishes the same version between the first look and the copy.
TEST_F(AdoptTest, CopyAppearingMeanwhile) {
  // Intact: used as it is, without a log line about copying.
  const std::string elsewhere = root + "/elsewhere";
  AdoptionSteps racing = steps();
  // The hook runs after the adoption has found no copy at the target and before it writes its own,
  // which is the gap this test is about.
  racing.before_copy_for_test = [&](const std::string& t) {
    // A complete verified copy made by "someone else", through the same path.
    auto keys = load_builtin_keys();
    ASSERT_TRUE(keys.ok());
    auto v = verify_content_dir(bundle, *keys, ContentExpectation{platform_name(), std::nullopt});
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    int src = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto copied = copy_verified_content(src, v->manifest.files, elsewhere, v->manifest_bytes,
                                        read_file(bundle + "/content-manifest.json.sig").value());
    ::close(src);
    ASSERT_TRUE(publish_content_copy(copied, elsewhere, t, v->manifest).ok());
  };
  adopt(true, racing);
  ASSERT_EQ(calls.hand_overs.size(), 1u);
  EXPECT_FALSE(has_log("verified and copied 3 files into " + target()));

  // Broken: refused as a copy failure naming the target.
  (void)remove_tree_forcibly(data + "/content");
  make_state(std::nullopt);
  calls = {};
  racing = steps();
  racing.before_copy_for_test = [&](const std::string& t) {
    std::filesystem::create_directories(t);
    // The same junk present before the adoption starts gives "in-use" or a fresh copy; appearing
    // this late, it is met only on publishing and gives "copy".
    write_file(t + "/junk", "x");
  };
  adopt(true, racing);
  EXPECT_TRUE(calls.hand_overs.empty());
  const Json view = last_swap_view();
  EXPECT_EQ(view["refused"], "copy");
  EXPECT_EQ(view["message"],
            "could not copy the new build's content: " + target() + " already exists");
  // The folder that got there first is left as it was, not deleted or overwritten.
  EXPECT_EQ(read_file(target() + "/junk").value(), "x");
}

TEST_F(AdoptTest, KeeperAlreadyRunningFromTheCopy) {
  adopt();
  ASSERT_EQ(calls.hand_overs.size(), 1u);
  // Taken by value, because `calls` is reset below while this build is still needed as the running
  // source.
  const BuildSource copied = calls.hand_over_builds[0];

  // An upgrade: only the status is published again, and the slot is free.
  make_state(target());
  calls = {};
  // No target view is expected afterwards: the status is sent with an empty swap, unlike a
  // refusal, which would carry phase "failed".
  adopt(/*then_switch=*/false);
  EXPECT_TRUE(has_log("the keeper already runs " + target()));
  EXPECT_TRUE(calls.hand_overs.empty());
  EXPECT_TRUE(calls.switches.empty());
  EXPECT_FALSE(slot_taken());
  EXPECT_TRUE(last_swap_view().is_null());

  // A switch while the host runs that very build: the same.
  make_state(target());
  (*state->shared.lock())->source = copied;
  calls = {};
  // The running source is the very build in the copy, so even with then_switch set there is
  // nothing to start and the slot is given back.
  adopt(true);
  EXPECT_TRUE(calls.switches.empty());
  EXPECT_FALSE(slot_taken());

  // A switch from another build: the host switch starts and keeps the slot.
  make_state(target());
  BuildSource old;
  old.commit = "older";
  (*state->shared.lock())->source = old;
  calls = {};
  adopt(true);
  ASSERT_EQ(calls.switches.size(), 1u);
  EXPECT_EQ(calls.switches[0].commit, "c1.4.0");
  // From here the slot belongs to the switch that was started, so the adoption must not free it.
  // The recording callback does not free it either, which is why it still shows as taken.
  EXPECT_TRUE(slot_taken());
}

// A poisoned keeper state: the refusal is only logged, and a good build is still handed over.
TEST_F(AdoptTest, PoisonedKeeperStateLock) {
  // Poisons only the lock around the shared state; the copy registry has its own, so verifying,
  // copying and claiming still work in the second half.
  state->shared.poison_for_test();
  bundle_override = std::optional<std::string>();
  adopt();
  EXPECT_TRUE(
      has_log("the keeper stays on its build: the new build's content was refused "
              "(no-content): the new build names no bundle to take its signed content from"));
  EXPECT_TRUE(last_swap_view().is_null());

  bundle_override.reset();
  adopt();
  EXPECT_EQ(calls.hand_overs.size(), 1u);
}

// Checks how a verification error becomes a refusal. The code tells whose fault it is: "content"
// for the bundle, "copy" for the place written to.
TEST(AdoptionMessages, ContentRefusalTable) {
  const std::string b = "/b/content";
  struct Row {
    VerifyError error;
    bool copying;
    std::string code;
    std::string message;
  };
  // While copying, the step named in an I/O error decides: "read x" and "stat x" concern the
  // bundle, "read back x" and "write the copy of x" concern the copy. "read back x" also begins
  // with "read ", so it has to be told apart from a plain read, and the unfamiliar "rd" counts as
  // a copy failure.
  const std::vector<Row> rows = {
      {VerifyError::already_exists("/d/content/1.0.0"), true, "copy",
       "could not copy the new build's content: /d/content/1.0.0 already exists"},
      {VerifyError::missing("content-manifest.json"), false, "content",
       "the new build's content at /b/content is incomplete or unreadable: content-manifest.json "
       "is missing"},
      {VerifyError::io("open x", 2), false, "content",
       "the new build's content at /b/content is incomplete or unreadable: open x: No such file or "
       "directory (os error 2)"},
      {VerifyError::io("read x", 5), true, "content",
       "the new build's content at /b/content is incomplete or unreadable: read x: Input/output "
       "error (os error 5)"},
      {VerifyError::io("stat x", 5), true, "content",
       "the new build's content at /b/content is incomplete or unreadable: stat x: Input/output "
       "error (os error 5)"},
      {VerifyError::io("read back x", 5), true, "copy",
       "could not copy the new build's content: read back x: Input/output error (os error 5)"},
      {VerifyError::io("write the copy of x", 28), true, "copy",
       "could not copy the new build's content: write the copy of x: No space left on device (os "
       "error 28)"},
      {VerifyError::io("rd", 5), true, "copy",
       "could not copy the new build's content: rd: Input/output error (os error 5)"},
      {VerifyError::wrong_hash("x"), true, "content",
       "the new build's content at /b/content is not what the project signed: \"x\" does not match "
       "its hash"},
  };
  for (const Row& row : rows) {
    BuildRefusal r = content_refusal_message(row.error, b, row.copying);
    EXPECT_EQ(r.code, row.code) << row.message;
    EXPECT_EQ(r.message, row.message);
  }
}

}  // namespace
}  // namespace nv
