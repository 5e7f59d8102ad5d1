// The built-in keys document and the strict Ed25519 check: the key checks with their texts, key
// ids, the keys this build trusts, and a signature whose R has small order.
#include "content_verify/keys.h"

#include <gtest/gtest.h>

#include <array>

#include "content_verify/crypto.h"
#include "content_verify/manifest.h"
#include "signed_fixture.h"

namespace nv {
namespace {

using content_sign::KeyPair;

// Both values are inserted as they are, so callers supply the JSON quotes; this also lets a row
// pass a bare number such as 7.
std::string doc(const std::string& current, const std::string& next) {
  return "{\"_comment\": \"c\", \"current\": " + current + ", \"next\": " + next +
         ", \"created\": \"2026-01-01\"}";
}

// Includes the quotes that doc() expects around a string value.
std::string b64(const std::vector<uint8_t>& bytes) {
  return "\"" + base64_encode(bytes) + "\"";
}

TEST(BuiltinKeys, DocumentTable) {
  const KeyPair k = content_sign::generate_key_pair();
  const std::string good = "\"" + base64_encode(k.public_key) + "\"";
  // Points are encoded as a little-endian y coordinate, so a leading 1 followed by zeros is y = 1,
  // the identity.
  std::vector<uint8_t> identity(32, 0);
  identity[0] = 1;
  // Little-endian 2^255 - 20, which is p - 1 for p = 2^255 - 19. So y is -1, the point of order
  // two.
  std::vector<uint8_t> order_two(32, 0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  const std::vector<uint8_t> no_point(32, 0xff);  // y beyond the field: never a point
  struct Row {
    std::string document;
    std::string expected;
  };
  // Each row has one fault, in either the current or the next entry. An expected text may be just
  // the beginning of the message, as in the last row, where the JSON parser's own words follow.
  const std::vector<Row> rows = {
      {doc(good, "\"***\""), "the signature file is malformed: built-in key next is not base64"},
      {doc(good, b64(std::vector<uint8_t>(31, 9))),
       "the signature file is malformed: a public key is 32 bytes, not 31"},
      {doc(b64(identity), good), "the signature file is malformed: a public key is a weak key"},
      {doc(b64(order_two), good), "the signature file is malformed: a public key is a weak key"},
      {doc(b64(no_point), good),
       "the signature file is malformed: a public key is not a curve point"},
      {"{\"current\": " + good + "}",
       "the signature file is malformed: built-in keys.json has no next"},
      {doc("7", good), "the signature file is malformed: built-in keys.json has no current"},
      {"{", "the signature file is malformed: built-in keys.json: "},
  };
  for (const Row& row : rows) {
    auto keys = load_keys_from_document(row.document);
    ASSERT_FALSE(keys.ok()) << row.document;
    EXPECT_EQ(keys.error().kind, VerifyError::Kind::SignatureFileMalformed);
    // Cuts the message to the expected length, so only the beginning is compared.
    EXPECT_EQ(keys.message().substr(0, row.expected.size()), row.expected) << row.document;
  }
}

// The id is the first 8 bytes of the SHA-256 of the 32 raw key bytes, written as 16 hex digits.
// Hashing the base64 text instead would give a different id.
TEST(BuiltinKeys, KeyIdIsOverTheRawBytesInDocumentOrder) {
  const KeyPair a = content_sign::generate_key_pair();
  const KeyPair b = content_sign::generate_key_pair();
  auto keys = test::keys_of(a, b);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "current");
  EXPECT_EQ(keys[1].name, "next");
  const Sha256Digest d =
      sha256(std::string_view(reinterpret_cast<const char*>(a.public_key.data()), 32));
  EXPECT_EQ(keys[0].key_id, to_hex(std::span<const uint8_t>(d.data(), 8)));
  EXPECT_EQ(keys[0].key_id.size(), 16u);
  // The signing side computes its ids separately, and both must agree or signature files would
  // name keys that the verifier cannot find.
  EXPECT_EQ(keys[1].key_id, b.key_id());
}

// Every small-order encoding in the weak-key table really is refused by the curve check, and a
// point of full order is not in it.
TEST(BuiltinKeys, SmallOrderPointsAreWeakKeys) {
  const std::array<std::array<uint8_t, 32>, 3> samples = {{
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
  }};
  const KeyPair good = content_sign::generate_key_pair();
  for (const auto& p : samples) {
    // [8]P is the identity exactly for points of small order.
    std::array<uint8_t, 32> eight{};
    // 8 is the cofactor of the curve. The noclamp call is needed because clamping would set bit
    // 254 and multiply by a different scalar.
    eight[0] = 8;
    std::array<uint8_t, 32> out{};
    EXPECT_NE(crypto_scalarmult_ed25519_noclamp(out.data(), eight.data(), p.data()), 0);
    // The next key is good, so the error can come only from the sample.
    auto keys = load_keys_from_document(
        doc("\"" + base64_encode(p) + "\"", "\"" + base64_encode(good.public_key) + "\""));
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.message(), "the signature file is malformed: a public key is a weak key");
  }
}

// R is the identity and S = k*a: [S]B = R + [k]A holds, so a verifier that skips the small-order
// check of R (or the cofactorless one of many libraries) accepts it. The strict check must not.
TEST(StrictEd25519, SignatureWithSmallOrderRIsRefused) {
  // The test calls libsodium directly below, so the library has to be initialised first.
  ensure_sodium();
  const KeyPair signer = content_sign::generate_key_pair();
  const KeyPair other = content_sign::generate_key_pair();
  const auto keys = test::keys_of(signer, other);
  const std::string manifest = content_sign::manifest_text("1.0.0", "linux-x64", 0, {});

  std::array<uint8_t, 64> h{};
  crypto_hash_sha512(h.data(), signer.secret.data(), 32);  // the seed
  // Standard Ed25519 clamping of the hashed seed: clear the low three bits, clear the top bit and
  // set bit 254. The result must be the scalar behind the signer's public key, or the equation
  // below would not hold.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction takes 64 bytes, so the 32-byte scalar is widened with zeros. Reducing it modulo
  // the group order leaves its product with the base point unchanged.
  std::array<uint8_t, 64> wide{};
  std::copy(h.begin(), h.begin() + 32, wide.begin());
  std::array<uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  std::array<uint8_t, 32> r{};
  r[0] = 1;  // the identity point
  // k is SHA-512 over R, the public key and the message, in that order, exactly as a verifier
  // computes it.
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, signer.public_key.data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(manifest.data()),
                            manifest.size());
  std::array<uint8_t, 64> k_wide{};
  crypto_hash_sha512_final(&st, k_wide.data());
  std::array<uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
  // An ordinary signature has S = r + k*a. With R the identity, r is 0 and only k*a is left.
  std::array<uint8_t, 32> s{};
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());

  // The forged pair satisfies the plain verification equation.
  std::array<uint8_t, 32> sb{};
  std::array<uint8_t, 32> ka{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), signer.public_key.data()), 0);
  // R adds nothing to the sum, so comparing [S]B with [k]A is the whole equation. Without this
  // check a slip in the arithmetic above would also be refused, and the test would pass for the
  // wrong reason.
  ASSERT_EQ(sb, ka);

  // The signature is R followed by S, 32 bytes each.
  std::vector<uint8_t> sig(r.begin(), r.end());
  sig.insert(sig.end(), s.begin(), s.end());
  // Names the signer's real key id, so that the key lookup succeeds and the signature itself is
  // what gets judged.
  const std::string sig_file = "{\"format\": 1, \"algorithm\": \"ed25519\", \"keyId\": \"" +
                               signer.key_id() + "\", \"signature\": \"" + base64_encode(sig) +
                               "\"}";
  auto v = verify_manifest(manifest, sig_file, keys, test::linux_expectation());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.message(), "the signature does not match the manifest");
}

