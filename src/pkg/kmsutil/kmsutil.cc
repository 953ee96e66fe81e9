/*
 * Turns a name into a signer or into certificates, where the name is either a key manager URI or a
 * file path. apiv1::TypeOf decides: when it finds no type, the name is read as a PEM file. A
 * signer from a key manager keeps that manager open until its Close, while loading certificates
 * opens one just for the call.
 */
#include "pkg/kmsutil/kmsutil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/context.h"
#include "base/error.h"
#include "base/hex.h"
#include "crypto/kms/kms.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::kmsutil {

namespace {

base::Result<std::shared_ptr<SignerCloser>> FromFile(std::string_view name) {
  KLEV_ASSIGN_OR_RETURN(auto obj, pemutil::Read(std::string(name)));
  // The file may hold another kind of object, such as a certificate, for which get_if returns
  // null; an empty signer pointer is refused too.
  auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&obj);
  if (!signer || !*signer) return base::Errorf("%q is not a valid signer", name);
  return std::shared_ptr<SignerCloser>(std::make_shared<Signer>(*signer, nullptr));
}

base::Result<std::shared_ptr<SignerCloser>> FromKeyManager(const apiv1::Type& type,
                                                          const std::string& name) {
  KLEV_ASSIGN_OR_RETURN(auto km, kms::New(base::Background(), {.Type = type, .URI = name}));
  auto signer = km->CreateSigner({.SigningKey = name});
  // No Signer takes over the manager on this path, so it is closed here. Its own close error is
  // dropped in favour of the signer's.
  if (!signer.ok() || !*signer) {
    (void)km->Close();
    if (!signer.ok()) return signer.error();
    return base::Errorf("%q is not a valid signer", name);
  }
  return std::shared_ptr<SignerCloser>(std::make_shared<Signer>(*signer, std::move(km)));
}

}  // namespace

base::Error Signer::Close() {
  if (!km_) return {};
  // Moving the pointer out leaves km_ null, so a second Close returns no error and doesn't close
  // the manager twice.
  auto km = std::move(km_);
  return km->Close();
}

namespace internal {

base::Result<std::vector<uint8_t>> CreateHash(const keys::PublicKey& key) {
  // A null key counts as unknown and ends in the default case, so Type is never called on it.
  switch (key ? key.Type() : keys::KeyType::kUnknown) {
    case keys::KeyType::kECDSA: {
      // 4, then X and Y at the curve's full width, whatever form the key
      // was read in.
      size_t width = (static_cast<size_t>(key.Bits()) + 7) / 8;
      BIGNUM* x = nullptr;
      BIGNUM* y = nullptr;
      std::vector<uint8_t> point(1 + 2 * width, 0);
      point[0] = 4;
      // BN_bn2binpad fills with zeros on the left, so a coordinate with a leading zero byte keeps
      // its width and the hash stays the same for the same key.
      bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
                BN_bn2binpad(x, point.data() + 1, static_cast<int>(width)) >= 0 &&
                BN_bn2binpad(y, point.data() + 1 + width, static_cast<int>(width)) >= 0;
      BN_free(x);
      BN_free(y);
      if (!ok) return base::Errorf("error encoding public key: %s", keys::OpenSSLError());
      return keys::Digest(keys::Hash::kSHA1, point);
    }
    case keys::KeyType::kRSA: {
      // The PKCS #1 RSAPublicKey.
      unsigned char* der = nullptr;
      // With der null, OpenSSL allocates the buffer, which is copied and then has to be released
      // with OPENSSL_free.
      int n = i2d_PublicKey(key.get(), &der);
      if (n <= 0) return base::Errorf("error encoding public key: %s", keys::OpenSSLError());
      std::vector<uint8_t> bytes(der, der + n);
      OPENSSL_free(der);
      return keys::Digest(keys::Hash::kSHA1, bytes);
    }
    case keys::KeyType::kEd25519:
      return base::New("unsupported public key type Ed25519");
    case keys::KeyType::kX25519:
      return base::New("unsupported public key type X25519");
    default:
      return base::New("unsupported public key type <nil>");
  }
}

}  // namespace internal

base::Result<std::shared_ptr<SignerCloser>> GetSigner(std::string_view name) {
  return GetSignerForCertificate(name, nullptr);
}

base::Result<std::shared_ptr<SignerCloser>> GetSignerForCertificate(
    std::string_view name, const x509::Certificate* cert) {
  auto type = apiv1::TypeOf(name);
  if (!type.ok()) return FromFile(name);

  std::string uri_text(name);
  // That key manager finds a key by the hash of its public key.
  if (*type == apiv1::kMacKMS && cert) {
    // A hash already in the URI wins. If parsing or hashing fails, as for an Ed25519 key, the name
    // is used unchanged and no error is raised.
    if (auto u = uri::Parse(name); u.ok() && !u->Has("hash")) {
      if (auto hash = internal::CreateHash(cert->PublicKey); hash.ok()) {
        u->Set("hash", base::Hex(*hash));
        uri_text = u->String();
      }
    }
  }
  return FromKeyManager(*type, uri_text);
}

base::Result<std::vector<x509::Certificate>> GetCertificate(std::string_view name) {
  auto type = apiv1::TypeOf(name);
  if (!type.ok()) return pemutil::ReadCertificateBundle(std::string(name));

  std::string uri_text(name);
  KLEV_ASSIGN_OR_RETURN(auto km, kms::New(base::Background(), {.Type = *type, .URI = uri_text}));
  // Closes the manager on every return below, also when loading fails. It refers to km, which is
  // declared earlier and so outlives it.
  struct Closer {
    std::shared_ptr<apiv1::KeyManager>& km;
    ~Closer() { (void)km->Close(); }
  } closer{km};

  // The chain interface is tried first because the other one yields a single certificate, returned
  // as a vector of one.
  if (auto* cm = dynamic_cast<apiv1::CertificateChainManager*>(km.get()))
    return cm->LoadCertificateChain({.Name = uri_text});
  if (auto* cm = dynamic_cast<apiv1::CertificateManager*>(km.get())) {
    KLEV_ASSIGN_OR_RETURN(auto cert, cm->LoadCertificate({.Name = uri_text}));
    return std::vector<x509::Certificate>{std::move(cert)};
  }
  return base::Errorf("%q kms is not a certificate manager", name);
}

}  // namespace klev::kmsutil
