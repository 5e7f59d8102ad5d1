// The primitives content verification is built on, all from libsodium: SHA-256 (whole and
// streaming), Base64 in the standard alphabet with padding, hexadecimal, key ids and the strict
// Ed25519 check. Pure or self-contained; any thread.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nv {

using Sha256Digest = std::array<uint8_t, 32>;
using PublicKeyBytes = std::array<uint8_t, 32>;
using SignatureBytes = std::array<uint8_t, 64>;

// Initialises libsodium once per process (thread-safe); every function here calls it.
void ensure_sodium();

class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::span<const uint8_t> bytes);

// Standard Base64 with "=" padding; decoding refuses any other alphabet, a missing or extra
// padding and anything after the padding.
std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The first 8 bytes of SHA-256 over the key's 32 bytes, as 16 lower-case hex digits.
std::string key_id_of(const PublicKeyBytes& key);

// RFC 8032 verification in its strict form: a non-canonical S, a small-order R and a small-order
// or non-canonical key are refused.
bool ed25519_verify_strict(const SignatureBytes& signature, std::string_view message,
                           const PublicKeyBytes& key);

}  // namespace nv
