// Client identities of the CA client, kept as a small JSON file: a mutual-TLS
// identity ("mTLS": the client certificate and key the CA client presents) or
// a TLS-tunnel identity ("tTLS": the tunnel's host and port, with an optional
// client certificate and the roots the tunnel must chain to).
//
// Identity is a plain value; its methods read files on each call and are
// safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crypto/tlsutil/tls.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::identity {

inline constexpr const char* kMutualTLS = "mTLS";
inline constexpr const char* kTunnelTLS = "tTLS";

// A CA's renewal reply, as PEM texts.
struct RenewReply {
  std::string Certificate;               // "crt"
  std::string CA;                        // "ca"
  std::vector<std::string> CertChain;    // "certChain", leaf first
};

// What Renew needs of a CA client.
class Renewer {
 public:
  virtual ~Renewer() = default;
  // The roots that the CA's certificate must chain to; null for the
  // system's roots.
  virtual std::shared_ptr<const tlsutil::CertPool> GetRootCAs() = 0;
  // Sends the renewal through the transport, which presents the current
  // certificate.
  virtual base::Result<RenewReply> Renew(httpware::TransportPtr transport) = 0;
};

struct Identity {
  std::string Type;         // "type": "mTLS" or "tTLS" in any letter case; "" for none
  std::string Certificate;  // "crt": PEM certificate (chain) file
  std::string Key;          // "key": PEM private-key file
  std::string Host;         // "host": the tunnel's host:port
  std::string Root;         // "root": PEM roots of the tunnel

  // "", "mTLS", "tTLS", or Type as written for anything else.
  std::string Kind() const;
  base::Error Validate() const;
  // The key pair of Certificate and Key, checked against the clock: one that
  // starts within the next minute is accepted, an expired one never. Null
  // for an identity without a type.
  base::Result<std::shared_ptr<const tlsutil::Certificate>> TLSCertificate(
      base::Time now = std::chrono::system_clock::now()) const;
  // A handshake callback that loads the key pair anew on every call.
  tlsutil::GetClientCertificateFunc GetClientCertificateFunc() const;
  // The roots of Root; null (trust the system's roots) without one.
  base::Result<std::shared_ptr<const tlsutil::CertPool>> GetCertPool() const;
  // Renews the certificate over mutual TLS with the current key pair and
  // writes the new chain (the reply's "certChain", else its "crt" and "ca")
  // over the identity's own certificate file, atomically, mode 0600. A
  // reply without any certificate fails with "empty certificate chain" and
  // changes nothing. Nothing to do for an identity without a type.
  base::Error Renew(Renewer& renewer) const;
  // The JSON text of the identity ("host" and "root" left out when empty).
  std::string ToJSON() const;
};

base::Result<Identity> LoadIdentity(const std::string& path);
// The identity file under the CLI base path ("config/identity.json").
base::Result<Identity> LoadDefaultIdentity();

// Fails when path cannot be examined or is a folder.
base::Error FileExists(const std::string& path);

}  // namespace klev::identity
