// The keeper's host copies: the copy registry that counts who runs from which copy folder, the
// claims on it, the copy of a build's host folder into the data folder, and the cleaner that
// removes copies nothing runs from. The registry is shared by every keeper thread; its one lock
// is held across a claim, across writing a host copy and across a whole cleaning run, so a copy
// is never written while the cleaner removes copies. An adopted content copy, which can take
// seconds, is written outside the lock but registered in it for the whole time (being_written):
// the cleaner spares it, a host that would run from it waits for it, and a hand-over freeze waits
// for it as it waits for the lock.
//
// Lock order: the registry lock before the keeper-state lock (only the cleaner nests them, when
// it asks for the builds in use); never take the registry lock while holding the state lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "keeper/build_source.h"

namespace nv {

// Orders paths by their components, so "a//b" and "a/b/" name one key.
struct PathComponentsLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// What the registry lock guards.
struct CopyRegistryState {
  // Copy folder (<data>/content/<version> or <data>/hosts/<name>) to its number of users; an
  // entry exists only while its count is above zero.
  std::map<std::filesystem::path, uint64_t, PathComponentsLess> claims;
  // Set while a hand-over passes the keeper on: no copy is written or removed meanwhile.
  bool frozen = false;
  // Content copy folders that an adoption is checking, removing or writing outside the lock.
  std::set<std::filesystem::path, PathComponentsLess> being_written;
};

class CopyRegistry {
 public:
  CopyRegistry(std::string data_dir, std::optional<std::string> carried)
      : data_dir(std::move(data_dir)), carried(std::move(carried)) {}
  CopyRegistry(const CopyRegistry&) = delete;
  CopyRegistry& operator=(const CopyRegistry&) = delete;

  const std::string data_dir;
  // The content copy folder the keeper program itself runs from, when it does.
  const std::optional<std::string> carried;
  // The registry lock. A poisoned lock is used all the same (lock_ignoring_poison): the map stays
  // consistent because no operation throws half-way through changing it.
  Guarded<CopyRegistryState> state;
  // Signalled, under the lock, when a folder leaves being_written.
  std::condition_variable written;
};

// At keeper start: an empty map, not frozen.
std::shared_ptr<CopyRegistry> new_copy_registry(std::string data_dir,
                                                std::optional<std::string> carried);

// One counted use of a copy folder, owned by whoever runs a host from it. Released exactly once:
// explicitly, or when dropped. The registry must outlive its claims (it lives as long as the
// keeper). Dropping an unreleased claim takes the registry lock: never drop one while holding it.
class CopyClaim {
 public:
  CopyClaim(CopyClaim&& other) noexcept;
  CopyClaim& operator=(CopyClaim&& other) noexcept;
  CopyClaim(const CopyClaim&) = delete;
  CopyClaim& operator=(const CopyClaim&) = delete;
  ~CopyClaim();

  std::filesystem::path key;     // the counted copy folder
  std::filesystem::path folder;  // the folder the host runs from (key, or key/host)
  bool released() const { return registry_ == nullptr; }

 private:
  friend CopyClaim claim_host_copy(CopyRegistry&, CopyRegistryState&, std::filesystem::path,
                                   std::filesystem::path);
  friend void release_host_copy(CopyClaim&);
  friend void release_host_copy_locked(CopyClaim&, CopyRegistryState&);
  CopyClaim(CopyRegistry* registry, std::filesystem::path key, std::filesystem::path folder)
      : key(std::move(key)), folder(std::move(folder)), registry_(registry) {}
  CopyRegistry* registry_ = nullptr;  // null once released or moved from
};

// With the registry lock held by the caller (`locked` is its guarded state): counts one more
// user of key.
CopyClaim claim_host_copy(CopyRegistry& registry, CopyRegistryState& locked,
                          std::filesystem::path key, std::filesystem::path folder);

// Takes the registry lock and releases the claim unless it is already released.
void release_host_copy(CopyClaim& claim);
// The same for a caller that holds the registry lock.
void release_host_copy_locked(CopyClaim& claim, CopyRegistryState& locked);

// The folder name of a build's host copy under <data>/hosts: the commit trimmed, every character
// but ASCII letters, digits and "-" made "_", "unknown" when nothing else is left; "unknown" and
// "-dirty" names get "-" and the digits of builtAt ("nostamp" without any).
std::string host_copy_name(std::string_view commit, const std::optional<std::string>& built_at);

// The folder a build's host runs from, claimed, holding the registry lock throughout: the host
// folder itself when it is the host/ folder of a content copy in the data folder (once no
// adoption is writing that copy), else the copy
// <data>/hosts/<host_copy_name>, reused when present and otherwise written through a temporary
// ".tmp-<name>-<pid>" folder and a rename. Fails with the texts of the host launch.
Result<CopyClaim> copy_host_folder(CopyRegistry& registry, const BuildSource& build);

// ---- The cleaner ----

struct CleanOptions {
  // Wait before the run (QV_KEEPER_CLEAN_HOLD_MS); nothing: no wait and no log line.
  std::optional<uint64_t> hold_ms;
  // A folder being written stays while its modification time is younger than this.
  std::chrono::seconds young_age{600};
  // The keeper log; "[keeper] " lines on standard error when empty.
  std::function<void(std::string_view)> log;

  static CleanOptions from_environment();
};

// The hold of QV_KEEPER_CLEAN_HOLD_MS's value: an unsigned decimal after trimming white space,
// one leading "+" allowed; nothing otherwise (also for a missing value).
std::optional<uint64_t> parse_clean_hold(const char* value);

// The build folders the keeper is using, in the cleaner's order: copyDir and hostDir of the
// running build, of the desired build and, during a switch, of the switch's target.
std::vector<std::string> build_dirs_in_use(const std::optional<BuildSource>& source,
                                           const BuildSource& desired,
                                           const std::optional<BuildSource>& switch_target);

// One cleaning run: after the hold, under the registry lock (nothing at all while frozen), removes
// every entry of <data>/hosts and every content copy of <data>/content that no claim, no build in
// use (build_dirs, called under the registry lock; the keeper takes its state lock inside it) and
// not the keeper's own content copy keeps, sparing ".tmp-" and ".…partial-…" folders younger than
// young_age. Logs "removed unused host copies: a, b, content/1.0.0" when it removed anything and
// returns that list. Errors pass silently; the next run tries again.
std::vector<std::string> remove_unused_copies(
    CopyRegistry& registry, const std::function<std::vector<std::string>()>& build_dirs,
    const CleanOptions& options);

}  // namespace nv
