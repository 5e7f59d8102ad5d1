// Signing content folders, for tests and for people who build their own content: key pairs and
// their files, the built-in keys document, the manifest of a folder and the detached signature
// file over its exact bytes. Development code: nothing here runs inside the keeper.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "content_verify/crypto.h"

namespace nv::content_sign {

struct KeyPair {
  std::array<uint8_t, 64> secret{};  // libsodium's form: seed followed by the public key
  PublicKeyBytes public_key{};
  std::string key_id() const { return key_id_of(public_key); }
};

KeyPair generate_key_pair();

// A secret key file: {"keyId": "...", "secretKey": "<base64 of 64 bytes>"}. Written 0600,
// refusing to replace an existing file.
Result<void> write_secret_key_file(const std::string& path, const KeyPair& key);
Result<KeyPair> read_secret_key_file(const std::string& path);

// The built-in keys document: "_comment", "current", "next", "created" in that order.
std::string keys_document(const PublicKeyBytes& current, const PublicKeyBytes& next,
                          std::string_view comment, std::string_view created);

struct ListedFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256_hex;
  bool executable = false;
};

// Every regular file below the folder, in byte order of its relative path, without the manifest
// and its signature at the top; a link or any other kind of entry is refused.
Result<std::vector<ListedFile>> list_content_files(const std::string& dir);

// The manifest text: format 1 and the fields in this order, files in the given order.
std::string manifest_text(std::string_view app_version, std::string_view platform,
                          uint64_t min_shell_version, const std::vector<ListedFile>& files);

// The signature file over the exact manifest bytes.
std::string signature_file_text(std::string_view manifest_bytes, const KeyPair& key);

// The raw 64-byte Ed25519 signature.
SignatureBytes sign_detached(std::string_view message, const KeyPair& key);

// Lists the folder, writes content-manifest.json and content-manifest.json.sig into it.
Result<void> sign_folder(const std::string& dir, const KeyPair& key, std::string_view app_version,
                         std::string_view platform, uint64_t min_shell_version);

}  // namespace nv::content_sign
