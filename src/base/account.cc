#include "base/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace klev::base {

std::string AccountName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // A large entry (many groups' worth of text) wants a larger buffer.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1 << 20))
    buf.resize(buf.size() * 2);
  return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

std::string AccountText(std::string_view name, long uid) {
  if (uid < 0) return std::string(name);
  if (name.empty()) return "uid " + std::to_string(uid);
  return std::string(name) + " (uid " + std::to_string(uid) + ")";
}

}  // namespace klev::base
