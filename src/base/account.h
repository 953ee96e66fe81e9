// The accounts of the password database as this system names them: the
// account name of a uid, and an account as a person reads it, "nobody (uid
// 65534)". Safe from any thread (getpwuid_r).
//
//   base::AccountName(0)            // "root"
//   base::AccountText("root", 0)    // "root (uid 0)"
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace klev::base {

// The account name of uid; "" when the password database has no account for
// it (or cannot be read).
std::string AccountName(uid_t uid);

// The home folder the password database gives uid; "" as for AccountName.
std::string AccountHome(uid_t uid);

// An account as a person reads it: "root (uid 0)", "uid 4000000" for a uid
// without an account name, the name alone for a negative (unknown) uid.
std::string AccountText(std::string_view name, long uid);

}  // namespace klev::base
