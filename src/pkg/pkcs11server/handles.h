// Object handles that two endpoints would share: the ids come from the
// first 8 bytes of the endpoint's UUID, which sequential and time-ordered
// UUIDs share, so a later endpoint on a claimed base is moved to a free one.
//
//   std::vector<EndpointObjects> built;  // one per endpoint added to slot 1
//   resolveCollisions(built, slot.Objects, log);
//
// Works on the caller's vectors alone: safe from any thread for distinct
// arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "p11kit/p11kit.h"
#include "slog/logger.h"

namespace klev::pkcs11server {

// The objects one endpoint added to slot 1: where they sit and the base
// their ids were made from.
struct EndpointObjects {
  std::array<uint8_t, 16> uuid;
  uint64_t base;
  size_t begin, end;
  std::string name;
};

// Ids come from the first 8 bytes of the endpoint's UUID, which sequential
// and time-ordered UUIDs share. The first endpoint (in listing order) to
// claim a base keeps it, as does an endpoint listed twice; a later endpoint
// with another UUID on a claimed base moves to a free one: its UUID's last
// 8 bytes, stepped by 4 until free. The same endpoints in the same order
// give the same handles on every connection.
void resolveCollisions(std::vector<EndpointObjects>& built, std::vector<p11kit::Object>& objects,
                       const slog::Logger& logger);

}  // namespace klev::pkcs11server
