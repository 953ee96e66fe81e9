// Client authentication of the SSH probe's client; see sshauth.h.
#include "pkg/endpoint/health/sshauth.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/format.h"
#include "pkg/endpoint/health/sshtransport.h"

namespace klev::health::sshclient {

namespace {

// The outcome of one authentication request. The method names are filled only from a failure
// message, so an empty list means the reply brought no new one.
struct authReply {
  bool success = false;
  std::vector<std::string> allowed;
};

// Banners and extension info may come before the verdict in any number, so they are skipped until
// a message settles the request. Any other message type ends the authentication with an error.
base::Result<authReply> ReadAuthReply(Transport& c) {
  while (true) {
    KLEV_ASSIGN_OR_RETURN(Bytes msg, c.Next());
    switch (msg[0]) {
      case kMsgUserauthBanner:
      case kMsgExtInfo: continue;
      case kMsgUserauthSuccess: return authReply{true, {}};
      case kMsgUserauthFailure: {
        WireReader r(std::span<const uint8_t>(msg).subspan(1));
        // Only the list of methods that can continue is read; the partial-success flag that
        // follows it in the message is left alone.
        auto names = r.String();
        if (!r.ok()) return base::New("ssh: malformed authentication failure");
        return authReply{false, SplitNames(names)};
      }
      // A password change request: the password is not accepted as it is.
      case kMsgUserauthPasswdChangeReq: return authReply{false, {}};
      default: return base::Errorf("ssh: unexpected message %d during authentication", msg[0]);
    }
  }
}

Bytes AuthRequest(const std::string& user, std::string_view method) {
  Bytes b{kMsgUserauthRequest};
  PutString(b, user);
  PutString(b, std::string_view("ssh-connection"));
  PutString(b, method);
  return b;
}

}  // namespace

// For keys other than RSA the SSH type already names the algorithm, and sigFormat keeps what the
// caller put in it.
std::string AlgorithmFor(const keys::Signer& key, const std::string& type, bool cert, std::string& sigFormat) {
  if (key.Public().Type() != keys::KeyType::kRSA) return type;
  // "ssh-rsa" signatures (SHA-1) are refused by current servers.
  sigFormat = "rsa-sha2-256";
  return cert ? "rsa-sha2-256-cert-v01@openssh.com" : "rsa-sha2-256";
}

base::Error Authenticate(Transport& c, const Exchanged& ex, const std::string& user,
                         const std::optional<std::string>& password, const std::vector<OfferedKey>& offered) {
  Bytes req{kMsgServiceRequest};
  PutString(req, std::string_view("ssh-userauth"));
  KLEV_TRY(c.Send(req));
  KLEV_ASSIGN_OR_RETURN(Bytes accept, c.Next());
  // A server may send its extension info right after its new keys, ahead of the answer to the
  // service request.
  while (accept[0] == kMsgExtInfo) {
    KLEV_ASSIGN_OR_RETURN(accept, c.Next());
  }
  if (accept[0] != kMsgServiceAccept) return base::New("ssh: the server refused the authentication service");

  std::vector<std::string> attempted = {"none"};
  KLEV_TRY(c.Send(AuthRequest(user, "none")));
  KLEV_ASSIGN_OR_RETURN(authReply rep, ReadAuthReply(c));
  if (rep.success) return {};
  // Captures rep by reference, so each later answer with a new list changes what the following
  // checks see.
  auto allowed = [&](std::string_view m) { return std::find(rep.allowed.begin(), rep.allowed.end(), m) != rep.allowed.end(); };
  if (password && allowed("password")) {
    attempted.push_back("password");
    Bytes b = AuthRequest(user, "password");
    // The zero byte is the flag for an ordinary login rather than a password change.
    b.push_back(0);
    PutString(b, *password);
    // The error is held back until the buffer with the password is wiped, so a failed send wipes
    // it too.
    base::Error err = c.Send(b);
    OPENSSL_cleanse(b.data(), b.size());
    KLEV_TRY(err);
    KLEV_ASSIGN_OR_RETURN(authReply next, ReadAuthReply(c));
    if (next.success) return {};
    // An empty list, as after a password change request, keeps the earlier one, so the keys can
    // still be tried.
    if (!next.allowed.empty()) rep = std::move(next);
  }
  bool triedKey = false;
  for (const auto& s : offered) {
    if (!allowed("publickey")) break;
    triedKey = true;
    Bytes body = AuthRequest(user, "publickey");
    // The flag 1 says a signature follows: the key is not first offered without one, so each
    // attempt takes a single request.
    body.push_back(1);
    PutString(body, s.algorithm);
    PutString(body, s.pub.wire);
    Bytes signed_;
    // The signature covers the session id as a string and then the request exactly as built so
    // far, which ties it to this connection. The signature itself is appended to the body only
    // afterwards.
    PutString(signed_, ex.h);
    signed_.insert(signed_.end(), body.begin(), body.end());
    // A failure to sign ends the whole authentication; the remaining keys are not tried.
    KLEV_ASSIGN_OR_RETURN(Bytes sig, sshutil::Sign(*s.key, signed_, s.signature));
    PutString(body, sig);
    KLEV_TRY(c.Send(body));
    KLEV_ASSIGN_OR_RETURN(authReply next, ReadAuthReply(c));
    if (next.success) return {};
    if (!next.allowed.empty()) rep = std::move(next);
  }
  // Named once however many keys were refused, as in "none password publickey".
  if (triedKey) attempted.push_back("publickey");
  std::string list;
  for (const auto& m : attempted) list += (list.empty() ? "" : " ") + m;
  return base::Errorf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain", list);
}

}  // namespace klev::health::sshclient
