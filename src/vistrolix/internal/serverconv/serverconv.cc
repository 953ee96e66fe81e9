/*
 * Hands ParseAddr the server name as primary and the listener's address as fallback, a null
 * address counting as empty text.
 */
#include "vistrolix/internal/serverconv/serverconv.h"

#include "vistrolix/internal/netconv/netconv.h"

namespace klev::serverconv {

std::vector<trace::Attribute> FromAddr(std::string_view server_name, const base::NetAddr* addr) {
  auto [a, p] = netconv::ParseAddr(server_name, addr ? std::string_view(addr->address) : "",
                                   "server.address", "server.port");
  return {a, p};
}

}  // namespace klev::serverconv
