/*
 * Counts the users of each host copy folder, gives a build a folder to run its host from and
 * deletes copies that nothing counts or names. copy_host_folder hands out a CopyClaim, and the
 * count behind it in CopyRegistryState::claims keeps the folder from remove_unused_copies until
 * the claim is released or destroyed. Both work under the registry lock and give up when frozen is
 * set. A new copy is written beside its destination and gets its final name by a rename, so a
 * half-written folder never carries a name that a later launch would reuse.
 */
#include "keeper/host_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "base/build_text.h"
#include "base/fs_tree.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "base/version.h"
#include "keeper/source.h"

namespace nv {
namespace {

constexpr std::string_view kFrozenText = "the keeper is handing itself over to another keeper";

// Follows links, and any failure of stat reads as missing: a dangling link as well as a folder
// that may not be searched.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the folder and its missing parents, each with mode 0700.
Result<void> make_folders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Iterating "/a/b/" gives "/", "a", "b" and an empty last part; the root and the empty part
    // need no mkdir.
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return last_os_error();
  }
  // EEXIST above also comes back for a plain file of that name. In mid-path the next mkdir then
  // fails, but for the last component only this check finds it.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return {};
}

// The names in a folder (not "." and ".."); nothing when it cannot be listed. A read error ends
// the listing with what was read so far.
std::optional<std::vector<std::string>> list_names(const std::string& dir) {
  auto fd = open_dir_at(AT_FDCWD, dir.c_str(), FollowLink::kYes);
  if (!fd.ok()) return std::nullopt;
  DirStream stream(std::move(fd).value());
  if (!stream.valid()) return std::nullopt;
  std::vector<std::string> names;
  int err = 0;
  while (const dirent* e = stream.next(&err)) names.emplace_back(e->d_name);
  return names;
}

// Whether the path's modification time (links followed) lies less than `age` before now and not
// after it; nothing when it cannot be read.
std::optional<bool> is_young(const std::string& path, std::chrono::seconds age) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto now = std::chrono::system_clock::now();
  // With an age of 600 s, a change 599 s ago is young and one 600 s ago is not. A time in the
  // future is not young either, so it does not protect an entry from the cleaner.
  return mtime <= now && now - mtime < age;
}

// A folder is removed with everything in it, anything else (a symbolic link included, whatever
// it points to) is unlinked.
bool remove_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return remove_tree_forcibly(path).ok();
  return ::unlink(path.c_str()) == 0;
}

// The last component of a keep-list path when its parent is `parent`.
std::optional<std::string_view> name_under(std::string_view path, std::string_view parent) {
  // Only a direct child matches: "/d/hosts/x" gives "x" under "/d/hosts", while "/d/hosts/x/host"
  // gives nothing because its parent is "/d/hosts/x".
  auto comps = path_components(path);
  if (comps.empty()) return std::nullopt;
  std::string_view name = comps.back();
  if (name == "/" || name == "." || name == "..") return std::nullopt;
  comps.pop_back();
  if (comps != path_components(parent)) return std::nullopt;
  return name;
}

void default_log(std::string_view text) {
  log_line(kTagKeeper, text);
}

}  // namespace

bool PathComponentsLess::operator()(const std::filesystem::path& a,
                                    const std::filesystem::path& b) const {
  return path_components(a.native()) < path_components(b.native());
}

std::shared_ptr<CopyRegistry> new_copy_registry(std::string data_dir,
                                                std::optional<std::string> carried) {
  return std::make_shared<CopyRegistry>(std::move(data_dir), std::move(carried));
}

// ---- Claims ----

CopyClaim::CopyClaim(CopyClaim&& other) noexcept
    : key(std::move(other.key)),
      folder(std::move(other.folder)),
      registry_(std::exchange(other.registry_, nullptr)) {}

// Releases the claim held so far, which takes the registry lock, so never assign over a live claim
// with that lock held. Without the self-assignment test a claim assigned to itself would lose its
// count.
CopyClaim& CopyClaim::operator=(CopyClaim&& other) noexcept {
  if (this != &other) {
    release_host_copy(*this);
    key = std::move(other.key);
    folder = std::move(other.folder);
    registry_ = std::exchange(other.registry_, nullptr);
  }
  return *this;
}

// A released or moved-from claim has a null registry_, so destroying it takes no lock.
CopyClaim::~CopyClaim() {
  release_host_copy(*this);
}

CopyClaim claim_host_copy(CopyRegistry& registry, CopyRegistryState& locked,
                          std::filesystem::path key, std::filesystem::path folder) {
  // Count first: the next line moves key away. A key not yet in the map starts at 0 and becomes 1
  // here.
  ++locked.claims[key];
  return CopyClaim(&registry, std::move(key), std::move(folder));
}

// Clearing registry_ first makes a second release do nothing. The entry is erased when its count
// falls from 1 to 0, because the cleaner keeps every key in the map without looking at the count.
void release_host_copy_locked(CopyClaim& claim, CopyRegistryState& locked) {
  if (claim.registry_ == nullptr) return;
  claim.registry_ = nullptr;
  auto it = locked.claims.find(claim.key);
  if (it == locked.claims.end()) return;
  if (--it->second == 0) locked.claims.erase(it);
}

