// What a process leaves loaded in a TPM that no resource manager shares
// out (a software TPM's socket, "/dev/tpm0"): there every transient object
// and session stays until someone flushes it, a process that dies keeps
// its objects in the TPM's few slots, and the next user meets
// TPM_RC_OBJECT_MEMORY.
//
//   tpm2::ClaimSoleUse(note);                  // the agent's run, at start
//   conn = tpm2::Guard(config, std::move(conn));  // every dialled connection
//
// Guard follows, for each such TPM, the handles this process's commands
// create and end. Once the process has claimed sole use, the first
// connection to each TPM flushes every transient object and session this
// process did not load (what a killed run left), and a command that the TPM
// refuses for want of object or session memory flushes the same and runs
// once more. Without the claim (commands and tools that run beside the
// agent) nothing is flushed. A TPM behind a resource manager
// ("/dev/tpmrm0", tpm2-abrmd) is left to it: its connections come back as
// they were.
//
// Every function is safe from any thread; one guarded connection is used
// as its inner transport is, by one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpm2 {

// The handles of transient objects and sessions, the ones FlushContext takes.
bool IsFlushable(uint32_t handle);

// What a command did to transient objects and sessions, read from the
// command and its successful response.
struct HandleChanges {
  std::vector<uint32_t> created;
  std::vector<uint32_t> ended;
};
HandleChanges Changes(std::span<const uint8_t> command, std::span<const uint8_t> response);

// True when a TCTI configuration (see TCTIConfig) reaches a TPM without a
// resource manager: a socket TPM, or a device that is not a "tpmrm" one.
bool WithoutResourceManager(std::string_view config);

// Makes this process the only user of the TPMs it reaches without a
// resource manager (see above). note, when set, gets one line for each
// flush of what others left ("flushed 2 transient objects ...").
void ClaimSoleUse(std::function<void(const std::string&)> note = {});

// The connection to the TPM of config, followed as described above; one to
// a TPM behind a resource manager, unchanged.
std::unique_ptr<Transport> Guard(std::string_view config, std::unique_ptr<Transport> conn);

}  // namespace klev::tpm2
