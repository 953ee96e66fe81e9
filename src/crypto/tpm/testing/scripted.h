// Command channels for tests: a scripted channel that answers with queued
// responses (for answers a software TPM never gives), a recorder that
// passes commands through to another channel, and builders of TPM
// response buffers.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/tpm/simulator/simulator.h"

namespace klev::tpmtest {

using Bytes = std::vector<uint8_t>;

// The command code of a command buffer; 0 when it is too short.
uint32_t CommandCode(std::span<const uint8_t> command);

class ScriptedChannel final : public simulator::Simulator {
 public:
  // Queues the response to the next command.
  void Respond(Bytes response);
  // Makes the next command fail in the transport.
  void Fail(base::Error err);
  void SetMeasurementLog(base::Result<Bytes> log);
  void SetCloseError(base::Error err);

  base::Result<Bytes> Submit(std::span<const uint8_t> command) override;
  base::Error Close() override;
  base::Result<Bytes> MeasurementLog() override;
  base::Error Open() override { return {}; }

  // Command codes received so far.
  std::vector<uint32_t> Commands() const;
  size_t Pending() const;
  int Closes() const;

 private:
  mutable std::mutex mu_;
  struct Answer {
    Bytes response;
    base::Error err;
  };
  std::deque<Answer> responses_;
  std::vector<uint32_t> commands_;
  base::Result<Bytes> log_ = Bytes{};
  base::Error closeError_;
  int closes_ = 0;
};

// Passes everything through and records the command codes.
class RecordingChannel final : public attest::CommandChannelTPM20 {
 public:
  explicit RecordingChannel(std::shared_ptr<attest::CommandChannelTPM20> inner)
      : inner_(std::move(inner)) {}
  base::Result<Bytes> Submit(std::span<const uint8_t> command) override;
  base::Error Close() override { return inner_->Close(); }
  base::Result<Bytes> MeasurementLog() override { return inner_->MeasurementLog(); }
  std::vector<uint32_t> Commands() const;
  size_t Count(uint32_t code) const;
  void Reset();

 private:
  std::shared_ptr<attest::CommandChannelTPM20> inner_;
  mutable std::mutex mu_;
  std::vector<uint32_t> commands_;
};

// A response: header, then (for responses with sessions) the parameter
// size, the parameters and one empty password acknowledgement per session.
Bytes Response(TSS2_RC rc, const Bytes& params = {}, int sessions = 0,
               std::optional<uint32_t> handle = std::nullopt);
Bytes GetRandomResponse(const Bytes& random);
Bytes AlgorithmsResponse(bool more, const std::vector<uint16_t>& algorithms);
Bytes PropertiesResponse(bool more, const std::vector<std::pair<uint32_t, uint32_t>>& props);
Bytes CapabilityResponse(bool more, const TPMS_CAPABILITY_DATA& data);

}  // namespace klev::tpmtest
