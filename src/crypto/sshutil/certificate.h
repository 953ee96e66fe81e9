// The JSON model of an OpenSSH certificate, its certificate type, SSH
// public keys in wire form and their conversion to plain public keys.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "text/texttemplate/value.h"

namespace klev::sshutil {

using Bytes = std::vector<uint8_t>;

// The OpenSSH certificate type: 1 user, 2 host, 0 unset.
class CertType {
 public:
  static constexpr uint32_t kUser = 1;
  static constexpr uint32_t kHost = 2;

  constexpr CertType() = default;
  constexpr CertType(uint32_t v) : v_(v) {}           // NOLINT
  constexpr operator uint32_t() const { return v_; }  // NOLINT

  // "user", "host", or the empty text.
  std::string String() const;
  // The JSON string "user" or "host"; "unknown certificate type %d" otherwise.
  base::Result<std::string> MarshalJSON() const;
  // From JSON text: a string naming the type.
  static base::Result<CertType> UnmarshalJSON(std::string_view json);

 private:
  uint32_t v_ = 0;
};

// "user" or "host" in any letter case; "unknown certificate type '%s'"
// otherwise.
base::Result<CertType> CertTypeFromString(std::string_view s);

// An SSH public key in its wire form (RFC 4253 section 6.6).
struct PublicKey {
  std::string type;  // the key's type name, the wire form's first string
  Bytes wire;

  explicit operator bool() const { return !wire.empty(); }
  static base::Result<PublicKey> ParseWire(std::span<const uint8_t> wire);
  // One line of an authorized_keys file: "type base64 [comment]".
  static base::Result<PublicKey> ParseAuthorizedKey(std::string_view line);
  // "type base64", without a line break.
  std::string AuthorizedKey() const;
  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.wire == b.wire; }
};

// A key as an SSH agent lists it.
struct AgentKey {
  std::string format;
  Bytes blob;
  std::string comment;
};

// The plain public key of an RSA, ECDSA, Ed25519 or DSA key (returned
// unchanged), an SSH-agent key, an SSH public key of a classic type or an
// OpenSSH security key ("sk-ssh-ed25519@openssh.com",
// "sk-ecdsa-sha2-nistp256@openssh.com"). Any other kind of value fails
// with "unsupported public key type %T".
base::Result<keys::PublicKey> CryptoPublicKey(const std::any& key);
base::Result<keys::PublicKey> CryptoPublicKey(const PublicKey& key);
base::Result<keys::PublicKey> CryptoPublicKey(const AgentKey& key);

// The SSH wire form of a plain public key.
base::Result<PublicKey> NewPublicKey(const keys::PublicKey& key);

// What VerifySignature accepts beyond its default.
struct VerifyOptions {
  // Also RSA signatures of the "ssh-rsa" format (PKCS #1 v1.5 over SHA-1),
  // for a caller that must accept certificates older signers made.
  bool allow_ssh_rsa_sha1 = false;
};

// An OpenSSH certificate as the SSH library builds and signs it.
struct SSHCertificate {
  Bytes nonce;
  PublicKey key;
  uint64_t serial = 0;
  uint32_t cert_type = 0;
  std::string key_id;
  std::vector<std::string> valid_principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::map<std::string, std::string> critical_options;
  std::map<std::string, std::string> extensions;
  Bytes reserved;
  PublicKey signature_key;  // set by the signer
  Bytes signature;          // set by the signer

  // The certificate in wire form up to and including the signature key:
  // the bytes the CA signs.
  base::Result<Bytes> MarshalToSign() const;
  // The whole certificate in wire form (the signature included).
  base::Result<Bytes> Marshal() const;

  // Signs the certificate with the signer: draws a 32-byte nonce when none
  // is set, sets the signature key to the signer's key and the signature.
  // algorithm picks the RSA hash ("rsa-sha2-256", "rsa-sha2-512"; empty
  // gives rsa-sha2-512); other keys sign with their own algorithm
  // (ecdsa-sha2-nistp256/384/521, ssh-ed25519). Nothing changes on failure.
  base::Error SignCert(keys::Signer& signer, std::string_view algorithm = {});
  // Verifies the signature with the signature key.
  base::Error Verify(const VerifyOptions& opts = {}) const;
};

// An SSH signature in wire form (string format, string blob) over data.
base::Result<Bytes> Sign(keys::Signer& signer, std::span<const uint8_t> data,
                         std::string_view algorithm = {});
// Sign without checking the signer's result against its public key, for
// callers whose peer verifies every signature anyway (an SSH agent's
// clients); a check costs more than an ECDSA signature.
base::Result<Bytes> SignUnchecked(keys::Signer& signer, std::span<const uint8_t> data,
                                  std::string_view algorithm = {});
// Verifies an SSH signature in wire form over data by the key. RSA accepts
// rsa-sha2-256 and rsa-sha2-512, and "ssh-rsa" (SHA-1) only when the
// options allow it (by default it is refused, as OpenSSH refuses it for
// certificates).
base::Error VerifySignature(const PublicKey& key, std::span<const uint8_t> data,
                            std::span<const uint8_t> signature, const VerifyOptions& opts = {});

// The JSON model of a certificate that templates render.
struct Certificate {
  Bytes nonce;                                                         // "nonce", standard Base64
  PublicKey key;                                                       // not serialised
  uint64_t serial = 0;                                                 // "serial"
  CertType type;                                                       // "type"
  std::string key_id;                                                  // "keyId"
  std::optional<std::vector<std::string>> principals;                  // "principals"
  texttemplate::Time valid_after;                                      // "validAfter"
  texttemplate::Time valid_before;                                     // "validBefore"
  std::optional<std::map<std::string, std::string>> critical_options;  // "criticalOptions"
  std::optional<std::map<std::string, std::string>> extensions;        // "extensions"
  Bytes reserved;           // "reserved", standard Base64
  PublicKey signature_key;  // not serialised
  Bytes signature;          // not serialised

  base::Result<std::string> MarshalJSON() const;
  static base::Result<Certificate> UnmarshalJSON(std::string_view json);

  // An unsigned SSH certificate of the model; validity bounds are whole
  // seconds since the Unix epoch, the zero time giving 0, and a bound before
  // the epoch an error.
  base::Result<SSHCertificate> GetCertificate() const;
};

}  // namespace klev::sshutil

namespace klev::sshutil {

// Whether a wire type names a certificate
// ("ssh-ed25519-cert-v01@openssh.com").
bool IsCertificateType(std::string_view type);

// Reads an OpenSSH certificate from its wire form (the signature included).
// The embedded key is checked as ParseWire checks a key; trailing bytes fail.
base::Result<SSHCertificate> ParseCertificateWire(std::span<const uint8_t> wire);

// The certificate of a certificate file's line, "type base64 [comment]":
// blanks around it are dropped, and only its first line counts. A line whose
// type names no certificate is parsed as a plain key and gives that key's
// error, or no certificate when it is one, so that each caller says in its
// own words that a key is not a certificate.
base::Result<std::optional<SSHCertificate>> ParseCertificateLine(std::string_view line);

}  // namespace klev::sshutil
