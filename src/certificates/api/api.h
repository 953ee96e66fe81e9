// The JSON records of the certificate authority's REST interface: the X.509
// and SSH sign requests and responses, the root response and the provisioner
// list, with the wrappers that carry a certificate, a certificate request
// and an SSH certificate inside them, and the checks a CA runs on incoming
// sign requests.
//
// Every UnmarshalJSON reads into a fresh value and assigns it only when the
// whole read succeeded, so a failed read leaves the target as it was.
//
// Thread-safety: the records are plain values; concurrent reads are safe,
// writes need the caller's exclusion. The wrapped objects are shared
// read-only between copies of a wrapper.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "certificates/authority/config/tls.h"
#include "crypto/tlsutil/tls.h"
#include "certificates/authority/provisioner/duration.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/x509.h"

namespace klev::api {

using JSON = provisioner::JSON;
using Bytes = std::vector<uint8_t>;

// An X.509 certificate, written as a JSON string of its PEM text; null when
// absent. Reading takes the first PEM block whatever its label; the text
// "null" reads as absent.
class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(x509::Certificate cert)
      : cert_(std::make_shared<const x509::Certificate>(std::move(cert))) {}

  explicit operator bool() const { return cert_ != nullptr; }
  const x509::Certificate* get() const { return cert_.get(); }
  const x509::Certificate* operator->() const { return cert_.get(); }

  // Equal DER bytes, or both absent.
  bool Equal(const Certificate& other) const;
  // That parent signed this certificate.
  base::Error CheckSignatureFrom(const Certificate& parent) const;
  // That this certificate's key made signature over signed_data.
  base::Error CheckSignature(x509::SignatureAlgorithm alg, std::span<const uint8_t> signed_data,
                             std::span<const uint8_t> signature) const;
  // That this certificate's key signed the revocation list.
  base::Error CheckCRLSignature(const x509::RevocationList& crl) const;
  // A revocation list issued by this certificate, signed by the signer of
  // its key; its DER.
  base::Result<Bytes> CreateCRL(const x509::RevocationList& tmpl, keys::Signer& signer) const;
  base::Result<std::vector<std::vector<x509::Certificate>>> Verify(
      const x509::VerifyOptions& opts) const;
  base::Error VerifyHostname(std::string_view host) const;

  JSON MarshalJSON() const;
  base::Error UnmarshalJSON(const JSON& j);

 private:
  std::shared_ptr<const x509::Certificate> cert_;
};

// A certificate request, in the same JSON form as Certificate.
class CertificateRequest {
 public:
  CertificateRequest() = default;
  explicit CertificateRequest(x509::CertificateRequest csr)
      : csr_(std::make_shared<const x509::CertificateRequest>(std::move(csr))) {}

  explicit operator bool() const { return csr_ != nullptr; }
  const x509::CertificateRequest* get() const { return csr_.get(); }
  const x509::CertificateRequest* operator->() const { return csr_.get(); }

  // The request's self-signature (SHA-1 signatures are accepted).
  base::Error CheckSignature() const;

  JSON MarshalJSON() const;
  base::Error UnmarshalJSON(const JSON& j);

 private:
  std::shared_ptr<const x509::CertificateRequest> csr_;
};

// An OpenSSH certificate, written as a JSON string of the standard base64 of
// its wire form; null when absent. The text "null" has no special meaning.
class SSHCertificate {
 public:
  SSHCertificate() = default;
  explicit SSHCertificate(sshutil::SSHCertificate cert)
      : cert_(std::make_shared<const sshutil::SSHCertificate>(std::move(cert))) {}

  explicit operator bool() const { return cert_ != nullptr; }
  const sshutil::SSHCertificate* get() const { return cert_.get(); }
  const sshutil::SSHCertificate* operator->() const { return cert_.get(); }

  // The wire form, signature included.
  base::Result<Bytes> Marshal() const;
  // The certificate's key-type name ("ssh-ed25519-cert-v01@openssh.com").
  std::string Type() const;
  // Signs the certificate (see sshutil::SSHCertificate::SignCert); copies
  // of this wrapper made before keep the unsigned certificate.
  base::Error SignCert(keys::Signer& signer, std::string_view algorithm = {});
  // The signature by the certificate's signature key.
  base::Error Verify() const;

  base::Result<JSON> MarshalJSON() const;
  base::Error UnmarshalJSON(const JSON& j);

 private:
  std::shared_ptr<const sshutil::SSHCertificate> cert_;
};

// The X.509 sign request.
struct SignRequest {
  CertificateRequest CsrPEM;
  std::string OTT;
  provisioner::TimeDuration NotAfter;
  provisioner::TimeDuration NotBefore;
  // Raw JSON text, copied through; written compacted, omitted when empty.
  // Text that is no JSON value fails MarshalJSON.
  std::string TemplateData;

  // 400 CA errors: "missing csr", "invalid csr" (wrapping the cause), "missing
  // ott", in this order.
  base::Error Validate() const;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
};

// The SSH sign request.
struct SSHSignRequest {
  Bytes PublicKey;  // the SSH wire form of the key
  std::string OTT;
  std::string CertType;  // "user", "host" or empty
  std::string KeyID;
  std::vector<std::string> Principals;
  provisioner::TimeDuration ValidAfter;
  provisioner::TimeDuration ValidBefore;
  Bytes AddUserPublicKey;
  CertificateRequest IdentityCSR;
  std::string TemplateData;  // as SignRequest's

  // 400 CA errors: "invalid certType '%s'", "missing or empty publicKey",
  // "missing or empty ott", "invalid identityCSR" (wrapping the cause).
  base::Error Validate() const;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
};

// The X.509 sign response.
struct SignResponse {
  Certificate ServerPEM;
  Certificate CaPEM;
  // nullopt is written as null.
  std::optional<std::vector<Certificate>> CertChainPEM;
  // The CA's TLS options; omitted when absent.
  std::optional<caconfig::TLSOptions> TLSOptions;
  // The TLS connection under which the client received the response, set
  // by the client; never written or read as JSON.
  std::shared_ptr<const tlsutil::ConnectionState> TLS;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
};

// The SSH sign response.
struct SSHSignResponse {
  SSHCertificate Certificate;
  SSHCertificate AddUserCertificate;                   // omitted when absent
  std::vector<api::Certificate> IdentityCertificate;   // omitted when empty

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
};

struct RootResponse {
  Certificate RootPEM;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
};

// A page of the provisioner list. Written with SCEP provisioners masked;
// read with "provisioners" and "nextCursor" matched in any letter case.
struct ProvisionersResponse {
  provisioner::List Provisioners;
  std::string NextCursor;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
};

// A TimeDuration holding this absolute time with its offset.
provisioner::TimeDuration NewTimeDuration(base::Time t, int offset_seconds = 0);
// The provisioner model's parsing of time-or-duration text.
base::Result<provisioner::TimeDuration> ParseTimeDuration(std::string_view s);

}  // namespace klev::api
