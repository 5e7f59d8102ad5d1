// Application versions: the record, its text grammar (semantic versioning without build metadata),
// its precedence order, version files and the downgrade test. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace nv {

// One pre-release identifier: numeric (a u64) or alphanumeric (ASCII, not all digits).
using PreReleaseId = std::variant<uint64_t, std::string>;

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<PreReleaseId> pre;  // empty for a release
};

// The version failures, shaped as the content verification error kinds of the same names so
// that a verification error can carry them unchanged; the error value of the results below.
struct VersionError {
  enum class Kind { NotAVersion, OlderThanStarted, Io };
  Kind kind = Kind::NotAVersion;
  // NotAVersion: the refused text; OlderThanStarted: the candidate; Io: the context ("read
  // <path>").
  std::string text;
  // OlderThanStarted: the recorded version; Io: the cause ("<description> (os error N)").
  std::string detail;
  int os_code = 0;  // Io from the system: the errno

  static VersionError not_a_version(std::string text);
  static VersionError older_than_started(std::string candidate, std::string recorded);
  static VersionError io(std::string context, std::string cause, int os_code);

  // "\"1.2\" is not a version", "1.0.0-rc.1 is older than 1.0.0, which has already run",
  // "read /p: Permission denied (os error 13)".
  std::string message() const;
  Error to_error() const { return Error(message(), os_code); }
};

// Parses the text exactly as given (nothing trimmed); NotAVersion carries the whole input.
Result<Version, VersionError> parse_version(std::string_view text);

// Semantic-versioning precedence.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Nothing when the file does not exist; else its trimmed text when that is a version.
Result<std::optional<std::string>, VersionError> read_version_file(const std::string& path);

// Fails with OlderThanStarted when the candidate is lower than the recorded version; either text
// that does not parse fails with NotAVersion.
Result<void, VersionError> check_not_older(std::string_view candidate,
                                           const std::optional<std::string>& recorded);

}  // namespace nv
