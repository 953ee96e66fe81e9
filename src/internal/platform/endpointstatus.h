// Which endpoint statuses a local caller sees, and the key-location text
// that tells it where each endpoint's key lives.
//
// The agent keeps one list of endpoint statuses per session: the service's
// own and one per logged-on user's session helper. A hardware-attested
// endpoint exists once for the machine and appears in several lists; every
// other endpoint belongs to the sessions whose lists hold it, and its
// certificate file on disk is one file whatever session wrote it.
//
//   auto shown = platform::SelectEndpointStatuses(by_session, caller_sessions,
//                                                 caller_is_system);
//   auto [location, unattributed, shared] = platform::DecodeKeyLocation(text);
//
// Key-location texts may end in a suffix of flags, "On Disk [klev:unattributed
// shared-file]"; Decode splits it off again.
//
// The functions are pure apart from the key-location field that
// SelectEndpointStatuses writes into the statuses it is given; the caller
// hands in statuses that no other thread uses.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvane/ipc.pb.h"

namespace klev::platform {

inline constexpr std::string_view kKeyLocationPlatformCrypto =
    "System Keychain / Platform Crypto Provider";
inline constexpr std::string_view kKeyLocationOnDisk = "On Disk";

// Session name -> that session's statuses, in the session's order. The
// statuses are the caller's; SelectEndpointStatuses overwrites their key
// location.
using StatusesBySession = std::map<std::string, std::vector<::corvane::ManagedEndpointStatus*>>;

// The statuses a caller sees, sorted stably by endpoint name (byte order),
// each with its key location stamped:
//
//   - a HARDWARE_ATTESTED endpoint once, the first time its id is met
//     walking the sessions in byte order;
//   - any other endpoint from each of the caller's sessions;
//   - a caller matched to no session (caller_sessions empty) sees every
//     session's other endpoints only when caller_is_system (uid 0); any other
//     unmatched caller sees the hardware-attested ones alone, so that one
//     user never reads another user's endpoints.
//
// The stamp is KeyLocation with the flags "unattributed" (none of the
// sessions holding the endpoint id is the caller's) and "shared-file" (more
// than one session holds it), both only for endpoints whose certificate
// file is shared. The returned pointers are the input's statuses.
//
// own_sessions are the caller's too without being user sessions it was
// matched to: the agent's own reload server ("root") for the user the agent
// runs as. Their endpoints are the caller's (shown from them, never
// unattributed), and they do not narrow what a caller matched to no user
// session sees.
std::vector<::corvane::ManagedEndpointStatus*> SelectEndpointStatuses(
    const StatusesBySession& statuses, const std::vector<std::string>& caller_sessions,
    bool caller_is_system, const std::vector<std::string>& own_sessions = {});

// "System Keychain / Platform Crypto Provider" for a HARDWARE or
// HARDWARE_ATTESTED key, "On Disk" for any other (also without key
// settings); "endpoint is required" for no endpoint.
base::Result<std::string> KeyLocation(const ::corvane::Endpoint* endpoint);

// The location followed by " [klev:", the set flags in the order
// unattributed, shared-file, separated by a blank, and "]"; the location
// alone when neither is set.
std::string EncodeKeyLocation(std::string_view location, bool unattributed, bool shared_file);

struct DecodedKeyLocation {
  std::string location;
  bool unattributed = false;
  bool shared_file = false;
  bool operator==(const DecodedKeyLocation&) const = default;
};

// Splits the suffix off at the last " [klev:" when the text ends in "]";
// a flag is set when its word occurs anywhere in the suffix. Any other text
// is the location itself with no flag.
DecodedKeyLocation DecodeKeyLocation(std::string_view text);

// True unless the endpoint's key is HARDWARE_ATTESTED: such an endpoint's
// certificate file is one file for every session. No endpoint or no key
// settings count as shared.
bool CertificateFileIsShared(const ::corvane::Endpoint* endpoint);

}  // namespace klev::platform
