// TLS certificates and configurations.
//
// A Certificate is what one side of a TLS connection presents: the chain
// (DER, leaf first), its parsed certificates and the private key. A Config
// is what a connection is built from: the roots that verify the peer, the
// certificates or the callbacks that choose one per handshake, the minimum
// protocol version and the server name. Both are plain values that the
// HTTP client, gRPC channels and servers turn into their own TLS contexts
// (see openssl.h and grpc.h); the callbacks let a Renewer hand out a fresh
// certificate on every handshake without rebuilding those contexts.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/tlsutil/signerkey.h"

namespace klev::tlsutil {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Shares an X509 object (takes a reference of its own).
std::shared_ptr<X509> ShareX509(X509* x);

// Parses every "CERTIFICATE" block of a PEM text, in order; other blocks
// are skipped. No certificate at all is an error.
base::Result<std::vector<std::shared_ptr<X509>>> ParseCertificatesPEM(std::string_view pem);
base::Result<std::shared_ptr<X509>> ParseCertificateDER(std::span<const uint8_t> der);
base::Result<keys::Bytes> CertificateDER(X509* cert);
base::Result<std::string> CertificatePEM(X509* cert);
base::Time CertificateNotBefore(const X509* cert);
base::Time CertificateNotAfter(const X509* cert);

class Certificate {
 public:
  // A chain (DER, leaf first) and the signer of the leaf's key: a key in
  // software, or any other signer (a TPM, a key store), which TLS then
  // reaches through a SignerKey. The chain must parse and the key must
  // belong to the leaf.
  static base::Result<std::shared_ptr<const Certificate>> New(std::vector<keys::Bytes> chain,
                                                              std::shared_ptr<keys::Signer> key);
  // The same from PEM texts: certificates in chain order and one private
  // key (PKCS #8, PKCS #1 or SEC 1).
  static base::Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chain_pem,
                                                                  std::string_view key_pem);

  const std::vector<keys::Bytes>& Chain() const { return chain_; }
  // The parsed chain, leaf first.
  const std::vector<std::shared_ptr<X509>>& Certificates() const { return certs_; }
  X509* Leaf() const { return certs_.front().get(); }
  // The key when it is held in software; empty for another signer.
  const std::shared_ptr<keys::PrivateKey>& PrivateKey() const { return private_key_; }
  const std::shared_ptr<keys::Signer>& Signer() const { return signer_; }
  // The OpenSSL key that TLS signs with: the software key itself, or the
  // signer's SignerKey.
  EVP_PKEY* Key() const;
  // The SignerKey of a signer that is not a software key; empty otherwise.
  const std::shared_ptr<const SignerKey>& HeldKey() const { return held_key_; }
  base::Time NotBefore() const { return not_before_; }
  base::Time NotAfter() const { return not_after_; }

  // The chain as PEM "CERTIFICATE" blocks, leaf first.
  base::Result<std::string> ChainPEM() const;
  // The private key as a PKCS #8 "PRIVATE KEY" block. The text is a
  // secret: callers wipe it (OPENSSL_cleanse) once it has been handed on.
  // A key held by another signer has no such text (see HeldKey).
  base::Result<std::string> KeyPEM() const;

 private:
  Certificate() = default;
  std::vector<keys::Bytes> chain_;
  std::vector<std::shared_ptr<X509>> certs_;
  std::shared_ptr<keys::Signer> signer_;
  std::shared_ptr<keys::PrivateKey> private_key_;
  std::shared_ptr<const SignerKey> held_key_;
  base::Time not_before_{};
  base::Time not_after_{};
};

// A set of trusted certificates.
class CertPool {
 public:
  void AddCert(std::shared_ptr<X509> cert);
  // Adds every certificate of a PEM text; false when it holds none.
  bool AppendCertsFromPEM(std::string_view pem);
  const std::vector<std::shared_ptr<X509>>& Certs() const { return certs_; }
  size_t Size() const { return certs_.size(); }
  // The pool as PEM "CERTIFICATE" blocks.
  base::Result<std::string> PEM() const;

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// What a server learns from the client's hello.
struct ClientHelloInfo {
  std::string server_name;
};

// What a client learns from the server's certificate request.
struct CertificateRequestInfo {
  // DER distinguished names of the CAs the server accepts; may be empty.
  std::vector<keys::Bytes> acceptable_cas;
  uint16_t version = 0;
};

// The state of a finished handshake as a client saw it.
struct ConnectionState {
  uint16_t version = 0;  // kVersionTLS12, …
  std::string cipher_suite;
  std::string negotiated_protocol;  // ALPN: "h2", "http/1.1" or ""
  // DER, the server's certificate first.
  std::vector<std::vector<uint8_t>> peer_certificates;
};

// Whether a connection may be renegotiated.
enum class Renegotiation {
  // Never: OpenSSL refuses a renegotiation either side asks for.
  kNever,
  // As a client, whenever the server asks; only OpenSSL's secure
  // renegotiation (RFC 5746), never the legacy form.
  kFreelyAsClient,
};

struct Config;

using GetCertificateFunc =
    std::function<base::Result<std::shared_ptr<const Certificate>>(const ClientHelloInfo&)>;
using GetClientCertificateFunc =
    std::function<base::Result<std::shared_ptr<const Certificate>>(const CertificateRequestInfo&)>;
using GetConfigForClientFunc =
    std::function<base::Result<std::shared_ptr<const Config>>(const ClientHelloInfo&)>;

struct Config {
  // Roots that verify the server; none means the system's roots.
  std::shared_ptr<const CertPool> root_cas;
  // Used when the matching callback below is not set; the first one is
  // presented.
  std::vector<std::shared_ptr<const Certificate>> certificates;
  // Server side: the certificate for a handshake.
  GetCertificateFunc get_certificate;
  // Client side: the certificate for a server's request. An empty result
  // sends no certificate.
  GetClientCertificateFunc get_client_certificate;
  // Server side: a configuration of its own for a handshake; an empty
  // result keeps this one.
  GetConfigForClientFunc get_config_for_client;
  // Lowest protocol version; 0 means TLS 1.2.
  uint16_t min_version = 0;
  // Highest protocol version; 0 means the highest OpenSSL speaks.
  uint16_t max_version = 0;
  // Cipher suites by IANA number, in order of preference; empty keeps
  // OpenSSL's. The TLS 1.2 suites of the list replace OpenSSL's TLS 1.2
  // list; TLS 1.3 suites replace OpenSSL's TLS 1.3 list only when the list
  // names some. Numbers OpenSSL does not know are skipped; a list with no
  // suite OpenSSL knows fails when a context is configured.
  std::vector<uint16_t> cipher_suites;
  tlsutil::Renegotiation renegotiation = tlsutil::Renegotiation::kNever;
  // The name the server's certificate is checked against (and sent as
  // SNI) when it differs from the address dialled.
  std::string server_name;
};

// The certificate a client presents for a request: the callback's, else
// the first configured certificate, else none.
base::Result<std::shared_ptr<const Certificate>> ClientCertificateFor(
    const Config& config, const CertificateRequestInfo& info);
// The certificate a server presents for a hello, the same way.
base::Result<std::shared_ptr<const Certificate>> ServerCertificateFor(const Config& config,
                                                                      const ClientHelloInfo& hello);

}  // namespace klev::tlsutil
