// Test support: private temporary folders, small signed content folders made with keys generated
// for the test, key lists, open-descriptor counts and the whole verify-copy-publish path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "content_verify/copy.h"
#include "content_verify/keys.h"
#include "content_verify/manifest.h"
#include "sign.h"

namespace nv::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it, read-only or not.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct FileSpec {
  std::string path;
  std::string bytes;
  bool executable = false;
};

void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string read_whole(const std::string& path);
// mkdir -p with mode 0755.
void make_dirs(const std::string& path);

// Writes the files (folders made as needed) into dir.
void write_files(const std::string& dir, const std::vector<FileSpec>& files);

// The usual small content: norvanta-keeper (executable), host/main.mjs, host/lib/util.mjs,
// assets/readme.txt.
std::vector<FileSpec> small_content();

// The key list of a document holding these two keys.
std::vector<BuiltinKey> keys_of(const content_sign::KeyPair& current,
                                const content_sign::KeyPair& next);

// Writes files into dir and signs them (content-manifest.json and .sig).
void make_signed_content(const std::string& dir, const std::vector<FileSpec>& files,
                         const content_sign::KeyPair& key, const std::string& version = "1.4.0");

// Writes the given manifest text and its signature by key into dir.
void sign_manifest_into(const std::string& dir, const std::string& manifest,
                        const content_sign::KeyPair& key);

ContentExpectation linux_expectation();

// Entries of /proc/self/fd.
size_t open_fd_count();

// Mode bits (& 07777) of the path, not following a link.
mode_t mode_of(const std::string& path);

// verify_content_dir, then a copy into "<content_root>/.<v>.partial-test" (0700) and its
// publication as "<content_root>/<v>"; the temporary folder is removed on failure.
Result<VerifiedManifest, VerifyError> verify_copy_publish(const std::string& source,
                                                          const std::vector<BuiltinKey>& keys,
                                                          const std::string& content_root);

}  // namespace nv::test
