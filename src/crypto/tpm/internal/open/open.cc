#include "crypto/tpm/internal/open/open.h"

#include <optional>

#include "base/format.h"
#include "crypto/tpm/tpm2/tcti.h"
#include "internal/platform/tbs/tbs.h"

namespace klev::tpmopen {

namespace {

// A context of the TPM services, holding the TPM for one operation's
// commands; Close flushes what the commands left and frees the context.
class ServicesTransport final : public tpm2::Transport {
 public:
  explicit ServicesTransport(tbs::TBS_HCONTEXT context)
      : context_(context), batch_(std::in_place, context), inner_(context) {}
  ~ServicesTransport() override { (void)Close(); }

  base::Result<tpm2::Bytes> Submit(std::span<const uint8_t> command) override {
    if (!context_) return base::New("the TPM is closed");
    return inner_.Submit(command);
  }

  base::Error Close() override {
    if (!context_) return {};
    batch_.reset();
    tbs::TBS_RESULT r = tbs::Tbsip_Context_Close(context_);
    context_ = 0;
    if (r != tbs::TBS_SUCCESS)
      return base::Errorf("closing the TPM services context: %s", tbs::ResultName(r));
    return {};
  }

 private:
  tbs::TBS_HCONTEXT context_;
  std::optional<tbs::Batch> batch_;
  tbs::ContextTransport inner_;
};

}  // namespace

bool NamesSocket(std::string_view deviceName) {
  return !deviceName.empty() && tpm2::IsSocketTCTI(tpm2::TCTIConfig(deviceName));
}

base::Result<std::unique_ptr<tpm2::Transport>> TPM(std::string_view deviceName) {
  if (NamesSocket(deviceName)) return tpm2::OpenTCTI(tpm2::TCTIConfig(deviceName));
  tbs::TBS_CONTEXT_PARAMS2 params{tbs::TPM_VERSION_20, tbs::TBS_CONTEXT_PARAMS2::kIncludeTPM20};
  tbs::TBS_HCONTEXT context = 0;
  tbs::TBS_RESULT r =
      tbs::Tbsi_Context_Create(reinterpret_cast<const tbs::TBS_CONTEXT_PARAMS*>(&params), &context);
  // The same words as the platform backend's when it finds no TPM.
  if (r == tbs::TBS_E_TPM_NOT_FOUND) return base::New("TPM device not available");
  if (r != tbs::TBS_SUCCESS)
    return base::Errorf("opening the TPM services context: %s", tbs::ResultName(r));
  return std::unique_ptr<tpm2::Transport>(std::make_unique<ServicesTransport>(context));
}

}  // namespace klev::tpmopen
