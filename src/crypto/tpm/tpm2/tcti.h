// Transports over tpm2-tss TCTIs: the kernel's resource manager
// ("/dev/tpmrm0"), another device, or a software TPM reached over a socket
// ("swtpm:path=/run/x/sock", "mssim:host=127.0.0.1,port=2321").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpm2 {

// The device used when a setting names none.
inline constexpr std::string_view kDefaultDevice = "/dev/tpmrm0";

// The TCTI configuration for a device setting: empty means the default
// device; a path names a device, or a software TPM when the path is a UNIX
// socket; anything else is a TCTI configuration as tpm2-tss reads it
// ("name" or "name:config").
std::string TCTIConfig(std::string_view device);

// True when a TCTI configuration reaches a TPM over a socket (the swtpm and
// mssim TCTIs).
bool IsSocketTCTI(std::string_view config);

// Opens the TCTI that the configuration names (see TCTIConfig).
base::Result<std::unique_ptr<Transport>> OpenTCTI(std::string_view config);

// Keeps tpm2-tss's own log lines ("ERROR:tcti:… Failed to open specified
// TCTI device file") off standard error unless TSS2_LOG asks for them: a
// caller that probes for a TPM reports a missing one in its own words. It
// sets TSS2_LOG, which the library reads at its first line, so the program's
// main calls it once, before any thread starts.
void MuteLibraryLog();

}  // namespace klev::tpm2
