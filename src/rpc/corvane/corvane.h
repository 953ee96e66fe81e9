// The corvane schema package: the generated messages of the device
// configuration, the device API, the local API and the admin API, with the
// formatter hooks that print their enums and messages.
#pragma once

#include "corvane/admin.pb.h"    // IWYU pragma: export
#include "corvane/config.pb.h"   // IWYU pragma: export
#include "corvane/corvane.pb.h"  // IWYU pragma: export
#include "corvane/ipc.pb.h"      // IWYU pragma: export
#include "rpc/schema/enum.h"     // IWYU pragma: export
#include "rpc/schema/format.h"   // IWYU pragma: export
