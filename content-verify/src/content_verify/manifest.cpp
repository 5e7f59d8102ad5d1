/*
 * Turns the bytes of a manifest and its signature file into a VerifiedManifest, or into an error
 * for the first check that failed. JSON is read into raw records that hold whatever the text says;
 * verify_manifest checks the signature, format, platform, shell version and entries in that order
 * and builds the result from the raw values. verify_content_dir feeds it from a folder and hands
 * the manifest bytes back with the result. No state outlives a call.
 */
#include "content_verify/manifest.h"

#include <algorithm>
#include <unordered_set>

#include "base/json_read.h"
#include "base/json_write.h"
#include "content_verify/content_files.h"

namespace nv {
namespace {

// Values as the JSON gives them: the path and the digest text stay unchecked until verify_manifest
// converts the entry to a VerifiedFile.
struct RawFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  bool executable = false;
};

struct RawManifest {
  uint64_t format = 0;
  std::string app_version;
  std::string platform;
  uint64_t min_shell_version = 0;
  std::vector<RawFile> files;
};

struct SignatureFile {
  uint64_t format = 0;
  std::string algorithm;
  std::string key_id;
  std::string signature;
};

// Records are read from their object form only: the array form would only widen what an
// unauthenticated signature file can look like.
Result<void> read_object_record(const Json& value, const RecordReader& reader) {
  if (!value.is_object()) return invalid_type_error(value, reader.type_text());
  return reader.read_object(value.get_ref<const Json::object_t&>());
}

Result<RawFile> read_raw_file(const Json& value) {
  RawFile f;
  RecordReader r("RawFile");
  r.required("path", f.path, read_string)
      .required("size", f.size, read_u64)
      .required("sha256", f.sha256, read_string)
      .required("executable", f.executable, read_bool);
  if (auto ok = read_object_record(value, r); !ok.ok()) return std::move(ok).error();
  return f;
}

Result<RawManifest> read_raw_manifest(const Json& value) {
  RawManifest m;
  RecordReader r("RawManifest");
  r.required("format", m.format, read_u64)
      .required("appVersion", m.app_version, read_string)
      .required("platform", m.platform, read_string)
      .required("minShellVersion", m.min_shell_version, read_u64)
      .required("files", m.files, [](const Json& v) { return read_list(v, read_raw_file); });
  if (auto ok = read_object_record(value, r); !ok.ok()) return std::move(ok).error();
  return m;
}

// Reads the format alone so that a manifest of another format is reported as unsupported, not as
// malformed for fields it lacks or shapes differently.
Result<uint64_t> read_format_only(const Json& value) {
  uint64_t format = 0;
  RecordReader r("FormatOnly");
  r.required("format", format, read_u64);
  if (auto ok = read_object_record(value, r); !ok.ok()) return std::move(ok).error();
  return format;
}

Result<SignatureFile> read_signature_file(std::string_view bytes) {
  // A repeated key is refused, since two values under one name would leave open which of them
  // counts.
  auto parsed = parse_json(bytes, RepeatedKeys::kRefuse);
  if (!parsed.ok()) return std::move(parsed).error();
  SignatureFile s;
  RecordReader r("SignatureFile");
  r.required("format", s.format, read_u64)
      .required("algorithm", s.algorithm, read_string)
      .required("keyId", s.key_id, read_string)
      .required("signature", s.signature, read_string);
  if (auto ok = read_object_record(*parsed, r); !ok.ok()) return std::move(ok).error();
  return s;
}

// Folds ASCII letters alone; the bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged.
std::string fold_ascii(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Upper-case digits give -1, so a digest has one accepted spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<void, VerifyError> check_listed_path(std::string_view path) {
  const std::string p(path);
  if (path.empty()) return VerifyError::bad_path(p, "is empty");
  if (path.front() == '/') return VerifyError::bad_path(p, "is absolute");
  if (path.find('\\') != std::string_view::npos) {
    return VerifyError::bad_path(p, "contains a backslash");
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return VerifyError::bad_path(p, "contains a control character");
  }
  // The loop also looks at the part after the last slash, so "a/" fails with an empty component
  // just as "a//b" does.
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return VerifyError::bad_path(p, "has a . or .. component");
    if (part.empty()) return VerifyError::bad_path(p, "has an empty component");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Reserved at the top level, where copy_verified_content writes these two files itself;
  // "sub/content-manifest.json" passes.
  if (path == kManifestName || path == kSignatureName) {
    return VerifyError::bad_path(p, "is the manifest or its signature");
  }
  return {};
}

Result<Sha256Digest, VerifyError> parse_sha256_hex(std::string_view path, std::string_view hex) {
  Sha256Digest out{};
  auto refuse = [&] {
    return VerifyError::manifest_malformed("sha256 of " + debug_quote(path) +
                                           " is not 64 lowercase hex characters");
  };
  if (hex.size() != 64) return refuse();
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse();
    // For example, "a7" gives hi 10 and lo 7, and 10 << 4 | 7 is 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<VerifiedManifest, VerifyError> verify_manifest(std::string_view manifest,
                                                      std::string_view signature,
                                                      const std::vector<BuiltinKey>& keys,
                                                      const ContentExpectation& expect) {
  // Authentication: nothing of the manifest is parsed before its bytes are proven signed.
  auto sig = read_signature_file(signature);
  if (!sig.ok()) return VerifyError::signature_file_malformed(sig.error().message());
  if (sig->format != 1) return VerifyError::unsupported_format(sig->format);
  if (sig->algorithm != "ed25519") {
    return VerifyError::signature_file_malformed("algorithm " + debug_quote(sig->algorithm));
  }
  // The key id picks one of the given keys and proves nothing by itself; the signature check below
  // does that with the chosen key.
  auto key = std::find_if(keys.begin(), keys.end(),
                          [&](const BuiltinKey& k) { return k.key_id == sig->key_id; });
  if (key == keys.end()) return VerifyError::unknown_key(sig->key_id);
  auto raw_sig = base64_decode(sig->signature);
  if (!raw_sig) return VerifyError::signature_file_malformed("signature is not base64");
  // The length is settled before the copy, because std::copy would write past the 64-byte array if
  // the text decoded to more.
  if (raw_sig->size() != 64) {
    return VerifyError::signature_file_malformed("signature is " + std::to_string(raw_sig->size()) +
                                                 " bytes, not 64");
  }
  SignatureBytes sig_bytes{};
  std::copy(raw_sig->begin(), raw_sig->end(), sig_bytes.begin());
  // The signature covers the bytes exactly as passed in, and the same bytes are parsed next, so
  // what is used is what was signed.
  if (!ed25519_verify_strict(sig_bytes, manifest, key->public_key)) {
    return VerifyError::bad_signature();
  }

  auto parsed = parse_json(manifest, RepeatedKeys::kRefuse);
  if (!parsed.ok()) return VerifyError::manifest_malformed(parsed.error().message());
  auto format = read_format_only(*parsed);
  if (!format.ok()) return VerifyError::manifest_malformed(format.error().message());
  if (*format != 1) return VerifyError::unsupported_format(*format);
  auto raw = read_raw_manifest(*parsed);
  if (!raw.ok()) return VerifyError::manifest_malformed(raw.error().message());
  if (raw->platform != expect.platform) {
    return VerifyError::wrong_platform(raw->platform, expect.platform);
  }
  // With no shell_version given the check is skipped. Shell 3 against a minimum of 4 is refused; 4
  // against 4 passes.
  if (expect.shell_version && *expect.shell_version < raw->min_shell_version) {
    return VerifyError::shell_too_old(raw->min_shell_version, *expect.shell_version);
  }
  // Parsed for validity alone; the result keeps the original text.
  if (auto v = parse_version(raw->app_version); !v.ok()) {
    return VerifyError::from_version(v.error());
  }

  VerifiedManifest out;
  out.app_version = raw->app_version;
  out.platform = raw->platform;
  out.key_id = key->key_id;
  out.min_shell_version = raw->min_shell_version;
  out.files.reserve(raw->files.size());
  // folded finds clashes, and folded_in_order keeps the same lower-case paths at the index their
  // file has in out.files, for the second pass.
  std::unordered_set<std::string> folded;
  folded.reserve(raw->files.size());
  std::vector<std::string> folded_in_order;
  folded_in_order.reserve(raw->files.size());
  for (RawFile& f : raw->files) {
    if (auto ok = check_listed_path(f.path); !ok.ok()) return std::move(ok).error();
    std::string lower = fold_ascii(f.path);
    // "Readme.txt" after "README.TXT" is refused: on a file system that ignores case the two would
    // be one file.
    if (!folded.insert(lower).second) return VerifyError::listed_twice(f.path);
    folded_in_order.push_back(std::move(lower));
    auto digest = parse_sha256_hex(f.path, f.sha256);
    if (!digest.ok()) return std::move(digest).error();
    out.files.push_back(VerifiedFile{std::move(f.path), f.size, *digest, f.executable});
  }
  // A second pass is needed because a clash can come from an entry listed later: with "a/b" first
  // and "A" second, the prefix "a" is found only once the set is complete. One name cannot be both
  // a file and a folder.
  for (size_t i = 0; i < out.files.size(); ++i) {
    const std::string& lower = folded_in_order[i];
    for (size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1)) {
      if (folded.count(lower.substr(0, slash)) != 0) {
        return VerifyError::bad_path(out.files[i].path, "is inside another listed file");
      }
    }
  }
  return out;
}

// The listed files are neither opened nor hashed here; success speaks for the manifest alone.
Result<VerifiedContent, VerifyError> verify_content_dir(std::string_view dir,
                                                        const std::vector<BuiltinKey>& keys,
                                                        const ContentExpectation& expect) {
  auto folder = open_content_dir(dir);
  if (!folder.ok()) return std::move(folder).error();
  auto manifest = read_bounded_file(folder->get(), kManifestName, kManifestLimit);
  if (!manifest.ok()) return std::move(manifest).error();
  auto signature = read_bounded_file(folder->get(), kSignatureName, kSignatureLimit);
  if (!signature.ok()) return std::move(signature).error();
  auto verified = verify_manifest(*manifest, *signature, keys, expect);
  if (!verified.ok()) return std::move(verified).error();
  // The bytes travel with the parsed result so that check_copied_content can compare them with
  // another manifest.
  return VerifiedContent{std::move(verified).value(), std::move(manifest).value()};
}

}  // namespace nv