// The null test must come before the lock, which is reached through registry_.
void release_host_copy(CopyClaim& claim) {
  if (claim.registry_ == nullptr) return;
  auto lock = claim.registry_->state.lock_ignoring_poison();
  release_host_copy_locked(claim, *lock);
}

// ---- Host copies ----

std::string host_copy_name(std::string_view commit, const std::optional<std::string>& built_at) {
  std::string_view trimmed = trim_unicode_space(commit);
  std::string name;
  for (size_t i = 0; i < trimmed.size();) {
    // Example: "v1.2é-dirty" becomes "v1_2_-dirty", the two bytes of "é" giving one "_"; with a
    // builtAt of "12:34" the final name is "v1_2_-dirty-1234".
    auto c = static_cast<unsigned char>(trimmed[i]);
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(keep ? static_cast<char>(c) : '_');
    // One "_" per character: skip the continuation bytes of a multi-byte one.
    ++i;
    if (c >= 0xC0) {
      while (i < trimmed.size() && (static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) ++i;
    }
  }
  // An empty name also ends up here, since the search finds nothing in it.
  if (name.find_first_not_of('_') == std::string::npos) name = "unknown";
  bool dirty = name.size() >= 6 && name.compare(name.size() - 6, 6, "-dirty") == 0;
  // copy_host_folder reuses a copy by its name alone. These names do not pin down what was built,
  // so the digits of the build time keep such builds apart.
  if (name == "unknown" || dirty) {
    std::string digits;
    if (built_at) {
      for (char c : *built_at) {
        if (c >= '0' && c <= '9') digits.push_back(c);
      }
    }
    name += "-" + (digits.empty() ? std::string("nostamp") : digits);
  }
  return name;
}

Result<CopyClaim> copy_host_folder(CopyRegistry& registry, const BuildSource& build) {
  auto lock = registry.state.lock_ignoring_poison();
  if (lock->frozen) return Error(std::string(kFrozenText));
  if (!build.host_dir) return Error("this build has no host folder to copy");
  const std::string& host_dir = *build.host_dir;
  auto missing_main = [&] { return Error("no host in " + host_dir + " (main.mjs is missing)"); };

  if (auto content = content_version_of_host(registry.data_dir, host_dir)) {
    // A copy an adoption is still writing is run once it is finished, as if its writer held the
    // lock; a freeze cannot start meanwhile, but is checked again all the same.
    std::filesystem::path key(*content);
    // The wait gives up the lock while it sleeps, which lets the adoption take its folder out of
    // being_written and signal. That gap is why frozen is tested again below.
    lock.wait(registry.written,
              [&](CopyRegistryState& s) { return s.being_written.count(key) == 0; });
    if (lock->frozen) return Error(std::string(kFrozenText));
    // Looked at only after the wait, because an adoption may have been removing or rewriting this
    // very folder.
    if (!path_exists(join_path(host_dir, "main.mjs"))) return missing_main();
    // Key and folder differ here: the count goes to the whole content copy, which is what the
    // cleaner compares, while the host runs from the folder inside it.
    return claim_host_copy(registry, *lock, *content, host_dir);
  }

  const std::string name = host_copy_name(build.commit, build.built_at);
  const std::string hosts = join_path(registry.data_dir, "hosts");
  const std::string dest = join_path(hosts, name);
  // Comes before any look at the source, so a build whose own host folder has lost main.mjs still
  // starts from an existing copy.
  if (is_host_folder(dest)) return claim_host_copy(registry, *lock, dest, dest);
  if (!path_exists(join_path(host_dir, "main.mjs"))) return missing_main();
  // Otherwise the copy would be written inside the tree being copied.
  if (folder_holds(host_dir, registry.data_dir)) {
    return Error("the host folder " + host_dir + " holds the data folder " + registry.data_dir +
                 ", into which it would be copied; move the data folder out of it");
  }
  if (auto made = make_folders(hosts); !made.ok()) {
    return Error("cannot create " + utf8_lossy(hosts) + ": " + made.message(),
                 made.error().os_code());
  }
  // Lies in hosts itself so that the rename stays within one folder. The process id keeps two
  // processes from writing to the same place, and a leftover of the same name is removed first.
  const std::string temp = join_path(hosts, ".tmp-" + name + "-" + std::to_string(::getpid()));
  (void)remove_tree_forcibly(temp);
  if (auto copied = copy_tree(host_dir, temp); !copied.ok()) {
    return Error("copying the host from " + host_dir + " failed: " + copied.message(),
                 copied.error().os_code());
  }
  // Tested before the old destination is removed, so an incomplete copy never takes the final
  // name.
  if (!is_host_folder(temp)) {
    (void)remove_tree_forcibly(temp);
    return Error("the copy of " + host_dir + " is incomplete");
  }
  (void)remove_tree_forcibly(dest);
  // A rename onto a folder that is not empty fails, hence the removal just before.
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    // The temporary folder stays for the cleaner, which spares young ".tmp-" entries.
    int err = errno;
    return Error("cannot move the host copy into place: " + os_error_text(err), err);
  }
  // The lock has been held since before the copying, so no cleaning run can fall between the
  // rename and this claim.
  return claim_host_copy(registry, *lock, dest, dest);
}

