/*
 * Works out which build a host folder holds, where builds lie on disk, and copies folder trees. A
 * build's identity is read from bundle-info.json, with substitutes for what is missing, and two
 * builds are compared by the name their host copy would get. The path questions rest on
 * path_components, which splits text without looking at the disk; where links may matter, the
 * paths are made canonical first. The tree copy works relative to open folder descriptors and
 * stops at the first error, leaving what it has already written.
 */
#include "keeper/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/fs_tree.h"
#include "base/io.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/syscall.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/version.h"
#include "keeper/host_copies.h"

namespace nv {
namespace {

bool is_regular_file_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The modification time of main.mjs as decimal seconds since the epoch; nothing when it cannot
// be read or lies before the epoch.
std::optional<std::string> main_mjs_stamp(const std::string& host_dir) {
  struct stat st {};
  if (::stat(join_path(host_dir, "main.mjs").c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return std::to_string(st.st_mtim.tv_sec);
}

// A file that is missing, unreadable, not UTF-8 or not JSON gives nothing, and the caller falls
// back to its defaults. Valid JSON that is not an object does pass, so the caller has to check for
// that.
std::optional<Json> read_bundle_info(const std::string& host_dir) {
  auto text = read_file(join_path(host_dir, "bundle-info.json"));
  if (!text.ok() || !utf8_valid(*text)) return std::nullopt;
  auto value = parse_json(*text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The version when `rest` (components after the content root) is exactly "<version>/host".
std::optional<std::string> version_of_rest(const std::vector<std::string_view>& root,
                                           const std::vector<std::string_view>& host) {
  // For the root "/d/content" (3 components) the host "/d/content/1.2.0/host" has 5: the version
  // is at index 3 and "host" at index 4. A path that is deeper or shorter fails on the size alone,
  // which also keeps the indexes below in range.
  if (host.size() != root.size() + 2) return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i) {
    if (root[i] != host[i]) return std::nullopt;
  }
  std::string_view version = host[root.size()];
  std::string_view last = host[root.size() + 1];
  if (version == "/" || version == "." || version == ".." || last != "host") return std::nullopt;
  if (!utf8_valid(version) || !parse_version(version).ok()) return std::nullopt;
  return std::string(version);
}

// ---- copy_tree ----

Result<void> copy_bytes(int from, int to) {
  bool use_range = true;
  char buf[1 << 16];
  for (;;) {
    if (use_range) {
      // Null offsets make the call use and advance both descriptors' own positions, so when it
      // gives up part way the read loop below carries on at the same byte. Each call asks for at
      // most 1 GiB; larger files take several rounds.
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These errors mean that this pair of files or this system cannot do a range copy, which
      // plain reads and writes still can. Any other error is a real failure.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return last_os_error();
      }
      use_range = false;
    }
    ssize_t n = retry_eintr([&] { return ::read(from, buf, sizeof buf); });
    if (n < 0) return last_os_error();
    if (n == 0) return {};
    NV_TRY(write_all_fd(to, std::string_view(buf, static_cast<size_t>(n))));
  }
}

Result<void> copy_file_at(int src_dir, int dst_dir, const char* name, const std::string& shown) {
  // The entry may have changed since the caller looked at it: O_NOFOLLOW fails on a link,
  // O_NONBLOCK keeps the open from waiting on a pipe, and the type is checked again on the open
  // descriptor.
  int in = retry_eintr(
      [&] { return ::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (in < 0) return last_os_error();
  UniqueFd src(in);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return Error(shown + " is not a regular file");
  // O_EXCL makes an existing name an error instead of overwriting it. The file stays private to
  // its owner until its contents are complete.
  int out = retry_eintr([&] {
    return ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (out < 0) return last_os_error();
  UniqueFd dst(out);
  NV_TRY(copy_bytes(src.get(), dst.get()));
  // Set on the descriptor after the copy, since the umask trims the mode given to openat but not
  // this one. The mask drops the set-id and sticky bits: 04755 becomes 0755.
  if (::fchmod(dst.get(), st.st_mode & 0777) != 0) return last_os_error();
  return {};
}

// Takes src.
Result<void> copy_contents(UniqueFd src, int dst_dir, const std::string& shown) {
  DirStream dir(std::move(src));
  if (!dir.valid()) return last_os_error();
  const int src_dir = dir.fd();
  // A null entry means either the end of the folder or a failed read; err tells them apart after
  // the loop.
  int err = 0;
  while (const dirent* entry = dir.next(&err)) {
    const char* name = entry->d_name;
    std::string entry_shown = shown + "/" + name;
    struct stat st {};
    if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
    if (S_ISDIR(st.st_mode)) {
      // Folders in the copy are made for the owner alone, whatever mode the source folder has.
      // Each level of nesting keeps a source and a destination descriptor open until its entries
      // are done.
      if (::mkdirat(dst_dir, name, 0700) != 0) return last_os_error();
      auto from = NV_TRY(open_dir_at(src_dir, name));
      auto to = NV_TRY(open_dir_at(dst_dir, name));
      NV_TRY(copy_contents(std::move(from), to.get(), entry_shown));
    } else if (S_ISLNK(st.st_mode)) {
      // readlinkat cuts a long target without saying so, so a result that fills the buffer is not
      // trusted. A 10-byte target gets 11 bytes, and n = 10 proves it whole; if the link grew or
      // its size was reported as 0, the buffer doubles until there is room to spare.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      for (;;) {
        ssize_t n = ::readlinkat(src_dir, name, target.data(), target.size());
        if (n < 0) return last_os_error();
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      // The link is recreated with its text unchanged, so a relative target is resolved from its
      // new place in the copy.
      if (::symlinkat(target.c_str(), dst_dir, name) != 0) return last_os_error();
    } else if (S_ISREG(st.st_mode)) {
      NV_TRY(copy_file_at(src_dir, dst_dir, name, entry_shown));
    } else {
      return Error(entry_shown + " is not a regular file");
    }
  }
  if (err != 0) return os_error(err);
  return {};
}

}  // namespace

BuildSource read_build_info(const std::string& host_dir, std::optional<std::string> bundle_path,
                            std::optional<std::string> version) {
  BuildSource b;
  std::optional<Json> info = read_bundle_info(host_dir);
  // These point into `info` and are valid only while it lives; null means the key is absent.
  const Json* commit = nullptr;
  const Json* built_at = nullptr;
  const Json* protocol = nullptr;
  if (info && info->is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = info->find(key);
      return it == info->end() ? nullptr : &*it;
    };
    commit = find("commit");
    built_at = find("builtAt");
    protocol = find("protocolVersion");
  }
  // A commit of nothing but white space counts as missing. Trimming serves the test alone: the
  // value is stored as written.
  if (commit != nullptr && commit->is_string() &&
      !trim_unicode_space(commit->get_ref<const std::string&>()).empty()) {
    b.commit = commit->get<std::string>();
  } else {
    b.commit = "unknown";
  }
  if (built_at != nullptr && built_at->is_string()) {
    b.built_at = built_at->get<std::string>();
  } else {
    b.built_at = main_mjs_stamp(host_dir);
  }
  // A negative, fractional or non-numeric value leaves protocol_version as BuildSource sets it.
  if (protocol != nullptr) {
    if (protocol->is_number_unsigned()) {
      b.protocol_version = static_cast<uint32_t>(protocol->get<uint64_t>());
    } else if (protocol->is_number_integer() && protocol->get<int64_t>() >= 0) {
      b.protocol_version = static_cast<uint32_t>(protocol->get<int64_t>());
    }
  }
  b.version = std::move(version);
  b.bundle_path = std::move(bundle_path);
  b.host_dir = utf8_lossy(host_dir);
  return b;
}

bool same_build(const BuildSource& a, const BuildSource& b) {
  // Only commit and build time take part: version, bundle path, folder and protocol may differ
  // between builds that count as the same.
  return host_copy_name(a.commit, a.built_at) == host_copy_name(b.commit, b.built_at);
}

bool is_host_folder(const std::string& dir) {
  return is_regular_file_followed(join_path(dir, "main.mjs")) &&
         is_regular_file_followed(join_path(dir, "bundle-info.json"));
}

std::string content_version_dir(const std::string& data_dir, std::string_view version) {
  // An absolute right-hand side would replace everything to its left, so `version` must be a
  // relative name. version_of_rest supplies a single component.
  return (std::filesystem::path(data_dir) / "content" / std::filesystem::path(version)).string();
}

std::string highest_started_path(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "content" / "highest-started").string();
}

// Compares the paths as written first, which needs no disk access, and resolves links only when
// that fails. The result is built from data_dir as given, not from its canonical form: with /a
// linked to /real, data_dir "/a" and host "/real/content/1.2.0/host" give "/a/content/1.2.0".
std::optional<std::string> content_version_of_host(const std::string& data_dir,
                                                   const std::string& host_dir) {
  std::string root = join_path(data_dir, "content");
  auto version = version_of_rest(path_components(root), path_components(host_dir));
  if (!version) {
    auto root_c = canonical_path(root);
    auto host_c = canonical_path(host_dir);
    if (!root_c || !host_c) return std::nullopt;
    version = version_of_rest(path_components(*root_c), path_components(*host_c));
  }
  if (!version) return std::nullopt;
  return content_version_dir(data_dir, *version);
}

// The executable's place wins over bundle_path: "/x/Foo.app/Contents/MacOS/nv" gives
// "/x/Foo.app/Contents/Resources/content". An executable that is not directly in a folder named
// "MacOS" falls through to bundle_path, and with neither the answer is kNone. Nothing here checks
// that the folder exists.
BundleContent content_dir_of_bundle(bool runs_from_signed_content,
                                    const std::optional<std::string>& keeper_exe,
                                    const std::optional<std::string>& bundle_path) {
  if (!runs_from_signed_content) return {BundleContent::Kind::kNotApplicable, {}};
  if (keeper_exe) {
    auto comps = path_components(*keeper_exe);
    // The executable, its folder "MacOS" and that folder's parent.
    if (comps.size() >= 3 && comps[comps.size() - 2] == "MacOS") {
      std::filesystem::path parent;
      for (size_t i = 0; i + 2 < comps.size(); ++i) parent /= std::filesystem::path(comps[i]);
      return {BundleContent::Kind::kFolder, (parent / "Resources" / "content").string()};
    }
  }
  if (bundle_path) {
    return {BundleContent::Kind::kFolder,
            (std::filesystem::path(*bundle_path) / "Contents" / "Resources" / "content").string()};
  }
  return {BundleContent::Kind::kNone, {}};
}

// Searches from the end, so the innermost bundle wins: "/A.app/B.app/Contents" gives
// "/A.app/B.app". A component that is just ".app" does not count, and a path without a bundle
// comes back unchanged.
std::string bundle_root(const std::string& path) {
  auto comps = path_components(path);
  for (size_t n = comps.size(); n > 0; --n) {
    std::string_view name = comps[n - 1];
    if (name == "/" || name == "." || name == "..") continue;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".app") {
      std::filesystem::path ancestor;
      for (size_t i = 0; i < n; ++i) ancestor /= std::filesystem::path(comps[i]);
      return ancestor.string();
    }
  }
  return path;
}

Result<void> copy_tree(const std::string& source, const std::string& dest) {
  // Fails when dest already exists, so a copy is never merged into an older folder; the parent has
  // to exist.
  if (::mkdir(dest.c_str(), 0700) != 0) return last_os_error();
  // The source itself may be a link to a folder. Links found further down are copied as links and
  // not followed.
  auto from = NV_TRY(open_dir_at(AT_FDCWD, source.c_str(), FollowLink::kYes));
  auto to = NV_TRY(open_dir_at(AT_FDCWD, dest.c_str()));
  return copy_contents(std::move(from), to.get(), utf8_lossy(source));
}

// The parts are views into `path`, so the string behind it must outlive the result. "/a//b/./c/"
// gives "/", "a", "b", "c" and "./a" gives ".", "a"; ".." is kept as it is, and an empty path
// gives no parts.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  bool first = out.empty();
  // A path that ends in "/" brings i to path.size(): that round finds an empty part, drops it and
  // steps past the end.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // "." counts only as the very first component of a relative path.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
    i = slash + 1;
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal text settles it cheaply; otherwise "/a/b/" and "/a//b" still match by their components.
  // Links and ".." are not resolved.
  return a.native() == b.native() || path_components(a.native()) == path_components(b.native());
}

bool folder_holds(const std::string& outer, const std::string& inner) {
  // Kept in named strings because the component lists below are views into them.
  const std::string o = canonical_or_same(outer);
  const std::string i = canonical_or_same(inner);
  const auto oc = path_components(o);
  const auto ic = path_components(i);
  // Compares whole components, so "/a/b" holds "/a/b/c" and itself but not "/a/bc". The size test
  // comes first because std::equal would otherwise read past the end of a shorter inner path.
  return ic.size() >= oc.size() && std::equal(oc.begin(), oc.end(), ic.begin());
}

Result<void> remove_file_at(const std::string& path) {
  // Removes a link itself and not its target. A file that is already gone is reported as an error,
  // so a caller that does not mind has to sort that case out.
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

}  // namespace nv
