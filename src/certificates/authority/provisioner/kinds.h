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

#include "certificates/authority/provisioner/aws.h"
#include "certificates/authority/provisioner/azure.h"
#include "certificates/authority/provisioner/gcp.h"

namespace klev::provisioner {

void RegisterKinds();

}  // namespace klev::provisioner
