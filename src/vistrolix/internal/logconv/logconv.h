// The log arguments that name a listener.
#pragma once

#include <vector>

#include "base/net.h"
#include "slog/value.h"

namespace klev::logconv {

// "network" and "addr", in this order (empty texts for no address).
std::vector<slog::Attr> ListenFromAddr(const base::NetAddr* addr);

}  // namespace klev::logconv
