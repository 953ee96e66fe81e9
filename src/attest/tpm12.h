// The TPM 1.2 commands and structures the platform backend uses: the
// manufacturer capability, PCR reads, quotes (authorised through an OIAP
// session) and the TPM_QUOTE_INFO a quote signs. Commands travel over the
// same transport as TPM 2.0 ones: a whole command buffer in, a whole
// response buffer out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::attest::tpm12 {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kTagRquCommand = 0x00C1;
inline constexpr uint16_t kTagRquAuth1Command = 0x00C2;
inline constexpr uint16_t kTagRspCommand = 0x00C4;
inline constexpr uint16_t kTagRspAuth1Command = 0x00C5;

inline constexpr uint32_t kOrdOIAP = 0x0000000A;
inline constexpr uint32_t kOrdPCRRead = 0x00000015;
inline constexpr uint32_t kOrdQuote = 0x00000016;
inline constexpr uint32_t kOrdGetCapability = 0x00000065;

inline constexpr uint32_t kCapProperty = 5;
inline constexpr uint32_t kCapPropManufacturer = 0x103;

inline constexpr size_t kDigestSize = 20;

// A TPM 1.2 return code other than TPM_SUCCESS.
class ResponseError final : public base::ErrorValue {
 public:
  explicit ResponseError(uint32_t code) : code_(code) {}
  std::string Message() const override;
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// TPM_GetCapability: the answer's bytes.
base::Result<Bytes> GetCapability(tpm2::Transport& tpm, uint32_t capArea, uint32_t subCap);
// TPM_PCRRead: the PCR's 20-byte value.
base::Result<Bytes> PCRRead(tpm2::Transport& tpm, uint32_t index);

struct QuoteResult {
  Bytes signature;
  Bytes pcrComposite;  // TPM_PCR_COMPOSITE as the TPM returned it
};
// TPM_Quote with the key over the PCRs, its external data the SHA-1 of
// data, authorised with the key's usage secret (20 bytes) through an OIAP
// session that ends with the command. The answer's authorisation is
// checked.
base::Result<QuoteResult> Quote(tpm2::Transport& tpm, uint32_t keyHandle,
                                std::span<const uint8_t> data, const std::vector<int>& pcrs,
                                std::span<const uint8_t> usageAuth);

// The TPM_QUOTE_INFO that a quote over the composite with the SHA-1 of
// data signs; the composite must select exactly the PCRs given.
base::Result<Bytes> NewQuoteInfo(std::span<const uint8_t> data, const std::vector<int>& pcrs,
                                 std::span<const uint8_t> pcrComposite);

// TPM_PCR_SELECTION of 3 bytes for PCRs 0 to 23.
base::Result<Bytes> PCRSelection(const std::vector<int>& pcrs);

}  // namespace klev::attest::tpm12
