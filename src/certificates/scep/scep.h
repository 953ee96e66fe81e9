// The CA's SCEP package: its start-up setting of the PKCS #7 codec.
#pragma once

namespace klev::scep {

// Lets the PKCS #7 codec fall back to its legacy X.509 certificate parser,
// which SCEP clients' certificates need. Called once at start-up; calling
// it again does nothing more.
void Init();

}  // namespace klev::scep
