/*
 * Decides from one constant table whether a caller may go on with a method. Refusal is the gate:
 * it lets administrators through and asks AccessOf for the entry of the method for everybody else.
 * Passing the gate is only the first step for such a caller, since the limits of its entry are
 * applied by the method itself.
 */
#include "internal/ipcsrv/access.h"

#include "base/format.h"

namespace klev::ipcsrv {
namespace {

// No lookup here reads the text in others, so changing it changes no behaviour. The array has
// static storage, so the span and the pointers handed out below stay valid for the life of the
// program.
constexpr MethodAccess kTable[] = {
    {"GetConfiguration", Who::kAnyUser,
     "without hook commands; its own endpoints with its own session's files"},
    {"GetDefaultPath", Who::kAnyUser, "the endpoint directory"},
    {"Wait", Who::kAnyUser, "as an administrator"},
    {"GetAgentStatus", Who::kAnyUser, "without hook commands"},
    {"StopRunner", Who::kAdministrators, ""},
    {"StartRunner", Who::kAdministrators, ""},
    {"Bootstrap", Who::kAdministrators, ""},
    {"Login", Who::kOwnSession,
     "its own uid and account name, a reloader socket of its own; never \"root\" or the "
     "device's name"},
    {"Logout", Who::kOwnSession, "only a reloader it logged in"},
    {"GetDevice", Who::kAnyUser, "as an administrator"},
    {"GetManagedEndpointStatuses", Who::kOwnSession,
     "the hardware-attested endpoints and its own runtimes', without hook commands; a caller id "
     "other than its own is refused"},
    {"GetManagedEndpointStatus", Who::kOwnSession,
     "an endpoint it may see, without hook commands; any other is not found"},
    {"DisableEndpoint", Who::kAdministrators, ""},
    {"EnableEndpoint", Who::kAdministrators, ""},
    {"StreamEvents", Who::kOwnSession,
     "the events of the endpoints it may see, without hook commands"},
    {"Ping", Who::kAnyUser, "as an administrator"},
    {"Quit", Who::kAdministrators, ""},
    {"GetEndpoint", Who::kAnyUser, "without hook commands"},
    {"Sign", Who::kOwnSession,
     "its own endpoints with its own session's key; the hardware-attested ones for the "
     "self-test messages only, with the device's key"},
    {"RenewEndpoint", Who::kOwnSession,
     "its own endpoints' certificates of its own session, within a budget of renewals"},
    {"ReportGUILog", Who::kAnyUser, "within a budget of messages, recorded with its uid"},
    {"GetManagedWorkload", Who::kAnyUser, "without hook commands"},
    {"ProxyMCP", Who::kOwnSession,
     "an endpoint it may see, to a gateway and upstream the endpoint's configuration names, "
     "with its own session's key"},
};

}  // namespace

std::span<const MethodAccess> AccessTable() { return kTable; }

const MethodAccess* AccessOf(std::string_view method) {
  // The comparison is exact, case included: "sign" does not find "Sign".
  for (const auto& e : kTable)
    if (e.method == method) return &e;
  return nullptr;
}

std::optional<grpc::Status> Refusal(std::string_view method, bool admin) {
  // Administrators pass before the lookup, so a name without an entry is not refused to them.
  if (admin) return std::nullopt;
  const auto* e = AccessOf(method);
  // Refusal("Sign", false) finds kOwnSession and gives nothing, while Refusal("Quit", false) falls
  // through to "Quit is reserved to administrators".
  if (e && e->who != Who::kAdministrators) return std::nullopt;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      base::Sprintf("%s is reserved to administrators", method));
}

}  // namespace klev::ipcsrv
