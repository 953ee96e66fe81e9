// The provisioner kind records, and their registration with the provisioner
// list's decoder.
//
//   provisioner::RegisterKinds();   // once, at start-up
//   provisioner::List list;
//   KLEV_TRY(provisioner::ParseListJSON(body, list));
//
// Thread-safety: RegisterKinds is safe from any thread and may be called
// again (it registers the same factories).
#pragma once

#include "certificates/authority/provisioner/acme.h"
#include "certificates/authority/provisioner/aws.h"
#include "certificates/authority/provisioner/azure.h"
#include "certificates/authority/provisioner/gcp.h"
#include "certificates/authority/provisioner/jwk.h"
#include "certificates/authority/provisioner/k8ssa.h"
#include "certificates/authority/provisioner/nebula.h"
#include "certificates/authority/provisioner/oidc.h"
#include "certificates/authority/provisioner/scep.h"
#include "certificates/authority/provisioner/sshpop.h"
#include "certificates/authority/provisioner/x5c.h"

namespace klev::provisioner {

// Registers the record of each of the eleven kinds.
void RegisterKinds();

}  // namespace klev::provisioner
