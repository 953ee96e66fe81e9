// Operations on the name policies of the CA management schema
// ("corvanet/policy.proto"). The generated types live in ::corvanet; this
// package adds what the generator cannot.
#pragma once

#include "corvanet/policy.pb.h"

namespace klev::corvanet {

// Removes repeated names from each of the policy's twenty name lists,
// keeping the first occurrence of each name in its order. Names compare as
// exact bytes (no case folding or trimming; the empty text is a name too),
// and each list stands alone: a name in both the allow and the deny list,
// or in two lists of one set, stays in both. Absent parts of the policy are
// skipped and never created; allow_wildcard_names is left alone. Does
// nothing on a null policy.
//
// Writes the policy: the caller must be its only user while this runs.
void Deduplicate(::corvanet::Policy* policy);

}  // namespace klev::corvanet
