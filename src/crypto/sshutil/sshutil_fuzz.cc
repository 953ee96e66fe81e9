// SSH keys and certificates from outside: wire-form keys, authorized_keys
// lines, the certificate JSON model that templates render and template
// data. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/sshutil/certificate.h"
#include "crypto/sshutil/templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace sshutil = klev::sshutil;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto key = sshutil::PublicKey::ParseWire(bytes);
      if (key.ok()) (void)sshutil::CryptoPublicKey(*key);
      break;
    }
    case 1: {
      auto key = sshutil::PublicKey::ParseAuthorizedKey(text);
      if (key.ok()) (void)key->AuthorizedKey();
      break;
    }
    case 2: {
      auto cert = sshutil::Certificate::UnmarshalJSON(text);
      if (cert.ok()) (void)cert->MarshalJSON();
      break;
    }
    case 3:
      (void)sshutil::CertType::UnmarshalJSON(text);
      break;
    default:
      (void)sshutil::TemplateData::FromJSON(text);
      break;
  }
  return 0;
}
