// Who may call each AgentIPC method: the server's whole access policy in
// one table, which the method bodies consult.
//
// Administrators are root and the user the agent runs as; every other
// local user may connect too (the socket is 0666) and is told apart by the
// uid the socket reports at accept. A method is one of:
//   - kAdministrators: anybody else is refused with PermissionDenied
//     "<method> is reserved to administrators" before anything is done;
//   - kOwnSession: any user, held to what its own session runtimes serve
//     (and the device's hardware-attested endpoints, which every user may
//     see); the limits are listed in the entry;
//   - kAnyUser: any user, shown what the entry says (never hook commands).
//
//   if (auto refused = Refusal("Quit", caller.admin)) return *refused;
//
// The table is constant; everything here is safe from any thread. Every
// method of the service has exactly one entry (a test walks the service's
// descriptor), and a method without one is refused to all but the
// administrators.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string_view>

#include <grpcpp/support/status.h>

namespace klev::ipcsrv {

enum class Who { kAdministrators, kOwnSession, kAnyUser };

struct MethodAccess {
  std::string_view method;  // the method's name in the service, e.g. "Sign"
  Who who;
  std::string_view others;  // what a caller other than an administrator gets
};

// Whether uid is an administrator's: root's, or own's, the uid the agent
// runs as.
inline bool IsAdministrator(uid_t uid, uid_t own) { return uid == 0 || uid == own; }

// The table, in the service's order.
std::span<const MethodAccess> AccessTable();
// The entry of a method, or nullptr.
const MethodAccess* AccessOf(std::string_view method);
// The refusal of a call of method by a caller (an administrator or not),
// or nothing when the call goes on.
std::optional<grpc::Status> Refusal(std::string_view method, bool admin);

}  // namespace klev::ipcsrv
