// The TPM handle's reading of TPM answers (information, capabilities,
// random numbers) through a command channel that replays answers taken from
// the input: each a two-byte big-endian length and that many bytes. When
// the answers run out every command fails. Downloads are off.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "base/context.h"
#include "crypto/tpm/tpm.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ReplayChannel final : public klev::tpm::CommandChannel {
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
  klev::base::Result<Bytes> MeasurementLog() override { return Bytes{}; }

 private:
  std::deque<Bytes> answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace tpm = klev::tpm;
  auto t = tpm::TPM::New({tpm::WithCommandChannel(std::make_shared<ReplayChannel>(
                              std::span<const uint8_t>(data + 1, size - 1))),
                          tpm::WithDisableDownload()});
  if (!t.ok()) return 0;
  auto ctx = klev::base::Background();
  switch (data[0] % 3) {
    case 0:
      (void)(*t)->Info(ctx);
      break;
    case 1:
      (void)(*t)->GetCapabilities(ctx);
      break;
    default:
      (void)(*t)->GenerateRandom(ctx, 32);
      break;
  }
  return 0;
}
