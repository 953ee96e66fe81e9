/*
 * Checks the table as a whole and then selected rows: its size, the link between a type's name and
 * its URN, the statuses that differ from 400, and the descriptions whose bytes are easy to alter
 * by accident.
 */
#include "certificates/acme/errors.h"

#include <gtest/gtest.h>

namespace klev::caacme {
namespace {

TEST(ProblemTypes, Table) {
  const auto& m = errorMap();
  // The size must equal the number of enumerators, 0 to 25, so a type added without a row, or a
  // duplicated type that the map dropped, needs attention here.
  EXPECT_EQ(m.size(), 26u);
  for (const auto& [type, meta] : m) {
    EXPECT_EQ(meta.typ, "urn:ietf:params:acme:error:" + String(type));
    EXPECT_TRUE(meta.String.empty());
  }
  const auto& internal = m.at(ProblemType::kServerInternal);
  EXPECT_EQ(internal.typ, "urn:ietf:params:acme:error:serverInternal");
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(errorServerInternalMetadata().details, "The server experienced an internal error");
  EXPECT_EQ(m.at(ProblemType::kNotImplemented).typ, "urn:ietf:params:acme:error:notImplemented");
  EXPECT_EQ(m.at(ProblemType::kNotImplemented).status, 501);
  EXPECT_EQ(m.at(ProblemType::kUnauthorized).status, 401);
  EXPECT_EQ(m.at(ProblemType::kInvalidContact).typ, "urn:ietf:params:acme:error:invalidContact");

  // The descriptions byte for byte where they are easy to get wrong.
  EXPECT_EQ(m.at(ProblemType::kCompound).details,
            "Specific error conditions are indicated in the \xE2\x80\x9Csubproblems\xE2\x80\x9D "
            "array");
  EXPECT_EQ(m.at(ProblemType::kUserActionRequired).details,
            "Visit the \xE2\x80\x9Cinstance\xE2\x80\x9D URL and take actions specified there");
  EXPECT_EQ(m.at(ProblemType::kExternalAccountRequired).details,
            "The request must include a value for the \"externalAccountBinding\" field");
  EXPECT_EQ(m.at(ProblemType::kBadPublicKey).details,
            "The jws was signed by a public key the server does not support");

  // ProblemType has int as its fixed underlying type, so casting 26 or -1 to it is well defined
  // and reaches the fallback text.
  EXPECT_EQ(String(static_cast<ProblemType>(26)), "unsupported type ACME error type '26'");
  EXPECT_EQ(String(static_cast<ProblemType>(-1)), "unsupported type ACME error type '-1'");
  EXPECT_EQ(ErrNotFound.Message(), "not found");
}

}  // namespace
}  // namespace klev::caacme
