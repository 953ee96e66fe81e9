// Endorsement keys: the TPM's identity key, its manufacturer's certificate,
// and where that certificate can be fetched when the TPM holds none.
//
//   KLEV_ASSIGN_OR_RETURN(std::vector<tpm::EK> eks, t->GetEKs(ctx));
//   KLEV_ASSIGN_OR_RETURN(x509::URL uri, eks[0].FingerprintURI());  // urn:ek:sha256:...
//
// EK objects are read-only once made and may be shared between threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attest/attest.h"
#include "base/context.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/url.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::tpm {

class EK {
 public:
  EK() = default;
  EK(keys::PublicKey pub, attest::Certificate certificate, std::string certificateURL)
      : public_(std::move(pub)),
        certificate_(std::move(certificate)),
        certificateURL_(std::move(certificateURL)) {}

  const keys::PublicKey& Public() const { return public_; }
  // Empty when the TPM holds none and none was downloaded.
  const attest::Certificate& Certificate() const { return certificate_; }
  // Where the certificate can be fetched; after a download the URL used.
  const std::string& CertificateURL() const { return certificateURL_; }

  // "RSA 2048", "ECDSA P-256", ...
  std::string Type() const;
  // "sha256:" and the padded standard base64 of the SHA-256 of the key's
  // PKIX DER.
  base::Result<std::string> Fingerprint() const;
  // urn:ek:sha256:...; the base64 text stands unescaped.
  base::Result<x509::URL> FingerprintURI() const;
  // The certificate as one "CERTIFICATE" PEM block.
  base::Result<std::string> PEM() const;
  // {"type", "fingerprint", "fingerprintURI", "der" (when there is a
  // certificate), "url" (when there is one)}.
  base::Result<std::string> MarshalJSON() const;

 private:
  keys::PublicKey public_;
  attest::Certificate certificate_;
  std::string certificateURL_;
};

// A short description of a key: "RSA %d" (bits rounded up to whole bytes),
// "ECDSA %s" (the curve), else "unsupported public key type: %T".
std::string keyType(const keys::PublicKey& pub);

// The EK certificate downloader's settings.
struct DownloaderConfig {
  bool enabled = true;
  int maxDownloads = 10;
  // Trust for the vendors' services; none means the system's roots.
  std::shared_ptr<const tlsutil::CertPool> roots;
  // The whole exchange; zero leaves it to the caller's context.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Fetches EK certificates from the TPM vendors' services. Downloads are
// https only and bounded by the caller's context and the time limit. The
// Intel service answers JSON; every other service answers the DER.
// Thread-safe.
class EKCertificateDownloader {
 public:
  explicit EKCertificateDownloader(DownloaderConfig config);

  const DownloaderConfig& config() const { return config_; }
  // No certificate and no error when downloads are disabled.
  base::Result<attest::Certificate> downloadEKCertificate(const base::Context& ctx,
                                                          const x509::URL& url) const;

 private:
  DownloaderConfig config_;
  httpware::TransportPtr transport_;
};

// An EK of the library with the prepared URL of its certificate, when it
// needs a download.
struct preparedEK {
  attest::EK ek;
  std::optional<x509::URL> url;
};

// The Intel service's answer.
struct intelEKCertResponse {
  std::string Pubhash;
  std::string Certificate;
};

}  // namespace klev::tpm
