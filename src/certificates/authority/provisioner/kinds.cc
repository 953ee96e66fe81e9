#include "certificates/authority/provisioner/kinds.h"

namespace klev::provisioner {

void RegisterKinds() {
  RegisterKind(Type::GCP, [] { return std::make_shared<GCP>(); });
  RegisterKind(Type::AWS, [] { return std::make_shared<AWS>(); });
  RegisterKind(Type::Azure, [] { return std::make_shared<Azure>(); });
}

}  // namespace klev::provisioner
