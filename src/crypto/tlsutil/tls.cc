/*
 * Converts certificates between PEM, DER and OpenSSL objects and builds checked Certificate values
 * from them. FromPEM decodes its texts and hands over to New, which parses the chain, wraps a
 * non-software signer in a SignerKey and accepts the result only if the key matches the leaf.
 * Failures travel back as base::Result errors. The two functions at the end choose which
 * certificate a Config presents.
 */
#include "crypto/tlsutil/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

#include "base/format.h"

namespace klev::tlsutil {

namespace {

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;

// Reads data in place without copying, so the text behind the view must outlive the BIO.
BIOPtr MemReader(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string DrainBIO(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

base::Time ASN1ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm takes a null pointer to mean the current time, so null is caught first; it and
  // an unreadable time both give the zero Time. timegm reads the fields as UTC, where mktime would
  // apply the local zone.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::shared_ptr<X509> ShareX509(X509* x) {
  if (!x) return nullptr;
  // The new reference belongs to the shared pointer, whose deleter drops it; the caller keeps its
  // own.
  X509_up_ref(x);
  return std::shared_ptr<X509>(x, X509Deleter());
}

base::Result<std::vector<std::shared_ptr<X509>>> ParseCertificatesPEM(std::string_view pem) {
  BIOPtr bio = MemReader(pem);
  if (!bio) return base::Errorf("failed reading certificates: %s", keys::OpenSSLError());
  std::vector<std::shared_ptr<X509>> certs;
  while (true) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    certs.emplace_back(x, X509Deleter());
  }
  // The loop ends on the end of the input (PEM_R_NO_START_LINE) or on a
  // block that does not parse.
  unsigned long err = ERR_peek_last_error();
  // One malformed certificate fails the whole text, even when earlier ones parsed.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
    return base::Errorf("failed parsing certificate: %s", keys::OpenSSLError());
  // Reaching the end of the input queues an error too, which could otherwise turn up in a later
  // OpenSSLError message.
  ERR_clear_error();
  if (certs.empty()) return base::New("no certificates found");
  return certs;
}

base::Result<std::shared_ptr<X509>> ParseCertificateDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return base::Errorf("failed parsing certificate: %s", keys::OpenSSLError());
  std::shared_ptr<X509> cert(x, X509Deleter());
  // d2i_X509 moves p past what it consumed. If 903 bytes hold a 900-byte certificate, p stops 3
  // bytes short of the end and the input is refused.
  if (p != der.data() + der.size()) return base::New("failed parsing certificate: trailing data");
  return cert;
}

base::Result<keys::Bytes> CertificateDER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return base::Errorf("failed encoding certificate: %s", keys::OpenSSLError());
  keys::Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

base::Result<std::string> CertificatePEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return base::Errorf("failed encoding certificate: %s", keys::OpenSSLError());
  return DrainBIO(bio.get());
}

base::Time CertificateNotBefore(const X509* cert) { return ASN1ToTime(X509_get0_notBefore(cert)); }
base::Time CertificateNotAfter(const X509* cert) { return ASN1ToTime(X509_get0_notAfter(cert)); }

