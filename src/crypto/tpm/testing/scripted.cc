/*
 * Stands in for, or sits in front of, a TPM at the level of raw command and response buffers.
 * ScriptedChannel takes its answers from a queue filled by Respond and Fail, while the recording
 * and refusing channels wrap an inner channel. The builders at the end produce responses that can
 * be queued, all of them through Response, which writes the header. Each channel guards its own
 * records with a mutex, so a test can read them while another thread submits.
 */
#include "crypto/tpm/testing/scripted.h"

#include <tss2/tss2_mu.h>

#include <algorithm>

#include "base/format.h"

namespace klev::tpmtest {

namespace {

void PutU16(Bytes& b, uint16_t v) {
  // TPM integers are big-endian: 0x8001 is stored as 80 01.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

uint32_t CommandCode(std::span<const uint8_t> command) {
  // The header is a 2-byte tag, a 4-byte size and the 4-byte code, so the code starts at byte 6.
  if (command.size() < 10) return 0;
  return (uint32_t{command[6]} << 24) | (uint32_t{command[7]} << 16) | (uint32_t{command[8]} << 8) |
         command[9];
}

void ScriptedChannel::Respond(Bytes response) {
  std::lock_guard<std::mutex> lock(mu_);
  responses_.push_back({std::move(response), {}});
}

void ScriptedChannel::Fail(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // Failures share the queue with responses, so the order of Respond and Fail calls is the order
  // of the outcomes.
  responses_.push_back({{}, std::move(err)});
}

void ScriptedChannel::SetMeasurementLog(base::Result<Bytes> log) {
  std::lock_guard<std::mutex> lock(mu_);
  log_ = std::move(log);
}

void ScriptedChannel::SetCloseError(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  closeError_ = std::move(err);
}

base::Result<Bytes> ScriptedChannel::Submit(std::span<const uint8_t> command) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t code = CommandCode(command);
  // Recorded before the queue is checked, so a command that finds no answer still shows up in
  // Commands().
  commands_.push_back(code);
  if (responses_.empty())
    return base::Errorf("scripted channel: no response for command 0x%x", code);
  // Each answer is used once, whatever the command was: nothing matches answers to command codes.
  Answer a = std::move(responses_.front());
  responses_.pop_front();
  if (a.err) return a.err;
  return a.response;
}

base::Error ScriptedChannel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted even when closeError_ makes the close fail.
  ++closes_;
  return closeError_;
}

base::Result<Bytes> ScriptedChannel::MeasurementLog() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<uint32_t> ScriptedChannel::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

size_t ScriptedChannel::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return responses_.size();
}

int ScriptedChannel::Closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}

base::Result<Bytes> RecordingChannel::Submit(std::span<const uint8_t> command) {
  {
    // The lock covers only the record, not the inner call, so a slow command does not block
    // readers. Commands that fail later are recorded too.
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(CommandCode(command));
  }
  return inner_->Submit(command);
}

std::vector<uint32_t> RecordingChannel::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

size_t RecordingChannel::Count(uint32_t code) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count(commands_.begin(), commands_.end(), code));
}

void RecordingChannel::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.clear();
}

base::Result<Bytes> RefusingChannel::Submit(std::span<const uint8_t> command) {
  // The rule runs outside the lock, so it must cope with concurrent calls if the channel is
  // shared. A refused command never reaches the inner channel.
  if (TSS2_RC rc = refuse_(command)) {
    std::lock_guard<std::mutex> lock(mu_);
    ++refused_;
    return Response(rc);
  }
  return inner_->Submit(command);
}

size_t RefusingChannel::Refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

