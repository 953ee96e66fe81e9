// The problem types of the CA's ACME interface: each failure kind with its
// RFC 8555 error URN, a description and an HTTP status. The table is built
// once at start and only read afterwards; the CA's ACME error responses use
// it.
//
// Thread-safety: everything here is read-only after start (do not read it
// from other static initialisers).
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace klev::caacme {

enum class ProblemType : int {
  kAccountDoesNotExist = 0,
  kAlreadyRevoked = 1,
  kBadAttestationStatement = 2,
  kBadCSR = 3,
  kBadNonce = 4,
  kBadPublicKey = 5,
  kBadRevocationReason = 6,
  kBadSignatureAlgorithm = 7,
  kCaa = 8,
  kCompound = 9,
  kConnection = 10,
  kDNS = 11,
  kExternalAccountRequired = 12,
  kIncorrectResponse = 13,
  kInvalidContact = 14,
  kMalformed = 15,
  kOrderNotReady = 16,
  kRateLimited = 17,
  kRejectedIdentifier = 18,
  kServerInternal = 19,
  kTLS = 20,
  kUnauthorized = 21,
  kUnsupportedContact = 22,
  kUnsupportedIdentifier = 23,
  kUserActionRequired = 24,
  kNotImplemented = 25,
};

// The name of the row ("serverInternal"); "unsupported type ACME error type
// '%d'" for a number without one.
std::string String(ProblemType t);

struct errorMetadata {
  std::string details;  // the description
  int status = 0;       // the HTTP status
  std::string typ;      // "urn:ietf:params:acme:error:" and the name
  std::string String;   // empty in every row
};

// Every row of the table.
const std::map<ProblemType, errorMetadata>& errorMap();
// The internal-error row (serverInternal).
const errorMetadata& errorServerInternalMetadata();

// The "not found" error value.
inline const base::Error ErrNotFound = base::New("not found");

}  // namespace klev::caacme
