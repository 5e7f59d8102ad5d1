// Feeds arbitrary bytes to the signed content readers: as a signature file over a fixed manifest,
// as a manifest that the fuzzer signs itself (so that the manifest reader behind the signature
// check is reached), as a built-in keys document and as a listed path. Every reader must answer
// with a result or an error, never crash; an accepted manifest must hold only safe paths.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content_verify/keys.h"
#include "content_verify/manifest.h"

namespace nv {
namespace {

struct Fixed {
  unsigned char pk[32];
  unsigned char sk[64];
  std::vector<BuiltinKey> keys;
  std::string manifest =
      "{\"format\":1,\"appVersion\":\"1.0.0\",\"platform\":\"linux-x64\","
      "\"minShellVersion\":0,\"files\":[]}";

  Fixed() {
    ensure_sodium();
    unsigned char seed[32] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    PublicKeyBytes key{};
    std::copy(pk, pk + 32, key.begin());
    keys.push_back(BuiltinKey{"current", key_id_of(key), key});
  }

  std::string sign_file(std::string_view bytes) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), sk);
    return "{\"format\":1,\"algorithm\":\"ed25519\",\"keyId\":\"" + keys[0].key_id +
           "\",\"signature\":\"" + base64_encode(std::span<const uint8_t>(sig, 64)) + "\"}";
  }
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

}  // namespace
}  // namespace nv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv;
  if (size == 0) return 0;
  const Fixed& f = fixed();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ContentExpectation expect{platform_name(), 5};
  switch (data[0] % 4) {
    case 0: {
      auto r = verify_manifest(f.manifest, input, f.keys, expect);
      (void)r.ok();
      break;
    }
    case 1: {
      auto r = verify_manifest(input, f.sign_file(input), f.keys, expect);
      if (r.ok()) {
        for (const VerifiedFile& file : r->files) {
          if (!check_listed_path(file.path).ok()) __builtin_trap();
        }
      } else {
        (void)r.error().message();
      }
      break;
    }
    case 2: {
      auto r = load_keys_from_document(input);
      if (!r.ok()) (void)r.error().message();
      break;
    }
    default: {
      auto r = check_listed_path(input);
      if (!r.ok()) (void)r.error().message();
      break;
    }
  }
  return 0;
}
