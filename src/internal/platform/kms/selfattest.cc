/*
 * Obtains a certificate chain from an attestation service for the signing key found in the
 * context, doing in software the steps a TPM would do to open a credential. Attest drives it: it
 * makes a short-lived self-signed certificate and a random key name, posts them, opens the
 * encrypted answer with the private key, and posts the recovered secret to get the chain. The key
 * name must be the same in the request and in the opening, because both the integrity key check
 * and the decryption depend on it. The client holds just the base URL and the transport, so
 * nothing is carried from one attempt to the next.
 */
#include "internal/platform/kms/selfattest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "attest/attest.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/jsonescape.h"
#include "base/pathclean.h"
#include "base/secret.h"
#include "crypto/randutil/randutil.h"
#include "crypto/tpm/attestation/attestation.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509util/certificate.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/kms/kms.h"
#include "pkg/httputil/httputil.h"
#include "vistrolix/logware/logware.h"

namespace klev::platformkms {

using keys::Bytes;

namespace {

// Also the length of the ECDH seed and of the integrity key; the key derivations take it in bits,
// 32 * 8 = 256.
constexpr size_t kSHA256Size = 32;
// A 2-byte size and a SHA-256 HMAC in front of the encrypted identity.
constexpr size_t kIDObjectHead = 2 + kSHA256Size;
// The length 9 keeps the NUL after the 8 letters. TPM labels for OAEP include that terminator, so
// without it the seed would not decrypt.
constexpr std::string_view kIdentityLabel("IDENTITY\0", 9);

// Wipes what it holds when it goes.
struct secretBytes {
  secretBytes() = default;
  explicit secretBytes(Bytes bytes) : b(std::move(bytes)) {}
  // The moved-from vector is left empty, so its destructor has nothing to wipe and the bytes live
  // in one place. With moves declared and copies not, the type cannot be copied by accident.
  secretBytes(secretBytes&&) = default;
  // The old bytes are wiped first, because the vector assignment gives up their buffer and the
  // destructor would no longer reach them.
  secretBytes& operator=(secretBytes&& other) {
    base::WipeMemory(b.data(), b.size());
    b = std::move(other.b);
    return *this;
  }
  ~secretBytes() { base::WipeMemory(b.data(), b.size()); }
  Bytes b;
};

// A reader of big-endian TPM structures that never reads past the end.
class unpacker {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader. The results of tpm2b and bytes
  // are copies and may outlive both.
  explicit unpacker(std::span<const uint8_t> data) : data_(data) {}
  base::Result<Bytes> tpm2b() {
    if (data_.size() - pos_ < 2) return base::New("unexpected end of data reading a size");
    // The size is big-endian: 0x01 0x04 means 260 bytes follow. A size of 0 is valid and gives an
    // empty result.
    size_t n = (size_t{data_[pos_]} << 8) | data_[pos_ + 1];
    pos_ += 2;
    return bytes(n);
  }
  base::Result<Bytes> bytes(size_t n) {
    // Compares with what is left instead of adding n to pos_, so a huge n cannot wrap around and
    // pass.
    if (data_.size() - pos_ < n)
      return base::Errorf("unexpected end of data: %d bytes wanted, %d left", static_cast<int>(n),
                          static_cast<int>(data_.size() - pos_));
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
              data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  // Never above data_.size(): it moves only after a check that enough bytes are left, which is
  // what keeps the subtractions above from wrapping.
  size_t pos_ = 0;
};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Decrypts the seed with RSA-OAEP, using SHA-256 for both the hash and the mask, and the label
// above. All three have to match what the sender encrypted with, or the padding check fails.
base::Result<secretBytes> createRSASeed(EVP_PKEY* key, const Bytes& secret) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // OpenSSL takes ownership of the label it is given and frees it later, so it must get an
  // allocated copy and not the constant.
  unsigned char* label =
      static_cast<unsigned char*>(OPENSSL_memdup(kIdentityLabel.data(), kIdentityLabel.size()));
  // Setting the label stays last in this chain: whichever call fails, ownership has not passed yet
  // and the branch can free the copy. Moved earlier, a later failure would free it twice.
  if (!ctx || !label || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(kIdentityLabel.size())) !=
          1) {
    OPENSSL_free(label);
    return base::Errorf("failed to decrypt identity seed: %s", keys::OpenSSLError());
  }
  // The first call, with no output buffer, gives only an upper bound, such as 256 bytes for a
  // 2048-bit key. The second sets n to the real length and the seed is cut to it; leftover bytes
  // would change every key derived from it.
  size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, secret.data(), secret.size()) != 1)
    return base::Errorf("failed to decrypt identity seed: %s", keys::OpenSSLError());
  secretBytes seed;
  seed.b.resize(n);
  if (EVP_PKEY_decrypt(ctx.get(), seed.b.data(), &n, secret.data(), secret.size()) != 1)
    return base::Errorf("failed to decrypt identity seed: %s", keys::OpenSSLError());
  seed.b.resize(n);
  return seed;
}

