/*
 * Builds the folders, keys and signatures that the content tests run on, and reads back modes,
 * bytes and descriptor counts. Folder setup runs from make_signed_content through make_dirs,
 * write_files and write_file, and signing comes last because it works on the files already there.
 * Setup that cannot create, write or sign something throws std::runtime_error, which ends the
 * test, while verify_copy_publish returns its errors so that tests can examine them.
 */
#include "signed_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/fs_tree.h"
#include "content_verify/content_files.h"

namespace nv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
  // template must be a writable string, and path_ is taken only afterwards.
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nv-cv-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  (void)remove_tree_forcibly(path_);
}

// Unlinking first means a symlink or read-only file at the path is replaced, not written through,
// and O_EXCL insists on a new file. The umask can strip bits from the mode given to open, for
// example 0666 to 0644 under 022, so fchmod sets it exactly.
void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // A short write counts as failure. The result is kept so that the descriptor is closed before
  // throwing.
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::fchmod(fd, mode);
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::string read_whole(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void make_dirs(const std::string& path) {
  // Searching from index 1 skips a leading slash, which would give an empty first part. For
  // "/tmp/x/y" the parts are "/tmp", "/tmp/x" and, once no slash is left, the whole path, after
  // which the loop ends.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create " + part);
    }
    if (slash == std::string::npos) break;
  }
}

void write_files(const std::string& dir, const std::vector<FileSpec>& files) {
  for (const FileSpec& f : files) {
    const std::string full = dir + "/" + f.path;
    // The joined path always has a slash, so rfind finds one and the parent is at least dir
    // itself.
    make_dirs(full.substr(0, full.rfind('/')));
    write_file(full, f.bytes, f.executable ? 0755 : 0644);
  }
}

std::vector<FileSpec> small_content() {
  return {
      {"norvanta-keeper", "#!/bin/sh\necho keeper\n", true},
      {"host/main.mjs", "console.log('host');\n", false},
      {"host/lib/util.mjs", std::string(300000, 'u'), false},
      {"assets/readme.txt", "read me\n", false},
  };
}

std::vector<BuiltinKey> keys_of(const content_sign::KeyPair& current,
                                const content_sign::KeyPair& next) {
  // Goes through a document's text, so test keys pass the same loader as any other keys document.
  auto keys = load_keys_from_document(
      content_sign::keys_document(current.public_key, next.public_key, "test", "2026-01-01"));
  if (!keys.ok()) throw std::runtime_error(keys.error().message());
  return keys.value();
}

void make_signed_content(const std::string& dir, const std::vector<FileSpec>& files,
                         const content_sign::KeyPair& key, const std::string& version) {
  make_dirs(dir);
  write_files(dir, files);
  auto r = content_sign::sign_folder(dir, key, version, "linux-x64", 0);
  if (!r.ok()) throw std::runtime_error(r.message());
}

void sign_manifest_into(const std::string& dir, const std::string& manifest,
                        const content_sign::KeyPair& key) {
  // The text is not checked, so a test can sign a manifest that sign_folder would not produce. The
  // signature covers exactly the bytes written.
  write_file(dir + "/" + std::string(kManifestName), manifest);
  write_file(dir + "/" + std::string(kSignatureName),
             content_sign::signature_file_text(manifest, key));
}

ContentExpectation linux_expectation() {
  return ContentExpectation{platform_name(), std::nullopt};
}

size_t open_fd_count() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // opendir holds a descriptor of its own while the folder is read, and it appears in the listing.
  return n - 1;  // the listing's own descriptor
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined gives 0, the same as a file with no mode bits set.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Result<VerifiedManifest, VerifyError> verify_copy_publish(const std::string& source,
                                                          const std::vector<BuiltinKey>& keys,
                                                          const std::string& content_root) {
  auto verified = verify_content_dir(source, keys, linux_expectation());
  if (!verified.ok()) return std::move(verified).error();
  auto src = open_content_dir(source);
  if (!src.ok()) return std::move(src).error();
  auto sig = read_bounded_file(src->get(), kSignatureName, kSignatureLimit);
  if (!sig.ok()) return std::move(sig).error();
  // A reference into verified, which therefore must stay alive and unmoved until the end.
  const std::string& v = verified->manifest.app_version;
  const std::string temp = content_root + "/." + v + ".partial-test";
  const std::string target = content_root + "/" + v;
  // An existing folder of this name makes mkdir fail, and the early return leaves it untouched;
  // the cleanup below removes only a folder made by this call.
  if (::mkdir(temp.c_str(), 0700) != 0) return VerifyError::io("create " + temp, errno);
  auto copied = copy_verified_content(src->get(), verified->manifest.files, temp,
                                      verified->manifest_bytes, *sig);
  // The outcome of the copy is handed on without a check here, so the single test of published
  // decides whether the temporary folder is removed.
  auto published = publish_content_copy(copied, temp, target, verified->manifest);
  if (!published.ok()) {
    (void)remove_tree_forcibly(temp);
    return std::move(published).error();
  }
  return verified->manifest;
}

}  // namespace nv::test
