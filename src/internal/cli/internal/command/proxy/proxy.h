// The proxy command: a local SOCKS5 proxy, or with --ssh one SSH
// ProxyCommand tunnel, through a relay that accepts HTTP CONNECT over
// mutual TLS, presenting a client certificate from files, the credential
// store or one of the agent's endpoints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/internal/command/command.h"

namespace klev::proxycmd {

std::unique_ptr<command::Command> New();

// The --ssh value as "host:port": port 22 when it names none, the host in
// square brackets when it holds a ":".
std::string SSHTarget(std::string_view value);

}  // namespace klev::proxycmd
