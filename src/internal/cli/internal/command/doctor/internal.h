// The check constructors the command's files share.
#pragma once

#include <string>

#include "internal/cli/internal/command/doctor/doctor.h"

namespace klev::doctor {

// The sign check sends this text to the agent and verifies the signature over the same bytes, so
// both sides must use the constant unchanged.
inline constexpr const char kSignTestText[] = "Hello World!";

check newConnectivityCheck(const std::string& ipc);
// dial is a plain function pointer, so a lambda with captures does not fit; buildChecks passes the
// HTTP or the gRPC variant here.
check newTLSConnectivityCheck(std::string name, std::string key, std::string target,
                              std::string setting,
                              base::Error (*dial)(const base::Context&, const std::string&));
check newControlConnectivityCheck(std::string target, std::string fingerprint);
check newPreflightCheck(const std::string& tpmDevice);
check newAuthoritiesCheck(const std::string& ipc);
// With enabled false the check is still built, but its disabled callback returns true.
check newRenewCertificateCheck(const std::string& ipc, const state::State& st, bool enabled);
check newCertificateCheck(const std::string& ipc, const state::State& st);
check newSignCheck(const std::string& ipc, const state::State& st);
check newPKCS11Check(const std::string& module, const std::string& pkcs11, const std::string& ipc,
                     const state::State& st);

// The agent's configuration over IPC.
base::Result<::corvane::Configuration> getConfig(const base::Context& ctx, const std::string& ipc);

// The name of a key's type for messages.
std::string keyTypeName(const keys::PublicKey& key);

}  // namespace klev::doctor