// The point on the key's curve from its coordinates, each left-padded to
// the curve's length.
base::Result<keys::EVPKeyPtr> recoverEphemeralKey(const std::string& curve, const Bytes& x,
                                                  const Bytes& y, size_t size) {
  // Shorter coordinates are accepted, as leading zeros may have been dropped. A longer one has to
  // stop here, since the copy offsets below would fall outside its half of the point.
  if (x.size() > size || y.size() > size)
    return base::Errorf("failed to create ephemeral key: a coordinate of %d bytes is longer than "
                        "the curve's %d",
                        static_cast<int>(std::max(x.size(), y.size())), static_cast<int>(size));
  // For P-256 this is 65 bytes: the 0x04 that marks an uncompressed point, then 32 for x and 32
  // for y. An x of 31 bytes starts at 1 + 32 - 31 = 2, leaving the zero at index 1 as padding.
  Bytes point(1 + 2 * size, 0);
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point.begin() + static_cast<std::ptrdiff_t>(1 + size - x.size()));
  std::copy(y.begin(), y.end(), point.end() - static_cast<std::ptrdiff_t>(y.size()));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                       OSSL_PARAM_BLD_free);
  // Whatever is not P-256 or P-384 is taken as P-521, so the caller must have refused other curves
  // already, as createECDHSeed does.
  const char* group = curve == "P-256" ? "prime256v1" : curve == "P-384" ? "secp384r1" : "secp521r1";
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return base::Errorf("failed to create ephemeral key: %s", keys::OpenSSLError());
  // The builder only refers to the point's bytes until this call copies them, so the point must
  // stay alive and unchanged up to here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return base::Errorf("failed to create ephemeral key: %s", keys::OpenSSLError());
  keys::EVPKeyPtr key(raw);
  // fromdata takes points off the curve; the check does not.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    return base::Errorf("failed to create ephemeral key: %s", keys::OpenSSLError());
  return key;
}

