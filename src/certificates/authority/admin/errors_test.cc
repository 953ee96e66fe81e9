/*
 * Checks the problem table: its size, that map and name lookup agree, and a few fixed rows.
 */
#include "certificates/authority/admin/errors.h"

#include <gtest/gtest.h>

namespace klev::admin {
namespace {

TEST(ProblemTypes, Table) {
  const auto& m = errorMap();
  EXPECT_EQ(m.size(), 8u);
  for (const auto& [type, meta] : m) EXPECT_EQ(meta.typ, String(type));
  EXPECT_EQ(errorServerInternalMetadata().typ, "internalServerError");
  EXPECT_EQ(errorServerInternalMetadata().status, 500);
  EXPECT_EQ(m.at(ProblemType::kAuthorityMismatch).details, "resource not owned by authority");
  EXPECT_EQ(m.at(ProblemType::kAuthorityMismatch).status, 401);
  EXPECT_EQ(m.at(ProblemType::kConflict).status, 409);
  // 8 is one past the last enum value, so no row matches and the number itself appears in the
  // text.
  EXPECT_EQ(String(static_cast<ProblemType>(8)), "unsupported error type '8'");
  EXPECT_EQ(ErrNotFound.Message(), "not found");
}

}  // namespace
}  // namespace klev::admin
