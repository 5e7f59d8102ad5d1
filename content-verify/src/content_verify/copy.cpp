/*
 * Copies listed files into a temporary folder, hashing the bytes on their way, reads the copy back
 * and renames it into place; it also judges a copy that already exists. copy_verified_content must
 * finish first, and its result is handed to publish_content_copy, which renames nothing when the
 * copying failed. for_each_in_manifest_order runs the per-file work of both copying and checking,
 * and its threads share an index counter and the lowest failed index. check_copied_content stands
 * apart from that sequence and goes through the manifest, the listed files and the names in the
 * tree.
 */
#include "content_verify/copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/fs_tree.h"
#include "base/guarded.h"
#include "base/io.h"
#include "base/os_error.h"
#include "base/syscall.h"
#include "base/utf8.h"
#include "content_verify/content_files.h"

namespace nv {
namespace {

size_t slashes(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// Files are copied and read back by a few threads at once: hashing dominates the cost and one
// core hashes at a fraction of the disk's speed. The result is the one a copy in manifest order
// gives: a file is started only while no earlier file has failed, every file before the first
// failure is finished, and that first failure in manifest order is returned.
constexpr unsigned kMaxCopyThreads = 4;

// hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. With 2 files
// on 8 cores the result is 2; with no files it is 0, and the calling thread still runs the worker
// once and finds nothing to do.
unsigned copy_threads(size_t files) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>({kMaxCopyThreads, cores, files}));
}

// Runs each(i, buffer) for every index; each thread has its own kCopyChunk buffer.
Result<void, VerifyError> for_each_in_manifest_order(
    size_t count,
    const std::function<Result<void, VerifyError>(size_t, std::vector<char>&)>& each) {
  // One slot per index, written by the one thread that drew the index and read after the joins, so
  // the slots need no lock.
  std::vector<std::optional<VerifyError>> errors(count);
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failed{count};
  auto work = [&] {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      const size_t i = next.fetch_add(1);
      // Indices are drawn in rising order, so when 5 fails, 0 to 4 have already been drawn. If 3
      // is still running it goes on to its end, and a failure there replaces 5 as the result,
      // while an index above 5 drawn after the failure is not started.
      if (i >= count || i > first_failed.load()) return;
      auto r = each(i, buf);
      if (r.ok()) continue;
      errors[i] = std::move(r).error();
      size_t seen = first_failed.load();
      // Lowers first_failed to i but never raises it. A lost exchange reloads seen, so the loop
      // ends as soon as another thread has recorded a smaller index.
      while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
      }
    }
  };
  const unsigned threads = copy_threads(count);
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  const size_t failed = first_failed.load();
  if (failed < count) return std::move(*errors[failed]);
  return {};
}

// Opens the folder holding `path` below root, one component at a time, never through a link.
Result<UniqueFd> open_parent(int root, std::string_view path) {
  UniqueFd current;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', start)) {
    const std::string name(path.substr(start, slash - start));
    auto next = NV_TRY(open_dir_at(current.valid() ? current.get() : root, name.c_str()));
    current = std::move(next);
    start = slash + 1;
  }
  // A path without a slash lies directly in root; a duplicate is returned so that the caller can
  // close the result while root stays open.
  if (!current.valid()) return UniqueFd::duplicate_of(root);
  return current;
}