// ---- The cleaner ----

std::optional<uint64_t> parse_clean_hold(const char* value) {
  return build_text::parse_u64_value(value);
}

// Only the hold is read; young_age keeps its default and the empty log falls back to default_log.
CleanOptions CleanOptions::from_environment() {
  CleanOptions o;
  o.hold_ms = parse_clean_hold(std::getenv("QV_KEEPER_CLEAN_HOLD_MS"));
  return o;
}

std::vector<std::string> build_dirs_in_use(const std::optional<BuildSource>& source,
                                           const BuildSource& desired,
                                           const std::optional<BuildSource>& switch_target) {
  std::vector<std::string> dirs;
  auto add = [&](const BuildSource& b) {
    if (b.copy_dir) dirs.push_back(*b.copy_dir);
    if (b.host_dir) dirs.push_back(*b.host_dir);
  };
  if (source) add(*source);
  add(desired);
  if (switch_target) add(*switch_target);
  return dirs;
}

std::vector<std::string> remove_unused_copies(
    CopyRegistry& registry, const std::function<std::vector<std::string>()>& build_dirs,
    const CleanOptions& options) {
  // The conditional yields a temporary function object; binding it to a const reference keeps it
  // alive to the end of this function.
  const auto& log = options.log ? options.log : std::function<void(std::string_view)>(default_log);
  if (options.hold_ms) {
    log("holding " + std::to_string(*options.hold_ms) +
        "ms before removing unused host copies (QV_KEEPER_CLEAN_HOLD_MS)");
    // Sleeps before the lock is taken, so claims and copies go on during the hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(*options.hold_ms));
  }

  const std::string& data = registry.data_dir;
  const std::string hosts = join_path(data, "hosts");
  const std::string content = join_path(data, "content");
  std::vector<std::string> removed;
  {
    auto lock = registry.state.lock_ignoring_poison();
    if (lock->frozen) return {};

    std::vector<std::string> keep;
    for (const auto& [folder, count] : lock->claims) keep.push_back(folder.string());
    for (const auto& folder : lock->being_written) keep.push_back(folder.string());
    if (registry.carried) keep.push_back(*registry.carried);
    if (build_dirs) {
      for (const std::string& dir : build_dirs()) {
        // Turns a host folder inside a content copy into the copy's folder, since name_under
        // accepts direct children only: "/d/content/1.0.0/host" becomes "/d/content/1.0.0" and
        // keeps "1.0.0". A folder elsewhere stays as it is and matches nothing.
        keep.push_back(content_version_of_host(data, dir).value_or(dir));
      }
    }

    std::set<std::string> kept_hosts;
    std::set<std::string> kept_content;
    for (const std::string& path : keep) {
      // Converted just as the listed names are below, so both sides compare alike.
      if (auto name = name_under(path, hosts)) kept_hosts.insert(utf8_lossy(*name));
      if (auto name = name_under(path, content); name && utf8_valid(*name)) {
        kept_content.insert(std::string(*name));
      }
    }

    if (auto names = list_names(hosts)) {
      for (const std::string& raw : *names) {
        std::string name = utf8_lossy(raw);
        if (kept_hosts.count(name) != 0) continue;
        // Built from the raw bytes, because the converted name may not exist on disk.
        std::string path = join_path(hosts, raw);
        if (name.rfind(".tmp-", 0) == 0) {
          // The registry lock binds this process alone; the age is what spares a temporary folder
          // that another process may be filling.
          auto young = is_young(path, options.young_age);
          // An entry whose age cannot be read is passed over until a later run.
          if (!young || *young) continue;
        }
        if (remove_entry(path)) removed.push_back(name);
      }
    }

    if (auto names = list_names(content)) {
      for (const std::string& name : *names) {
        if (!utf8_valid(name)) continue;
        std::string path = join_path(content, name);
        struct stat st {};
        // Unlike in hosts, files and symbolic links are left alone here.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        bool candidate = false;
        if (name[0] == '.') {
          if (name.find(".partial-") != std::string::npos) {
            auto young = is_young(path, options.young_age);
            candidate = !young.value_or(false);
          }
        } else if (parse_version(name).ok()) {
          // A folder whose name is neither a version nor a dotted partial name is never a
          // candidate.
          candidate = kept_content.count(name) == 0;
        }
        if (candidate && remove_tree_forcibly(path).ok()) removed.push_back("content/" + name);
      }
    }
  }

  // Runs after the lock's scope has ended, so the log function is not called under the registry
  // lock.
  if (!removed.empty()) {
    std::string line = "removed unused host copies: ";
    for (size_t i = 0; i < removed.size(); ++i) {
      if (i > 0) line += ", ";
      line += removed[i];
    }
    log(line);
  }
  return removed;
}

}  // namespace nv
