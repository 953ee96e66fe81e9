// EK certificates: the tolerant parser, the NV read that feeds it and the
// certificate-service URL of an RSA EK whose certificate is not on the TPM.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <mutex>

#include "attest/base64.h"
#include "attest/internal.h"
#include "base/percent.h"

namespace klev::attest {

namespace {

std::mutex& HostMutex() {
  static std::mutex mu;
  return mu;
}

std::string& Host() {
  static std::string host = "ekop.intel.com";
  return host;
}

// Parses one DER certificate that must take up all of the bytes.
base::Result<Certificate> ParseDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return base::Errorf("x509: malformed certificate: %s", keys::OpenSSLError());
  Certificate out = WrapCertificate(cert);
  if (p != der.data() + der.size()) return base::New("x509: trailing data");
  return out;
}

// The length of the first ASN.1 element, header included, read leniently:
// any tag, short or long definite lengths. It stays apart from the DER
// reader (x509::asn1), which refuses the non-minimal lengths that the
// certificates this fallback exists for may carry.
base::Result<size_t> FirstElement(std::span<const uint8_t> data) {
  size_t pos = 0;
  if (data.size() < 2) return base::New("asn1: syntax error: data truncated");
  uint8_t tag = data[pos++];
  if ((tag & 0x1F) == 0x1F) {  // high tag number form
    while (pos < data.size() && (data[pos] & 0x80)) ++pos;
    if (pos++ >= data.size()) return base::New("asn1: syntax error: data truncated");
  }
  if (pos >= data.size()) return base::New("asn1: syntax error: data truncated");
  uint8_t first = data[pos++];
  size_t length = first;
  if (first & 0x80) {
    size_t n = first & 0x7F;
    if (n == 0) return base::New("asn1: syntax error: indefinite length found (not DER)");
    if (n > 4) return base::New("asn1: structure error: length too large");
    length = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos >= data.size()) return base::New("asn1: syntax error: data truncated");
      length = (length << 8) | data[pos++];
    }
  }
  if (length > data.size() - pos) return base::New("asn1: syntax error: data truncated");
  return pos + length;
}

}  // namespace

std::string IntelEKCertServiceHost() {
  std::lock_guard<std::mutex> lock(HostMutex());
  return Host();
}

void SetIntelEKCertServiceHost(std::string host) {
  std::lock_guard<std::mutex> lock(HostMutex());
  Host() = std::move(host);
}

base::Result<Certificate> ParseEKCertificate(std::span<const uint8_t> data) {
  bool wasWrapped = false;
  if (data.size() > 5 && data[0] == 0x10 && data[1] == 0x01 && data[2] == 0x00) {
    size_t length = (size_t{data[3]} << 8) | data[4];
    if (data.size() < length + 5)
      return base::Errorf(
          "parsing nvram header: ekCert size %d smaller than specified cert length %d", data.size(),
          length);
    data = data.subspan(5, length);
    wasWrapped = true;
  }
  auto cert = ParseDER(data);
  if (cert.ok()) return cert;

  // Some certificates carry filler after the DER; keep the first element.
  auto element = FirstElement(data);
  if (!element.ok())
    return base::Errorf("lax ASN.1 decoding of the EK certificate failed (%s): %v",
                        wasWrapped ? "after its header" : "no header present", element.error());
  auto trimmed = ParseDER(data.first(*element));
  if (!trimmed.ok()) return base::Errorf("parsing the EK certificate failed: %v", trimmed.error());
  return trimmed;
}

base::Result<Certificate> readEKCertFromNVRAM20(tpm2::Commands& tpm, uint32_t index) {
  auto data = tpm.NVReadAll(index, index);
  if (!data.ok()) return base::Errorf("reading EK cert: %v", data.error());
  return ParseEKCertificate(*data);
}

std::string intelEKURL(const keys::PublicKey& ek) {
  BIGNUM* n = nullptr;
  Bytes material;
  if (EVP_PKEY_get_bn_param(ek.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 && n) {
    material.resize(BN_num_bytes(n));
    BN_bn2bin(n, material.data());
    BN_free(n);
  }
  // The exponent is always hashed as 65537, whatever the key's own.
  material.insert(material.end(), {0x01, 0x00, 0x01});
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(material.data(), material.size(), digest);
  return "https://" + IntelEKCertServiceHost() + "/ekcertservice/" +
         base::QueryEscape(Base64URLEncode(digest));
}

}  // namespace klev::attest
