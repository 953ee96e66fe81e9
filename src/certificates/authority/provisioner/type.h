// The kinds of provisioner, by number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace klev::provisioner {

// Any other number is a kind this system does not know.
enum class Type : int {
  JWK = 1,
  OIDC = 2,
  GCP = 3,
  AWS = 4,
  Azure = 5,
  ACME = 6,
  X5C = 7,
  K8sSA = 8,
  SSHPOP = 9,
  SCEP = 10,
  Nebula = 11,
};

// "JWK", "OIDC", …, "Nebula"; "" for any other number.
std::string String(Type t);
// The kind that a lower-cased "type" text of a provisioner list names
// ("jwk", "k8ssa", …).
std::optional<Type> TypeFromListName(std::string_view lower);

// %v and %s print the name.
void FormatValue(std::string& out, const base::FormatSpec& spec, Type t);

}  // namespace klev::provisioner
