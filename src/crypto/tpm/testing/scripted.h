// Command channels for tests: a scripted channel that answers with queued
// responses (for answers a software TPM never gives), a recorder that
// passes commands through to another channel, and builders of TPM
// response buffers.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <deque>
#include <functional>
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

// Passes everything through except the commands refuse picks: those get a
// response with the code refuse returns (0 passes the command on), as from
// a TPM that lacks what they ask for. A simulator to the TPM handle
// (tpm::WithSimulator), so that both of its routes take it.
class RefusingChannel final : public simulator::Simulator {
 public:
  using Rule = std::function<TSS2_RC(std::span<const uint8_t> command)>;
  RefusingChannel(std::shared_ptr<attest::CommandChannelTPM20> inner, Rule refuse)
      : inner_(std::move(inner)), refuse_(std::move(refuse)) {}
  base::Result<Bytes> Submit(std::span<const uint8_t> command) override;
  base::Error Close() override { return inner_->Close(); }
  base::Result<Bytes> MeasurementLog() override { return inner_->MeasurementLog(); }
  base::Error Open() override { return {}; }
  size_t Refused() const;

 private:
  std::shared_ptr<attest::CommandChannelTPM20> inner_;
  Rule refuse_;
  mutable std::mutex mu_;
  size_t refused_ = 0;
};

// Whether the command is a TPM2_Create of an ECC key on the curve (a
// TPM_ECC_CURVE value such as TPM2_ECC_NIST_P256).
bool CreatesECCKey(std::span<const uint8_t> command, uint16_t curve);

// A response: header, then (for responses with sessions) the parameter
// size, the parameters and one empty password acknowledgement per session.
Bytes Response(TSS2_RC rc, const Bytes& params = {}, int sessions = 0,
               std::optional<uint32_t> handle = std::nullopt);
Bytes GetRandomResponse(const Bytes& random);
Bytes AlgorithmsResponse(bool more, const std::vector<uint16_t>& algorithms);
Bytes PropertiesResponse(bool more, const std::vector<std::pair<uint32_t, uint32_t>>& props);
Bytes CapabilityResponse(bool more, const TPMS_CAPABILITY_DATA& data);

}  // namespace klev::tpmtest
