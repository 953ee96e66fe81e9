/*
 * Reads who the process runs as and surveys root's own key folder and certificate store. The
 * survey takes its folder and its certificate counter from a ProfileSources, so the call without
 * arguments runs the same code on the default sources, and a caller can pass others. A failed step
 * is not reported as an error: the count comes with its known flag false.
 */
#include "internal/platform/keyscope/keyscope.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/account.h"
#include "base/file.h"
#include "base/fold.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/folders.h"
#include "internal/windows/securityid/securityid.h"

namespace klev::keyscope {

namespace {

bool HasKeyExtension(const std::string& name) {
  // The dot stays in the compared text because kKeyFileExtension starts with one. Only the last
  // dot matters: "d.pcpkey.bak" is compared as ".bak" and fails, while a file named just ".pcpkey"
  // matches.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return base::EqualFoldASCII(std::string_view(name).substr(dot), kKeyFileExtension);
}

// Root's LocalAppData as the key and certificate layers place it: the
// process's own when it runs as root, else the default below root's home.
std::filesystem::path RootLocalAppData() {
  auto dir = certstore::LocalAppDataDirOf(0);
  return dir.ok() ? *dir : std::filesystem::path("/root/.local/share");
}

// Opens the store read-only in the users location, as "<SID>\<store>", and
// counts its certificates. A store never written holds nothing.
base::Result<int> CountStoreCertificates(std::string_view store) {
  using namespace certstore;
  auto name = UTF16FromString(store);
  if (!name.ok()) return name.error();
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               CERT_SYSTEM_STORE_USERS | CERT_STORE_READONLY_FLAG, name->c_str());
  if (!s) {
    uint32_t code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return 0;
    return SystemErr(code);
  }
  int n = 0;
  // Each call frees the context passed in, so the loop has nothing to release.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) n++;
  // Null ends the loop both at the end of the store and on a failure, and only the last error
  // tells them apart. It is taken before CertCloseStore, which could replace it.
  uint32_t end = GetLastError();
  CertCloseStore(s, 0);
  if (end != CRYPT_E_NOT_FOUND) return SystemErr(end);
  return n;
}

}  // namespace

Identity CurrentIdentity() {
  Identity id;
  id.IsElevated = ::geteuid() == 0;
  id.UID = static_cast<long>(::getuid());
  auto sid = securityid::CurrentUser();
  // Without a SID the name and IsLocalSystem keep their defaults, but IsElevated and UID are
  // already set.
  if (!sid.ok()) return id;
  id.SID = sid->String();
  id.IsLocalSystem = id.SID == "S-1-5-18";
  id.Username = base::AccountName(::getuid());
  return id;
}

KeyCount CountKeyFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  KeyCount result;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a missing path is a known zero. A parent that may not be searched gives EACCES, which
    // leaves the count unknown.
    result.known = errno == ENOENT;
    return result;
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return result;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return result;
    // Symbolic links are not followed, and count like files.
    auto type = it->symlink_status(ec).type();
    if (ec) return result;
    bool is_dir = type == fs::file_type::directory;
    if (!is_dir && HasKeyExtension(it->path().filename().string())) result.count++;
  }
  // A failed increment turns the iterator into the end one, so the loop can stop without reaching
  // its own check. Without this test a broken walk would be reported as known.
  if (ec) return result;
  result.known = true;
  return result;
}

LocalSystemProfile InspectLocalSystemProfile(const ProfileSources& sources) {
  LocalSystemProfile p;
  p.KeyDirectory = sources.key_directory;
  KeyCount keys = CountKeyFiles(p.KeyDirectory);
  p.KeyCount = keys.count;
  p.KeyCountKnown = keys.known;
  p.Store = std::string(kLocalSystemStore);
  if (sources.count_certificates) {
    auto n = sources.count_certificates(p.Store);
    if (n.ok()) {
      p.CertificateCount = *n;
      p.CertificateCountKnown = true;
    }
  }
  return p;
}

ProfileSources ProfileSources::Default() {
  ProfileSources s;
  s.key_directory = (RootLocalAppData() / "kestrilon-platform" / "keys").string();
  s.count_certificates = CountStoreCertificates;
  return s;
}

LocalSystemProfile InspectLocalSystemProfile() {
  return InspectLocalSystemProfile(ProfileSources::Default());
}

}  // namespace klev::keyscope
