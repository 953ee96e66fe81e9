// The providers by name.
#include <mutex>
#include <string_view>

#include "internal/platform/ncrypt/damagedkeys.h"
#include "internal/platform/ncrypt/provider.h"

namespace klev::ncrypt {
namespace {

// There is no smart card on this machine: the provider opens, and every key
// operation says so.
class SmartCardProvider final : public ProviderObject {
 public:
  SECURITY_STATUS GetProperty(std::u16string_view, Bytes&) override { return NTE_NOT_SUPPORTED; }
  SECURITY_STATUS SetProperty(std::u16string_view, std::span<const uint8_t>) override {
    return NTE_NOT_SUPPORTED;
  }
  SECURITY_STATUS CreatePersistedKey(std::u16string_view, const std::u16string*, uint32_t, bool,
                                     std::unique_ptr<KeyObject>&) override {
    return SCARD_E_NO_SMARTCARD;
  }
  SECURITY_STATUS OpenKey(std::u16string_view, bool, std::unique_ptr<KeyObject>&) override {
    return SCARD_E_NO_SMARTCARD;
  }
  // An empty list, not an error, so listing keys across providers needs no special case for this
  // one.
  std::vector<std::u16string> KeyNames(bool) override { return {}; }
};

// Held while g_damaged is replaced or copied, not while a handler runs.
std::mutex g_damaged_mu;
DamagedKeyHandler g_damaged;

}  // namespace

void SetDamagedKeyHandler(DamagedKeyHandler handler) {
  std::lock_guard lock(g_damaged_mu);
  g_damaged = std::move(handler);
}

void NotifyDamagedKey(bool machine, const std::string& file, const std::string& aside) {
  // The handler is copied under the lock and called after its release. One that calls
  // SetDamagedKeyHandler itself would otherwise lock g_damaged_mu twice on one thread. A copy
  // already taken can therefore still run after the handler was replaced.
  DamagedKeyHandler h;
  {
    std::lock_guard lock(g_damaged_mu);
    h = g_damaged;
  }
  if (h) h(machine, file, aside);
}

SECURITY_STATUS MakeProvider(std::u16string_view name, std::unique_ptr<ProviderObject>& out) {
  if (name == MS_KEY_STORAGE_PROVIDER) {
    out = NewSoftwareProvider();
    return ERROR_SUCCESS;
  }
  if (name == MS_SMART_CARD_KEY_STORAGE_PROVIDER) {
    out = std::make_unique<SmartCardProvider>();
    return ERROR_SUCCESS;
  }
  // Unlike the two above, this provider can fail to be made, so its status goes back to the caller
  // unchanged.
  if (name == MS_PLATFORM_CRYPTO_PROVIDER) return NewPlatformCryptoProvider(out);
  return NTE_PROV_DLL_NOT_FOUND;
}

}  // namespace klev::ncrypt
