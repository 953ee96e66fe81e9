/*
 * Sorts subject alternative names by kind, converts DNS names to ASCII, and derives the serial
 * numbers, key identifiers and empty-subject answer used with certificates. CreateSANs builds on
 * SplitSANs; the other functions stand alone and keep no state between calls. Failures of libidn2,
 * OpenSSL and the DER reader come back as base::Result errors, while SplitSANs has no error path
 * and gives each non-empty string a place.
 */
#include "crypto/x509util/utils.h"

#include <idn2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "base/strings.h"

namespace klev::x509util {

std::tuple<std::vector<std::string>, std::vector<x509::IP>, std::vector<std::string>,
           std::vector<x509::URL>>
SplitSANs(const std::vector<std::string>& sans) {
  std::vector<std::string> dns, emails;
  std::vector<x509::IP> ips;
  std::vector<x509::URL> uris;
  for (const auto& s : sans) {
    if (s.empty()) continue;
    // The order of the tests decides the kind: the first match wins, and the "@" test sees only
    // what is neither an IP address nor a URL with a scheme. A text that URL::Parse refuses also
    // falls through to it.
    if (auto ip = x509::IP::Parse(s)) {
      ips.push_back(*ip);
      continue;
    }
    if (auto u = x509::URL::Parse(s); u.ok() && !u->Scheme.empty()) {
      uris.push_back(*u);
      continue;
    }
    if (s.find('@') == std::string::npos)
      dns.push_back(s);
    else
      emails.push_back(s);
  }
  return {dns, ips, emails, uris};
}

std::vector<SubjectAlternativeName> CreateSANs(const std::vector<std::string>& sans) {
  auto [dns, ips, emails, uris] = SplitSANs(sans);
  std::vector<SubjectAlternativeName> out;
  // An upper bound, since empty strings produce no entry.
  out.reserve(sans.size());
  for (const auto& d : dns) out.push_back({"dns", d, ""});
  for (const auto& ip : ips) out.push_back({"ip", ip.String(), ""});
  for (const auto& e : emails) out.push_back({"email", e, ""});
  for (const auto& u : uris) out.push_back({"uri", u.String(), ""});
  return out;
}

base::Result<std::string> SanitizeName(std::string_view domain) {
  if (domain.empty()) return base::New("empty server name");
  std::string in(domain);
  // The library takes a C string and would stop at the first NUL, so "a\0b" would be converted as
  // "a".
  if (in.find('\0') != std::string::npos)
    return base::New("server name contains invalid character");
  char* out = nullptr;
  // Without the STD3 ASCII rules flag a "*" label gets through, which wildcard names need.
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return base::New("server name contains invalid character");
  // Copied first, because the buffer belongs to libidn2 and is released by its own idn2_free.
  std::string result(out);
  idn2_free(out);
  result = base::ToLowerASCII(result);
  return result;
}

base::Result<x509::BigInt> generateSerialNumber() {
  uint8_t buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1)
    return base::Errorf("error generating serial number: %w", base::New(keys::OpenSSLError()));
  return x509::BigInt::FromBytes(buf);
}

base::Result<Bytes> GenerateSubjectKeyID(const keys::PublicKey& pub) {
  auto der = pub.MarshalPKIX();
  if (!der.ok()) return base::Errorf("error marshaling public key: %w", der.error());
  namespace asn1 = x509::asn1;
  // The assign-or-return macros leave the enclosing function; inside a lambda they leave only the
  // decoding, so each structural error gets the same prefix below.
  auto decode = [&]() -> base::Result<Bytes> {
    KLEV_ASSIGN_OR_RETURN(asn1::Element spki, asn1::ParseExpect(*der, asn1::kTagSequence));
    asn1::Reader r(spki.content);
    KLEV_ASSIGN_OR_RETURN(asn1::Element alg, r.Next());
    if (!alg.IsUniversal(asn1::kTagSequence))
      return base::New("asn1: structure error: bad algorithm");
    KLEV_ASSIGN_OR_RETURN(asn1::Element bits, r.Next());
    if (!bits.IsUniversal(asn1::kTagBitString) || !r.Empty())
      return base::New("asn1: structure error: bad public key");
    KLEV_ASSIGN_OR_RETURN(asn1::BitStringValue v, asn1::ParseBitString(bits.content));
    return v.bytes;
  };
  auto key_bits = decode();
  if (!key_bits.ok()) return base::Errorf("error unmarshaling public key: %w", key_bits.error());
  if (EVP_default_properties_is_fips_enabled(nullptr)) {
    // SHA-256 gives 32 bytes; cutting to 20 matches the length of SHA-1. The same key therefore
    // has different identifiers in the two modes.
    KLEV_ASSIGN_OR_RETURN(Bytes sum, keys::Digest(keys::Hash::kSHA256, *key_bits));
    sum.resize(20);
    return sum;
  }
  return keys::Digest(keys::Hash::kSHA1, *key_bits);
}

bool subjectIsEmpty(const x509::Name& name) {
  // Works on a copy so that the attributes in Names can be dropped without touching the caller's
  // name. A name that fails to encode counts as not empty.
  x509::Name copy = name;
  copy.Names.clear();
  auto der = copy.Marshal();
  return der.ok() && *der == Bytes{0x30, 0x00};
}

}  // namespace klev::x509util
