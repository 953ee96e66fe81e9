// Information, capabilities and random numbers of the TPM handle.
#include "crypto/tpm/info.h"

#include <algorithm>

#include "crypto/tpm/tpm.h"
#include "crypto/tpm/tpm2/commands.h"

namespace klev::tpm {

namespace {

// The highest property value the algorithm enumeration asks for: algorithm
// identifiers are 16 bits.
constexpr uint32_t kMaxAlgorithmProperty = 0xFFFF;
// The most bytes one read of the random reader fills.
constexpr size_t kMaxRandomRead = 65535;

// Gives exactly size bytes or an error. A TPM may return fewer bytes than asked; that becomes a
// ShortRandomReadError carrying both counts, and the bytes received are dropped. The reader below
// uses the count to pick a smaller request.
base::Result<Bytes> generate(tpm2::Commands& cmds, uint16_t size) {
  auto random = cmds.GetRandom(size);
  if (!random.ok()) return base::Errorf("failed generating random data: %w", random.error());
  if (random->size() != size)
    return base::MakeError<ShortRandomReadError>(size, static_cast<int>(random->size()));
  return random;
}

// Shares ownership of the TPM, so the reader stays usable after the caller lets go of its handle.
// It has no lock of its own around readError_.
class generator final : public base::Reader {
 public:
  explicit generator(std::shared_ptr<TPM> t) : t_(std::move(t)) {}

  base::ReadResult Read(std::span<uint8_t> buffer) override {
    // Once set, the error is never cleared, so every later read ends here. The cause is kept as
    // text while the wrapped error is ErrEOF, which lets callers treat it as the end of the
    // stream.
    if (readError_)
      return {0, base::Errorf("failed generating random bytes in previous call to Read: %s: %w",
                              readError_.Message(), base::ErrEOF)};
    // The cap keeps chunk within 16 bits for the cast below; a buffer of 100000 bytes gets 65535
    // and the caller reads again.
    size_t want = std::min(buffer.size(), kMaxRandomRead);
    Bytes collected;
    // Tells a TPM that could not be opened from one that ran the callback.
    bool opened = false;
    base::Error err = t_->RunRaw(
        base::Background(), false, [&](const base::Context&, tpm2::Transport& rwc) -> base::Error {
          opened = true;
          tpm2::Commands cmds(rwc);
          // Example: for 100 bytes from a TPM that gives 32 at a time, the first request is short
          // and dropped, chunk becomes 32, four requests collect 128 bytes, and 100 are copied
          // out.
          size_t chunk = want;
          while (collected.size() < want) {
            auto r = generate(cmds, static_cast<uint16_t>(chunk));
            if (r.ok()) {
              collected.insert(collected.end(), r->begin(), r->end());
              continue;
            }
            auto* s = base::As<ShortRandomReadError>(r.error());
            // Only a strictly smaller, non-zero size is retried, so the shrinking must end.
            if (s && s->Generated > 0 && static_cast<size_t>(s->Generated) < chunk) {
              chunk = static_cast<size_t>(s->Generated);
              continue;
            }
            // Shown at the next read.
            readError_ = r.error();
            break;
          }
          return {};
        });
    if (!opened) return {0, err};
    size_t n = std::min(collected.size(), want);
    std::copy(collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(n),
              buffer.begin());
    return {n, err};
  }

 private:
  std::shared_ptr<TPM> t_;
  base::Error readError_;
};

}  // namespace

// The lock is not held while the TPM is asked, so two first callers may both ask it. A failed
// query caches nothing.
base::Result<tpm::Info> TPM::Info(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (info_) return *info_;
  }
  tpm::Info out;
  KLEV_TRY(RunAttest(ctx, false, [&](const base::Context&, attest::TPM& t) -> base::Error {
    auto info = t.Info();
    if (!info.ok()) return base::Errorf("failed getting TPM info: %w", info.error());
    out.Version = static_cast<tpm::Version>(info->Version);
    out.Interface = static_cast<tpm::Interface>(info->Interface);
    out.Manufacturer = GetManufacturerByID(
        static_cast<manufacturer::ID>(static_cast<uint32_t>(info->Manufacturer)));
    out.VendorInfo = info->VendorInfo;
    out.FirmwareVersion = {info->FirmwareVersionMajor, info->FirmwareVersionMinor};
    std::lock_guard<std::mutex> lock(cacheMu_);
    info_ = out;
    return {};
  }));
  return out;
}

base::Result<tpm::Capabilities> TPM::GetCapabilities(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (caps_) return *caps_;
  }
  tpm::Capabilities out;
  KLEV_TRY(RunRaw(ctx, false, [&](const base::Context&, tpm2::Transport& rwc) -> base::Error {
    tpm2::Commands cmds(rwc);
    // The TPM answers with the first algorithm at or above property, so gaps repeat the next one:
    // with identifiers 1 and 4, properties 2, 3 and 4 all yield 4. The 32-bit counter can pass
    // 0xFFFF, which ends the loop.
    for (uint32_t property = 0; property <= kMaxAlgorithmProperty; ++property) {
      auto r = cmds.GetCapability(TPM2_CAP_ALGS, property, 1);
      if (!r.ok()) return base::Errorf("error getting algorithms capability: %w", r.error());
      if (r->data.capability != TPM2_CAP_ALGS)
        return base::Errorf("error getting algorithms capability: %w",
                            base::Errorf("TPM answered with capability 0x%x", r->data.capability));
      // An empty answer ends the list, whatever the TPM says about more data.
      const TPML_ALG_PROPERTY& algs = r->data.data.algorithms;
      if (algs.count == 0) break;
      auto alg = static_cast<algorithm::Algorithm>(algs.algProperties[0].alg);
      if (!out.SupportsAlgorithm(alg)) out.Algorithms.push_back(alg);
      if (!r->moreData) break;
    }
    std::lock_guard<std::mutex> lock(cacheMu_);
    caps_ = out;
    return {};
  }));
  return out;
}

// Unlike the reader, this does not retry with a smaller size: a short answer is returned as the
// error.
base::Result<Bytes> TPM::GenerateRandom(const base::Context& ctx, uint16_t size) {
  Bytes out;
  KLEV_TRY(RunRaw(ctx, false, [&](const base::Context&, tpm2::Transport& rwc) -> base::Error {
    tpm2::Commands cmds(rwc);
    KLEV_ASSIGN_OR_RETURN(out, generate(cmds, size));
    return {};
  }));
  return out;
}

base::Result<std::unique_ptr<base::Reader>> TPM::RandomReader() {
  // shared_from_this needs the TPM to be owned by a shared_ptr already.
  return std::unique_ptr<base::Reader>(std::make_unique<generator>(shared_from_this()));
}

}  // namespace klev::tpm
