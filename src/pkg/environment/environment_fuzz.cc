// Answers of the cloud services: the Azure instance metadata (JSON), the
// Hetzner metadata (YAML), a key set and a cache-control value. The first
// byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/environment/keystore.h"
#include "pkg/environment/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace env = klev::environment;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)env::decodeAzureMetadata(text);
      break;
    case 1:
      (void)env::decodeHetznerMetadata(text);
      break;
    case 2:
      if (auto set = env::decodeKeySet(text); set.ok())
        for (const auto& k : set->keys) (void)k.Public();
      break;
    default: {
      auto age = env::getCacheAge(text);
      (void)env::jitterFor(age);
      (void)env::getExpirationTime(std::chrono::system_clock::now(), age);
      break;
    }
  }
  return 0;
}
