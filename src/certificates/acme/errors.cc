/*
 * Turns one constant table of ACME problem types into the lookups the rest of the program uses. At
 * start BuildMap copies the rows into a map keyed by type and adds the URN prefix to each name;
 * the internal-error row is then copied out of that map, so the two constants must be initialised
 * in this order. String reads the constant rows directly, while the two accessors hand out
 * references to the built objects.
 */
#include "certificates/acme/errors.h"

#include "base/format.h"

namespace klev::caacme {

namespace {

// One row of the table. The pointers refer to string literals, which lets the whole table be a
// compile-time constant; BuildMap makes the owning strings.
struct Row {
  ProblemType type;
  const char* name;
  const char* details;
  int status;
};

// U+201C and U+201D quote "subproblems" and "instance"; externalAccountBinding
// has straight quotes.
constexpr Row kRows[] = {
    {ProblemType::kAccountDoesNotExist, "accountDoesNotExist", "Account does not exist", 400},
    {ProblemType::kAlreadyRevoked, "alreadyRevoked", "Certificate already revoked", 400},
    {ProblemType::kBadAttestationStatement, "badAttestationStatement",
     "Attestation statement cannot be verified", 400},
    {ProblemType::kBadCSR, "badCSR", "The CSR is unacceptable", 400},
    {ProblemType::kBadNonce, "badNonce", "Unacceptable anti-replay nonce", 400},
    {ProblemType::kBadPublicKey, "badPublicKey",
     "The jws was signed by a public key the server does not support", 400},
    {ProblemType::kBadRevocationReason, "badRevocationReason",
     "The revocation reason provided is not allowed by the server", 400},
    {ProblemType::kBadSignatureAlgorithm, "badSignatureAlgorithm",
     "The JWS was signed with an algorithm the server does not support", 400},
    {ProblemType::kCaa, "caa",
     "Certification Authority Authorization (CAA) records forbid the CA from issuing a "
     "certificate",
     400},
    {ProblemType::kCompound, "compound",
     "Specific error conditions are indicated in the \u201csubproblems\u201d array", 400},
    {ProblemType::kConnection, "connection", "The server could not connect to validation target",
     400},
    {ProblemType::kDNS, "dns", "There was a problem with a DNS query during identifier validation",
     400},
    {ProblemType::kExternalAccountRequired, "externalAccountRequired",
     "The request must include a value for the \"externalAccountBinding\" field", 400},
    {ProblemType::kIncorrectResponse, "incorrectResponse",
     "Response received didn't match the challenge's requirements", 400},
    {ProblemType::kInvalidContact, "invalidContact", "A contact URL for an account was invalid",
     400},
    {ProblemType::kMalformed, "malformed", "The request message was malformed", 400},
    {ProblemType::kOrderNotReady, "orderNotReady",
     "The request attempted to finalize an order that is not ready to be finalized", 400},
    {ProblemType::kRateLimited, "rateLimited", "The request exceeds a rate limit", 400},
    {ProblemType::kRejectedIdentifier, "rejectedIdentifier",
     "The server will not issue certificates for the identifier", 400},
    {ProblemType::kServerInternal, "serverInternal", "The server experienced an internal error",
     500},
    {ProblemType::kTLS, "tls", "The server received a TLS error during validation", 400},
    {ProblemType::kUnauthorized, "unauthorized", "The client lacks sufficient authorization", 401},
    {ProblemType::kUnsupportedContact, "unsupportedContact",
     "A contact URL for an account used an unsupported protocol scheme", 400},
    {ProblemType::kUnsupportedIdentifier, "unsupportedIdentifier",
     "An identifier is of an unsupported type", 400},
    {ProblemType::kUserActionRequired, "userActionRequired",
     "Visit the \u201cinstance\u201d URL and take actions specified there", 400},
    {ProblemType::kNotImplemented, "notImplemented", "The requested operation is not implemented",
     501},
};

// Since emplace keeps the first entry for a key, a second row with the same type would be dropped
// silently, so each type must have one row. The name is stored without the prefix: "badCSR"
// becomes "urn:ietf:params:acme:error:badCSR".
std::map<ProblemType, errorMetadata> BuildMap() {
  std::map<ProblemType, errorMetadata> m;
  for (const Row& r : kRows)
    m.emplace(r.type, errorMetadata{r.details, r.status,
                                    std::string("urn:ietf:params:acme:error:") + r.name, ""});
  return m;
}

const std::map<ProblemType, errorMetadata> kErrorMap = BuildMap();
// Must stay below kErrorMap: objects in one source file are initialised from top to bottom, and
// this one reads the finished map. If the row were removed, at() would throw during start-up.
const errorMetadata kServerInternal = kErrorMap.at(ProblemType::kServerInternal);

}  // namespace

// A linear scan of the rows, with no use of the map. A number without a row falls through to the
// text that shows it in decimal, so 26 ends in '26'.
std::string String(ProblemType t) {
  for (const Row& r : kRows)
    if (r.type == t) return r.name;
  return base::Sprintf("unsupported type ACME error type '%d'", static_cast<int>(t));
}

// Both accessors return references to objects with static lifetime, so callers need not copy them,
// but the contents are valid only after this file's initialisers have run.
const std::map<ProblemType, errorMetadata>& errorMap() { return kErrorMap; }
const errorMetadata& errorServerInternalMetadata() { return kServerInternal; }

}  // namespace klev::caacme
