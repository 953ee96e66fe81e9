// Security identifiers (SIDs) of the processes' users. On this platform
// LocalSystem is uid 0 with the well-known SID "S-1-5-18", and any other
// user is "S-1-22-1-" followed by the decimal uid (the Unix-user authority
// 22, sub-authority 1 for users).
//
//   auto sid = securityid::Parse("s-1-5-18");   // letter case is ignored
//   if (sid.ok() && *sid == *securityid::LocalSystem()) ...
//   sid->String();                              // "S-1-5-18"
//
// SID values are immutable and may be shared between threads.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::securityid {

inline const base::Error ErrInvalidSID = base::New("the security ID structure is invalid");

class SID {
 public:
  // At most this many sub-authorities, as on the platform.
  static constexpr size_t kMaxSubAuthorities = 15;

  SID() = default;
  // authority is a 48-bit value; more than kMaxSubAuthorities are cut off.
  SID(uint64_t authority, std::vector<uint32_t> sub_authorities);

  uint8_t revision() const { return 1; }
  uint64_t authority() const { return authority_; }
  const std::vector<uint32_t>& sub_authorities() const { return subs_; }

  // "S-1-5-18"; the authority in hexadecimal ("0x...") once it no longer
  // fits 32 bits, as the platform writes it.
  std::string String() const;

  // The uid this SID names on this machine: 0 for LocalSystem, the last
  // sub-authority of "S-1-22-1-<uid>"; nothing for any other SID.
  std::optional<uid_t> UID() const;

  friend bool operator==(const SID& a, const SID& b) = default;

 private:
  uint64_t authority_ = 0;
  std::vector<uint32_t> subs_;
};

// Parses the text form "S-1-<authority>(-<sub-authority>)*" in any letter
// case; the authority is decimal or "0x" hexadecimal. ErrInvalidSID, wrapped
// with the text, for anything else.
base::Result<SID> Parse(std::string_view text);

// The SID of a uid: LocalSystem for 0.
SID FromUID(uid_t uid);

// The well-known LocalSystem SID, S-1-5-18.
base::Result<SID> LocalSystem();

// The SID of the process's user (its real uid).
base::Result<SID> CurrentUser();

// Whether two SID texts name one SID; texts that do not parse are compared
// as they stand, ignoring letter case.
bool EqualText(std::string_view a, std::string_view b);

}  // namespace klev::securityid
