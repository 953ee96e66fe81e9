// "server.address" and "server.port" of a served listener.
#pragma once

#include <string_view>
#include <vector>

#include "base/net.h"
#include "trace/trace.h"

namespace klev::serverconv {

// The configured server name wins as the address; the port comes from the
// name when it has one, else from the listener's address.
std::vector<trace::Attribute> FromAddr(std::string_view server_name, const base::NetAddr* addr);

}  // namespace klev::serverconv