std::string base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// O_EXCL makes an existing name, a link included, an error instead of a file to overwrite. Mode
// 0600 holds while the content is written; the callers set the read-only mode through the
// descriptor afterwards.
Result<UniqueFd> create_file_at(int dir, const std::string& name) {
  int fd = retry_eintr([&] {
    return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return last_os_error();
  return UniqueFd(fd);
}

// Creates every folder of the path below root that this copy has not met yet, parents first.
// `made` is shared by the copying threads.
Result<void, VerifyError> make_parents(int root, std::string_view path,
                                       Guarded<std::set<std::string>>& made) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder(path.substr(0, slash));
    // The lock is held from the lookup to the insert, so a folder found in the set has already
    // been created for the thread that finds it. For "a/b/c.txt" the rounds handle "a" and then
    // "a/b".
    auto seen = made.lock_ignoring_poison();
    if (seen->count(folder) != 0) continue;
    if (::mkdirat(root, folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return VerifyError::io("create " + folder, errno);
    }
    seen->insert(std::move(folder));
  }
  return {};
}

// Streams one file through a single buffer: the bytes hashed are the very bytes written, not a
// second read of the source. The parent folders must exist already, which make_parents sees to. A
// failure midway leaves a partial file in the destination.
Result<void, VerifyError> copy_one(int source_dir, int dest_root, const VerifiedFile& file,
                                   std::vector<char>& buf) {
  auto src = open_no_follow(source_dir, file.path);
  if (!src.ok()) return std::move(src).error();
  const std::string create_ctx = "create the copy of " + file.path;
  auto parent = open_parent(dest_root, file.path);
  if (!parent.ok()) return VerifyError::io(create_ctx, parent.error().os_code());
  auto dst = create_file_at(parent->get(), base_name(file.path));
  if (!dst.ok()) return VerifyError::io(create_ctx, dst.error().os_code());
  Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(src->get(), buf.data(), buf.size()); });
    if (n < 0) return VerifyError::io("read " + file.path, errno);
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Checked before the write, so no more than file.size bytes reach the copy. The size reported
    // for a longer source is the count read so far, not its full length.
    if (total > file.size) return VerifyError::wrong_size(file.path, total, file.size);
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    hash.update(chunk);
    if (auto w = write_all_fd(dst->get(), chunk); !w.ok()) {
      return VerifyError::io_text("write the copy of " + file.path, w.error().message(),
                                  w.error().os_code());
    }
  }
  if (total != file.size) return VerifyError::wrong_size(file.path, total, file.size);
  if (hash.finish() != file.sha256) return VerifyError::wrong_hash(file.path);
  // Flushed with the whole file system at the end of the copy, not one file at a time.
  if (::fchmod(dst->get(), file.executable ? 0555 : 0444) != 0) {
    return VerifyError::io("finish the copy of " + file.path, errno);
  }
  return {};
}

Result<void, VerifyError> write_top_file(int root, std::string_view name, std::string_view bytes) {
  const std::string n(name);
  auto fail = [&](const Error& e) {
    return VerifyError::io_text("write " + n, e.message(), e.os_code());
  };
  auto fd = create_file_at(root, n);
  if (!fd.ok()) return fail(fd.error());
  if (auto w = write_all_fd(fd->get(), bytes); !w.ok()) return fail(w.error());
  if (::fchmod(fd->get(), 0444) != 0) return fail(last_os_error());
  return {};
}

// Walks recursively with two names per folder: shown is the path for messages, prefix the name
// relative to the top. With prefix "img", entry "a.png" is looked up in expected as "img/a.png".
// The walk finds extra names and links; finding that a listed file is absent is left to the
// per-file reads.
Result<void, VerifyError> list_tree_at(int dir_fd, const std::string& shown,
                                       const std::string& prefix,
                                       const std::set<std::string>& expected) {
  // DirStream takes over the descriptor it is given, so it gets a duplicate and dir_fd stays the
  // caller's.
  auto dup = UniqueFd::duplicate_of(dir_fd);
  if (!dup.ok()) return VerifyError::io("list " + shown, dup.error().os_code());
  DirStream dir(std::move(dup).value());
  if (!dir.valid()) return VerifyError::io("list " + shown, errno);
  int err = 0;
  while (const dirent* e = dir.next(&err)) {
    const std::string name = utf8_lossy(e->d_name);
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (expected.count(rel) == 0) return VerifyError::copy_changed(rel);
    struct stat st {};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return VerifyError::io("stat " + rel, errno);
    }
    if (S_ISLNK(st.st_mode)) return VerifyError::symlink(rel);
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_dir_at(dir.fd(), e->d_name);
      if (!sub.ok()) return VerifyError::io("list " + shown + "/" + name, sub.error().os_code());
      if (auto r = list_tree_at(sub->get(), shown + "/" + name, rel, expected); !r.ok()) return r;
    }
  }
  // The loop ends on a null entry both at the end of the folder and on an error; err tells the two
  // apart.
  if (err != 0) return VerifyError::io("list " + shown, err);
  return {};
}

}  // namespace

std::vector<std::string> copy_folders_deepest_first(const std::vector<VerifiedFile>& files) {
  std::set<std::string> folders;
  for (const VerifiedFile& f : files) {
    for (size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      folders.insert(f.path.substr(0, slash));
    }
  }
  // The set gives byte order and the stable sort keeps it among equal depths. Files "a/b/x", "a/y"
  // and "c/z" give a, a/b, c here and a/b, a, c after the sort.
  std::vector<std::string> out(folders.begin(), folders.end());  // byte order
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return slashes(a) > slashes(b);
  });
  return out;
}

Result<ReadBack, VerifyError> read_back_copy(int fd, const VerifiedFile& file) {
  std::vector<char> buf(kCopyChunk);
  return read_back_into(fd, file, buf);
}

