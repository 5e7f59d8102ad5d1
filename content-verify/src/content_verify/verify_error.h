// The error record of content verification and of the verified copy: twenty kinds, each with the
// fields its message needs, and the message texts in one place. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/version.h"

namespace nv {

struct VerifyError {
  enum class Kind {
    Missing,
    Unusable,
    ManifestMalformed,
    SignatureFileMalformed,
    UnsupportedFormat,
    UnknownKey,
    BadSignature,
    WrongPlatform,
    ShellTooOld,
    BadPath,
    ListedTwice,
    Symlink,
    NotRegular,
    WrongSize,
    WrongHash,
    CopyChanged,
    AlreadyExists,
    NotAVersion,
    OlderThanStarted,
    Io,
  };

  Kind kind = Kind::Io;
  // The first text field of the kind: name, subject, detail, key id, platform, path, version or
  // Io context. Paths are kept as given (quoting happens in message()).
  std::string text;
  // The second text field: problem, this platform, recorded version or the Io cause.
  std::string detail;
  uint64_t number = 0;   // format, needed shell, actual size
  uint64_t number2 = 0;  // this shell, listed size
  int os_code = 0;       // Io from the system: the errno

  static VerifyError missing(std::string name);
  static VerifyError unusable(std::string subject, std::string problem);
  static VerifyError manifest_malformed(std::string detail);
  static VerifyError signature_file_malformed(std::string detail);
  static VerifyError unsupported_format(uint64_t format);
  static VerifyError unknown_key(std::string key_id);
  static VerifyError bad_signature();
  static VerifyError wrong_platform(std::string content, std::string ours);
  static VerifyError shell_too_old(uint64_t needed, uint64_t ours);
  static VerifyError bad_path(std::string path, std::string problem);
  static VerifyError listed_twice(std::string path);
  static VerifyError symlink(std::string path);
  static VerifyError not_regular(std::string path);
  static VerifyError wrong_size(std::string path, uint64_t actual, uint64_t listed);
  static VerifyError wrong_hash(std::string path);
  static VerifyError copy_changed(std::string path);
  static VerifyError already_exists(std::string path);
  // Io with the context and the system's error text for err.
  static VerifyError io(std::string context, int err);
  static VerifyError io_text(std::string context, std::string cause, int err);
  static VerifyError from_version(const VersionError& e);

  std::string message() const;
};

// The message of an error ("listed path \"a/../b\" has a . or .. component", ...).
std::string verify_error_message(const VerifyError& e);

// The platform content must be for: "linux-x64".
std::string platform_name();

}  // namespace nv
