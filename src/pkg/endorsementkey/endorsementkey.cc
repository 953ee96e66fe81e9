/*
 * Picks one key in a single pass over the list and returns a copy of it.
 */
#include "pkg/endorsementkey/endorsementkey.h"

namespace klev::endorsementkey {

std::optional<tpm::EK> GetPreferred(const std::vector<tpm::EK>& eks) {
  if (eks.empty()) return std::nullopt;
  for (const tpm::EK& ek : eks) {
    if (ek.Public().Type() == keys::KeyType::kRSA) return ek;
  }
  return eks.front();
}

}  // namespace klev::endorsementkey