bool CreatesECCKey(std::span<const uint8_t> command, uint16_t curve) {
  if (CommandCode(command) != TPM2_CC_Create) return false;
  // Walks the buffer by its length fields, since the curve has no fixed offset. With 9 bytes of
  // authorizations and a 4-byte sensitive area: their size is at 14, the authorizations at 18, the
  // sensitive size at 27, the public size at 33 and the type at 35.
  size_t at = 10 + 4;  // the header, the parent handle
  auto u16 = [&](uint16_t& v) {
    // Both helpers return false at the end of the buffer, so a truncated command gives false
    // instead of a read past it.
    if (at + 2 > command.size()) return false;
    v = static_cast<uint16_t>(command[at] << 8 | command[at + 1]);
    at += 2;
    return true;
  };
  auto skip = [&](size_t n) {
    if (at + n > command.size()) return false;
    at += n;
    return true;
  };
  if (at + 4 > command.size()) return false;
  // The authorization area has a 32-bit size, unlike the 16-bit sizes after it.
  uint32_t auths = uint32_t{command[at]} << 24 | uint32_t{command[at + 1]} << 16 |
                   uint32_t{command[at + 2]} << 8 | command[at + 3];
  at += 4;
  uint16_t size = 0, type = 0, alg = 0, id = 0;
  // The authorizations, the sensitive area, the public area's size.
  if (!skip(auths) || !u16(size) || !skip(size) || !u16(size)) return false;
  // type, nameAlg, objectAttributes, authPolicy.
  if (!u16(type) || type != TPM2_ALG_ECC || !skip(2 + 4) || !u16(size) || !skip(size)) return false;
  // The symmetric definition (key bits and mode unless NULL), the scheme
  // (a hash unless NULL), then the curve.
  if (!u16(alg) || (alg != TPM2_ALG_NULL && !skip(4))) return false;
  if (!u16(alg) || (alg != TPM2_ALG_NULL && !skip(2))) return false;
  return u16(id) && id == curve;
}

Bytes Response(TSS2_RC rc, const Bytes& params, int sessions, std::optional<uint32_t> handle) {
  // Stays empty for an error code, so params, sessions and handle are then ignored and the
  // response is the bare 10-byte header.
  Bytes body;
  if (rc == TSS2_RC_SUCCESS) {
    // The handle goes before the parameter size and is not counted in it.
    if (handle) PutU32(body, *handle);
    if (sessions > 0) PutU32(body, static_cast<uint32_t>(params.size()));
    body.insert(body.end(), params.begin(), params.end());
    for (int i = 0; i < sessions; ++i) {
      PutU16(body, 0);       // nonce
      body.push_back(0x01);  // continueSession
      PutU16(body, 0);       // hmac
    }
  }
  Bytes out;
  PutU16(out, sessions > 0 && rc == TSS2_RC_SUCCESS ? TPM2_ST_SESSIONS : TPM2_ST_NO_SESSIONS);
  // The size covers the header: 2 bytes of params with one session make 10 + 4 + 2 + 5 = 21.
  PutU32(out, static_cast<uint32_t>(10 + body.size()));
  PutU32(out, rc);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes GetRandomResponse(const Bytes& random) {
  Bytes params;
  // The random bytes carry their own 16-bit length: 2 of them make 4 bytes of params and a 14-byte
  // response.
  PutU16(params, static_cast<uint16_t>(random.size()));
  params.insert(params.end(), random.begin(), random.end());
  return Response(TSS2_RC_SUCCESS, params);
}

Bytes CapabilityResponse(bool more, const TPMS_CAPABILITY_DATA& data) {
  // Sized for the largest case; marshalling starts after the leading "more data" byte and moves
  // offset, to which the buffer is then cut.
  Bytes params(1 + sizeof(TPMS_CAPABILITY_DATA));
  params[0] = more ? 1 : 0;
  size_t offset = 1;
  Tss2_MU_TPMS_CAPABILITY_DATA_Marshal(&data, params.data(), params.size(), &offset);
  params.resize(offset);
  return Response(TSS2_RC_SUCCESS, params);
}

Bytes AlgorithmsResponse(bool more, const std::vector<uint16_t>& algorithms) {
  TPMS_CAPABILITY_DATA data{};
  data.capability = TPM2_CAP_ALGS;
  // The entries go into a fixed array of the TSS type, so the list must fit its capacity. The same
  // holds for PropertiesResponse.
  data.data.algorithms.count = static_cast<uint32_t>(algorithms.size());
  for (size_t i = 0; i < algorithms.size(); ++i) {
    data.data.algorithms.algProperties[i].alg = algorithms[i];
    data.data.algorithms.algProperties[i].algProperties = 0x1;
  }
  return CapabilityResponse(more, data);
}

Bytes PropertiesResponse(bool more, const std::vector<std::pair<uint32_t, uint32_t>>& props) {
  TPMS_CAPABILITY_DATA data{};
  data.capability = TPM2_CAP_TPM_PROPERTIES;
  data.data.tpmProperties.count = static_cast<uint32_t>(props.size());
  for (size_t i = 0; i < props.size(); ++i) {
    data.data.tpmProperties.tpmProperty[i].property = props[i].first;
    data.data.tpmProperties.tpmProperty[i].value = props[i].second;
  }
  return CapabilityResponse(more, data);
}

}  // namespace klev::tpmtest
