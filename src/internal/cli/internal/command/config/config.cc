/*
 * Prints the running agent's configuration as indented JSON, whole or for one endpoint. Run turns
 * the two workload flags into option functions, obtains a client and hands both to PrintConfig,
 * which fetches the configuration and then the default path in separate calls. Both answers are
 * needed before printing, because CertificateInfoWithDefaultPath builds missing file names from
 * that path. Run collects the JSON in a string stream first, so a failure inside PrintConfig
 * leaves no partial output.
 */
#include "internal/cli/internal/command/config/config.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "rpc/schema/codec.h"

namespace klev::configcmd {
namespace {

using command::Command;

// Empty parts are skipped, and a slash goes in only where the path so far lacks one: "/certs/"
// with "web" and "service.crt" gives "/certs/web/service.crt", while an empty dir gives the
// relative "web/service.crt".
std::string Join(const std::string& dir, const std::string& name, const std::string& file) {
  std::string out = dir;
  for (const auto& part : {name, file}) {
    if (part.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// The JSON mapping, indented by two blanks per level, in field order.
base::Error Print(std::ostream& out, const google::protobuf::Message& m) {
  KLEV_ASSIGN_OR_RETURN(std::string json, schema::MarshalJSON(m));
  auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded()) return base::New("failed encoding the configuration");
  // Bytes that are not valid UTF-8 become the replacement character; with the library's default
  // handler dump would throw instead.
  out << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  return {};
}

base::Error Run(Command& cmd, const std::vector<std::string>&) {
  std::string id = cmd.Flags().GetString("workload-id");
  std::string name = cmd.Flags().GetString("workload-name");
  // An empty string counts as not given, so the clash is reported when both flags hold text, and
  // before a client is asked for.
  if (!id.empty() && !name.empty())
    return base::MakeError<flags::IncompatibleError>(
        std::vector<std::string>{"workload-id", "workload-name"});
  KLEV_ASSIGN_OR_RETURN(auto client, flags::RequireIPCClient(cmd));
  std::vector<PrintConfigOption> options;
  if (!id.empty())
    options.push_back(WithEndpointID(id));
  else if (!name.empty())
    options.push_back(WithEndpointName(name));
  std::ostringstream out;
  KLEV_TRY(PrintConfig(cmd.Context(), out, *client, options));
  return command::WriteOut(cmd, out.str());
}

}  // namespace

PrintConfigOption WithEndpointID(std::string id) {
  return [id = std::move(id)](printConfigOptions& o) { o.endpointID = id; };
}
PrintConfigOption WithEndpointName(std::string name) {
  return [name = std::move(name)](printConfigOptions& o) { o.endpointName = name; };
}

::corvane::CertificateInfo CertificateInfoWithDefaultPath(const ::corvane::Endpoint& endpoint,
                                                          const std::string& dir) {
  ::corvane::CertificateInfo info = endpoint.certificate_info();
  bool ssh = info.type() == ::corvane::SSH_HOST || info.type() == ::corvane::SSH_USER;
  const std::string& name = endpoint.name();
  if (info.crt_file().empty())
    info.set_crt_file(Join(dir, name, ssh ? "service-cert.pub" : "service.crt"));
  // The URI is tested first, so a key file set beside it is dropped and no default takes its
  // place.
  if (!info.key_uri().empty())
    info.clear_key_file();
  else if (info.key_file().empty())
    info.set_key_file(Join(dir, name, ssh ? "service" : "service.key"));
  if (!ssh && info.root_file().empty()) info.set_root_file(Join(dir, name, "root_ca.crt"));
  return info;
}

base::Error PrintConfig(const base::Context& ctx, std::ostream& out,
                        corvane::AgentIPCClient& client,
                        const std::vector<PrintConfigOption>& options) {
  printConfigOptions o;
  for (const auto& opt : options) opt(o);

  ::corvane::Configuration config;
  {
    // Each call has a context of its own, and the block ends its life before the next call begins.
    command::CallContext call(ctx);
    if (base::Error err = command::FromStatus(
            client.GetConfiguration(call.get(), ::corvane::GetConfigurationRequest(), &config), ctx))
      return base::Errorf("failed retrieving configuration: %w", err);
  }
  ::corvane::GetDefaultPathResponse path;
  {
    command::CallContext call(ctx);
    if (base::Error err = command::FromStatus(
            client.GetDefaultPath(call.get(), ::corvane::GetDefaultPathRequest(), &path), ctx))
      return base::Errorf("failed retrieving the default endpoint path: %w", err);
  }
  for (auto& ep : *config.mutable_endpoints()) {
    *ep.mutable_certificate_info() = CertificateInfoWithDefaultPath(ep, path.path());
    // The emptiness tests keep an unset option from matching an endpoint whose own id or name is
    // empty. The defaults were filled in just above, so the endpoint printed here already carries
    // them; the endpoints after it are not visited.
    if ((!o.endpointID.empty() && ep.id() == o.endpointID) ||
        (!o.endpointName.empty() && ep.name() == o.endpointName))
      return Print(out, ep);
  }
  return Print(out, config);
}

std::unique_ptr<Command> New() {
  auto cmd = command::New("config", "Display the current configuration",
                          "Displays the current configuration.",
                          command::WrapRunner(Run, {command::Trace}));
  // Run looks these two flags up by name and repeats the names in its IncompatibleError, so a
  // rename has to touch both places.
  cmd->Flags().String("workload-id", "", "The workload `id` to display configuration for.");
  cmd->Flags().String("workload-name", "", "The workload `name` to display configuration for.");
  flags::AddIPC(*cmd);
  return cmd;
}

}  // namespace klev::configcmd
