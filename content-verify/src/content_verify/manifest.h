// Signed content manifests: the signature file is checked over the manifest's exact bytes before
// a single byte of the manifest is parsed; then the manifest's format, platform, shell version,
// application version and listed paths are checked. Plain functions without shared state; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "content_verify/crypto.h"
#include "content_verify/keys.h"
#include "content_verify/verify_error.h"

namespace nv {

// What the caller expects of the content.
struct ContentExpectation {
  std::string platform;
  std::optional<uint64_t> shell_version;  // nothing: "minShellVersion" is not compared
};

struct VerifiedFile {
  std::string path;  // as listed
  uint64_t size = 0;
  Sha256Digest sha256{};
  bool executable = false;

  bool operator==(const VerifiedFile&) const = default;
};

struct VerifiedManifest {
  std::string app_version;
  std::string platform;
  std::vector<VerifiedFile> files;  // in manifest order
  std::string key_id;
  uint64_t min_shell_version = 0;
};

// Success, or BadPath with the first problem of a listed path.
Result<void, VerifyError> check_listed_path(std::string_view path);

// 64 lower-case hex digits to 32 bytes; ManifestMalformed otherwise.
Result<Sha256Digest, VerifyError> parse_sha256_hex(std::string_view path, std::string_view hex);

Result<VerifiedManifest, VerifyError> verify_manifest(std::string_view manifest,
                                                      std::string_view signature,
                                                      const std::vector<BuiltinKey>& keys,
                                                      const ContentExpectation& expect);

struct VerifiedContent {
  VerifiedManifest manifest;
  std::string manifest_bytes;  // exactly as read
};

// Reads both files of the content folder without following links and verifies them.
Result<VerifiedContent, VerifyError> verify_content_dir(std::string_view dir,
                                                        const std::vector<BuiltinKey>& keys,
                                                        const ContentExpectation& expect);

}  // namespace nv