// The secret holds the sender's ephemeral public point as two sized coordinates. The shared value
// of that point and the private key goes through KDFe, together with the x of both public keys, to
// give the 32-byte seed.
base::Result<secretBytes> createECDHSeed(EVP_PKEY* key, const std::string& curve,
                                         const Bytes& secret) {
  unpacker in(secret);
  auto x = in.tpm2b();
  if (!x.ok()) return base::Errorf("failed to unpack ephemeral key: %w", x.error());
  auto y = in.tpm2b();
  if (!y.ok()) return base::Errorf("failed to unpack ephemeral key: %w", y.error());
  // Bytes per coordinate; 521 bits round up to 66. Zero marks an unsupported curve and must be
  // caught before recoverEphemeralKey, which would treat it as P-521.
  size_t size = curve == "P-256" ? 32 : curve == "P-384" ? 48 : curve == "P-521" ? 66 : 0;
  if (size == 0) return base::Errorf("unsupported curve %s", curve.empty() ? "<nil>" : curve);
  KLEV_ASSIGN_OR_RETURN(keys::EVPKeyPtr peer, recoverEphemeralKey(curve, *x, *y, size));

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return base::Errorf("failed to perform ECDH exchange: %s", keys::OpenSSLError());
  secretBytes z;
  z.b.resize(n);
  if (EVP_PKEY_derive(ctx.get(), z.b.data(), &n) != 1)
    return base::Errorf("failed to perform ECDH exchange: %s", keys::OpenSSLError());
  z.b.resize(n);

  // The key's own x: the first half of its uncompressed point.
  Bytes own(1 + 2 * size);
  // The length must be exactly 1 + 2 * size. A compressed point, 33 bytes on P-256 instead of 65,
  // holds no y and is refused here.
  size_t ownLen = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, own.data(), own.size(),
                                      &ownLen) != 1 ||
      ownLen != own.size())
    return base::Errorf("failed to perform ECDH exchange: %s", keys::OpenSSLError());
  // Skips the leading format byte, so on P-256 this takes bytes 1 to 32.
  Bytes ownX(own.begin() + 1, own.begin() + 1 + static_cast<std::ptrdiff_t>(size));
  // The order matters: the ephemeral x first, then the key's own. Swapped, the derivation still
  // succeeds but gives another seed, and the failure shows only later, in the integrity check.
  KLEV_ASSIGN_OR_RETURN(Bytes seed, attest::KDFe(z.b, "IDENTITY", *x, ownX, kSHA256Size * 8));
  return secretBytes(std::move(seed));
}

// The ordered JSON type keeps members in the order they were added, so the same input gives the
// same body text.
std::string encode(const nlohmann::ordered_json& j) {
  // Plain ASCII members only, so dump cannot meet invalid UTF-8.
  return base::EscapeJSONText(j.dump()) + "\n";
}

base::Result<httpware::Response> post(const base::Context& ctx, httpware::Transport& client,
                                      const std::string& url, std::string body) {
  auto req = httputil::New(ctx, "POST", url, std::move(body));
  if (!req.ok()) return base::Errorf("failed to create request: %w", req.error());
  // An empty value keeps the transport from adding a type of its own.
  req->headers["Content-Type"] = {""};
  auto resp = client.RoundTrip(*req);
  if (!resp.ok()) return base::Errorf("POST %q failed: %w", url, resp.error());
  // Turns every status from 400 up into an error, so attest and secret do not try to parse such an
  // answer. Lower ones, redirects included, go back as they are.
  if (resp->status >= 400)
    return base::Errorf("POST %q failed with HTTP status %q", url, resp->status_text);
  return resp;
}

}  // namespace

base::Result<std::shared_ptr<selfAttestationClient>> newSelfAttestationClient(
    const base::Context& ctx, const uri::URI& u) {
  return newSelfAttestationClientFor(ctx, u, buildinfo::Version());
}

// Settings are checked before a client exists: a bad URL, an unreadable root file or one without
// certificates gives an error, and none of them falls back to a default. Only a missing or empty
// attestation-ca-url does.
base::Result<std::shared_ptr<selfAttestationClient>> newSelfAttestationClientFor(
    const base::Context& ctx, const uri::URI& u, std::string_view version) {
  std::string text = u.Get("attestation-ca-url");
  if (text.empty()) text = std::string(kDefaultAttestationCAURL);
  auto base = x509::URL::Parse(text);
  if (!base.ok()) return base::Errorf("failed to parse attestation CA url: %w", base.error());

  auto tls = std::make_shared<tlsutil::Config>();
  tls->min_version = 0x0303;
  bool insecure = u.GetBool("attestation-ca-insecure");
  if (insecure) {
    // Outside development builds the option fails the call instead of being ignored, so a
    // configuration that asks for it is noticed.
    if (version != buildinfo::kDevVersion)
      return base::New(
          "an unverified attestation CA connection is only allowed in development builds");
    logware::LoggerInContext(ctx).WarnContext(
        ctx, "the attestation service's certificate is not verified",
        slog::String("url", base->String()));
  }
  if (std::string root = u.Get("attestation-ca-root"); !root.empty()) {
    auto pem = base::ReadFile(root);
    if (!pem.ok()) return base::Errorf("failed to read %q: %w", root, pem.error());
    auto pool = std::make_shared<tlsutil::CertPool>();
    if (!pool->AppendCertsFromPEM(*pem))
      return base::Errorf("failed to parse %q: no certificates found", root);
    tls->root_cas = std::move(pool);
  }
  // The platform's usual transport (the proxies of the environment), with
  // no time limit of its own: the caller's context bounds each request.
  auto transport = httpware::NewTransport({.tls = tls, .insecure_skip_verify = insecure});
  return std::make_shared<selfAttestationClient>(std::move(*base), std::move(transport));
}

