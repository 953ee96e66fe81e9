// The agent's "state.json" as a user or a crash may have left it: whatever
// decodes must encode and decode again to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/agent/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  namespace state = klev::state;
  auto st = state::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!st.ok()) return 0;
  st->DisableEndpoint("fuzz");
  st->EnableEndpoint("fuzz");
  auto again = state::Decode(state::Encode(*st));
  if (!again.ok() || !(*again == *st)) std::abort();
  return 0;
}
