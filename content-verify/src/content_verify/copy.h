// The verified copy of signed content into the data folder: every file hashed while it is copied
// and compared with the manifest, read back, flushed and made read-only, then published under its
// final name by a rename that never replaces anything; and the test of a copy that is already
// there. No locks and no shared state; files are copied and read back by a few threads of the
// call's own, with the result a copy in manifest order gives.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "content_verify/manifest.h"

namespace nv {

inline constexpr size_t kCopyChunk = 256 * 1024;

// The folders a copy of these files passes through, in the order they are made read-only:
// deepest first, byte order among folders of equal depth.
std::vector<std::string> copy_folders_deepest_first(const std::vector<VerifiedFile>& files);

// Copies the listed files from the source folder into dest (an existing, empty folder), then the
// manifest and its signature, reads everything back and makes files and folders read-only (dest
// itself keeps its mode). On failure dest is left for the caller to remove.
Result<void, VerifyError> copy_verified_content(int source_dir,
                                                const std::vector<VerifiedFile>& files,
                                                const std::string& dest,
                                                std::string_view manifest_bytes,
                                                std::string_view signature_bytes);

struct ReadBack {
  uint64_t size = 0;
  Sha256Digest sha256{};
};
// Reads the open copy of `file` to its end, stopping with CopyChanged past the listed size.
Result<ReadBack, VerifyError> read_back_copy(int fd, const VerifiedFile& file);
// The same with the caller's chunk buffer (kCopyChunk bytes).
Result<ReadBack, VerifyError> read_back_into(int fd, const VerifiedFile& file,
                                             std::vector<char>& buf);

// Renames the finished temporary folder onto target without replacing anything, makes it 0555
// and checks its top level; a failure after the rename removes the published folder again when
// it is still the copy. `copied` is the result of copy_verified_content.
Result<void, VerifyError> publish_content_copy(const Result<void, VerifyError>& copied,
                                               const std::string& temp, const std::string& target,
                                               const VerifiedManifest& manifest);

// Every name a copy of the manifest may hold: both manifest files, every listed path and every
// folder on the way to one.
std::set<std::string> expected_copy_names(const std::vector<VerifiedFile>& files);

// Walks the folder (prefix: its relative name, empty at the top) without following links:
// CopyChanged for a name that is not expected, Symlink for a link.
Result<void, VerifyError> list_copy_tree(const std::string& folder, const std::string& prefix,
                                         const std::set<std::string>& expected);

// Whether an existing copy is intact and holds exactly manifest_bytes; the error is the reason
// ("does not verify (...)", "holds a differently signed manifest").
Result<void> check_copied_content(const std::string& copy, const std::vector<BuiltinKey>& keys,
                                  const ContentExpectation& expect,
                                  std::string_view manifest_bytes);

}  // namespace nv