std::string selfAttestationClient::endpoint(std::string_view element) const {
  // Works on a copy, so the base URL serves both requests unchanged.
  x509::URL u = attestationCABaseURL;
  std::string path = base::JoinPath(u.Path, element);
  // A base URL without a path would leave "self-attest" with no slash between it and the host;
  // this makes it "/self-attest".
  if (path.empty() || path[0] != '/') path = "/" + path;
  u.Path = path;
  return u.String();
}

// An empty certificate or name is left out of the body altogether, while "osInfo" and "params" are
// present even with nothing to say.
std::string selfAttestationRequestBody(const Bytes& akCert, const Bytes& akName) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = kSelfAttestVersion;
  nlohmann::ordered_json os = nlohmann::ordered_json::object();
  os["serialNumber"] = "";
  j["osInfo"] = std::move(os);
  if (!akCert.empty()) j["akCert"] = base::Base64Encode(akCert);
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  if (!akName.empty()) params["akName"] = base::Base64Encode(akName);
  j["params"] = std::move(params);
  return encode(j);
}

std::string selfAttestationSecretRequestBody(const Bytes& secret) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["secret"] = base::Base64Encode(secret);
  return encode(j);
}

// First of the two exchanges. The credential and secret it returns are still encrypted;
// parseSelfAttestationResponse opens them with the signer and the same akName.
base::Result<selfAttestationResponse> selfAttestationClient::attest(const base::Context& ctx,
                                                                    const x509::Certificate& cert,
                                                                    const Bytes& akName) const {
  std::string url = endpoint("self-attest");
  KLEV_ASSIGN_OR_RETURN(httpware::Response resp,
                        post(ctx, *client, url, selfAttestationRequestBody(cert.Raw, akName)));
  // The answer has the shape of the attestation CA's: a credential and a
  // secret.
  auto parsed = attestation::ParseAttestationResponse(resp.body);
  if (!parsed.ok()) return base::Errorf("failed to decode attestation response: %w", parsed.error());
  return selfAttestationResponse{std::move(parsed->Credential), std::move(parsed->Secret)};
}

// Second exchange, showing the service the opened secret. The chain keeps the order of the answer,
// is never empty on success, and one certificate that does not parse fails it as a whole.
base::Result<std::vector<x509::Certificate>> selfAttestationClient::secret(
    const base::Context& ctx, const Bytes& secret) const {
  std::string url = endpoint("self-secret");
  KLEV_ASSIGN_OR_RETURN(httpware::Response resp,
                        post(ctx, *client, url, selfAttestationSecretRequestBody(secret)));
  auto parsed = attestation::ParseSecretResponse(resp.body);
  if (!parsed.ok()) return base::Errorf("failed to decode secret response: %w", parsed.error());
  const std::vector<Bytes>& chain = parsed->Chain;
  if (chain.empty()) return base::New("unexpected secret response: certificate chain is empty");
  std::vector<x509::Certificate> out;
  for (const Bytes& der : chain) {
    auto cert = x509::ParseCertificate(der);
    if (!cert.ok()) return base::Errorf("failed to parse secret response certificate: %w", cert.error());
    out.push_back(std::move(*cert));
  }
  return out;
}