// Reads from the descriptor's current position, so the file must be freshly opened. A file that is
// too long ends in an error, but a shorter one returns its real size, so callers have to compare
// both size and digest.
Result<ReadBack, VerifyError> read_back_into(int fd, const VerifiedFile& file,
                                             std::vector<char>& buf) {
  Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) return VerifyError::io("read back " + file.path, errno);
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > file.size) return VerifyError::copy_changed(file.path);
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return ReadBack{total, hash.finish()};
}

// Folders turn read-only after all names have been created in them, as a 0555 folder refuses new
// entries to an ordinary user. The flush comes last so that it covers the modes too.
Result<void, VerifyError> copy_verified_content(int source_dir,
                                                const std::vector<VerifiedFile>& files,
                                                const std::string& dest,
                                                std::string_view manifest_bytes,
                                                std::string_view signature_bytes) {
  auto root = open_content_dir(dest);
  if (!root.ok()) return std::move(root).error();
  Guarded<std::set<std::string>> made;
  auto copied = for_each_in_manifest_order(files.size(), [&](size_t i, std::vector<char>& buf) {
    // Has to come first: copy_one opens the parent folder and does not create it.
    if (auto r = make_parents(root->get(), files[i].path, made); !r.ok()) return r;
    return copy_one(source_dir, root->get(), files[i], buf);
  });
  if (!copied.ok()) return copied;
  if (auto r = write_top_file(root->get(), kManifestName, manifest_bytes); !r.ok()) return r;
  if (auto r = write_top_file(root->get(), kSignatureName, signature_bytes); !r.ok()) return r;

  // Read back through a fresh open of the folder, as anything else would see the copy.
  auto again = open_content_dir(dest);
  if (!again.ok()) return std::move(again).error();
  auto read = for_each_in_manifest_order(
      files.size(), [&](size_t i, std::vector<char>& buf) -> Result<void, VerifyError> {
        const VerifiedFile& f = files[i];
        auto fd = open_no_follow(again->get(), f.path);
        if (!fd.ok()) return std::move(fd).error();
        auto back = read_back_into(fd->get(), f, buf);
        if (!back.ok()) return std::move(back).error();
        if (back->size != f.size || back->sha256 != f.sha256)
          return VerifyError::copy_changed(f.path);
        return {};
      });
  if (!read.ok()) return read;

  for (const std::string& folder : copy_folders_deepest_first(files)) {
    auto fd = open_dir_at(again->get(), folder.c_str());
    if (!fd.ok()) return VerifyError::io("open " + folder, fd.error().os_code());
    if (::fchmod(fd->get(), 0555) != 0) return VerifyError::io("chmod " + folder, errno);
  }
  // One flush of the whole destination file system: every file, folder and mode above is on disk
  // before the copy can be published, and thousands of small flushes would hold the caller's
  // lock for tens of seconds.
  if (::syncfs(again->get()) != 0) return VerifyError::io("sync the copy", errno);
  return {};
}

// Opens the folder before the rename, so the later steps act on that same folder whatever its name
// then refers to. Both paths must lie on one file system, since a rename cannot cross to another.
Result<void, VerifyError> publish_content_copy(const Result<void, VerifyError>& copied,
                                               const std::string& temp, const std::string& target,
                                               const VerifiedManifest& manifest) {
  if (!copied.ok()) return copied.error();
  auto folder = open_content_dir(temp);
  if (!folder.ok()) return std::move(folder).error();
  // RENAME_NOREPLACE refuses even an empty folder at target, which a plain rename would replace.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return VerifyError::already_exists(target);
    return VerifyError::io("rename into " + target, err);
  }
  {
    // Flushing the parent folder is what makes the new name itself durable. "data/x" gives "data",
    // "/x" gives "/" and "x" gives ".". A failure here is ignored and does not undo the
    // publication.
    const size_t slash = target.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd >= 0) {
      (void)::fsync(pfd);
      ::close(pfd);
    }
  }

  auto finish = [&]() -> Result<void, VerifyError> {
    // Set after the rename, because moving a folder to another parent needs write permission on
    // the folder itself.
    if (::fchmod(folder->get(), 0555) != 0) return VerifyError::io("chmod the copy", errno);
    std::set<std::string> top = {std::string(kManifestName), std::string(kSignatureName)};
    // Just the first component counts at this level: "img/a.png" adds "img", and "app.js", with no
    // slash, adds itself.
    for (const VerifiedFile& f : manifest.files) top.insert(f.path.substr(0, f.path.find('/')));
    auto dup = UniqueFd::duplicate_of(folder->get());
    if (!dup.ok()) return VerifyError::io("list the copy", dup.error().os_code());
    DirStream dir(std::move(dup).value());
    if (!dir.valid()) return VerifyError::io("list the copy", errno);
    int err = 0;
    while (const dirent* e = dir.next(&err)) {
      const std::string name = utf8_lossy(e->d_name);
      if (top.count(name) == 0) return VerifyError::copy_changed(name);
    }
    if (err != 0) return VerifyError::io("list the copy", err);
    return {};
  };
  auto done = finish();
  if (!done.ok()) {
    // Undo the publication, but only of what is still our copy under that name.
    struct stat ours {};
    struct stat there {};
    // Device and inode number together identify the folder, so another one found under the name is
    // left alone, and lstat keeps a link at target from being taken for what it points to. The
    // error from finish is returned whether or not the removal works.
    if (::fstat(folder->get(), &ours) == 0 && ::lstat(target.c_str(), &there) == 0 &&
        ours.st_dev == there.st_dev && ours.st_ino == there.st_ino) {
      (void)remove_tree_forcibly(target);
    }
  }
  return done;
}

