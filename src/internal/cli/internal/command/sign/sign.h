// The sign command: obtains the agent's attested identity chain itself
// (no running agent needed), then prints it, or uses it as the x5c chain
// of a one-time token with which a CA signs an X.509 certificate request
// or an SSH public key.
//
//   root.AddCommand(sign::New());
//
// The chain is always obtained first, so flag mistakes of the signing
// modes show only after the attestation ran. Runs on the calling thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/cli/internal/command/command.h"

namespace klev::sign {

std::unique_ptr<command::Command> New();

// The audience of the command's tokens: the CA URL with its path replaced
// by "/1.0/sign" and the fragment "x5c/<provisioner>".
base::Result<std::string> TokenAudience(std::string_view caURL, std::string_view provisioner);

}  // namespace klev::sign
