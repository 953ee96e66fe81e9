// Platform attestation: quotes over every PCR bank, each checked locally.
#include "attest/internal.h"

namespace klev::attest {

// Each bank is read, quoted and verified on its own, so one failing bank does not spoil the
// others: the call succeeds once at least one bank passes. Callers therefore can't assume that a
// quote for every bank is present.
base::Result<PlatformParameters> TPM::AttestPlatform(AK& ak, std::span<const uint8_t> nonce,
                                                     const PlatformAttestConfig* config) {
  Bytes eventLog;
  if (config && config->EventLog) {
    eventLog = *config->EventLog;
  } else {
    auto log = MeasurementLog();
    if (!log.ok()) return base::Errorf("failed to read event log: %v", log.error());
    eventLog = std::move(*log);
  }
  PlatformParameters out;
  out.TPMVersion = Version();
  out.Public = ak.AttestationParameters().Public;
  out.EventLog = std::move(eventLog);

  std::vector<HashAlg> banks = {HashAlg::kSHA1};
  if (out.TPMVersion == attest::TPMVersion::k20) banks.push_back(HashAlg::kSHA256);

  base::Error lastErr;
  bool any = false;
  for (HashAlg alg : banks) {
    // out is touched only after the local check has passed, so a bank that fails at an earlier
    // step leaves neither a quote nor PCR values behind.
    auto attest = [&]() -> base::Error {
      auto pcrs = PCRs(alg);
      if (!pcrs.ok()) return base::Errorf("failed to read %v PCRs: %v", alg, pcrs.error());
      auto quote = ak.Quote(*this, nonce, alg);
      if (!quote.ok()) return base::Errorf("failed to quote using %v: %v", alg, quote.error());
      auto pub = ParseAKPublic(out.TPMVersion, out.Public);
      if (!pub.ok()) return base::Errorf("failed to parse AK public: %v", pub.error());
      if (base::Error err = pub->Verify(*quote, *pcrs, nonce))
        return base::Errorf("local quote verification failed: %v", err);
      out.Quotes.push_back(std::move(*quote));
      out.PCRs.insert(out.PCRs.end(), pcrs->begin(), pcrs->end());
      return {};
    };
    if (base::Error err = attest()) {
      // A later failure overwrites an earlier one: if SHA-1 and then SHA-256 both fail, the caller
      // sees only the SHA-256 error.
      lastErr = err;
    } else {
      any = true;
    }
  }
  if (!any) return lastErr;
  return out;
}

}  // namespace klev::attest
