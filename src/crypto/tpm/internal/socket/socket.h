// A TPM reached through a socket: a software TPM (swtpm, or the reference
// simulator's mssim protocol) named by a TCTI configuration or by the path
// of its UNIX socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "attest/attest.h"
#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpmsocket {

// The device names no socket.
inline const base::Error ErrNotAvailable = base::New("socket not available");
// Kept for the platform where sockets are never tried.
inline const base::Error ErrNotSupported =
    base::New("connecting to a TPM using a UNIX socket is not supported on this platform");

// A transport to the socket that the device names, which must answer;
// ErrNotAvailable when the device names none. It connects at the first
// command and again at the first command after Close, so it serves one
// operation after another.
base::Result<std::shared_ptr<tpm2::Transport>> New(std::string_view device);

// A channel over a byte stream that has no event log.
class CommandChannelWithoutMeasurementLog final : public attest::CommandChannelTPM20 {
 public:
  explicit CommandChannelWithoutMeasurementLog(std::shared_ptr<tpm2::Transport> rwc)
      : rwc_(std::move(rwc)) {}

  base::Result<tpm2::Bytes> Submit(std::span<const uint8_t> command) override {
    return rwc_->Submit(command);
  }
  base::Error Close() override { return rwc_->Close(); }
  base::Result<tpm2::Bytes> MeasurementLog() override { return tpm2::Bytes{}; }

 private:
  std::shared_ptr<tpm2::Transport> rwc_;
};

}  // namespace klev::tpmsocket
