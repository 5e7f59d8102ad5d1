/*
 * Builds error records through static factories and turns a record into its message text. A
 * factory fills only the slots its kind uses and leaves the rest at their defaults, so message()
 * must read exactly the slots that the factory wrote; change the two together. Text is stored as
 * given and is quoted or converted only when the message is built, which keeps the raw path
 * available to callers.
 */
#include "content_verify/verify_error.h"

#include <utility>

#include "base/json_write.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace nv {
namespace {

// Slots that are not passed stay empty or zero. There is no parameter for numbers, so the
// factories that need them set them on the returned record.
VerifyError make(VerifyError::Kind kind, std::string text = {}, std::string detail = {}) {
  VerifyError e;
  e.kind = kind;
  e.text = std::move(text);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

using K = VerifyError::Kind;

VerifyError VerifyError::missing(std::string name) {
  return make(K::Missing, std::move(name));
}
VerifyError VerifyError::unusable(std::string subject, std::string problem) {
  return make(K::Unusable, std::move(subject), std::move(problem));
}
VerifyError VerifyError::manifest_malformed(std::string detail) {
  return make(K::ManifestMalformed, std::move(detail));
}
VerifyError VerifyError::signature_file_malformed(std::string detail) {
  return make(K::SignatureFileMalformed, std::move(detail));
}
VerifyError VerifyError::unsupported_format(uint64_t format) {
  VerifyError e = make(K::UnsupportedFormat);
  e.number = format;
  return e;
}
VerifyError VerifyError::unknown_key(std::string key_id) {
  return make(K::UnknownKey, std::move(key_id));
}
VerifyError VerifyError::bad_signature() {
  return make(K::BadSignature);
}
VerifyError VerifyError::wrong_platform(std::string content, std::string ours) {
  return make(K::WrongPlatform, std::move(content), std::move(ours));
}
// Both arguments have the same type, so the compiler does not notice a swap: number is the needed
// shell and number2 is ours.
VerifyError VerifyError::shell_too_old(uint64_t needed, uint64_t ours) {
  VerifyError e = make(K::ShellTooOld);
  e.number = needed;
  e.number2 = ours;
  return e;
}
VerifyError VerifyError::bad_path(std::string path, std::string problem) {
  return make(K::BadPath, std::move(path), std::move(problem));
}
VerifyError VerifyError::listed_twice(std::string path) {
  return make(K::ListedTwice, std::move(path));
}
VerifyError VerifyError::symlink(std::string path) {
  return make(K::Symlink, std::move(path));
}
VerifyError VerifyError::not_regular(std::string path) {
  return make(K::NotRegular, std::move(path));
}
// The actual size comes first: a 3-byte source listed with 5 bytes reads "is 3 bytes, the manifest
// says 5".
VerifyError VerifyError::wrong_size(std::string path, uint64_t actual, uint64_t listed) {
  VerifyError e = make(K::WrongSize, std::move(path));
  e.number = actual;
  e.number2 = listed;
  return e;
}
VerifyError VerifyError::wrong_hash(std::string path) {
  return make(K::WrongHash, std::move(path));
}
VerifyError VerifyError::copy_changed(std::string path) {
  return make(K::CopyChanged, std::move(path));
}
VerifyError VerifyError::already_exists(std::string path) {
  return make(K::AlreadyExists, std::move(path));
}
// The system's text is taken from err here, not when the message is built, so a later change of
// errno cannot alter it.
VerifyError VerifyError::io(std::string context, int err) {
  VerifyError e = make(K::Io, std::move(context), os_error_text(err));
  e.os_code = err;
  return e;
}
// For causes that already have their own wording. err is kept in os_code for callers and does not
// appear in the message.
VerifyError VerifyError::io_text(std::string context, std::string cause, int err) {
  VerifyError e = make(K::Io, std::move(context), std::move(cause));
  e.os_code = err;
  return e;
}
VerifyError VerifyError::from_version(const VersionError& v) {
  switch (v.kind) {
    case VersionError::Kind::NotAVersion:
      return make(K::NotAVersion, v.text);
    case VersionError::Kind::OlderThanStarted:
      return make(K::OlderThanStarted, v.text, v.detail);
    // Leaves the switch so that the return below serves both Io and a value outside the enum. With
    // no default label, compilers can warn when a kind is added.
    case VersionError::Kind::Io:
      break;
  }
  return io_text(v.text, v.detail, v.os_code);
}

std::string VerifyError::message() const {
  const std::string plain = utf8_lossy(text);
  switch (kind) {
    case K::Missing:
      return plain + " is missing";
    case K::Unusable:
      return plain + " " + detail;
    case K::ManifestMalformed:
      return "the manifest is malformed: " + text;
    case K::SignatureFileMalformed:
      return "the signature file is malformed: " + text;
    case K::UnsupportedFormat:
      return "format " + std::to_string(number) + " is not supported by this verifier";
    case K::UnknownKey:
      // The key id comes from a file nobody has authenticated yet and ends up in logs and in the
      // windows: quoted, so that it can neither forge a line nor pass for text of ours.
      return "signed with an unknown key " + debug_quote(text);
    case K::BadSignature:
      return "the signature does not match the manifest";
    case K::WrongPlatform:
      return "the content is for " + plain + ", this is " + detail;
    case K::ShellTooOld:
      return "the content needs shell " + std::to_string(number) + ", this is shell " +
             std::to_string(number2);
    // detail is a phrase that continues the sentence, such as "has a . or .. component", so it
    // must begin with a verb.
    case K::BadPath:
      return "listed path " + debug_quote(text) + " " + detail;
    case K::ListedTwice:
      return debug_quote(text) + " is listed twice";
    case K::Symlink:
      return debug_quote(text) + " goes through a symlink";
    case K::NotRegular:
      return debug_quote(text) + " is not a regular file";
    case K::WrongSize:
      return debug_quote(text) + " is " + std::to_string(number) + " bytes, the manifest says " +
             std::to_string(number2);
    case K::WrongHash:
      return debug_quote(text) + " does not match its hash";
    case K::CopyChanged:
      return "the copy of " + debug_quote(text) + " changed after it was written";
    case K::AlreadyExists:
      return plain + " already exists";
    case K::NotAVersion:
      return debug_quote(text) + " is not a version";
    // detail holds a recorded version here rather than a fixed phrase, so it is converted in the
    // same way as text.
    case K::OlderThanStarted:
      return plain + " is older than " + utf8_lossy(detail) + ", which has already run";
    case K::Io:
      return plain + ": " + detail;
  }
  // Reached only when kind holds none of the enumerators.
  return plain;
}

std::string verify_error_message(const VerifyError& e) {
  return e.message();
}

// Put together from constants, not asked of the running system, so a port to another platform has
// to change them.
std::string platform_name() {
  constexpr std::string_view kOs = "linux";
  constexpr std::string_view kArch = "x64";
  return std::string(kOs) + "-" + std::string(kArch);
}

}  // namespace nv