// The identifier is "urn:ak:sha256:" and the base64 SHA-256 of the key's PKIX encoding, so the
// same key gives the same identifier on every run.
base::Result<x509::URL> generatePermanentIdentifier(const keys::PublicKey& pub) {
  // A missing key is turned into an error result here, so it leaves through the same check as a
  // failed encoding.
  auto der = pub ? pub.MarshalPKIX() : base::Result<Bytes>(base::New("no public key"));
  if (!der.ok()) return base::Errorf("error marshaling public key: %w", der.error());
  KLEV_ASSIGN_OR_RETURN(Bytes digest, keys::Digest(keys::Hash::kSHA256, *der));
  x509::URL u;
  u.Scheme = "urn";
  u.Opaque = "ak:sha256:" + base::Base64Encode(digest);
  return u;
}

base::Result<Bytes> createAKName() {
  auto random = randutil::Bytes(64);
  if (!random.ok()) return random.error();
  KLEV_ASSIGN_OR_RETURN(Bytes digest, keys::Digest(keys::Hash::kSHA256, *random));
  // Has the shape of a TPM name, a 2-byte algorithm id and a digest, 34 bytes in all. The digest
  // is of random bytes and not of a key, so each call gives a new name and the caller must keep
  // the one it sent.
  Bytes name = {0x00, 0x0B};
  name.insert(name.end(), digest.begin(), digest.end());
  return name;
}

// Does in software what a TPM does to activate a credential: the private key yields a seed, the
// seed yields an HMAC key and an AES key, and these check and decrypt the identity. An ID object
// of 68 bytes, for example, has a 2-byte size, a 32-byte HMAC and 34 encrypted bytes, which open
// to another 2-byte size and a 32-byte credential.
base::Result<Bytes> parseSelfAttestationResponse(const selfAttestationResponse& resp,
                                                 keys::Signer& signer, const Bytes& akName) {
  unpacker cred(resp.Credential);
  auto idObject = cred.tpm2b();
  if (!idObject.ok()) return base::Errorf("failed to unpack credential id: %w", idObject.error());
  // The integrity HMAC, then the encrypted identity in the rest, sized as
  // the blob less a 2-byte size and a SHA-256 HMAC.
  if (idObject->size() < kIDObjectHead)
    return base::Errorf("failed to unpack credentials: an ID object of %d bytes is shorter than %d",
                        static_cast<int>(idObject->size()), static_cast<int>(kIDObjectHead));
  unpacker id(*idObject);
  auto integrity = id.tpm2b();
  // The subtraction cannot wrap because of the length check above. An integrity value longer than
  // 32 bytes leaves too few bytes and fails here; a shorter one gets through and is refused by the
  // length test after the HMAC.
  base::Result<Bytes> encIdentity =
      integrity.ok() ? id.bytes(idObject->size() - kIDObjectHead) : integrity.error();
  if (!encIdentity.ok()) return base::Errorf("failed to unpack credentials: %w", encIdentity.error());

  unpacker sec(resp.Secret);
  auto secret = sec.tpm2b();
  if (!secret.ok()) return base::Errorf("failed to unpack secret: %w", secret.error());

  secretBytes seed;
  // Opening the seed needs the private key itself, not just the ability to sign, so a signer of
  // another class becomes null and takes the last branch.
  auto* priv = dynamic_cast<keys::PrivateKey*>(&signer);
  if (priv && priv->Type() == keys::KeyType::kRSA) {
    KLEV_ASSIGN_OR_RETURN(seed, createRSASeed(priv->get(), *secret));
  } else if (priv && priv->Type() == keys::KeyType::kECDSA) {
    KLEV_ASSIGN_OR_RETURN(seed, createECDHSeed(priv->get(), priv->Public().Curve(), *secret));
  } else {
    // No other key of this platform can agree on a key.
    return newECDH(signer);
  }

  // The HMAC first, as the TPM checks it, so that nothing altered is
  // decrypted or unpacked.
  KLEV_ASSIGN_OR_RETURN(Bytes hmacKey, attest::KDFa(seed.b, "INTEGRITY", {}, {}, kSHA256Size * 8));
  secretBytes macKey(std::move(hmacKey));
  // The name sent in the request is part of the HMAC input, after the encrypted bytes, so an
  // answer made for another name fails the check.
  Bytes macInput = *encIdentity;
  macInput.insert(macInput.end(), akName.begin(), akName.end());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), macKey.b.data(), static_cast<int>(macKey.b.size()), macInput.data(),
            macInput.size(), mac, &macLen))
    return base::Errorf("failed to check secret integrity: %s", keys::OpenSSLError());
  // The lengths are compared first because CRYPTO_memcmp reads macLen bytes from both sides and
  // would run past a shorter value. Its running time does not depend on where the bytes differ.
  if (macLen != integrity->size() || CRYPTO_memcmp(mac, integrity->data(), macLen) != 0)
    return base::New("failed to check secret integrity");

  // 128 bits, the key size of the AES-128 cipher below. The name enters this derivation as well,
  // so it has to be the one sent.
  KLEV_ASSIGN_OR_RETURN(Bytes symKeyBytes, attest::KDFa(seed.b, "STORAGE", akName, {}, 128));
  secretBytes symKey(std::move(symKeyBytes));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  // TPM credential protection uses CFB with a zero IV, so none is sent with the answer.
  uint8_t iv[16] = {};
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_cfb128(), nullptr, symKey.b.data(), iv) != 1)
    return base::Errorf("failed to create AES cipher: %s", keys::OpenSSLError());
  secretBytes plain;
  // CFB is a stream mode without padding, so the plaintext is exactly as long as the input.
  plain.b.resize(encIdentity->size());
  int n = 0, fin = 0;
  if (EVP_DecryptUpdate(c.get(), plain.b.data(), &n, encIdentity->data(),
                        static_cast<int>(encIdentity->size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), plain.b.data() + n, &fin) != 1)
    return base::Errorf("failed to unpack decrypted secret: %s", keys::OpenSSLError());
  // The decrypted bytes carry their own size. One larger than what is left is an error; bytes
  // beyond it are ignored.
  unpacker decrypted(plain.b);
  auto credential = decrypted.tpm2b();
  if (!credential.ok())
    return base::Errorf("failed to unpack decrypted secret: %w", credential.error());
  return credential;
}

