// Who the process runs as, and what the LocalSystem account (root) holds in
// its own key and certificate scope. The software-key records use the
// identity to tell a reachable keyset from another user's; the `keys`
// command prints it; `reset` surveys root's scope before it deletes.
//
// Nothing here fails: what cannot be read stays empty, zero or false, and
// the known flags tell a missing folder or store from an unreadable one.
// Every call is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/account.h"
#include "base/result.h"

namespace klev::keyscope {

struct Identity {
  // The account name; empty when the account is not in the password
  // database.
  std::string Username;
  // "S-1-5-18" for uid 0, "S-1-22-1-<uid>" for any other (the real uid).
  std::string SID;
  bool IsLocalSystem = false;
  // The effective uid is 0.
  bool IsElevated = false;
  // The real uid; -1 when not known.
  long UID = -1;
};

// An account as a person reads it: "root (uid 0)", "uid 4000000" for a uid
// without an account, and empty when neither is known.
using base::AccountText;

struct LocalSystemProfile {
  // Root's user-scope folder of the TPM key provider.
  std::string KeyDirectory;
  int KeyCount = 0;
  bool KeyCountKnown = false;
  // Always "S-1-5-18\My", root's personal certificate store.
  std::string Store;
  int CertificateCount = 0;
  bool CertificateCountKnown = false;
};

// The file ending of the TPM key provider's key files.
inline constexpr std::string_view kKeyFileExtension = ".pcpkey";
inline constexpr std::string_view kLocalSystemStore = "S-1-5-18\\My";

Identity CurrentIdentity();

// Where the inspection looks; the default is root's real scope.
struct ProfileSources {
  std::string key_directory;
  // The number of certificates in the store named, or the error of opening
  // it read-only.
  std::function<base::Result<int>(std::string_view store)> count_certificates;

  static ProfileSources Default();
};

LocalSystemProfile InspectLocalSystemProfile();
LocalSystemProfile InspectLocalSystemProfile(const ProfileSources& sources);

// Key files below dir at any depth: entries that are not folders whose
// name's extension (from its last ".") is ".pcpkey" in any letter case.
// A missing dir counts 0 and is known; any other failure stops the walk
// and leaves the count not known.
struct KeyCount {
  int count = 0;
  bool known = false;
};
KeyCount CountKeyFiles(const std::string& dir);

}  // namespace klev::keyscope
