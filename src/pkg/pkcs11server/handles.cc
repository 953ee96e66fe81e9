/*
 * Gives endpoints with different UUIDs separate handle bases, in one pass that records the claims
 * and a second that rewrites the ids of later claimants.
 */
#include "pkg/pkcs11server/handles.h"

#include <map>

#include "pkg/pkcs11server/uuid.h"

namespace klev::pkcs11server {

void resolveCollisions(std::vector<EndpointObjects>& built, std::vector<p11kit::Object>& objects,
                       const slog::Logger& logger) {
  std::map<uint64_t, std::array<uint8_t, 16>> owner;
  // Claims every original base before anything moves, so a moved endpoint cannot land on one
  // listed later.
  for (const auto& e : built) owner.try_emplace(e.base, e.uuid);
  std::map<std::array<uint8_t, 16>, uint64_t> moved;
  for (auto& e : built) {
    if (owner.at(e.base) == e.uuid) continue;
    auto [it, fresh] = moved.try_emplace(e.uuid, 0);
    if (fresh) {
      uint64_t base = baseOf(e.uuid.data() + 8);
      while (owner.count(base)) base += 4;
      owner.emplace(base, e.uuid);
      it->second = base;
      logger.Debug(
          "endpoint id shares its object handles with an earlier endpoint; giving it free ones",
          slog::String("endpoint", e.name));
    }
    // Keeps the low two bits, which tell the object kinds apart.
    for (size_t i = e.begin; i < e.end; ++i) objects[i].SetID(it->second | (objects[i].id() & 3));
  }
}

}  // namespace klev::pkcs11server
