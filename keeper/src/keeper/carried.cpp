// The carried keeper copy (see carried.h). Calling thread.
#include "keeper/carried.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs_tree.h"
#include "base/io.h"
#include "base/json_read.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/syscall.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/version.h"
#include "content_verify/content_files.h"
#include "content_verify/crypto.h"
#include "content_verify/verify_error.h"
#include "keeper/args.h"
#include "keeper/source.h"

namespace nv {
namespace {

// Bytes per read when hashing or copying, so a file of any size passes through one 65536-byte
// buffer.
constexpr size_t kHashBlock = 64 * 1024;
// Both the file name at the top of the copy and the manifest path carries_build looks up; the
// source program may be named differently.
constexpr std::string_view kKeeperName = "norvanta-keeper";
// Must match the "host" folder that copy_out_carried creates below the copy, or carries_build
// finds no host.
constexpr std::string_view kHostInfoPath = "host/bundle-info.json";

// A link to a regular file counts; a missing path, a folder or a device does not.
bool is_regular_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder goes with remove_tree_forcibly, anything else is unlinked.
Result<void> remove_whatever(const std::string& path) {
  struct stat st {};
  // lstat sees the link itself, so a link to a folder is unlinked and its target stays. A path
  // that is already gone counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Result<void>{} : last_os_error();
  // A finished copy has 0555 folders, whose entries an ordinary user cannot unlink while the write
  // bit is missing.
  if (S_ISDIR(st.st_mode)) return remove_tree_forcibly(path);
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

// With a repeated path the first entry wins; an absent path gives nullptr.
const CarriedEntry* first_with_path(const std::vector<CarriedEntry>& files, std::string_view path) {
  for (const CarriedEntry& e : files) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// Two contents identify a build: the keeper program and the host's bundle info. Both must be
// listed and match; other entries and the executable flags play no part. Digests are compared as
// text, so letter case counts.
bool carries_build(const std::vector<CarriedEntry>& files, const ExpectedDigests& expected) {
  const CarriedEntry* keeper = first_with_path(files, kKeeperName);
  const CarriedEntry* info = first_with_path(files, kHostInfoPath);
  return keeper && info && keeper->sha256 == expected.keeper && info->sha256 == expected.host_info;
}

// Appends to out in depth-first order. Each level reads through its own duplicate of dir_fd, so
// the caller keeps its descriptor. The first error ends the whole walk, leaving the entries found
// so far in out.
Result<void> walk(int dir_fd, const std::string& prefix, std::vector<CarriedEntry>& out) {
  auto dup = NV_TRY(UniqueFd::duplicate_of(dir_fd));
  DirStream dir(std::move(dup));
  if (!dir.valid()) return last_os_error("list " + (prefix.empty() ? "." : prefix));
  std::vector<std::string> names;
  int err = 0;
  while (const dirent* e = dir.next(&err)) names.emplace_back(e->d_name);
  if (err != 0) return os_error("list " + (prefix.empty() ? "." : prefix), err);
  // Directory order is arbitrary; sorting gives the same tree the same entry order each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A backslash in a name is written as "/" too.
    std::string shown = utf8_lossy(name);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    // rel goes into entries and error texts only. The system calls take the raw name, because the
    // converted one may no longer match the file on disk.
    const std::string rel = prefix.empty() ? shown : prefix + "/" + shown;
    struct stat st {};
    // Without following links, a link is neither folder nor regular file here, so it is skipped
    // below like a pipe or a device.
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return last_os_error("stat " + rel);
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_dir_at(dir.fd(), name.c_str());
      if (!sub.ok()) return sub.error().context("open " + rel);
      NV_TRY(walk(sub->get(), rel, out));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since the stat.
    int fd = retry_eintr(
        [&] { return ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return last_os_error("open " + rel);
    UniqueFd file(fd);
    Sha256 hash;
    std::vector<char> buf(kHashBlock);
    for (;;) {
      ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
      if (n < 0) return last_os_error("read " + rel);
      if (n == 0) break;
      hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    // Any one of the three execute bits sets the flag: 0744 and 0755 give true, 0644 gives false.
    out.push_back(CarriedEntry{rel, static_cast<uint64_t>(st.st_size), to_hex(hash.finish()),
                               (st.st_mode & 0111) != 0});
  }
  return {};
}

// Files lose their write bits, folders below the top become 0555 after their contents.
Result<void> make_read_only(int dir_fd, const std::string& shown) {
  auto dup = NV_TRY(UniqueFd::duplicate_of(dir_fd));
  DirStream dir(std::move(dup));
  if (!dir.valid()) return last_os_error("list " + shown);
  int err = 0;
  while (const dirent* e = dir.next(&err)) {
    struct stat st {};
    const std::string rel = shown + "/" + utf8_lossy(e->d_name);
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return last_os_error("stat " + rel);
    }
    if (S_ISREG(st.st_mode)) {
      // The mask only clears bits: 0755 becomes 0555 and 0644 becomes 0444, so a program stays
      // executable. Set-user-ID and similar bits go too.
      if (::fchmodat(dir.fd(), e->d_name, st.st_mode & 0555, 0) != 0) {
        return last_os_error("chmod " + rel);
      }
    } else if (S_ISDIR(st.st_mode)) {
      auto sub = open_dir_at(dir.fd(), e->d_name);
      if (!sub.ok()) return sub.error().context("open " + rel);
      NV_TRY(make_read_only(sub->get(), rel));
      if (::fchmod(sub->get(), 0555) != 0) return last_os_error("chmod " + rel);
    }
  }
  if (err != 0) return os_error("list " + shown, err);
  return {};
}

// Creates to, which must not exist yet, and gives it the contents and permission bits of from. On
// failure a partly written file stays behind for the caller to remove.
Result<void> copy_file_with_mode(const std::string& from, const std::string& to) {
  UniqueFd src(retry_eintr([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!src) return last_os_error("open " + from);
  struct stat st {};
  // Taken from the open descriptor, so the mode belongs to the very file being read, even if the
  // path is replaced meanwhile.
  if (::fstat(src.get(), &st) != 0) return last_os_error("stat " + from);
  UniqueFd dst(retry_eintr([&] {
    return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!dst) return last_os_error("create " + to);
  std::vector<char> buf(kHashBlock);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(src.get(), buf.data(), buf.size()); });
    if (n < 0) return last_os_error("read " + from);
    if (n == 0) break;
    if (auto w = write_all_fd(dst.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
        !w.ok()) {
      return w.error().context("write " + to);
    }
  }
  // The mode passed to open is cut by the umask, while fchmod sets it exactly: under umask 022 a
  // 0775 source would otherwise end as 0755. Until this point the file is open to its owner only.
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return last_os_error("chmod " + to);
  return {};
}

// The pointer leads into object, so it is valid only while that object lives unchanged.
Result<const Json*> field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return missing_field_error(key);
  return &*it;
}

// All four fields are required and the first missing or mistyped one ends the parse. The path is
// taken as it stands; check_carried_copy applies stays_inside before using it.
Result<CarriedEntry> read_entry(const Json& value) {
  if (!value.is_object()) return invalid_type_error(value, "struct Entry");
  CarriedEntry e;
  e.path = NV_TRY(read_string(*NV_TRY(field(value, "path"))));
  e.size = NV_TRY(read_u64(*NV_TRY(field(value, "size"))));
  e.sha256 = NV_TRY(read_string(*NV_TRY(field(value, "sha256"))));
  e.executable = NV_TRY(read_bool(*NV_TRY(field(value, "executable"))));
  return e;
}

// Plain names only: no leading "/", no "..", no leading "." component.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  size_t start = 0;
  // The bound includes path.size(), so a trailing slash yields one last empty part, which is
  // harmless. Traced: "a/../b" is refused at its second part and "./a" at its first, while "a/./b"
  // passes because first is already false when the "." comes.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty() && part != ".") first = false;
    start = slash + 1;
  }
  return true;
}

void default_log(std::string_view line) {
  std::string text = "[keeper] " + std::string(line) + "\n";
  (void)write_all_fd(STDERR_FILENO, text);
}

}  // namespace

std::string display_refusal(const BuildRefusal& refusal) {
  return refusal.message + " (" + refusal.code + ")";
}

// Follows links and reads to the end of the file. Errors carry no path, so callers add it; they
// also make sure beforehand that the path is a regular file.
Result<std::string> sha256_file_hex(const std::string& path) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return last_os_error();
  Sha256 hash;
  std::vector<char> buf(kHashBlock);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return last_os_error();
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return to_hex(hash.finish());
}

// A link at root itself is followed, unlike those met below it. The empty prefix makes the paths
// relative to root, as the manifest needs them.
Result<std::vector<CarriedEntry>> list_files_with_digests(const std::string& root) {
  auto dir = NV_TRY(open_dir_at(AT_FDCWD, root.c_str(), FollowLink::kYes));
  std::vector<CarriedEntry> out;
  NV_TRY(walk(dir.get(), "", out));
  return out;
}

// ordered_json keeps insertion order, so the keys are written in the order they are set here.
std::string write_content_manifest(const CarriedManifest& manifest) {
  nlohmann::ordered_json doc;
  doc["format"] = manifest.format;
  doc["appVersion"] = manifest.app_version;
  doc["platform"] = manifest.platform;
  doc["minShellVersion"] = manifest.min_shell_version;
  doc["files"] = nlohmann::ordered_json::array();
  for (const CarriedEntry& e : manifest.files) {
    nlohmann::ordered_json entry;
    entry["path"] = e.path;
    entry["size"] = e.size;
    entry["sha256"] = e.sha256;
    entry["executable"] = e.executable;
    doc["files"].push_back(std::move(entry));
  }
  // Indents by two spaces and leaves non-ASCII text unescaped. The replace handler turns invalid
  // UTF-8 into U+FFFD, where the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks the shape only: every field present with its type, and no key repeated. Whether the
// entries fit the folder is decided by check_carried_copy.
Result<CarriedManifest> parse_content_manifest(std::string_view text) {
  const Json doc = NV_TRY(parse_json(text, RepeatedKeys::kRefuse));
  if (!doc.is_object()) return invalid_type_error(doc, "struct Manifest");
  CarriedManifest m;
  m.format = NV_TRY(read_u64(*NV_TRY(field(doc, "format"))));
  m.app_version = NV_TRY(read_string(*NV_TRY(field(doc, "appVersion"))));
  m.platform = NV_TRY(read_string(*NV_TRY(field(doc, "platform"))));
  m.min_shell_version = NV_TRY(read_u64(*NV_TRY(field(doc, "minShellVersion"))));
  m.files = NV_TRY(read_list(*NV_TRY(field(doc, "files")), read_entry));
  return m;
}

bool is_inside_content(const std::string& path, const std::string& data_dir) {
  namespace fs = std::filesystem;
  auto starts_with = [](const std::string& p, const std::string& root) {
    // Whole components are compared, so "/d/content2" is not taken to lie in "/d/content". The
    // size test keeps std::equal from reading past the end of a; the root itself counts as inside.
    const auto a = path_components(p);
    const auto b = path_components(root);
    return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
  };
  if (starts_with(path, data_dir + "/content")) return true;
  // The second comparison uses resolved paths, to catch a source that reaches the content folder
  // through a link.
  return starts_with(canonical_or_same(path), canonical_or_same(data_dir) + "/content");
}

// Each error text is the rest of a sentence that begins with the folder: prepare_keeper_copy puts
// the path and a space before it, as in "<copy> holds another build".
Result<void, std::string> check_carried_copy(const std::string& copy,
                                             const ExpectedDigests& expected) {
  const std::string name(kCarriedManifestName);
  // As the signed verifier reads its files: a link, a pipe or a device in its place, or a file of
  // any size, must not hang the window's start or use up its memory.
  auto folder = open_content_dir(copy);
  if (!folder.ok()) return "has no readable " + name + " (" + folder.error().message() + ")";
  auto text = read_bounded_file(folder->get(), name, kManifestLimit);
  if (!text.ok()) return "has no readable " + name + " (" + text.error().message() + ")";
  auto manifest = parse_content_manifest(*text);
  if (!manifest.ok()) return "has an unreadable " + name + " (" + manifest.message() + ")";
  // Done before any file is hashed, so a copy of another build is turned down after reading the
  // manifest alone.
  if (!carries_build(manifest->files, expected)) return std::string("holds another build");
  for (const CarriedEntry& e : manifest->files) {
    // Must come before the path is joined to copy: an entry such as "../x" would otherwise have a
    // file outside the folder examined.
    if (!stays_inside(e.path)) return "lists a path outside itself (" + e.path + ")";
    const std::string full = copy + "/" + e.path;
    struct stat st {};
    // A link is refused even when its target has the right contents. Comparing sizes first spares
    // hashing a truncated file; a change that keeps the size is left to the digest.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != e.size) {
      return "does not hold " + e.path + " as it was copied";
    }
    auto digest = sha256_file_hex(full);
    if (!digest.ok()) return "cannot read " + e.path + " (" + digest.message() + ")";
    if (*digest != e.sha256) return "holds a changed " + e.path;
  }
  return {};
}

// Fills temp in a fixed order: copy, hash what arrived, compare, write the manifest, take the
// write bits away. On failure temp is left as it is, and prepare_keeper_copy removes it.
Result<void, BuildRefusal> copy_out_carried(const std::string& temp, const CarriedSources& sources,
                                            const ExpectedDigests& expected) {
  auto failed = [&](const Error& e) {
    return new_build_refusal("copy", "could not copy the keeper and host out of " +
                                         sources.host_dir + ": " + e.message());
  };
  // mkdir fails when the name exists, so the folder is this call's own and starts empty.
  if (::mkdir(temp.c_str(), 0700) != 0) return failed(last_os_error("create " + temp));
  if (auto r = copy_file_with_mode(sources.keeper_program, temp + "/" + std::string(kKeeperName));
      !r.ok()) {
    return failed(r.error());
  }
  if (auto r = copy_tree(sources.host_dir, temp + "/host"); !r.ok()) return failed(r.error());
  // Listed before the manifest is written, so the manifest does not list itself.
  auto files = list_files_with_digests(temp);
  if (!files.ok()) return failed(files.error());
  // expected was hashed from the source before copying and these digests come from the copy, so a
  // keeper or bundle info replaced in between shows up here.
  if (!carries_build(*files, expected)) {
    return new_build_refusal(
        "content", "the build at " + sources.host_dir + " changed while it was being copied");
  }
  const bool keeper_executable =
      std::any_of(files->begin(), files->end(),
                  [](const CarriedEntry& e) { return e.path == kKeeperName && e.executable; });
  // Digests cover contents, not modes, so carries_build would accept a keeper that cannot be
  // started.
  if (!keeper_executable) {
    return new_build_refusal("content",
                             std::string(kKeeperName) + " lost its executable bit in the copy");
  }
  // The 1 is the manifest's format and the 0 its min_shell_version, by the order of the struct's
  // fields.
  CarriedManifest manifest{1, sources.version, platform_name(), 0, std::move(files).value()};
  const std::string manifest_path = temp + "/" + std::string(kCarriedManifestName);
  UniqueFd out(retry_eintr([&] {
    return ::open(manifest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0644);
  }));
  if (!out) return failed(last_os_error("create " + manifest_path));
  if (auto w = write_all_fd(out.get(), write_content_manifest(manifest)); !w.ok()) {
    return failed(w.error().context("write " + manifest_path));
  }
  out.reset();
  auto top = open_dir_at(AT_FDCWD, temp.c_str());
  if (!top.ok()) return failed(top.error());
  // Runs after the manifest is written, so that file becomes 0444 as well. temp itself keeps 0700
  // until prepare_keeper_copy has moved it.
  if (auto r = make_read_only(top->get(), temp); !r.ok()) return failed(r.error());
  return {};
}

Result<void, BuildRefusal> move_copy_into_place(const Result<void, BuildRefusal>& copied,
                                                const std::string& temp, const std::string& copy) {
  // A failed copy is passed on unchanged, without touching either folder.
  if (!copied.ok()) return copied.error();
  // Both folders lie in the content folder, so the move is a single step and no half-filled copy
  // appears under the final name. rename does not replace a folder that has entries: of several
  // windows the first wins and the others get an error.
  if (::rename(temp.c_str(), copy.c_str()) != 0) {
    return new_build_refusal("copy",
                             "cannot move the copy into place: " + last_os_error().message());
  }
  return {};
}

std::optional<std::string> prepare_keeper_copy(const CarriedCopyInputs& in) {
  auto log = [&](std::string_view line) {
    if (in.log) {
      in.log(line);
    } else {
      default_log(line);
    }
  };
  // Without a known executable or host folder there is nothing to copy, and this one case returns
  // without a log line.
  if (!in.exe || !in.host_source) return std::nullopt;
  const CarriedSources sources{
      keeper_program_path(std::filesystem::path(*in.exe).parent_path().string()), *in.host_source,
      in.app_version};
  const std::string copy = content_version_dir(in.data_dir, in.app_version);

  // A lambda so that every refusal can return early and still reach the single log call at the
  // end. Checks that change nothing on disk come first, then the existing copy, then a new one.
  auto attempt = [&]() -> Result<std::string, BuildRefusal> {
    // The version becomes part of folder names below, so it must parse before anything is created
    // or removed.
    if (!parse_version(sources.version).ok()) {
      return new_build_refusal(
          "content", sources.version + " is not a version a content folder can be named after");
    }
    if (!is_regular_following(sources.keeper_program) || !is_host_folder(sources.host_dir)) {
      return new_build_refusal("no-content", "no keeper at " + sources.keeper_program +
                                                 " or no complete host in " + sources.host_dir);
    }
    // A source inside the content folder could be the very copy that is removed further down.
    if (is_inside_content(sources.keeper_program, in.data_dir) ||
        is_inside_content(sources.host_dir, in.data_dir)) {
      return new_build_refusal(
          "content", sources.host_dir + " is already inside the folder it would be copied into");
    }
    // With the host in /opt/app and the data in /opt/app/data, the temporary folder would lie
    // inside the tree being copied.
    if (folder_holds(sources.host_dir, in.data_dir)) {
      return new_build_refusal("content", sources.host_dir + " holds the data folder " +
                                              in.data_dir + ", into which it would be copied");
    }
    // Hashed once from the source; the same pair judges an existing copy, the new one and one
    // placed by another window.
    ExpectedDigests expected;
    for (auto [file, out] :
         {std::pair{sources.keeper_program, &expected.keeper},
          std::pair{sources.host_dir + "/bundle-info.json", &expected.host_info}}) {
      auto digest = sha256_file_hex(file);
      if (!digest.ok()) {
        return new_build_refusal("content", "cannot read " + file + ": " + digest.message());
      }
      *out = std::move(digest).value();
    }
    const std::string content = in.data_dir + "/content";
    std::error_code ec;
    std::filesystem::create_directories(content, ec);
    if (ec) return new_build_refusal("copy", "cannot create " + content + ": " + ec.message());
    ::chmod(content.c_str(), 0700);

    // Does not follow links, so a dangling link under this name also counts as present and is
    // dealt with here.
    if (exists_no_follow(copy)) {
      auto checked = check_carried_copy(copy, expected);
      if (checked.ok()) {
        log(copy + " holds this build intact; starting from it");
        return copy;
      }
      // Even a damaged copy stays in place unless the caller allows replacing it, because a
      // running keeper may still use its files.
      if (!in.may_replace) {
        return new_build_refusal("in-use", copy + " " + checked.error() +
                                               ", and a keeper may run from it; restart "
                                               "Norvanta completely to start this build");
      }
      log(copy + " " + checked.error() + "; copying again");
      // The old copy has to go first, since the rename at the end cannot replace a filled folder.
      if (auto r = remove_whatever(copy); !r.ok()) {
        return new_build_refusal("copy", "cannot remove " + copy + ": " + r.message());
      }
    }

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Only the part below one second is kept: 1700000000.123456789 s gives 123456789. A clock set
    // before 1970 gives 0 instead of a negative number.
    const long long nanos =
        since_epoch.count() < 0
            ? 0
            : static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                  1000000000LL);
    // For version 1.4.0 and process 812 this may read ".1.4.0.partial-812-123456789". The process
    // id keeps windows apart, the nanoseconds repeated attempts of one process.
    const std::string temp = content + "/." + sources.version + ".partial-" +
                             std::to_string(::getpid()) + "-" + std::to_string(nanos);
    auto placed = move_copy_into_place(copy_out_carried(temp, sources, expected), temp, copy);
    // The top folder gives up its write bit only after the move, as some systems need it to rename
    // a folder. A failure to change the mode is ignored, since the copy is already complete.
    if (placed.ok()) {
      (void)::chmod(copy.c_str(), 0555);
      log("copied the keeper and host this window carries into " + copy);
      return copy;
    }
    (void)remove_whatever(temp);
    // Another window may have finished the same copy meanwhile.
    if (exists_no_follow(copy) && check_carried_copy(copy, expected).ok()) return copy;
    // No intact copy from another window either, so the reason this attempt failed is the one
    // reported.
    return std::move(placed).error();
  };

  auto result = attempt();
  if (result.ok()) return std::move(result).value();
  log("not running the keeper from a copy: " + display_refusal(result.error()));
  return std::nullopt;
}

}  // namespace nv
