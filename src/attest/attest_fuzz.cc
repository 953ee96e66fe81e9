// The attestation parsers on outside input (AK public areas, EK
// certificates, quotes and their signatures), and the TPM 2.0 backend
// driven by a channel that replays answers taken from the input.
//
// Input: one selector byte, then for the parsers the bytes to parse; for
// the channel a list of answers, each a two-byte big-endian length and
// that many bytes. When the answers run out every command fails.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "attest/attest.h"

namespace {

using klev::attest::Bytes;

class ReplayChannel final : public klev::attest::CommandChannelTPM20 {
 public:
  explicit ReplayChannel(std::span<const uint8_t> in) {
    while (in.size() >= 2) {
      size_t n = std::min<size_t>(size_t{in[0]} << 8 | in[1], in.size() - 2);
      answers_.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<ptrdiff_t>(n));
      in = in.subspan(2 + n);
    }
  }
  klev::base::Result<Bytes> Submit(std::span<const uint8_t>) override {
    if (answers_.empty()) return klev::base::New("replay: no more answers");
    Bytes out = std::move(answers_.front());
    answers_.pop_front();
    return out;
  }
  klev::base::Error Close() override { return {}; }
  klev::base::Result<Bytes> MeasurementLog() override {
    if (answers_.empty()) return Bytes{};
    Bytes out = std::move(answers_.front());
    answers_.pop_front();
    return out;
  }

 private:
  std::deque<Bytes> answers_;
};

void DriveTPM(std::span<const uint8_t> in) {
  namespace attest = klev::attest;
  attest::OpenConfig config;
  config.TPMVersion = attest::TPMVersion::k20;
  config.CommandChannel = std::make_shared<ReplayChannel>(in);
  auto tpm = attest::OpenTPM(&config);
  if (!tpm.ok()) return;
  (void)(*tpm)->Info();
  (void)(*tpm)->EKs();
  (void)(*tpm)->PCRs(attest::HashAlg::kSHA256);
  (void)(*tpm)->MeasurementLog();
  auto ak = (*tpm)->NewAK(nullptr);
  if (ak.ok()) {
    static const uint8_t kNonce[16] = {1, 2, 3};
    (void)(*ak)->Quote(**tpm, kNonce, attest::HashAlg::kSHA256);
    (void)(*tpm)->AttestPlatform(**ak, kNonce, nullptr);
    (void)(*ak)->Marshal();
    (void)(*ak)->Close(**tpm);
  }
  (void)(*tpm)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace attest = klev::attest;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)attest::ParseEKCertificate(in);
      break;
    case 1: {
      // A public area, then a quote and its signature, each length-prefixed.
      auto take = [&in]() {
        if (in.size() < 2) return std::span<const uint8_t>();
        size_t n = std::min<size_t>(size_t{in[0]} << 8 | in[1], in.size() - 2);
        auto part = in.subspan(2, n);
        in = in.subspan(2 + n);
        return part;
      };
      auto pub_bytes = take();
      auto ak = attest::ParseAKPublic(attest::TPMVersion::k20, pub_bytes);
      if (!ak.ok()) break;
      attest::Quote quote;
      quote.Version = attest::TPMVersion::k20;
      auto q = take();
      quote.Quote.assign(q.begin(), q.end());
      quote.Signature.assign(in.begin(), in.end());
      std::vector<attest::PCR> pcrs(24);
      for (int i = 0; i < 24; ++i) {
        pcrs[i].Index = i;
        pcrs[i].Digest = Bytes(32, static_cast<uint8_t>(i));
        pcrs[i].DigestAlg = klev::keys::Hash::kSHA256;
      }
      static const uint8_t kNonce[16] = {1, 2, 3};
      (void)ak->Verify(quote, pcrs, kNonce);
      break;
    }
    case 2:
      (void)attest::ParseAKPublic(attest::TPMVersion::k12, in);
      break;
    default:
      DriveTPM(in);
      break;
  }
  return 0;
}
