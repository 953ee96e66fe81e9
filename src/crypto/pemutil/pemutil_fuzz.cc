// Key, certificate and request files from outside: PEM and DER, PKCS #8,
// OpenSSH and cosign private keys. The first byte picks the parser. No
// password is given for the PEM and OpenSSH forms, so that inputs do not
// spend their time in a key-derivation function.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/pemutil/pemutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace pemutil = klev::pemutil;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto obj = pemutil::Parse(text);
      if (obj.ok()) (void)pemutil::Serialize(*obj);
      break;
    }
    case 1:
      (void)pemutil::ParseKey(text);
      break;
    case 2:
      (void)pemutil::ParseCertificateBundle(text);
      break;
    case 3:
      (void)pemutil::ParseCertificateRequest(text);
      break;
    case 4:
      (void)pemutil::ParseOpenSSHPrivateKey(text);
      break;
    default: {
      static const uint8_t kPassword[] = {'p', 'w'};
      (void)pemutil::ParseCosignPrivateKey(
          std::span<const uint8_t>(data + 1, size - 1), kPassword);
      break;
    }
  }
  return 0;
}
