/*
 * Wraps libsodium calls in value types and standard containers. Hashing goes through the Sha256
 * object, whose constructor initialises the library before the state is touched, and sha256 and
 * key_id_of are one-shot uses of it; the Base64 and signature functions call ensure_sodium
 * themselves. A library that fails to initialise ends the process, so callers get no error to
 * handle.
 */
#include "content_verify/crypto.h"

#include <cstdio>
#include <cstdlib>

namespace nv {

void ensure_sodium() {
  // sodium_init is idempotent and safe to call from several threads at once.
  if (sodium_init() < 0) {
    std::fputs("libsodium cannot be initialised\n", stderr);
    std::abort();
  }
}

Sha256::Sha256() {
  ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

void Sha256::update(std::span<const uint8_t> bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

// Finalising uses the state up: the object must take no more input after this and must not be
// finished twice.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  ensure_sodium();
  // The macro's length counts the terminating NUL: 64 bytes give 89 here and 88 after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Leaves room for the largest result, since libsodium fails when the buffer is too small: 88
  // characters give 69 bytes of space for at most 66 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // Without an end pointer libsodium fails unless the whole input was consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string key_id_of(const PublicKeyBytes& key) {
  Sha256 h;
  h.update(std::span<const uint8_t>(key));
  Sha256Digest d = h.finish();
  return to_hex(std::span<const uint8_t>(d.data(), 8));
}

bool ed25519_verify_strict(const SignatureBytes& signature, std::string_view message,
                           const PublicKeyBytes& key) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace nv
