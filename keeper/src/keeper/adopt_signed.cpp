#include "keeper/adopt_signed.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fs_tree.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "content_verify/content_files.h"
#include "keeper/server/windows.h"
#include "keeper/source.h"

namespace nv {
namespace {

using Log = std::function<void(std::string_view)>;

// Temporary copy names tried by this process; one counter for every adoption.
std::atomic<uint64_t> g_partial_counter{0};

// Tries of a fresh temporary name before giving up: a file system that answers "exists" for
// every name must not keep the registry lock held for ever.
constexpr int kPartialNameTries = 100;

std::string shown(const std::string& path) {
  return utf8_lossy(path);
}

uint64_t unix_nanos_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// child lies at or below parent, compared component by component.
bool is_inside(const std::string& child, const std::string& parent) {
  auto c = path_components(child);
  auto p = path_components(parent);
  if (c.size() < p.size()) return false;
  return std::equal(p.begin(), p.end(), c.begin());
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string last_component(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// mkdir -p, each missing folder 0700; folders that exist keep their modes.
Result<void> make_dirs_0700(const std::string& path) {
  std::filesystem::path so_far;
  for (const auto& part : std::filesystem::path(path)) {
    so_far /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return {};
}

// What the locked part of the adoption ends with: a refusal, or the claimed ready copy and the
// manifest that was copied (absent when an existing copy was used).
struct LockedOutcome {
  std::optional<BuildRefusal> refusal;
  std::optional<CopyClaim> claim;
};

struct Facts {
  const std::string& data_dir;
  const std::string& bundle;
  const std::string& target;
  const std::vector<BuiltinKey>& keys;
  const ContentExpectation& expect;
  const VerifiedContent& first;
  const std::vector<std::string>& state_dirs;  // folders the keeper state names
};

bool copy_in_use(const CopyRegistry& registry, const CopyRegistryState& locked, const Facts& f) {
  for (const auto& [key, count] : locked.claims) {
    if (count > 0 && same_path(key, f.target)) return true;
  }
  if (registry.carried && same_path(*registry.carried, f.target)) return true;
  for (const std::string& dir : f.state_dirs) {
    auto copy = content_version_of_host(f.data_dir, dir);
    if (copy && same_path(*copy, f.target)) return true;
  }
  return false;
}

// Reads and verifies the manifest a second time, copies the verified files into a private partial
// folder, publishes it at the target, and refuses when the content changed between the two
// readings. Returns the refusal, or nothing when the target is ready.
std::optional<BuildRefusal> copy_and_publish(const Facts& f, const AdoptionSteps& steps,
                                             const Log& log) {
  // The bundle folder's descriptor lives inside, so it is closed on every path.
  auto second = [&]() -> Result<std::pair<VerifiedManifest, std::string>, VerifyError> {
    auto bundle_fd = open_content_dir(f.bundle);
    if (!bundle_fd.ok()) return std::move(bundle_fd).error();
    auto manifest = read_bounded_file(bundle_fd->get(), kManifestName, kManifestLimit);
    if (!manifest.ok()) return std::move(manifest).error();
    auto signature = read_bounded_file(bundle_fd->get(), kSignatureName, kSignatureLimit);
    if (!signature.ok()) return std::move(signature).error();
    auto verified = verify_manifest(*manifest, *signature, f.keys, f.expect);
    if (!verified.ok()) return std::move(verified).error();
    if (exists_no_follow(f.target)) return VerifyError::already_exists(f.target);
    if (steps.before_copy_for_test) steps.before_copy_for_test(f.target);

    const std::string parent = parent_of(f.target);
    std::string temp;
    for (int tries = 0;; ++tries) {
      if (tries == kPartialNameTries)
        return VerifyError::io("create a folder in " + parent, EEXIST);
      temp = parent + "/." + last_component(f.target) + ".partial-" + std::to_string(::getpid()) +
             "-" + std::to_string(unix_nanos_now()) + "-" +
             std::to_string(g_partial_counter.fetch_add(1));
      if (::mkdir(temp.c_str(), 0700) == 0) break;
      if (errno != EEXIST) return VerifyError::io("create a folder in " + parent, errno);
    }
    auto copied =
        copy_verified_content(bundle_fd->get(), verified->files, temp, *manifest, *signature);
    auto published = publish_content_copy(copied, temp, f.target, *verified);
    if (!published.ok()) {
      (void)remove_tree_forcibly(temp);
      return std::move(published).error();
    }
    return std::pair<VerifiedManifest, std::string>(std::move(verified).value(),
                                                    std::move(manifest).value());
  }();

  if (!second.ok()) {
    const VerifyError& e = second.error();
    if (e.kind == VerifyError::Kind::AlreadyExists &&
        check_copied_content(f.target, f.keys, f.expect, f.first.manifest_bytes).ok()) {
      return std::nullopt;  // another adoption finished the same copy first
    }
    return content_refusal_message(e, f.bundle, /*while_copying=*/true);
  }
  const VerifiedManifest& a = f.first.manifest;
  const VerifiedManifest& b = second->first;
  if (a.min_shell_version != b.min_shell_version || a.app_version != b.app_version ||
      a.platform != b.platform || a.key_id != b.key_id || a.files.size() != b.files.size() ||
      !same_file_list(a.files, b.files)) {
    (void)remove_tree_forcibly(f.target);
    return new_build_refusal(
        "content", "the content at " + shown(f.bundle) + " changed while it was being copied");
  }
  log("verified and copied " + std::to_string(b.files.size()) + " files into " + shown(f.target));
  return std::nullopt;
}

// What to do with a copy already at the target (keep one that verifies, refuse to replace one in
// use, remove any other), then the copy itself.
// Runs outside the registry lock with the target registered as being written.
std::optional<BuildRefusal> make_ready_copy(const Facts& f, bool in_use, const AdoptionSteps& steps,
                                            const Log& log) {
  const std::string root = parent_of(f.target);
  if (auto made = make_dirs_0700(root); !made.ok()) {
    return new_build_refusal("copy", "cannot create " + shown(root) + ": " + made.message());
  }
  struct stat st {};
  if (exists_no_follow(f.target, &st)) {
    auto check = check_copied_content(f.target, f.keys, f.expect, f.first.manifest_bytes);
    if (check.ok()) {
      log(shown(f.target) + " verifies; handing over to it");
      return std::nullopt;
    }
    if (in_use) {
      return new_build_refusal("in-use", shown(f.target) + " " + check.message() +
                                             ", and something runs from it; restart Norvanta "
                                             "completely to start this build");
    }
    log(shown(f.target) + " " + check.message() + "; copying again");
    Result<void> removed = ok_result();
    if (::lstat(f.target.c_str(), &st) != 0) {
      removed = last_os_error();
    } else if (S_ISDIR(st.st_mode)) {
      removed = remove_tree_forcibly(f.target);
    } else if (::unlink(f.target.c_str()) != 0) {
      removed = last_os_error();
    }
    if (!removed.ok()) {
      return new_build_refusal("copy",
                               "cannot remove " + shown(f.target) + ": " + removed.message());
    }
  }
  return copy_and_publish(f, steps, log);
}

// Ends the registration of a copy being written, however the writing ended.
class WritingMark {
 public:
  WritingMark(CopyRegistry& registry, std::filesystem::path target)
      : registry_(registry), target_(std::move(target)) {}
  WritingMark(const WritingMark&) = delete;
  WritingMark& operator=(const WritingMark&) = delete;
  ~WritingMark() {
    if (!done_) (void)end();
  }
  // Takes the registry lock, ends the registration and leaves the lock held for the caller.
  Guarded<CopyRegistryState>::Lock end() {
    auto locked = registry_.state.lock_ignoring_poison();
    locked->being_written.erase(target_);
    done_ = true;
    registry_.written.notify_all();
    return locked;
  }

 private:
  CopyRegistry& registry_;
  std::filesystem::path target_;
  bool done_ = false;
};

// The adoption under the copy registry: waits for another writer of the target, refuses while a
// hand-over is frozen, decides whether the target is in use, makes the copy ready and claims it.
// The registry lock covers the frozen test, the in-use decision and the claim,
// and the target stays registered as being written from the decision to the claim: the cleaner
// spares it, a host start from it waits, and a hand-over freeze gives up as it would on the held
// lock. Checking, copying and publishing take seconds for a large build and run outside the
// lock, so releasing or claiming other host copies is not held up meanwhile.
LockedOutcome adopt_locked(CopyRegistry& registry, const Facts& f, const AdoptionSteps& steps,
                           const Log& log) {
  const std::filesystem::path target(f.target);
  bool in_use = false;
  {
    auto locked = registry.state.lock_ignoring_poison();
    // Only one adoption runs per keeper; another writer of the same copy is waited for all the
    // same, as its held lock would have been.
    locked.wait(registry.written,
                [&](CopyRegistryState& s) { return s.being_written.count(target) == 0; });
    if (locked->frozen) {
      return {new_build_refusal("copy", "the keeper is handing itself over to another keeper"), {}};
    }
    in_use = copy_in_use(registry, *locked, f);
    locked->being_written.insert(target);
  }
  WritingMark mark(registry, target);
  auto refusal = make_ready_copy(f, in_use, steps, log);
  auto locked = mark.end();
  if (refusal) return {std::move(refusal), {}};
  return {std::nullopt, claim_host_copy(registry, *locked, target, target / "host")};
}

}  // namespace

BuildRefusal new_build_refusal(std::string code, std::string message) {
  return BuildRefusal{std::move(message), std::move(code)};
}

BuildRefusal content_refusal_message(const VerifyError& error, const std::string& bundle_content,
                                     bool while_copying) {
  const std::string msg = error.message();
  auto unreadable = [&] {
    return new_build_refusal("content", "the new build's content at " + shown(bundle_content) +
                                            " is incomplete or unreadable: " + msg);
  };
  auto copy_failed = [&] {
    return new_build_refusal("copy", "could not copy the new build's content: " + msg);
  };
  switch (error.kind) {
    case VerifyError::Kind::AlreadyExists:
      return copy_failed();
    case VerifyError::Kind::Missing:
      return unreadable();
    case VerifyError::Kind::Io: {
      if (!while_copying) return unreadable();
      const std::string_view ctx = error.text;
      const bool reads_the_build = ctx.starts_with("open ") || ctx.starts_with("stat ") ||
                                   (ctx.starts_with("read ") && !ctx.starts_with("read back"));
      return reads_the_build ? unreadable() : copy_failed();
    }
    default:
      return new_build_refusal("content", "the new build's content at " + shown(bundle_content) +
                                              " is not what the project signed: " + msg);
  }
}

std::optional<std::string> read_highest_started(
    const Result<std::optional<std::string>, VersionError>& read, const std::string& path,
    const Log& log) {
  if (read.ok()) return read.value();
  log("ignoring an unreadable " + shown(path) + ": " + read.error().message());
  return std::nullopt;
}

std::optional<BuildRefusal> downgrade_refusal(const Result<void, VersionError>& checked) {
  if (checked.ok()) return std::nullopt;
  const VersionError& e = checked.error();
  if (e.kind == VersionError::Kind::OlderThanStarted) {
    return new_build_refusal("downgrade", "Norvanta " + e.text + " is older than " + e.detail +
                                              ", which has already run here; an older version "
                                              "starts only when rolled back on purpose");
  }
  return new_build_refusal("content", e.message());
}

bool same_file_list(const std::vector<VerifiedFile>& a, const std::vector<VerifiedFile>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

void refuse_build(KeeperState& state, const BuildSource& requested, const BuildRefusal& refusal,
                  const Log& log) {
  log("the keeper stays on its build: the new build's content was refused (" + refusal.code +
      "): " + refusal.message);
  auto shared = state.shared.lock();
  if (!shared) return;
  KeeperShared& s = **shared;
  s.switching = false;
  SwapView view;
  view.phase = SwapPhase::kFailed;
  view.target = requested;
  view.from = s.source;
  view.message = refusal.message;
  view.rolled_back = false;
  view.refused = refusal.code;
  view.started_at = unix_seconds_now();
  s.swap = std::move(view);
  broadcast_status(state, s);
}

void adopt_build(const AdoptionInput& input, const AdoptionSteps& steps) {
  KeeperState& state = *input.state;
  const Log log = steps.log ? steps.log : Log([](std::string_view t) { keeper_log(t); });
  auto refuse = [&](const BuildRefusal& r) { refuse_build(state, input.requested, r, log); };

  auto keys = load_builtin_keys();
  if (!keys.ok()) {
    return refuse(
        new_build_refusal("content", "the built-in keys are unreadable: " + keys.message()));
  }
  const ContentExpectation expect{platform_name(), std::nullopt};

  if (!input.bundle_content) {
    return refuse(new_build_refusal(
        "no-content", "the new build names no bundle to take its signed content from"));
  }
  const std::string& bundle = *input.bundle_content;
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse(new_build_refusal("no-content",
                                    "the new build carries no signed content at " + shown(bundle)));
  }

  const std::string content_root = (std::filesystem::path(state.data_dir) / "content").string();
  bool inside = is_inside(bundle, content_root);
  if (!inside) {
    const std::string b = canonical_or_same(bundle);
    const std::string r = canonical_or_same(content_root);
    inside = is_inside(b, r);
  }
  if (inside) {
    return refuse(new_build_refusal(
        "content", shown(bundle) + " is inside the folder the keeper copies into"));
  }

  auto first = verify_content_dir(bundle, *keys, expect);
  if (!first.ok()) return refuse(content_refusal_message(first.error(), bundle, false));
  const VerifiedManifest& manifest = first->manifest;

  bool has_keeper = false;
  bool has_host = false;
  for (const VerifiedFile& f : manifest.files) {
    if (f.path == "norvanta-keeper" && f.executable) has_keeper = true;
    if (f.path == "host/main.mjs") has_host = true;
  }
  if (!has_keeper) {
    return refuse(
        new_build_refusal("content", "the new build's content has no executable norvanta-keeper"));
  }
  if (!has_host) {
    return refuse(new_build_refusal("content", "the new build's content has no host/main.mjs"));
  }

  const std::string highest = highest_started_path(state.data_dir);
  const auto recorded = read_highest_started(read_version_file(highest), highest, log);
  if (auto r = downgrade_refusal(check_not_older(manifest.app_version, recorded))) {
    return refuse(*r);
  }

  std::vector<std::string> state_dirs;
  if (auto shared = state.shared.lock()) {
    const KeeperShared& s = **shared;
    std::optional<BuildSource> switch_target;
    if (s.switching && s.swap) switch_target = s.swap->target;
    state_dirs = build_dirs_in_use(s.source, s.desired, switch_target);
  }

  const std::string target = content_version_dir(state.data_dir, manifest.app_version);
  const Facts facts{state.data_dir, bundle, target, *keys, expect, *first, state_dirs};
  LockedOutcome outcome = adopt_locked(*state.copies, facts, steps, log);
  if (outcome.refusal) return refuse(*outcome.refusal);
  CopyClaim claim = std::move(*outcome.claim);

  BuildSource build =
      read_build_info(target + "/host", input.requested.bundle_path, manifest.app_version);

  if (state.copies->carried && same_path(*state.copies->carried, target)) {
    log("the keeper already runs " + shown(target));
    auto shared = state.shared.lock();
    if (shared) {
      KeeperShared& s = **shared;
      if (input.then_switch && (!s.source || !same_build(*s.source, build))) {
        shared.reset();
        if (steps.start_switch) {
          steps.start_switch(input.state, std::move(build));
        } else {
          refuse(new_build_refusal("copy", "host switches are not available in this build"));
        }
      } else {
        s.switching = false;
        broadcast_status(state, s);
      }
    }
  } else {
    log("verified Norvanta " + manifest.app_version + " into " + shown(target) +
        "; handing the keeper over to it");
    if (steps.hand_over) {
      steps.hand_over(input.state, target + "/norvanta-keeper", std::move(build),
                      input.then_switch);
    } else {
      refuse(new_build_refusal("copy", "handing the keeper over is not available in this build"));
    }
  }
  release_host_copy(claim);
}

void run_switch_adoption(std::shared_ptr<KeeperState> state,
                         std::optional<std::string> bundle_content, BuildSource requested,
                         AdoptionSteps steps) {
  adopt_build(
      AdoptionInput{std::move(state), std::move(bundle_content), std::move(requested), true},
      steps);
}

void run_upgrade_adoption(std::shared_ptr<KeeperState> state,
                          std::optional<std::string> bundle_content,
                          std::optional<BuildSource> requested, AdoptionSteps steps) {
  BuildSource build;
  if (requested) build = std::move(*requested);
  adopt_build(AdoptionInput{std::move(state), std::move(bundle_content), std::move(build), false},
              steps);
}

}  // namespace nv
