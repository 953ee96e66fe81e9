// The key exchange of the SSH probe's client (RFC 4253 sections 7 to 8,
// RFC 5656, RFC 8731, RFC 8268): the identification strings, the
// algorithm lists against the server's, one exchange of curve25519, ECDH
// on the NIST curves or a MODP group, the server's host key with its
// signature over the exchange hash verified, and the transport keys taken
// at NEWKEYS. It offers OpenSSH's strict key exchange. OpenSSL does the
// primitives and checks the server's point or value.
//
//   Transport t(ctx, fd, wakeFd);
//   Exchanged ex;
//   KLEV_TRY(Exchange(t, ex));       // ex.hostKey is the verified host key
//   if (!accepted(*ex.hostKey)) ...; // nothing else was sent yet
//   KLEV_TRY(NewKeys(t, ex));        // every later packet is encrypted
//   ...
//   OPENSSL_cleanse(ex.k.data(), ex.k.size());
//
// Thread-safety: on the thread that owns the Transport.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "crypto/sshutil/certificate.h"
#include "pkg/endpoint/health/sshtransport.h"

namespace klev::health::sshclient {

// A key exchange method (sshkex.cc).
struct KexAlg;

// What the key exchange leaves for the keys of the transport and for
// authentication.
struct Exchanged {
  std::optional<sshutil::PublicKey> hostKey;  // once its signature verified
  std::string serverVersion;
  Bytes k;  // the shared secret as an mpint; the caller wipes it
  Bytes h;  // the exchange hash, also the session id
  const KexAlg* kex = nullptr;
  const CipherAlg* cipherOut = nullptr;
  const CipherAlg* cipherIn = nullptr;
  const MacAlg* macOut = nullptr;
  const MacAlg* macIn = nullptr;
  bool strict = false;
};

// The identification strings and the key exchange up to the server's
// host key. The key's signature over the exchange hash proves the server
// holds it.
base::Error Exchange(Transport& t, Exchanged& ex);
// Both sides' NEWKEYS, after which every packet is encrypted and
// authenticated.
base::Error NewKeys(Transport& t, const Exchanged& ex);

}  // namespace klev::health::sshclient