base::Result<std::vector<x509::Certificate>> selfAttestationClient::Attest(const base::Context& ctx) {
  std::shared_ptr<keys::Signer> signer = apiv1::AttestSignerFromContext(ctx);
  if (!signer) return base::New("attestation signer is not in context");
  keys::PublicKey pub = signer->Public();
  auto permanentID = generatePermanentIdentifier(pub);
  if (!permanentID.ok())
    return base::Errorf("failed generating permanent identifier: %w", permanentID.error());

  // Read once, so both ends of the validity come from the same moment: from 60 seconds back, which
  // allows for a service clock slightly behind, to 86400 seconds, one day, ahead.
  auto now = std::chrono::system_clock::now();
  x509::Certificate tmpl;
  tmpl.Subject.CommonName = "macOS Attestation";
  tmpl.URIs = {*permanentID};
  tmpl.NotBefore = x509::Time::From(now - std::chrono::seconds(60));
  tmpl.NotAfter = x509::Time::From(now + std::chrono::seconds(86400));
  // The template is passed as its own parent, and the key that signs is the key certified, which
  // makes the certificate self-signed.
  auto cert = x509util::CreateCertificate(tmpl, tmpl, pub, *signer);
  if (!cert.ok()) return base::Errorf("failed to create self-signed certificate: %w", cert.error());

  auto akName = createAKName();
  if (!akName.ok()) return base::New("failed to create attestation parameters");

  // The later steps rely on this answer, so their order is fixed: the name made above goes out
  // here and is used again to open what comes back.
  KLEV_ASSIGN_OR_RETURN(selfAttestationResponse resp, attest(ctx, *cert, *akName));
  auto credential = parseSelfAttestationResponse(resp, *signer, *akName);
  if (!credential.ok())
    return base::Errorf("failed to parse attestation response: %w", credential.error());
  // Takes over the opened credential, so it is wiped on return whether or not the second exchange
  // succeeds.
  secretBytes wiped(std::move(*credential));
  return secret(ctx, wiped.b);
}

}  // namespace klev::platformkms
