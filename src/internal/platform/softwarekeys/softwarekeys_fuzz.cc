// The "software-keys.json" records as another program or a crash may have
// left them: whatever loads must write and load again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/softwarekeys/softwarekeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  namespace sk = klev::softwarekeys;
  auto keys = sk::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!keys.ok()) return 0;
  for (size_t i = 0; i + 1 < keys->size(); ++i) {
    (void)sk::Identity((*keys)[i]);
    (void)sk::Supersedes((*keys)[i + 1], (*keys)[i]);
  }
  auto text = sk::Marshal(*keys);
  if (!text.ok()) return 0;
  auto again = sk::Unmarshal(*text);
  if (!again.ok() || *again != *keys) std::abort();
  return 0;
}
