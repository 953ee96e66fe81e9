// The start-up state of the CA packages: one explicit call, made by the
// process entry before anything else uses them (never static initialisers,
// which the linker may drop). It registers the software CA under
// "softcas", switches on the PKCS #7 legacy-parser fallback for SCEP,
// computes the logging package's header names and takes the authority's
// copy of the default TLS options.
//
// Thread-safety: Init may be called from any thread, any number of times;
// only the first call does the work. DefaultTLSOptions is read-only after
// Init.
#pragma once

#include "certificates/authority/config/tls.h"

namespace klev::authority {

void Init();

// The authority's copy of the default TLS options, taken by Init; the
// default record before it.
const caconfig::TLSOptions& DefaultTLSOptions();

}  // namespace klev::authority
