// The config command: the running agent's configuration, whole or for one
// endpoint, as protobuf JSON.
//
// The namespace is configcmd: klev::config is the device configuration
// package.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/cli/internal/command/command.h"
#include "rpc/corvane/service.h"

namespace klev::configcmd {

struct printConfigOptions {
  std::string endpointName;
  std::string endpointID;
};
using PrintConfigOption = std::function<void(printConfigOptions&)>;

PrintConfigOption WithEndpointID(std::string id);
PrintConfigOption WithEndpointName(std::string name);

std::unique_ptr<command::Command> New();

// Asks the agent for its configuration and default endpoint folder, fills
// in each endpoint's default certificate files, and writes the endpoint
// the options select (the first whose id, or name, matches) or else the
// whole configuration, as indented JSON and a line break.
base::Error PrintConfig(const base::Context& ctx, std::ostream& out,
                        corvane::AgentIPCClient& client,
                        const std::vector<PrintConfigOption>& options = {});

// The endpoint's certificate information with empty file paths filled
// with the default files in <dir>/<endpoint name>: "service.crt",
// "service.key" and "root_ca.crt" for X.509, "service-cert.pub" and
// "service" for SSH; with a key URI the key file is cleared instead.
::corvane::CertificateInfo CertificateInfoWithDefaultPath(const ::corvane::Endpoint& endpoint,
                                                          const std::string& dir);

}  // namespace klev::configcmd