base::Result<std::shared_ptr<const Certificate>> Certificate::New(
    std::vector<keys::Bytes> chain, std::shared_ptr<keys::Signer> key) {
  if (chain.empty()) return base::New("certificate chain is empty");
  if (!key) return base::New("certificate has no private key");
  // The cast decides the path: a software key is used directly, while another signer goes through
  // a SignerKey. A PrivateKey without an OpenSSL key inside is refused.
  auto private_key = std::dynamic_pointer_cast<keys::PrivateKey>(key);
  if (private_key && !private_key->get()) return base::New("certificate has no private key");
  std::shared_ptr<Certificate> c(new Certificate());
  for (const auto& der : chain) {
    KLEV_ASSIGN_OR_RETURN(auto x, ParseCertificateDER(der));
    c->certs_.push_back(std::move(x));
  }
  if (!private_key) {
    KLEV_ASSIGN_OR_RETURN(c->held_key_, SignerKey::New(key));
  }
  EVP_PKEY* pkey = private_key ? private_key->get() : c->held_key_->get();
  // Compares public keys, and only with the leaf, which is why the chain must start with it. A
  // held key can be checked the same way, since its private part is not needed.
  if (X509_check_private_key(c->certs_.front().get(), pkey) != 1) {
    ERR_clear_error();
    return base::New("private key does not match the certificate");
  }
  // Moved only now, because the steps above still read chain and key.
  c->chain_ = std::move(chain);
  c->signer_ = std::move(key);
  c->private_key_ = std::move(private_key);
  c->not_before_ = CertificateNotBefore(c->Leaf());
  c->not_after_ = CertificateNotAfter(c->Leaf());
  return std::shared_ptr<const Certificate>(std::move(c));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view chain_pem,
                                                                      std::string_view key_pem) {
  KLEV_ASSIGN_OR_RETURN(auto certs, ParseCertificatesPEM(chain_pem));
  std::vector<keys::Bytes> chain;
  for (const auto& x : certs) {
    KLEV_ASSIGN_OR_RETURN(auto der, CertificateDER(x.get()));
    chain.push_back(std::move(der));
  }
  BIOPtr bio = MemReader(key_pem);
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!pkey) return base::Errorf("failed parsing private key: %s", keys::OpenSSLError());
  auto key = std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(pkey));
  return New(std::move(chain), std::move(key));
}

base::Result<std::string> Certificate::ChainPEM() const {
  std::string out;
  for (const auto& x : certs_) {
    KLEV_ASSIGN_OR_RETURN(auto pem, CertificatePEM(x.get()));
    out += pem;
  }
  return out;
}

EVP_PKEY* Certificate::Key() const {
  // New sets held_key_ exactly when private_key_ is empty, so one of the two is there. The
  // returned pointer is borrowed from this Certificate.
  return private_key_ ? private_key_->get() : held_key_->get();
}

base::Result<std::string> Certificate::KeyPEM() const {
  if (!private_key_) return base::New("private key is held by a signer and has no PEM form");
  // Secure-heap memory would not survive the copy into the string; the
  // buffer is wiped before the BIO frees it.
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), private_key_->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Errorf("failed encoding private key: %s", keys::OpenSSLError());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

void CertPool::AddCert(std::shared_ptr<X509> cert) {
  if (cert) certs_.push_back(std::move(cert));
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  // Parsing finishes before anything is added, so a text with one broken certificate returns false
  // and leaves the pool as it was. Duplicates are kept.
  auto certs = ParseCertificatesPEM(pem);
  if (!certs.ok()) return false;
  for (auto& c : *certs) certs_.push_back(std::move(c));
  return true;
}

base::Result<std::string> CertPool::PEM() const {
  std::string out;
  for (const auto& x : certs_) {
    KLEV_ASSIGN_OR_RETURN(auto pem, CertificatePEM(x.get()));
    out += pem;
  }
  return out;
}

base::Result<std::shared_ptr<const Certificate>> ClientCertificateFor(
    const Config& config, const CertificateRequestInfo& info) {
  // A callback that is set has the last word: its error or empty result is returned as it is, with
  // no fallback to certificates. An empty pointer without an error means no certificate.
  if (config.get_client_certificate) return config.get_client_certificate(info);
  if (!config.certificates.empty()) return config.certificates.front();
  return std::shared_ptr<const Certificate>();
}

base::Result<std::shared_ptr<const Certificate>> ServerCertificateFor(
    const Config& config, const ClientHelloInfo& hello) {
  if (config.get_certificate) return config.get_certificate(hello);
  // Only the callback sees hello; without one the first certificate is used whatever server_name
  // says.
  if (!config.certificates.empty()) return config.certificates.front();
  return std::shared_ptr<const Certificate>();
}

}  // namespace klev::tlsutil
