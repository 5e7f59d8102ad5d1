/*
 * Turns a content folder into a signed one and handles the key files this needs. Signing walks the
 * tree through directory descriptors, hashing each regular file, sorts the list by path, renders
 * it as JSON text by hand and signs exactly that text with Ed25519. The manifest goes to disk
 * before its signature, and both replace earlier copies, while secret key files are only ever
 * created new. Failures travel back as Result values, and the first one ends the operation.
 */
#include "sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs_tree.h"
#include "base/io.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/os_error.h"
#include "base/syscall.h"

namespace nv::content_sign {
namespace {

std::string json_quote(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

constexpr std::string_view kManifest = "content-manifest.json";
constexpr std::string_view kSignature = "content-manifest.json.sig";

// O_EXCL makes creation fail if the name is taken, even by a dangling link, so existing contents
// are never overwritten. The umask can still narrow the given mode.
Result<void> write_new_file(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = retry_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (fd < 0) return last_os_error("create " + path);
  UniqueFd owned(fd);
  if (auto w = write_all_fd(fd, bytes); !w.ok()) return w.error().context("write " + path);
  return {};
}

Result<void> replace_file(const std::string& path, std::string_view bytes) {
  // Unlinking first lets the exclusive create succeed, and a link at this name is itself removed
  // instead of its target being written. ENOENT is accepted because a folder signed for the first
  // time has nothing to remove.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error("remove " + path);
  return write_new_file(path, bytes, 0644);
}

Result<void> walk(int dir_fd, const std::string& prefix, std::vector<ListedFile>& out) {
  // The stream gets its own duplicate, so the caller keeps ownership of dir_fd.
  auto dup = NV_TRY(UniqueFd::duplicate_of(dir_fd));
  DirStream dir(std::move(dup));
  if (!dir.valid()) return last_os_error("list " + (prefix.empty() ? "." : prefix));
  int err = 0;
  while (const dirent* e = dir.next(&err)) {
    const std::string name = e->d_name;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Skipped only at the top, so signing again does not list the previous output; a file of the
    // same name in a subfolder, such as sub/content-manifest.json, is listed like any other.
    if (prefix.empty() && (name == kManifest || name == kSignature)) continue;
    struct stat st {};
    // Without following links, a link shows up as a link here and is turned away by the regular
    // file check below.
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return last_os_error("stat " + rel);
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_dir_at(dir.fd(), e->d_name);
      if (!sub.ok()) return sub.error().context("open " + rel);
      NV_TRY(walk(sub->get(), rel, out));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Error(rel + " is not a regular file or folder");
    int fd = retry_eintr(
        [&] { return ::openat(dir.fd(), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return last_os_error("open " + rel);
    UniqueFd file(fd);
    Sha256 hash;
    uint64_t size = 0;
    char buf[256 * 1024];
    for (;;) {
      ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n < 0) return last_os_error("read " + rel);
      if (n == 0) break;
      // The size is summed from the bytes read, not taken from st_size, so it always describes the
      // same bytes as the hash.
      size += static_cast<uint64_t>(n);
      hash.update(std::string_view(buf, static_cast<size_t>(n)));
    }
    Sha256Digest d = hash.finish();
    // One execute bit for owner, group or others is enough: 0755 and 0700 give true, 0644 gives
    // false.
    out.push_back(ListedFile{rel, size, to_hex(d), (st.st_mode & 0111) != 0});
  }
  // The loop also ends when reading the directory fails, so err separates that from a normal end;
  // otherwise a partial list would pass as complete.
  if (err != 0) return os_error("list " + prefix, err);
  return {};
}

}  // namespace

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair k;
  crypto_sign_keypair(k.public_key.data(), k.secret.data());
  return k;
}

Result<void> write_secret_key_file(const std::string& path, const KeyPair& key) {
  Json doc = Json::object();
  doc["keyId"] = key.key_id();
  doc["secretKey"] = base64_encode(key.secret);
  // The text is complete before the file is created, so a failed conversion leaves no file behind.
  auto text = NV_TRY(json_to_text(doc, 2));
  return write_new_file(path, text + "\n", 0600);
}

namespace {

// A key file's damage as the parser saw it, without the text it quotes from the file (a
// secret key's characters, enough to rebuild it).
std::string damage_without_contents(std::string message) {
  // Cuts from the marker to the end; a message without it is returned unchanged.
  const size_t quoted = message.find("; last read");
  if (quoted != std::string::npos) message.erase(quoted);
  return message;
}

}  // namespace

Result<KeyPair> read_secret_key_file(const std::string& path) {
  auto text = NV_TRY(read_file(path));
  auto doc = parse_json(text, RepeatedKeys::kRefuse);
  if (!doc.ok()) {
    return Error(path + ": not a readable key file (" + damage_without_contents(doc.message()) +
                 ")");
  }
  if (!doc->is_object() || !(*doc)["secretKey"].is_string()) {
    return Error(path + ": no \"secretKey\" text");
  }
  auto bytes = base64_decode((*doc)["secretKey"].get<std::string>());
  if (!bytes || bytes->size() != 64) return Error(path + ": the secret key is not 64 bytes");
  KeyPair k;
  std::copy(bytes->begin(), bytes->end(), k.secret.begin());
  // libsodium copies the public key out of the last 32 of the 64 bytes; the file's keyId field is
  // not consulted.
  crypto_sign_ed25519_sk_to_pk(k.public_key.data(), k.secret.data());
  return k;
}

std::string keys_document(const PublicKeyBytes& current, const PublicKeyBytes& next,
                          std::string_view comment, std::string_view created) {
  auto s = [](std::string_view t) { return json_quote(t); };
  return "{\n  \"_comment\": " + s(comment) + ",\n  \"current\": " + s(base64_encode(current)) +
         ",\n  \"next\": " + s(base64_encode(next)) + ",\n  \"created\": " + s(created) + "\n}\n";
}

Result<std::vector<ListedFile>> list_content_files(const std::string& dir) {
  // The root itself may be a link, unlike anything beneath it.
  auto root = NV_TRY(open_dir_at(AT_FDCWD, dir.c_str(), FollowLink::kYes));
  std::vector<ListedFile> files;
  NV_TRY(walk(root.get(), "", files));
  // Directory order varies, so sorting makes the manifest repeatable. Whole paths are compared by
  // byte: "a.txt" comes before "a/b" because '.' (0x2E) is below '/' (0x2F).
  std::sort(files.begin(), files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
  return files;
}

std::string manifest_text(std::string_view app_version, std::string_view platform,
                          uint64_t min_shell_version, const std::vector<ListedFile>& files) {
  std::string out = "{\n  \"format\": 1,\n  \"appVersion\": " + json_quote(app_version) +
                    ",\n  \"platform\": " + json_quote(platform) +
                    ",\n  \"minShellVersion\": " + std::to_string(min_shell_version) +
                    ",\n  \"files\": [";
  for (size_t i = 0; i < files.size(); ++i) {
    const ListedFile& f = files[i];
    out += (i == 0 ? "\n    " : ",\n    ");
    out += "{\"path\": " + json_quote(f.path) + ", \"size\": " + std::to_string(f.size) +
           ", \"sha256\": " + json_quote(f.sha256_hex) +
           ", \"executable\": " + (f.executable ? "true" : "false") + "}";
  }
  // With no files the array closes on the same line as "[]"; otherwise the bracket gets its own
  // line.
  out += files.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

SignatureBytes sign_detached(std::string_view message, const KeyPair& key) {
  ensure_sodium();
  SignatureBytes sig{};
  // The length output is passed as null because an Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.secret.data());
  return sig;
}

std::string signature_file_text(std::string_view manifest_bytes, const KeyPair& key) {
  const SignatureBytes sig = sign_detached(manifest_bytes, key);
  return "{\n  \"format\": 1,\n  \"algorithm\": \"ed25519\",\n  \"keyId\": \"" + key.key_id() +
         "\",\n  \"signature\": \"" + base64_encode(sig) + "\"\n}\n";
}

Result<void> sign_folder(const std::string& dir, const KeyPair& key, std::string_view app_version,
                         std::string_view platform, uint64_t min_shell_version) {
  auto files = NV_TRY(list_content_files(dir));
  const std::string manifest = manifest_text(app_version, platform, min_shell_version, files);
  NV_TRY(replace_file(dir + "/" + std::string(kManifest), manifest));
  // Signs the same string that was just written, without reading it back, so any change to the
  // manifest file's bytes afterwards, even whitespace, breaks the match.
  return replace_file(dir + "/" + std::string(kSignature), signature_file_text(manifest, key));
}

}  // namespace nv::content_sign
