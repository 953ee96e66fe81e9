// Bootstrap tokens from the command line's bootstrap settings, and the
// URIs that choose the device attester and the agent's key manager.
//
//   KLEV_ASSIGN_OR_RETURN(auto kms, command::KMSURI(ctx, log, &env, attesterFlags, cfg));
//   KLEV_ASSIGN_OR_RETURN(auto att, command::AttesterURI(ctx, log, &env, attesterFlags, cfg));
//   KLEV_ASSIGN_OR_RETURN(std::string token,
//                         command::GenerateBootstrapToken(ctx, attester, store, tokenFlags));
//
// A library of its own, in the toolkit's namespace, so that commands
// without tokens do not pull in the TPM and the bootstrap client.
//
// The team's default CA and the default attestation server are build
// settings, empty by default; a path that needs one that is not set fails
// with an error naming the flag that would supply it.
//
// Each call works on its own values and is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/flags/flags.h"
#include "internal/platform/kms/kms.h"
#include "pkg/agent/config.h"
#include "pkg/attester/attester.h"
#include "pkg/config/config.h"
#include "pkg/environment/sysinfo.h"
#include "slog/logger.h"

namespace klev::command {

// The default provisioner name of an attester kind; empty for none.
std::string DefaultProvisioner(const attester::Attester* a);

// The team's default agent CA, from the build's host pattern ("%s" is the
// team); empty when the build names none.
std::string DefaultTeamCAURL(const std::string& team);

// The first flag that keeps GenerateBootstrapToken from ever minting a
// token with these settings (the build's defaults applied), or none;
// nothing is read or contacted.
base::Error CheckBootstrapTokenSettings(const attester::Attester* attester,
                                        flags::BootstrapToken settings);

base::Result<std::string> GenerateBootstrapToken(const base::Context& ctx,
                                                 std::shared_ptr<attester::Attester> attester,
                                                 std::shared_ptr<platformkms::KMS> kms,
                                                 flags::BootstrapToken settings);

base::Result<std::string> AttesterURI(const base::Context& ctx, const slog::Logger& logger,
                                      const environment::Environment* env,
                                      const flags::AttesterURI& settings, const agent::Config& cfg);

base::Result<std::string> KMSURI(const base::Context& ctx, const slog::Logger& logger,
                                 const environment::Environment* env,
                                 const flags::AttesterURI& settings, const agent::Config& cfg);

// The attestation CA's URL for the settings; empty with the IPC bootstrap.
base::Result<std::string> attestationURL(const base::Context& ctx, const slog::Logger& logger,
                                         const environment::Environment* env,
                                         const flags::AttestationURL& settings,
                                         const agent::Config& cfg);

// The TPM storage directory: the setting, else "tpm" under the base path.
std::string tpmStorageDirectory(const std::string& setting);

// The cloud-instance or machine-id URI of the device facts.
base::Result<std::string> cloudOrMachineIDURI(const environment::Environment* env,
                                              const flags::AttesterURI& settings);

}  // namespace klev::command
