/*
 * Holds the table of admin problem types and offers it as a map for metadata and as a name lookup.
 * Both come from the same rows, so a new type needs one row here besides its enum value.
 */
#include "certificates/authority/admin/errors.h"

#include "base/format.h"

namespace klev::admin {

namespace {

struct Row {
  ProblemType type;
  const char* name;
  const char* details;
  int status;
};

constexpr Row kRows[] = {
    {ProblemType::kNotFound, "notFound", "resource not found", 404},
    {ProblemType::kAuthorityMismatch, "authorityMismatch", "resource not owned by authority", 401},
    {ProblemType::kDeleted, "deleted", "resource is deleted", 404},
    {ProblemType::kBadRequest, "badRequest", "bad request", 400},
    {ProblemType::kNotImplemented, "notImplemented", "not implemented", 501},
    {ProblemType::kUnauthorized, "unauthorized", "unauthorized", 401},
    {ProblemType::kServerInternal, "internalServerError", "the server experienced an internal error",
     500},
    {ProblemType::kConflict, "conflict", "conflict", 409},
};

std::map<ProblemType, errorMetadata> BuildMap() {
  std::map<ProblemType, errorMetadata> m;
  for (const Row& r : kRows) m.emplace(r.type, errorMetadata{r.details, r.status, r.name, ""});
  return m;
}

const std::map<ProblemType, errorMetadata> kErrorMap = BuildMap();
// A copy of the map's row, so it must stay below kErrorMap: statics in one file are initialised
// from top to bottom. Without an internal-error row, at() would throw during start.
const errorMetadata kServerInternal = kErrorMap.at(ProblemType::kServerInternal);

}  // namespace

// Searches the constant rows and not the map, so it does not depend on the map having been built.
std::string String(ProblemType t) {
  for (const Row& r : kRows)
    if (r.type == t) return r.name;
  return base::Sprintf("unsupported error type '%d'", static_cast<int>(t));
}

const std::map<ProblemType, errorMetadata>& errorMap() { return kErrorMap; }
const errorMetadata& errorServerInternalMetadata() { return kServerInternal; }

}  // namespace klev::admin
