// A TPM simulator that a TPM handle can be built with: it serves as the raw
// command stream and as the attestation library's command channel, and the
// handle keeps it open for its whole life.
#pragma once

#include "attest/attest.h"

namespace klev::simulator {

class Simulator : public attest::CommandChannelTPM20 {
 public:
  virtual base::Error Open() = 0;
};

}  // namespace klev::simulator
