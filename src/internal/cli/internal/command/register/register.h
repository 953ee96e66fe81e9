// The register command: enrols this device with a team, by login token
// (registers at once, writes nothing), as JSON for another program to
// drive the browser login (contacts nothing), or interactively through
// the browser login, storing the delivered bootstrap settings in the
// configuration file (or the user's managed preferences).
//
//   root.AddCommand(registercmd::New());
//
// "register" is a keyword of the language, hence the namespace.
// Everything runs on the calling thread apart from the login's own tasks.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "corvane/ipc.pb.h"
#include "internal/cli/internal/command/command.h"
#include "internal/cli/internal/command/config_file.h"

namespace klev::registercmd {

std::unique_ptr<command::Command> New();

// The bootstrap settings stored for a login's request: team and
// fingerprint; the service addresses only for a login domain other than
// the built-in default; then the non-empty flags among tpm-device,
// attestation-ca-slug, attestation-ca-url and kms, each dropping a --set
// entry of the same key.
std::map<std::string, std::string> SettingsMap(const ::corvane::BootstrapRequest& req,
                                               const std::string& loginDomain,
                                               const std::map<std::string, std::string>& flagValues,
                                               std::map<std::string, std::string>* set);

// Writes the settings to path in the format its extension names ("yaml",
// "yml", "json", "toml"), mode 0600, through a temporary file in the same
// folder renamed over the target.
base::Error WriteConfigFile(const std::string& path,
                            const std::map<std::string, std::string>& values);
// The same for values that may be lists and maps (a file read back).
base::Error WriteConfigValues(const std::string& path,
                              const std::map<std::string, command::ConfigValue>& values);

}  // namespace klev::registercmd
