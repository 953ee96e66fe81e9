// A small PKI for the tests: a CA that issues server and client
// certificates with exact validity periods.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/tlsutil/tls.h"

namespace klev::tlsutil::testpki {

struct Issued {
  std::shared_ptr<const Certificate> cert;  // leaf (and issuing intermediates)
  std::string cert_pem;                     // the leaf alone
  std::string chain_pem;                    // leaf, then intermediates
  std::string key_pem;
};

struct IssueOptions {
  std::string common_name;
  base::Time not_before;
  base::Time not_after;
  bool server = false;  // serverAuth and SANs; else clientAuth
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

class CA {
 public:
  // A self-signed root valid from an hour ago for a day.
  static CA Root(const std::string& common_name);
  // An intermediate signed by this CA.
  CA Intermediate(const std::string& common_name) const;

  Issued Issue(const IssueOptions& options) const;
  // A certificate valid from now - before to now + after.
  Issued IssueFor(const std::string& common_name, base::Duration before, base::Duration after,
                  bool server = false) const;

  const std::string& pem() const { return pem_; }
  X509* cert() const { return cert_.get(); }
  std::shared_ptr<const CertPool> Pool() const;

 private:
  std::shared_ptr<X509> cert_;
  keys::EVPKeyPtr key_;
  std::string pem_;
  // PEM of the intermediates between this CA and its root, this CA first
  // (empty for a root).
  std::string chain_pem_;
  std::vector<keys::Bytes> chain_der_;
};

// A fresh P-256 key.
keys::EVPKeyPtr NewKey();

// The common name of a certificate's subject.
std::string CommonName(X509* cert);

}  // namespace klev::tlsutil::testpki