TEST(StrictEd25519, NonCanonicalSIsRefused) {
  const KeyPair signer = content_sign::generate_key_pair();
  const std::string m = "message";
  SignatureBytes sig = content_sign::sign_detached(m, signer);
  // Shows that the signature is accepted before it is altered, so the refusal below is due to the
  // new S alone.
  ASSERT_TRUE(ed25519_verify_strict(sig, m, signer.public_key));
  // S + L is the same scalar, written non-canonically.
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};
  // Little-endian addition of L to the second half of the signature. For example 0x20 + 0xed is
  // 0x10d: 0x0d is stored and 1 is carried. S is below L, so the sum stays below 2^254 and nothing
  // is carried out of the last byte.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // L times the base point is the identity, so the equation still holds; only a check that S is
  // below L can refuse this.
  EXPECT_FALSE(ed25519_verify_strict(sig, m, signer.public_key));
}

TEST(BuiltinKeys, TheProjectDocumentLoads) {
  const std::string path =
      std::string(NV_SOURCE_DIR_FOR_TEST) + "/content-verify/keys/builtin-keys.json";
  const std::string text = test::read_whole(path);
  // Tested separately so that a failure names the path instead of appearing as a parse error.
  ASSERT_FALSE(text.empty()) << path;
  auto keys = load_keys_from_document(text);
  ASSERT_TRUE(keys.ok()) << keys.message();
  EXPECT_NE(keys->at(0).key_id, keys->at(1).key_id);
}

// With test keys configured, the trusted ids must match those of the secret key files, in the
// order current, next. Otherwise the embedded document must equal the project's file byte for
// byte, so the build cannot carry an outdated copy.
TEST(BuiltinKeys, ThisBuildTrustsWhatItWasConfiguredWith) {
  auto keys = load_builtin_keys();
  ASSERT_TRUE(keys.ok()) << keys.message();
#if NV_TEST_CONTENT_KEYS
  auto current = content_sign::read_secret_key_file(std::string(NV_TEST_KEYS_DIR) + "/current.key");
  auto next = content_sign::read_secret_key_file(std::string(NV_TEST_KEYS_DIR) + "/next.key");
  ASSERT_TRUE(current.ok() && next.ok());
  EXPECT_EQ(keys->at(0).key_id, current->key_id());
  EXPECT_EQ(keys->at(1).key_id, next->key_id());
#else
  const std::string text = test::read_whole(std::string(NV_SOURCE_DIR_FOR_TEST) +
                                            "/content-verify/keys/builtin-keys.json");
  EXPECT_EQ(builtin_keys_document(), text);
#endif
}

}  // namespace
}  // namespace nv
