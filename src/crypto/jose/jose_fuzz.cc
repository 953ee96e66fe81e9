// JOSE objects from outside: compact JWS (header, claims and a
// verification attempt) and JSON web keys. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/jose/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace jose = klev::jose;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto jws = jose::ParseSigned(text);
    if (!jws.ok()) return 0;
    (void)jws->Algorithm();
    (void)jws->KeyID();
    (void)jws->CompactSerialize();
    (void)jose::ParseClaims(jws->UnsafePayloadWithoutVerification());
    (void)jws->Verify(jose::Bytes(32, 7));
    if (auto it = jws->Header().find("jwk"); it != jws->Header().end()) {
      auto key = jose::JSONWebKey::FromJSON(*it);
      if (key.ok()) (void)jws->Verify(*key);
    }
    return 0;
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  auto key = jose::JSONWebKey::FromJSON(j);
  if (!key.ok()) return 0;
  (void)key->ToJSON();
  (void)key->Public();
  (void)key->Thumbprint(klev::keys::Hash::kSHA256);
  return 0;
}
