// Opening content without following links: the content folder, listed files opened one component
// at a time relative to it, and bounded reads of the manifest and signature files. Every
// descriptor is close-on-exec and closed on every path; a folder descriptor passed in stays the
// caller's. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "content_verify/verify_error.h"

namespace nv {

inline constexpr std::string_view kManifestName = "content-manifest.json";
inline constexpr std::string_view kSignatureName = "content-manifest.json.sig";
inline constexpr uint64_t kManifestLimit = 16 * 1024 * 1024;
inline constexpr uint64_t kSignatureLimit = 64 * 1024;

// A read-only descriptor of the folder; links in the path are followed.
Result<UniqueFd, VerifyError> open_content_dir(std::string_view path);

// A read-only, non-blocking descriptor of the regular file at the "/"-separated relative path,
// no component of which may be a symbolic link.
Result<UniqueFd, VerifyError> open_no_follow(int dir_fd, std::string_view path);

// At most limit bytes of the file `name` in the folder ("is too large" beyond).
Result<std::string, VerifyError> read_bounded_file(int dir_fd, std::string_view name,
                                                   uint64_t limit);

}  // namespace nv