// For "a/b/c" the set gains "a/b/c", "a" and "a/b", so the tree walk accepts the folders as well
// as the files.
std::set<std::string> expected_copy_names(const std::vector<VerifiedFile>& files) {
  std::set<std::string> names = {std::string(kManifestName), std::string(kSignatureName)};
  for (const VerifiedFile& f : files) {
    names.insert(f.path);
    for (size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      names.insert(f.path.substr(0, slash));
    }
  }
  return names;
}

Result<void, VerifyError> list_copy_tree(const std::string& folder, const std::string& prefix,
                                         const std::set<std::string>& expected) {
  auto fd = open_dir_at(AT_FDCWD, folder.c_str());
  if (!fd.ok()) return VerifyError::io("list " + folder, fd.error().os_code());
  return list_tree_at(fd->get(), folder, prefix, expected);
}

// Checks the signed manifest first, then the mode and content of the listed files, then the names
// in the tree, and last compares with manifest_bytes. A damaged copy is therefore reported as not
// verifying even when its manifest also differs.
Result<void> check_copied_content(const std::string& copy, const std::vector<BuiltinKey>& keys,
                                  const ContentExpectation& expect,
                                  std::string_view manifest_bytes) {
  auto check = [&]() -> Result<std::string, VerifyError> {
    auto verified = verify_content_dir(copy, keys, expect);
    if (!verified.ok()) return std::move(verified).error();
    auto root = open_content_dir(copy);
    if (!root.ok()) return std::move(root).error();
    const std::vector<VerifiedFile>& files = verified->manifest.files;
    auto each = for_each_in_manifest_order(
        files.size(), [&](size_t i, std::vector<char>& buf) -> Result<void, VerifyError> {
          const VerifiedFile& f = files[i];
          auto fd = open_no_follow(root->get(), f.path);
          if (!fd.ok()) return std::move(fd).error();
          struct stat st {};
          if (::fstat(fd->get(), &st) != 0) return VerifyError::io("stat " + f.path, errno);
          // Matches the modes copy_one sets: 0444 has neither kind of bit, 0555 has the execute
          // bits. A file at 0644 keeps 0200 under the write mask and counts as changed.
          const bool writable = (st.st_mode & 0222) != 0;
          const bool exec = (st.st_mode & 0111) != 0;
          if (writable || exec != f.executable) return VerifyError::copy_changed(f.path);
          auto back = read_back_into(fd->get(), f, buf);
          if (!back.ok()) return std::move(back).error();
          // read_back_into has already refused a longer file, so a shorter one is the case that
          // remains.
          if (back->size < f.size) return VerifyError::wrong_size(f.path, back->size, f.size);
          if (back->sha256 != f.sha256) return VerifyError::wrong_hash(f.path);
          return {};
        });
    if (!each.ok()) return std::move(each).error();
    if (auto r = list_copy_tree(copy, "", expected_copy_names(verified->manifest.files)); !r.ok()) {
      return std::move(r).error();
    }
    return std::move(verified->manifest_bytes);
  };
  auto found = check();
  if (!found.ok()) return Error("does not verify (" + found.error().message() + ")");
  // Compared byte for byte, so a validly signed manifest with the same entries but other spacing
  // still counts as different.
  if (*found != manifest_bytes) return Error("holds a differently signed manifest");
  return {};
}

}  // namespace nv
