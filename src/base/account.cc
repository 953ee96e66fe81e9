#include "base/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace klev::base {

namespace {

// The password database's entry of uid as the two fields callers want;
// nullopt when there is none.
struct Entry {
  std::string name, home;
};

std::optional<Entry> Lookup(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // A large entry (many groups' worth of text) wants a larger buffer.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1 << 20))
    buf.resize(buf.size() * 2);
  if (!found) return std::nullopt;
  return Entry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

}  // namespace

std::string AccountName(uid_t uid) {
  auto e = Lookup(uid);
  return e ? e->name : std::string();
}

std::string AccountHome(uid_t uid) {
  auto e = Lookup(uid);
  return e ? e->home : std::string();
}

std::string AccountText(std::string_view name, long uid) {
  if (uid < 0) return std::string(name);
  if (name.empty()) return "uid " + std::to_string(uid);
  return std::string(name) + " (uid " + std::to_string(uid) + ")";
}

}  // namespace klev::base
