#include "internal/cli/internal/command/doctor/doctor.h"

#include <filesystem>
#include <iostream>

#include "base/format.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/cli/internal/report/report.h"
#include "internal/flags/flags.h"

namespace klev::doctor {
namespace {

using command::Command;
using command::Runner;

state::State readState(const std::string& agentPath) {
  auto st = state::Read(std::filesystem::path(agentPath) / "state.json");
  return st.ok() ? *st : state::State{};
}

struct anchor {
  struct {
    bool renew = false;
    std::string ipc, tpmDevice, tpmStorageDirectory, pkcs11, module, agentPath;
    bool json = false, noColor = false;
  } flags;
  struct {
    state::State agentState;
  } deps;

  void registerFlags(Command& cmd) {
    cmd.Flags().Bool("renew", false, "Enable check that renews all the endpoint certificates.");
    flags::AddIPC(cmd);
    flags::AddTPMDevice(cmd);
    flags::AddTPMStorageDirectory(cmd);
    flags::AddPKCS11(cmd);
    flags::AddModule(cmd);
    flags::AddAgentPath(cmd);
    flags::AddJSON(cmd);
    flags::AddNoColor(cmd);
    cmd.MarkFlagsMutuallyExclusive({"json", "no-color"});
  }

  Runner parseFlags(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      flags.renew = cmd.Flags().GetBool("renew");
      flags.module = flags::Module(cmd);
      KLEV_ASSIGN_OR_RETURN(flags.ipc, flags::RequireIPC(cmd));
      KLEV_ASSIGN_OR_RETURN(flags.pkcs11, flags::RequirePKCS11(cmd));
      flags.tpmDevice = flags::TPMDevice(cmd);
      flags.tpmStorageDirectory = flags::TPMStorageDirectory(cmd);
      KLEV_ASSIGN_OR_RETURN(flags.agentPath, flags::RequireAgentPath(cmd));
      flags.json = flags::JSON(cmd);
      flags.noColor = flags::NoColor(cmd);
      return next(cmd, args);
    };
  }

  Runner setupDeps(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      deps.agentState = readState(flags.agentPath);
      return next(cmd, args);
    };
  }

  Settings settings() const {
    return {.renew = flags.renew,
            .ipc = flags.ipc,
            .tpmDevice = flags.tpmDevice,
            .tpmStorageDirectory = flags.tpmStorageDirectory,
            .pkcs11 = flags.pkcs11,
            .module = flags.module,
            .agentPath = flags.agentPath,
            .targets = DefaultTargets()};
  }

  base::Error run(Command& cmd, const std::vector<std::string>&) {
    auto checks = buildChecks(settings(), deps.agentState);
    colorize::Colors colors;
    if (!flags.json && !flags.noColor && &cmd.OutOrStdout() == &std::cout)
      colors = colorize::ForWriter(stdout);
    base::Result<std::string> text = flags.json ? encodeChecks(cmd.Context(), checks)
                                                : printChecks(cmd.Context(), checks, colors);
    if (!text.ok()) return text.error();
    // A JSON document that did not reach its reader is not a success.
    return command::WriteOut(cmd, *text);
  }
};

}  // namespace

base::Error newSkipError(std::string message) {
  return base::MakeError<statusError>("SKIP", std::move(message));
}

entry runCheck(const base::Context& ctx, const check& c) {
  base::Error err = c.fn(ctx);
  if (!err) return {"PASS", c.detail ? c.detail(ctx) : std::string()};
  if (auto* s = base::As<statusError>(err)) return {s->Status(), err.Message()};
  return {"FAIL", err.Message()};
}

base::Result<std::string> printChecks(const base::Context& ctx, const std::vector<check>& checks,
                                      const colorize::Colors& colors) {
  report::Table t({.style = report::Style::kLight, .max_width = 80});
  t.SetHeader({"Check", "Status", "Description"});
  for (const auto& c : checks) {
    if (c.disabled && c.disabled()) continue;
    entry e = runCheck(ctx, c);
    std::string status = e.State;
    if (colors && status == "FAIL") status = colors.red(status);
    if (colors && status == "PASS") status = colors.green(status);
    t.Append({c.name, status, e.Description});
  }
  return t.Render();
}

base::Result<std::string> encodeChecks(const base::Context& ctx, const std::vector<check>& checks) {
  std::map<std::string, entry> entries;
  for (const auto& c : checks) {
    if (c.disabled && c.disabled()) continue;
    entries[c.key] = runCheck(ctx, c);
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, e] : entries) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["State"] = e.State;
    v["Description"] = e.Description;
    j[key] = std::move(v);
  }
  return report::JSON(j);
}

Targets DefaultTargets() {
  auto withPort = [](std::string host) { return host.empty() ? host : host + ":443"; };
  auto hosts = flags::DoctorHosts();
  return {.web = withPort(hosts.dashboard),
          .attestation = withPort(hosts.attestation),
          .gateway = withPort(hosts.gateway),
          .telemetry = withPort(hosts.telemetry),
          .control = withPort(hosts.controlPlane),
          .fingerprint = hosts.controlPlaneFingerprint};
}

void RunDiagnostics(const base::Context& ctx, std::ostream& out, const std::string& ipc,
                    const std::string& agentPath, const std::string& tpmDevice,
                    const std::string& tpmStorageDirectory, const std::string& pkcs11,
                    const std::string& module) {
  Settings s{.renew = false,
             .ipc = ipc,
             .tpmDevice = tpmDevice,
             .tpmStorageDirectory = tpmStorageDirectory,
             .pkcs11 = pkcs11,
             .module = module,
             .agentPath = agentPath,
             .targets = DefaultTargets()};
  auto text = encodeChecks(ctx, buildChecks(s, readState(agentPath)));
  if (!text.ok()) return;
  out << *text;
  out.flush();
}

std::unique_ptr<Command> New() {
  auto a = std::make_shared<anchor>();
  auto cmd = command::New(
      "doctor", "Provides feedback on the operational status of the agent",
      "Provides feedback on the operational status of the agent.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](Runner next) { return a->parseFlags(std::move(next)); },
           [a](Runner next) { return a->setupDeps(std::move(next)); }, command::Trace}));
  a->registerFlags(*cmd);
  return cmd;
}

}  // namespace klev::doctor
