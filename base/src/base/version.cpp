/*
 * Parses versions of three numbers with an optional pre-release tail, orders them, and refuses a
 * candidate older than a recorded one. Parsing is strict, so a comparison works on checked numbers
 * and identifiers and cannot fail itself. The recorded text is read from a file, trimmed and
 * checked, but handed on as text; the age check parses it again along with the candidate. Errors
 * carry a kind plus two texts whose meaning depends on that kind.
 */
#include "base/version.h"

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace nv {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One or more ASCII digits, no leading zero unless the number is 0, fitting in 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// All digits make a number, anything else text. So "007" is refused for its leading zero, while
// "07a" and "-1" are kept as text.
bool parse_identifier(std::string_view s, PreReleaseId* out) {
  if (s.empty()) return false;
  bool all_digits = true;
  for (char c : s) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !is_digit(c) && c != '-') return false;
    if (!is_digit(c)) all_digits = false;
  }
  if (all_digits) {
    auto n = parse_number(s);
    if (!n) return false;
    *out = *n;
  } else {
    *out = std::string(s);
  }
  return true;
}

// Splits at every '.', keeping empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Numbers compare by value and rank below text; texts compare byte by byte. Thus 2 comes before
// 10, but "rc10" comes before "rc2".
std::strong_ordering compare_ids(const PreReleaseId& a, const PreReleaseId& b) {
  bool an = std::holds_alternative<uint64_t>(a);
  bool bn = std::holds_alternative<uint64_t>(b);
  if (an && bn) return std::get<uint64_t>(a) <=> std::get<uint64_t>(b);
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  int c = std::get<std::string>(a).compare(std::get<std::string>(b));
  return c <=> 0;
}

}  // namespace

VersionError VersionError::not_a_version(std::string text) {
  return VersionError{Kind::NotAVersion, std::move(text), {}, 0};
}

VersionError VersionError::older_than_started(std::string candidate, std::string recorded) {
  return VersionError{Kind::OlderThanStarted, std::move(candidate), std::move(recorded), 0};
}

VersionError VersionError::io(std::string context, std::string cause, int os_code) {
  return VersionError{Kind::Io, std::move(context), std::move(cause), os_code};
}

// For an Io error text holds the context and detail the cause; for OlderThanStarted they hold the
// candidate and the recorded version.
std::string VersionError::message() const {
  switch (kind) {
    case Kind::NotAVersion:
      return debug_quote(text) + " is not a version";
    case Kind::OlderThanStarted:
      return text + " is older than " + detail + ", which has already run";
    case Kind::Io:
      return text + ": " + detail;
  }
  return text;
}

Result<Version, VersionError> parse_version(std::string_view text) {
  // The error quotes the whole input, not just the part that failed.
  auto refuse = [&] { return VersionError::not_a_version(std::string(text)); };
  std::string_view core = text;
  std::optional<std::string_view> pre;
  // Splits at the first dash only, as later ones belong to identifiers: "1.2.3-rc-1.2" has the
  // core "1.2.3" and the identifiers "rc-1" and 2.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  auto parts = split_dots(core);
  // Empty parts count, so "1.2." passes this test with three parts and is refused by parse_number.
  // A "+" suffix is refused there too.
  if (parts.size() != 3) return refuse();
  Version v;
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i]);
    if (!n) return refuse();
    *fields[i] = *n;
  }
  if (pre) {
    // A bare trailing dash, as in "1.2.3-", yields one empty identifier and is refused.
    for (std::string_view id : split_dots(*pre)) {
      PreReleaseId parsed;
      if (!parse_identifier(id, &parsed)) return refuse();
      v.pre.push_back(std::move(parsed));
    }
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any pre-release of the same numbers.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  // An empty list must be handled before the loop: by length alone, 1.0.0 would rank below
  // 1.0.0-rc.
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_ids(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With equal leading identifiers the longer list ranks higher: 1.0.0-rc is older than
  // 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

Result<std::optional<std::string>, VersionError> read_version_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) {
    // A missing file is a success without a value, which check_not_older accepts as nothing
    // recorded. An empty file is different: it fails as not a version.
    if (bytes.error().os_code() == ENOENT) return std::optional<std::string>();
    return VersionError::io("read " + utf8_lossy(path), bytes.message(), bytes.error().os_code());
  }
  if (!utf8_valid(*bytes)) {
    return VersionError::io("read " + utf8_lossy(path), "stream did not contain valid UTF-8", 0);
  }
  // Trimming lets the file end in a newline, which parse_version would refuse.
  std::string trimmed(trim_unicode_space(*bytes));
  auto parsed = parse_version(trimmed);
  if (!parsed.ok()) return parsed.error();
  return std::optional<std::string>(std::move(trimmed));
}

Result<void, VersionError> check_not_older(std::string_view candidate,
                                           const std::optional<std::string>& recorded) {
  // The candidate is parsed first, so a malformed one is refused even when nothing is recorded.
  auto cand = parse_version(candidate);
  if (!cand.ok()) return cand.error();
  if (!recorded) return {};
  auto rec = parse_version(*recorded);
  if (!rec.ok()) return rec.error();
  // Equal versions pass, so the same version can start again.
  if (compare_versions(cand.value(), rec.value()) < 0) {
    return VersionError::older_than_started(std::string(candidate), *recorded);
  }
  return {};
}

}  // namespace nv
