/*
 * Translates provisioner kinds to their names and back through one table that is scanned in order,
 * so a kind added there is known in both directions.
 */
#include "certificates/authority/provisioner/type.h"

namespace klev::provisioner {

namespace {

struct Kind {
  Type type;
  const char* name;
  const char* list_name;
};

// A kind without a row here formats as an empty name and cannot be found by its list name.
constexpr Kind kKinds[] = {
    {Type::JWK, "JWK", "jwk"},          {Type::OIDC, "OIDC", "oidc"},
    {Type::GCP, "GCP", "gcp"},          {Type::AWS, "AWS", "aws"},
    {Type::Azure, "Azure", "azure"},    {Type::ACME, "ACME", "acme"},
    {Type::X5C, "X5C", "x5c"},          {Type::K8sSA, "K8sSA", "k8ssa"},
    {Type::SSHPOP, "SSHPOP", "sshpop"}, {Type::SCEP, "SCEP", "scep"},
    {Type::Nebula, "Nebula", "nebula"},
};

}  // namespace

std::string String(Type t) {
  for (const auto& k : kKinds)
    if (k.type == t) return k.name;
  return "";
}

std::optional<Type> TypeFromListName(std::string_view lower) {
  for (const auto& k : kKinds)
    if (lower == k.list_name) return k.type;
  return std::nullopt;
}

void FormatValue(std::string& out, const base::FormatSpec& spec, Type t) {
  // The number still tells unknown kinds apart: kind 12 prints as 12 here, but as an empty text by
  // name.
  if (spec.verb == 'd') {
    base::fmtimpl::FormatSigned(out, spec, static_cast<int>(t), "provisioner.Type");
    return;
  }
  base::fmtimpl::FormatString(out, spec, String(t));
}

}  // namespace klev::provisioner
