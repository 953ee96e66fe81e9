// Client authentication of the SSH probe's client (RFC 4252): the
// "ssh-userauth" service over a keyed transport, with "none" to learn the
// server's methods, then a password, then public keys signed over the
// session id (RFC 4252 section 7, RFC 8332 for RSA).
//
//   OfferedKey k{pub, "", "", key};
//   k.algorithm = AlgorithmFor(*key, pub.type, false, k.signature);
//   KLEV_TRY(NewKeys(t, ex));
//   base::Error err = Authenticate(t, ex, user, password, {k});  // none: let in
//
// Thread-safety: on the thread that owns the Transport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/certificate.h"
#include "pkg/endpoint/health/sshkex.h"
#include "pkg/endpoint/health/sshtransport.h"

namespace klev::health::sshclient {

// A key offered for public-key authentication.
struct OfferedKey {
  sshutil::PublicKey pub;  // the plain key or the certificate
  std::string algorithm;   // the public-key algorithm named in the request
  std::string signature;   // the signature format, empty for the key's own
  std::shared_ptr<keys::Signer> key;
};

// The public-key algorithm to name for the key whose SSH type (or its
// certificate's) is type; for RSA also the signature format, in sigFormat.
std::string AlgorithmFor(const keys::Signer& key, const std::string& type, bool cert, std::string& sigFormat);

// "none" for the server's list of methods, then the password and the keys
// in order, each only while the server still lists its method. No error
// when the server let the user in.
base::Error Authenticate(Transport& c, const Exchanged& ex, const std::string& user,
                         const std::optional<std::string>& password, const std::vector<OfferedKey>& offered);

}  // namespace klev::health::sshclient
