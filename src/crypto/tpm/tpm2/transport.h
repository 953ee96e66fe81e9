// The one way this system talks to a TPM 2.0: a transport that takes a whole
// command buffer and gives back the whole response buffer. The device (or
// software TPM) behind the TCTI, the platform's TPM service stand-in and the
// scripted channels of the tests all implement it, and the command layer
// (Commands) runs over any of them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace klev::tpm2 {

using Bytes = std::vector<uint8_t>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one command and returns the TPM's response, header included.
  virtual base::Result<Bytes> Submit(std::span<const uint8_t> command) = 0;
  // Releases the connection. A transport may be used again after Close if
  // it says so (a reconnecting channel); closing twice is harmless.
  virtual base::Error Close() = 0;
};

}  // namespace klev::tpm2
