// Nebula overlay-network certificates, a pool of trusted CA certificates
// and the check of a host certificate against it at a given time. Two
// encodings exist:
//   - version 1 ("NEBULA CERTIFICATE" PEM blocks): a protobuf message of the
//     details and the CA's signature over the encoded details;
//   - version 2 ("NEBULA CERTIFICATE V2"): DER of the Nebula project's ASN.1
//     module (automatic tags), a sequence of the details, the curve, the
//     public key and the CA's signature over the encoded details element,
//     the curve's number as one byte and the public key.
//
// The input comes from outside (a token header): every length is checked,
// a certificate is at most kMaxCertificateSize bytes, and malformed input
// gives an error, never a crash.
//
// Thread-safety: certificates and a built pool are values, safe to read
// from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::nebulacert {

using Bytes = std::vector<uint8_t>;
using Time = std::chrono::system_clock::time_point;

inline constexpr size_t kMaxCertificateSize = 65536;

enum class Curve { kCurve25519 = 0, kP256 = 1 };

// An IP prefix: the address (4 or 16 bytes) and its prefix length.
struct Network {
  Bytes address;
  int bits = 0;
  // The address in text form, without the prefix length.
  std::string AddressString() const;
  // Whether ip (4 or 16 bytes; IPv4 equals its IPv6-mapped form) lies in
  // the prefix.
  bool Contains(const Bytes& ip) const;
};

struct Certificate {
  int Version = 1;
  std::string Name;
  std::vector<Network> Networks;
  std::vector<Network> UnsafeNetworks;
  std::vector<std::string> Groups;
  Time NotBefore{}, NotAfter{};
  Bytes PublicKey;
  bool IsCA = false;
  std::string Issuer;  // hex SHA-256 fingerprint of the signing CA; empty when self-signed
  nebulacert::Curve Curve = Curve::kCurve25519;
  Bytes Signature;

  // Set by the decoder: the encoded details (version 2: the whole details
  // element, tag and length included) and the whole encoding.
  Bytes RawDetails;
  Bytes Raw;

  // Hex SHA-256 of the encoded certificate.
  std::string Fingerprint() const;
  bool Expired(Time t) const { return t < NotBefore || t > NotAfter; }
  // Whether the signature verifies under the key (of the curve).
  bool CheckSignature(const Bytes& publicKey) const;
  // The bytes the signature covers.
  Bytes SignedBytes() const;
};

// Decodes the bytes of a version 1 certificate.
base::Result<Certificate> UnmarshalCertificate(std::string_view der);
// Decodes the DER of a version 2 certificate. Unknown fields are refused.
base::Result<Certificate> UnmarshalCertificateV2(std::string_view der);
// The first PEM block of the text, "NEBULA CERTIFICATE" (version 1) or
// "NEBULA CERTIFICATE V2"; the rest of the text is returned too.
base::Result<std::pair<Certificate, std::string_view>> UnmarshalCertificateFromPEM(
    std::string_view pem);

class CAPool {
 public:
  // Every PEM block must be a self-signed CA certificate.
  static base::Result<CAPool> FromPEM(std::string_view pem);
  base::Error Add(const Certificate& ca);
  // The issuer must be in the pool; CA and certificate valid at t; the
  // signature; the certificate's networks and groups within the CA's.
  base::Error Verify(const Certificate& cert, Time t) const;
  size_t size() const { return cas_.size(); }

 private:
  std::map<std::string, Certificate> cas_;
};

}  // namespace klev::nebulacert
