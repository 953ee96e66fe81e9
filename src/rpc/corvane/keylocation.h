// The key location of an endpoint status, as text for people.
//
// "System Keychain / Platform Crypto Provider" for a key whose protection is
// HARDWARE or HARDWARE_ATTESTED, "On Disk" for any other key (also without
// key settings). In lists the text may end in a suffix of flags:
// "On Disk [klev:unattributed shared-file]". A reader splits the suffix off
// at the last " [klev:" when the text ends in "]".
#pragma once

#include <string>
#include <string_view>

#include "corvane/config.pb.h"

namespace klev::corvane {

inline constexpr std::string_view kKeyLocationHardware =
    "System Keychain / Platform Crypto Provider";
inline constexpr std::string_view kKeyLocationOnDisk = "On Disk";

struct KeyLocationFlags {
  // The endpoint belongs to none of the caller's user sessions.
  bool unattributed = false;
  // The endpoint is held by more than one user session.
  bool shared_file = false;

  bool operator==(const KeyLocationFlags&) const = default;
};

// Whether the endpoint's key is HARDWARE_ATTESTED: made in the TPM and
// attested, the machine's (the device runtime's) rather than a session's.
bool IsHardwareAttested(const ::corvane::Endpoint& endpoint);

// The location text of the endpoint's key with the suffix of the flags that
// are set. A HARDWARE_ATTESTED key never carries a flag; without a flag
// there is no suffix.
std::string KeyLocation(const ::corvane::Endpoint& endpoint, KeyLocationFlags flags = {});

// The location text with the suffix of the flags that are set.
std::string FormatKeyLocation(std::string_view location, KeyLocationFlags flags);

struct ParsedKeyLocation {
  std::string location;
  KeyLocationFlags flags;
};

// Splits a location text into the plain location and its flags.
ParsedKeyLocation ParseKeyLocation(std::string_view text);

}  // namespace klev::corvane
