/*
 * Tells the provisioner list's decoder how to create the record for each of the eleven kinds, by
 * registering a factory under each Type value.
 */
#include "certificates/authority/provisioner/kinds.h"

namespace klev::provisioner {

void RegisterKinds() {
  // A factory returns a new object on each call, so two elements of one kind do not share a
  // record.
  RegisterKind(Type::JWK, [] { return std::make_shared<JWK>(); });
  RegisterKind(Type::OIDC, [] { return std::make_shared<OIDC>(); });
  RegisterKind(Type::GCP, [] { return std::make_shared<GCP>(); });
  RegisterKind(Type::AWS, [] { return std::make_shared<AWS>(); });
  RegisterKind(Type::Azure, [] { return std::make_shared<Azure>(); });
  RegisterKind(Type::ACME, [] { return std::make_shared<ACME>(); });
  RegisterKind(Type::X5C, [] { return std::make_shared<X5C>(); });
  RegisterKind(Type::K8sSA, [] { return std::make_shared<K8sSA>(); });
  RegisterKind(Type::SSHPOP, [] { return std::make_shared<SSHPOP>(); });
  RegisterKind(Type::SCEP, [] { return std::make_shared<SCEP>(); });
  RegisterKind(Type::Nebula, [] { return std::make_shared<Nebula>(); });
}

}  // namespace klev::provisioner
