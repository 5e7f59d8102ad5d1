// content-sign: signs a content folder with a given key, for tests and for people who build
// their own content; also makes key pairs and built-in keys documents. A development command.
//
//   content-sign keygen <secret-key-file>
//       writes a new key pair's secret key file (0600) and prints its public key and key id
//   content-sign keys-document <current-key-file> <next-key-file> <created> <comment> <out>
//       writes a built-in keys document holding the two keys' public halves
//   content-sign test-keys <folder>
//       makes <folder>/current.key, <folder>/next.key and <folder>/keys.json (new keys each time)
//   content-sign sign <secret-key-file> <content-folder> <app-version> [platform] [min-shell]
//       writes content-manifest.json and content-manifest.json.sig into the folder
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs_tree.h"
#include "base/io.h"
#include "base/os_error.h"
#include "sign.h"

namespace {

using namespace nv;
using namespace nv::content_sign;

int fail(const std::string& text) {
  std::fprintf(stderr, "content-sign: %s\n", text.c_str());
  return 1;
}

int usage() {
  return fail(
      "usage: content-sign keygen <key-file> | keys-document <current> <next> <created> "
      "<comment> <out> | test-keys <folder> | sign <key-file> <folder> <version> [platform] "
      "[min-shell]");
}

Result<void> write_text(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wxe");
  if (f == nullptr) return last_os_error("create " + path);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return last_os_error("write " + path);
  return {};
}

int keygen(const std::string& path) {
  KeyPair k = generate_key_pair();
  if (auto w = write_secret_key_file(path, k); !w.ok()) return fail(w.message());
  std::printf("public key %s\nkey id %s\n", base64_encode(k.public_key).c_str(),
              k.key_id().c_str());
  return 0;
}

int document(const std::vector<std::string>& a) {
  auto cur = read_secret_key_file(a[0]);
  if (!cur.ok()) return fail(cur.message());
  auto next = read_secret_key_file(a[1]);
  if (!next.ok()) return fail(next.message());
  auto w = write_text(a[4], keys_document(cur->public_key, next->public_key, a[3], a[2]));
  return w.ok() ? 0 : fail(w.message());
}

// Build step of test builds: a fresh folder every time, so a stale key never lingers.
int test_keys(const std::string& folder) {
  if (auto r = remove_tree_forcibly(folder); !r.ok()) return fail(r.message());
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(last_os_error("create " + folder).message());
  KeyPair cur = generate_key_pair();
  KeyPair next = generate_key_pair();
  if (auto w = write_secret_key_file(folder + "/current.key", cur); !w.ok())
    return fail(w.message());
  if (auto w = write_secret_key_file(folder + "/next.key", next); !w.ok()) return fail(w.message());
  auto w = write_text(folder + "/keys.json",
                      keys_document(cur.public_key, next.public_key,
                                    "Test keys made by this build; their secret halves lie beside "
                                    "this file. Never trusted by a release build.",
                                    "2026-01-01"));
  return w.ok() ? 0 : fail(w.message());
}

int sign(const std::vector<std::string>& a) {
  auto key = read_secret_key_file(a[0]);
  if (!key.ok()) return fail(key.message());
  const std::string platform = a.size() > 3 ? a[3] : "linux-x64";
  uint64_t min_shell = 0;
  if (a.size() > 4) {
    const char* end = a[4].data() + a[4].size();
    auto [p, ec] = std::from_chars(a[4].data(), end, min_shell);
    if (ec != std::errc() || p != end || a[4].empty()) {
      return fail("min-shell " + a[4] + " is not an unsigned number");
    }
  }
  auto r = sign_folder(a[1], *key, a[2], platform, min_shell);
  if (!r.ok()) return fail(r.message());
  std::printf("signed %s with key %s\n", a[1].c_str(), key->key_id().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  if (cmd == "keygen" && a.size() == 1) return keygen(a[0]);
  if (cmd == "keys-document" && a.size() == 5) return document(a);
  if (cmd == "test-keys" && a.size() == 1) return test_keys(a[0]);
  if (cmd == "sign" && a.size() >= 3 && a.size() <= 5) return sign(a);
  return usage();
}
