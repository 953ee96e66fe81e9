/*
 * Builds throwaway certificate hierarchies in memory for tests. A root signs intermediates, and
 * either kind of CA issues leaves; all of them come out of Make, which fills in the fields, adds
 * the extensions and signs. Each CA carries the intermediates that lead towards its root, so an
 * issued leaf comes with the chain a peer needs, without the root. Failures abort the process, so
 * callers have no errors to handle.
 */
#include "crypto/tlsutil/testpki_test.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <iostream>

namespace klev::tlsutil::testpki {

namespace {

[[noreturn]] void Fail(const char* what) {
  std::cerr << "test PKI: " << what << ": " << keys::OpenSSLError() << "\n";
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string CertPEM(X509* cert) {
  auto pem = CertificatePEM(cert);
  Check(pem.ok(), "certificate pem");
  return *pem;
}

// The context gives the extension code both certificates: "hash" uses the subject's public key and
// "keyid" the issuer's key identifier. X509_add_ext stores a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// A null issuer means self-signed: the certificate's own name, key and identifier are used in
// place of an issuer's.
std::shared_ptr<X509> Make(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                           base::Time not_before, base::Time not_after, bool ca, bool server,
                           const std::vector<std::string>& dns,
                           const std::vector<std::string>& ips) {
  X509* x = X509_new();
  Check(x != nullptr, "new certificate");
  std::shared_ptr<X509> cert(x, X509Deleter());
  X509_set_version(x, X509_VERSION_3);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit, 0xff to 0x7f for example, keeps the DER integer within 16 bytes;
  // otherwise it could need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(not_after));
  X509_set_pubkey(x, key);
  X509* iss = issuer ? issuer : x;
  // The subject identifier has to come first. For a root, iss is x itself, and "keyid:always"
  // looks up the identifier just added.
  AddExt(x, iss, NID_subject_key_identifier, "hash");
  AddExt(x, iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, iss, NID_key_usage, "critical,digitalSignature");
    AddExt(x, iss, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty()) AddExt(x, iss, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's length, hence the > 0.
  Check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

keys::Bytes DER(X509* x) {
  auto der = CertificateDER(x);
  Check(der.ok(), "der");
  return *der;
}

}  // namespace

keys::EVPKeyPtr NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  Check(k != nullptr, "key");
  return keys::EVPKeyPtr(k);
}

std::string CommonName(X509* cert) {
  // The zeroed buffer makes a missing common name come back as an empty string; names over 255
  // bytes are cut.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

CA CA::Root(const std::string& common_name) {
  CA ca;
  ca.key_ = NewKey();
  auto now = std::chrono::system_clock::now();
  ca.cert_ = Make(common_name, ca.key_.get(), nullptr, nullptr, now - std::chrono::hours(1),
                  now + std::chrono::hours(24), true, false, {}, {});
  ca.pem_ = CertPEM(ca.cert_.get());
  return ca;
}

CA CA::Intermediate(const std::string& common_name) const {
  CA ca;
  ca.key_ = NewKey();
  auto now = std::chrono::system_clock::now();
  ca.cert_ = Make(common_name, ca.key_.get(), cert_.get(), key_.get(), now - std::chrono::hours(1),
                  now + std::chrono::hours(24), true, false, {}, {});
  ca.pem_ = CertPEM(ca.cert_.get());
  // Own certificate first, then the parent's chain. With a root, A below it and B below A, B
  // carries B, A, and a leaf from B goes out as leaf, B, A.
  ca.chain_pem_ = ca.pem_ + chain_pem_;
  ca.chain_der_.push_back(DER(ca.cert_.get()));
  for (const auto& d : chain_der_) ca.chain_der_.push_back(d);
  return ca;
}

Issued CA::Issue(const IssueOptions& o) const {
  keys::EVPKeyPtr key = NewKey();
  auto leaf = Make(o.common_name, key.get(), cert_.get(), key_.get(), o.not_before, o.not_after,
                   false, o.server, o.dns, o.ips);
  Issued out;
  out.cert_pem = CertPEM(leaf.get());
  out.chain_pem = out.cert_pem + chain_pem_;
  // The key is moved into the Certificate below, so its PEM text has to be taken first.
  out.key_pem = KeyPEM(key.get());
  std::vector<keys::Bytes> chain{DER(leaf.get())};
  for (const auto& d : chain_der_) chain.push_back(d);
  auto cert =
      Certificate::New(std::move(chain), std::make_shared<keys::PrivateKey>(std::move(key)));
  if (!cert.ok()) {
    std::cerr << "test PKI: " << cert.error().Message() << "\n";
    std::abort();
  }
  out.cert = *cert;
  return out;
}

Issued CA::IssueFor(const std::string& common_name, base::Duration before, base::Duration after,
                    bool server) const {
  auto now = std::chrono::system_clock::now();
  IssueOptions o;
  o.common_name = common_name;
  // A negative after gives an expired certificate: before of 2h and after of -1h make a window
  // that closed an hour ago. The cast converts the result to the clock's own resolution.
  o.not_before = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - before);
  o.not_after = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now + after);
  o.server = server;
  if (server) {
    o.dns = {"localhost"};
    o.ips = {"127.0.0.1"};
  }
  return Issue(o);
}

// Holds this CA's certificate alone, so the pool of an intermediate does not contain its root.
std::shared_ptr<const CertPool> CA::Pool() const {
  auto pool = std::make_shared<CertPool>();
  pool->AddCert(cert_);
  return pool;
}

}  // namespace klev::tlsutil::testpki
