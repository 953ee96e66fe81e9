// The problem types of the CA's administration interface: each failure kind
// with its type text, a description and an HTTP status. The table is built
// once at start and only read afterwards; the CA's admin error responses use
// it.
//
// Thread-safety: everything here is read-only after start (do not read it
// from other static initialisers).
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace klev::admin {

enum class ProblemType : int {
  kNotFound = 0,
  kAuthorityMismatch = 1,
  kDeleted = 2,
  kBadRequest = 3,
  kNotImplemented = 4,
  kUnauthorized = 5,
  kServerInternal = 6,
  kConflict = 7,
};

// The name of the row ("internalServerError"); "unsupported error type '%d'"
// for a number without one.
std::string String(ProblemType t);

struct errorMetadata {
  std::string details;  // the description
  int status = 0;       // the HTTP status
  std::string typ;      // the name
  std::string String;   // empty in every row
};

const std::map<ProblemType, errorMetadata>& errorMap();
// The internal-error row (internalServerError).
const errorMetadata& errorServerInternalMetadata();

// The "not found" error value.
inline const base::Error ErrNotFound = base::New("not found");

}  // namespace klev::admin
