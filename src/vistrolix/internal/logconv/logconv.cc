/*
 * Turns a listener address into two log arguments, with both keys present even for a null address.
 */
#include "vistrolix/internal/logconv/logconv.h"

namespace klev::logconv {

std::vector<slog::Attr> ListenFromAddr(const base::NetAddr* addr) {
  if (!addr) return {slog::String("network", ""), slog::String("addr", "")};
  return {slog::String("network", addr->network), slog::String("addr", addr->address)};
}

}  // namespace klev::logconv
