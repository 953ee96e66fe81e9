// The software key manager: keys and certificates in PEM files, or handed
// over in memory as PEM bytes. It generates keys in memory and never writes
// a file itself; missing files read as apiv1::NotFoundError.
// It is not the platform key manager's "softkms" back end
// (kmsplatform::softAdapter), which wraps it and writes the files.
//
// Names are file names: "softkms:path=/k/a.pem", "softkms:/k/a.pem" and
// "/k/a.pem" all name /k/a.pem.
//
// SoftKMS holds no state: any number of threads may share one. A prompter
// given in a request runs on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/apiv1/apiv1.h"

namespace klev::softkms {

class SoftKMS final : public apiv1::KeyManager {
 public:
  base::Error Close() override;
  // A new key of the request's signature algorithm (P-256 when unspecified,
  // RSA 3072 bits when Bits is 0); nothing is written.
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override;
  // The public key of a key, public-key or certificate file.
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override;

  // The first certificate of the file.
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req);
  // Every certificate of the file, in file order.
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req);
  // An RSA private key that decrypts.
  base::Result<std::shared_ptr<apiv1::Decrypter>> CreateDecrypter(
      const apiv1::CreateDecrypterRequest& req);
};

// The registered constructor: options are ignored; never fails.
base::Result<std::shared_ptr<SoftKMS>> New(const base::Context& ctx, const apiv1::Options& opts);

// Registers New under "softkms".
void Register();

// The file that a request name names: for a "softkms" URI its "path", else
// its path part, else its opaque text; any other name unchanged.
std::string FileName(std::string_view name);

// Key generation (key type, curve, bits). The default turns RSA with 0 bits
// into 3072 bits and calls keyutil::GenerateKeyPair. Replace it before use,
// for tests; an empty function restores the default.
using GenerateKeyFunc =
    std::function<base::Result<keyutil::KeyPair>(std::string_view kty, std::string_view crv,
                                                 int bits)>;
void SetGenerateKey(GenerateKeyFunc fn);

// An RSA private key held in software, as a decrypter.
class RSADecrypter final : public apiv1::Decrypter {
 public:
  explicit RSADecrypter(std::shared_ptr<keys::PrivateKey> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<base::SecretBytes> Decrypt(std::span<const uint8_t> ciphertext,
                                          const apiv1::DecrypterOpts& opts) override;

 private:
  std::shared_ptr<keys::PrivateKey> key_;
};

}  // namespace klev::softkms
