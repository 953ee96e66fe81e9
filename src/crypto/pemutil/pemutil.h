// Keys, certificates and certificate requests in PEM, and certificates and
// requests in DER. Parsing dispatches on the PEM block type and decrypts
// encrypted blocks with a password from the options; serializing picks the
// type from the value, encrypts private keys when a password is available
// and can write the result to a file.
//
//   auto key = pemutil::Read("key.pem", {pemutil::WithPassword(pin)});
//   auto block = pemutil::Serialize(signer, {pemutil::WithPKCS8(true),
//                                            pemutil::ToFile("key.pem", 0600)});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "crypto/keys/keys.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/pemutil/options.h"
#include "crypto/pemutil/pem.h"
#include "crypto/randutil/randutil.h"
#include "crypto/x509/x509.h"

namespace klev::pemutil {

using Bytes = std::vector<uint8_t>;

// Certificates and requests are the X.509 layer's parsed forms.
using Certificate = x509::Certificate;
using CertificateRequest = x509::CertificateRequest;

// What Parse gives and Serialize takes. Private keys are signers
// (keys::PrivateKey for RSA, ECDSA and Ed25519, x25519::PrivateKey for
// X25519).
using Object = std::variant<std::shared_ptr<keys::Signer>, keys::PublicKey, x25519::PublicKey,
                            mldsa::PublicKey, Bytes, Certificate, CertificateRequest>;

enum class PEMType { kUndefined = 0, kCertificate = 1, kCertificateRequest = 2 };
std::string String(PEMType t);

// The error of the certificate and request parsers.
class InvalidPEMError final : public base::ErrorValue {
 public:
  InvalidPEMError(PEMType type, std::string file, std::string message, base::Error err)
      : type_(type), file_(std::move(file)), message_(std::move(message)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  PEMType Type() const { return type_; }
  const std::string& File() const { return file_; }

 private:
  PEMType type_;
  std::string file_;
  std::string message_;
  base::Error err_;
};

// A wrong password or passphrase.
inline const base::Error ErrIncorrectPassword = base::New("x509: decryption password incorrect");

base::Result<Object> Parse(std::string_view data, const Options& opts = {});
// Parse, then keyutil::ExtractKey: a certificate or request gives its key.
base::Result<keyutil::Key> ParseKey(std::string_view data, const Options& opts = {});
// Reads the file ("-" is standard input) and parses it under its name.
base::Result<Object> Read(const std::string& filename, const Options& opts = {});

base::Result<std::vector<Certificate>> ParseCertificateBundle(std::string_view data);
base::Result<std::vector<Certificate>> ReadCertificateBundle(const std::string& filename);
base::Result<Certificate> ReadCertificate(const std::string& filename, const Options& opts = {});
base::Result<CertificateRequest> ParseCertificateRequest(std::string_view data);
base::Result<CertificateRequest> ReadCertificateRequest(const std::string& filename);

// The PEM block of a value, also written to the file the options name.
base::Result<Block> Serialize(const Object& in, const Options& opts = {});

// The DER inside an encrypted block: legacy "Proc-Type: 4,ENCRYPTED" blocks
// and "ENCRYPTED PRIVATE KEY" (PKCS #8) blocks.
base::Result<base::SecretBytes> DecryptPEMBlock(const Block& block,
                                                std::span<const uint8_t> password);

// Ciphers of the PKCS #8 and legacy PEM encryptions.
enum class PEMCipher {
  kDES = 1,
  kDES3 = 2,
  kAES128 = 3,
  kAES192 = 4,
  kAES256 = 5,
};

// The legacy RFC 1423 encryption of a block: same type, with "Proc-Type"
// and "DEK-Info" headers.
base::Result<Block> EncryptPEMBlock(const randutil::Reader& rand, const std::string& type,
                                    std::span<const uint8_t> der, std::span<const uint8_t> password,
                                    PEMCipher cipher);

// PKCS #8 EncryptedPrivateKeyInfo with PBES2, PBKDF2-HMAC-SHA-256 (600000
// iterations) and the cipher in CBC mode; the block has no headers.
base::Result<Block> EncryptPKCS8PrivateKey(const randutil::Reader& rand,
                                           std::span<const uint8_t> der,
                                           std::span<const uint8_t> password, PEMCipher cipher);
// Reads PBES2 with PBKDF2 (HMAC-SHA-1 ... SHA-512) or scrypt; the costs in
// the file are capped.
base::Result<base::SecretBytes> DecryptPKCS8PrivateKey(std::span<const uint8_t> der,
                                                       std::span<const uint8_t> password);

// OpenSSH private keys ("OPENSSH PRIVATE KEY"), with a passphrase encrypted
// by bcrypt_pbkdf and aes256-ctr.
base::Result<Block> SerializeOpenSSHPrivateKey(const std::shared_ptr<keys::Signer>& key,
                                               const Options& opts = {});
base::Result<std::shared_ptr<keys::Signer>> ParseOpenSSHPrivateKey(std::string_view data,
                                                                   const Options& opts = {});
// The private fields of a key of the type ("ssh-ed25519", "ssh-rsa",
// "ecdsa-sha2-nistp256", "-nistp384", "-nistp521") as an OpenSSH key file's
// private section and the SSH agent protocol's added keys carry them, read
// from the front of data; data is left at the first byte after them.
base::Result<std::shared_ptr<keys::Signer>> ParseOpenSSHKeyFields(std::string_view type,
                                                                  std::span<const uint8_t>& data);

// The cosign encrypted key envelope (JSON; scrypt and NaCl secretbox).
base::Result<std::shared_ptr<keys::Signer>> ParseCosignPrivateKey(
    std::span<const uint8_t> data, std::span<const uint8_t> password);

// Limits on the costs that a key file may ask for.
inline constexpr uint64_t kMaxPBKDF2Iterations = 10'000'000;
inline constexpr int kMaxBcryptRounds = 1000;
inline constexpr uint64_t kMaxScryptN = uint64_t{1} << 20;
inline constexpr uint64_t kMaxScryptR = 32;
inline constexpr uint64_t kMaxScryptP = 16;
// Memory that scrypt may use (128 * N * r bytes).
inline constexpr uint64_t kMaxScryptMemory = uint64_t{256} << 20;

}  // namespace klev::pemutil
