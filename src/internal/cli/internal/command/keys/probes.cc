// The probes the keys commands and the diagnostic report share: identity,
// the key-file inventory, the personal stores' certificates, the test
// signature and the JSON forms.
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <systemd/sd-login.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/jsonescape.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/x509/x509.h"
#include "internal/cli/internal/command/keys/keys.h"
#include "internal/cli/internal/report/report.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/folders.h"
#include "internal/platform/keyscope/keyscope.h"

namespace klev::keyscmd {
namespace {

namespace fs = std::filesystem;

// Fixed text that signTestPayload hashes and signs. Its 34 bytes also go into the result as 68 hex
// digits, so changing the wording changes payload_hex in the output.
constexpr std::string_view kPayload = "klev-agent keys diagnostic payload";
// The TPM key provider's folder below a scope's root, as the key-storage
// layer lays it out.
constexpr std::string_view kProviderFolder = "Microsoft Platform Crypto Provider";

// Takes its argument by value and edits that copy. The cast to unsigned char matters because
// toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An unset variable and an empty one both come back as an empty string, so callers need one test
// to move on to their next choice.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Roaming AppData as the platform maps it: APPDATA, else XDG_CONFIG_HOME,
// else ~/.config; only absolute values count.
std::string AppDataDir() {
  // A relative value is passed over rather than ending the search: with APPDATA=data and
  // XDG_CONFIG_HOME=/cfg the result is /cfg.
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME"}) {
    std::string v = Env(name);
    if (!v.empty() && v.front() == '/') return v;
  }
  // With no HOME either, the result is empty, which ProviderFolder passes on as "no such root".
  std::string home = Env("HOME");
  return home.empty() ? std::string() : (fs::path(home) / ".config").string();
}

// A lookup error is flattened to an empty string, the same "no folder" value that AppDataDir uses.
std::string LocalAppData() {
  auto dir = certstore::LocalAppDataDir();
  return dir.ok() ? dir->string() : std::string();
}

// An empty root must stay empty. Joined to the subfolders it would become a relative path, and the
// probes would look below the working directory.
std::string ProviderFolder(const std::string& root) {
  if (root.empty()) return {};
  return (fs::path(root) / "kestrilon-platform" / "keys" / kProviderFolder).string();
}

// The logind session of the calling process (pid 0 means self) as a number, with 0 standing for no
// session, a failed lookup or an id that is not purely numeric, such as "c2".
uint32_t LogindSession() {
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) < 0 || !session) return 0;
  std::string s(session);
  // sd_pid_get_session allocates the string and leaves it to the caller, so it is copied first and
  // then freed before any of the returns below.
  std::free(session);
  // Nine digits at most keeps the value under 999999999, which fits uint32_t, and together with
  // the digit test it means stoul has nothing to throw about.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) return 0;
  return static_cast<uint32_t>(std::stoul(s));
}

// The key-file paths under a folder, in lexical walk order (a folder's
// files where its name sorts); walk errors end that folder's walk quietly.
// Links are not followed and count like files.
void WalkKeyFiles(const fs::path& dir, std::vector<std::string>& out) {
  // The error_code overloads keep an unreadable folder from throwing. Entries collected before an
  // error are still sorted and visited below.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  // Directory iteration has no defined order, so sorting here is what makes the walk, and the
  // samples cut from it, repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    std::error_code tec;
    // symlink_status looks at the link itself. A link to a folder is therefore never descended
    // into, which keeps a link loop from recursing without end.
    auto type = e.symlink_status(tec).type();
    // An entry whose type cannot be read, for instance one deleted since the listing, is skipped
    // on its own and the rest of the folder goes on.
    if (tec) continue;
    if (type == fs::file_type::directory)
      WalkKeyFiles(e.path(), out);
    else if (isPCPKey(e.path().filename().string()))
      out.push_back(e.path().string());
  }
}

std::vector<std::string> KeyFiles(const std::string& root) {
  std::vector<std::string> out;
  WalkKeyFiles(root, out);
  return out;
}

// Turns away the empty slots of pcpkspRoots as well as paths that stat cannot reach, so a folder
// hidden by permissions looks the same as a missing one. stat follows links, so a root may itself
// be a link.
bool Examinable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The key link of a certificate, through the store's typed property.
base::Result<ProvInfo> ReadCertProvInfo(certstore::PCCERT_CONTEXT cert) {
  using namespace certstore;
  // Two calls: the first, with a null buffer, only asks for the size, and the second fills a
  // buffer of that size.
  uint32_t size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    // A code of 0 carries no reason to report, so it gets a message of its own instead of being
    // wrapped as a system error.
    uint32_t code = GetLastError();
    if (code == 0) return base::New("CertGetCertificateContextProperty: unknown failure");
    return base::Errorf("CertGetCertificateContextProperty (size): %w", SystemErr(code));
  }
  // The bytes are read below as a CRYPT_KEY_PROV_INFO, so a shorter answer has to be refused
  // before the cast or the fields would be read past the data.
  if (size < sizeof(CRYPT_KEY_PROV_INFO))
    return base::Errorf("returned size %d smaller than CRYPT_KEY_PROV_INFO", size);
  // Aligned for the record at its start.
  std::vector<uint64_t> buf((size + 7) / 8);
  // The buffer is counted in 8-byte words, rounded up: a size of 50 gives 7 words, or 56 bytes, so
  // it holds at least the size passed here.
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
    uint32_t code = GetLastError();
    if (code == 0) return base::New("CertGetCertificateContextProperty: unknown failure");
    return base::Errorf("CertGetCertificateContextProperty (data): %w", SystemErr(code));
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  // Copies a UTF-16 string out as std::string, so the returned ProvInfo keeps no pointer into buf,
  // which dies with this function. Null becomes empty, and the length is capped at 4096 units.
  auto text = [](const char16_t* s) {
    if (!s) return std::string();
    auto n = UTF16Length(s, 4096);
    return StringFromUTF16(std::u16string_view(s, n ? *n : 4096));
  };
  ProvInfo p;
  p.container_name = text(info->pwszContainerName);
  p.provider_name = text(info->pwszProvName);
  p.provider_type = info->dwProvType;
  p.flags = info->dwFlags;
  // Decoded from one bit of dwFlags for the reader's convenience; the raw value is kept in flags
  // beside it.
  p.has_machine_keyset = (info->dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  p.key_spec = info->dwKeySpec;
  return p;
}

}  // namespace

// The certificates of one personal store that carry a key link; with a
// name set, only those whose container is named there or whose provider is
// the TPM key provider. A store that cannot be opened holds nothing.
std::vector<CertInfo> enumStoreCerts(const std::string& location, const std::string& storeName,
                                     uint32_t locationFlag, const std::set<std::string>* names) {
  using namespace certstore;
  std::vector<CertInfo> out;
  auto wide = UTF16FromString(storeName);
  if (!wide.ok()) return out;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   locationFlag | CERT_STORE_READONLY_FLAG, wide->c_str());
  if (!store) return out;
  // The previous context is handed back to get the next one, and null ends the loop. Whatever
  // outlives an iteration is therefore copied out of c inside the body.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
    auto prov = ReadCertProvInfo(c);
    if (!prov.ok()) continue;
    // A null names means no filter. Otherwise a certificate is dropped only if both tests fail: an
    // unlisted container under "Microsoft Platform Crypto Provider" stays, while the same
    // container under a provider without that phrase goes.
    if (names && !names->contains(prov->container_name) &&
        prov->provider_name.find("Platform Crypto Provider") == std::string::npos)
      continue;
    std::vector<uint8_t> der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    auto cert = x509::ParseCertificate(der);
    if (!cert.ok()) continue;
    // The thumbprint is the SHA-1 of the whole DER encoding, written as 40 upper-case hex digits.
    // It serves as an identifier here, not as a check of the certificate.
    uint8_t sha1[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), sha1);
    CertInfo info;
    info.store_location = location;
    info.store_name = storeName;
    info.thumbprint = Upper(base::Hex(sha1));
    // Without a serial number the field stays empty, and the JSON form still writes it as an empty
    // string.
    if (cert->SerialNumber) info.serial_number = Upper(cert->SerialNumber->Hex());
    info.subject = cert->Subject.String();
    info.issuer = cert->Issuer.String();
    info.not_after = formatTime(cert->NotAfter);
    info.prov_info = std::move(*prov);
    out.push_back(std::move(info));
  }
  // The only close of the store, reached because the loop body leaves certificates out with
  // continue. A return added inside the loop would have to close the store itself.
  CertCloseStore(store, 0);
  return out;
}

// Gathers who and where the process is from the scope probe, logind, the environment and /proc.
// Parts that cannot be found stay empty, or 0 for the session, rather than failing the whole
// probe.
Identity CurrentIdentity() {
  Identity id;
  keyscope::Identity probe = keyscope::CurrentIdentity();
  id.username = probe.Username;
  id.sid = probe.SID;
  id.uid = probe.UID;
  id.is_local_system = probe.IsLocalSystem;
  id.is_admin = probe.IsElevated;
  id.session_id = LogindSession();
  id.program_data = certstore::ProgramDataDir().string();
  id.local_app_data = LocalAppData();
  id.app_data = AppDataDir();
  id.user_profile = Env("USERPROFILE");
  if (id.user_profile.empty()) id.user_profile = Env("HOME");
  // The error_code forms matter: a working directory that has been removed leaves its field empty
  // instead of throwing. Each call sets ec afresh, so a failure here does not affect the next
  // lookup.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) id.working_dir = cwd.string();
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) id.executable_path = exe.string();
  return id;
}

// Machine certificates come first, then the user's, with no filter on names. A certificate present
// in both stores appears twice, told apart by store_location.
std::vector<CertInfo> AllStoreCerts() {
  auto out = enumStoreCerts("machine", "My", certstore::CERT_SYSTEM_STORE_LOCAL_MACHINE, nullptr);
  auto user = enumStoreCerts("user", "My", certstore::CERT_SYSTEM_STORE_CURRENT_USER, nullptr);
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

// A fixed list of six slots in fixed order: machine-wide, the user's local and roaming folders,
// root's local folder, and two that are always empty. Slots can also be empty when a folder is
// unknown, and can repeat when running as root, so callers test each one with Examinable.
std::vector<std::string> pcpkspRoots() {
  auto root = certstore::LocalAppDataDirOf(0);
  return {ProviderFolder(certstore::ProgramDataDir().string()),
          ProviderFolder(LocalAppData()),
          ProviderFolder(AppDataDir()),
          ProviderFolder(root.ok() ? root->string() : std::string("/root/.local/share")),
          std::string(),
          std::string()};
}

// Tests the suffix without regard to case, by raising each character to match the upper-case ext.
// For "a.pcpkey" (8 characters against 7) the comparison starts at index 1.
bool isPCPKey(const std::string& name) {
  constexpr std::string_view ext = ".PCPKEY";
  // Without this the unsigned subtraction below would wrap for short names and index far outside
  // the string.
  if (name.size() < ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(name[name.size() - ext.size() + i])) != ext[i])
      return false;
  return true;
}

// Reports every slot of pcpkspRoots, including empty or missing ones, which show exists as false
// and a count of 0. key_count covers all files while sample stops at five: 12 files give a count
// of 12 and the first 5 paths in walk order.
std::vector<PCPKSPRoot> pcpkspInventory() {
  std::vector<PCPKSPRoot> out;
  for (const std::string& path : pcpkspRoots()) {
    PCPKSPRoot r;
    r.path = path;
    if (Examinable(path)) {
      r.exists = true;
      for (const std::string& f : KeyFiles(path)) {
        r.key_count++;
        if (r.sample.size() < 5) r.sample.push_back(f);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Full paths of the key files under all roots at this moment. The set folds together roots that
// repeat, so a file is held once; two snapshots taken around an operation feed diffPCPKSP.
std::set<std::string> snapshotPCPKSP() {
  std::set<std::string> out;
  for (const std::string& path : pcpkspRoots())
    if (Examinable(path))
      for (const std::string& f : KeyFiles(path)) out.insert(f);
  return out;
}

// Lists only what was added: before {a, b} and after {b, c} gives [c], and the vanished a is not
// reported.
std::vector<std::string> diffPCPKSP(const std::set<std::string>& before,
                                    const std::set<std::string>& after) {
  std::vector<std::string> out;
  for (const std::string& p : after)
    if (!before.contains(p)) out.push_back(p);
  return out;  // a set iterates in ascending order
}

// Finds the file whose text names the container and returns its unique name plus ".pcpkey", not
// its path. The first match in the order of files wins; no match gives an empty string.
std::string keyFileUniqueName(const std::vector<std::string>& files, const std::string& container) {
  for (const std::string& file : files) {
    auto text = base::ReadFile(file);
    // Unreadable files and those over 64 KiB are passed over, so one bad file does not stop the
    // search.
    if (!text.ok() || text->size() > 64 * 1024) continue;
    std::string holder, unique;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // rfind with position 0 is a prefix test. The offsets 11 and 13 are the lengths of
      // "container: " and "unique-name: " and must change along with those texts.
      if (line.rfind("container: ", 0) == 0) {
        auto raw = base::Base64Decode(std::string_view(line).substr(11));
        // UTF-16 needs two bytes per unit, so an odd count is treated like bad Base64: reading of
        // this file ends there and the comparison below works with what was gathered so far.
        if (!raw.ok() || raw->size() % 2) break;
        std::u16string wide;
        // Low byte first: the bytes 41 00 (hex) become the unit 0041, the letter A.
        for (size_t i = 0; i < raw->size(); i += 2)
          wide.push_back(static_cast<char16_t>((*raw)[i] | ((*raw)[i + 1] << 8)));
        holder = certstore::StringFromUTF16(std::u16string_view(wide));
      } else if (line.rfind("unique-name: ", 0) == 0) {
        unique = line.substr(13);
      }
    }
    // Compared only after all lines are read, so the two fields may come in either order. If a
    // field is repeated, its last value counts.
    if (holder == container && !unique.empty()) return unique + ".pcpkey";
  }
  return {};
}

// A short label for reports, such as "RSA-2048". The null test sits in the default branch, so
// "<nil>" depends on Type() giving a null key none of the four types above it.
std::string pubType(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kECDSA:
      return "ECDSA(" + key.Curve() + ")";
    case keys::KeyType::kRSA:
      return "RSA-" + std::to_string(key.Bits());
    case keys::KeyType::kEd25519:
      return "Ed25519";
    case keys::KeyType::kX25519:
      return "X25519";
    default:
      return key ? "unknown" : "<nil>";
  }
}

// The first 8 bytes of the SHA-256 over the key's PKIX encoding, as 16 hex digits: enough to
// compare keys by eye in a report. A null key or a failed encoding gives an empty string, which
// PutIf leaves out of the JSON.
std::string pubFingerprint(const keys::PublicKey& key) {
  if (!key) return {};
  auto der = key.MarshalPKIX();
  if (!der.ok()) return {};
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(der->data(), der->size(), sum);
  return base::Hex(std::span<const uint8_t>(sum, 8));
}

// Expects digest to be the finished SHA-256 value, not the message. Verify returns an error, so
// the negation at the end yields true when there is none; null keys and types other than RSA and
// ECDSA give false without an attempt.
bool verifySignature(const keys::PublicKey& key, const std::vector<uint8_t>& digest,
                     const std::vector<uint8_t>& sig) {
  if (!key) return false;
  if (key.Type() != keys::KeyType::kRSA && key.Type() != keys::KeyType::kECDSA) return false;
  // RSA as PKCS #1 v1.5, ECDSA as DER, both over the SHA-256 digest.
  return !key.Verify(digest, sig, {.hash = keys::Hash::kSHA256});
}

// Hashes kPayload, signs the digest and checks the result against the signer's own public key.
// Only a failed hash or signature is an error; a signature that does not verify is still returned,
// with verified_ok false.
base::Result<Signed> signTestPayload(keys::Signer& signer) {
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(kPayload.data()),
                                   kPayload.size());
  auto digest = keys::Digest(keys::Hash::kSHA256, payload);
  if (!digest.ok()) return base::Errorf("Sign: %v", digest.error());
  auto sig = signer.Sign(*digest, {.hash = keys::Hash::kSHA256});
  if (!sig.ok()) return base::Errorf("Sign: %v", sig.error());
  Signed s;
  s.payload_hex = base::Hex(payload);
  s.signature_hex = base::Hex(*sig);
  s.verified_ok = verifySignature(signer.Public(), *digest, *sig);
  return s;
}

// Five random bytes as 10 hex digits, so that repeated runs get different names. If RAND_bytes
// fails, the name is the constant "diagkey0".
std::string randomKeyName() {
  uint8_t b[5];
  if (RAND_bytes(b, sizeof b) != 1) return "diagkey0";
  return base::Hex(b);
}

// The default time value means "not set" and becomes an empty string, which PutIf then omits.
// Fractions are cut off: a time ending in 05.9 seconds prints as 05.
std::string formatTime(base::Time t) {
  if (t == base::Time{}) return {};
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return x509::Time::FromUnix(secs, 0).FormatRFC3339Nano();
}

// Same rules for certificate times: zero gives an empty string, and passing 0 nanoseconds keeps
// the text at whole seconds.
std::string formatTime(const x509::Time& t) {
  if (t.IsZero()) return {};
  return x509::Time::FromUnix(t.Unix(), 0).FormatRFC3339Nano();
}

// JSON forms: members in declared order, the omit rules of each record.

namespace {

// The omit rule for strings: an empty value leaves the key out altogether instead of writing "".
// Members assigned directly are written even when empty.
void PutIf(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A braced list of pairs that each start with a string is read by the JSON library as an object,
// not an array. Every member is written, empty or not.
ordered_json ToJSON(const ProvInfo& v) {
  return {{"container_name", v.container_name}, {"provider_name", v.provider_name},
          {"provider_type", v.provider_type},   {"flags", v.flags},
          {"has_machine_keyset", v.has_machine_keyset}, {"key_spec", v.key_spec}};
}

ordered_json ToJSON(const ObjectInfo& o) {
  ordered_json j;
  j["name"] = o.name;
  j["kind"] = o.kind;
  j["scope"] = o.scope;
  j["machine_key"] = o.machine_key;
  PutIf(j, "attested_by", o.attested_by);
  j["was_attested"] = o.was_attested;
  PutIf(j, "created_at", o.created_at);
  if (o.certificate) {
    const auto& c = *o.certificate;
    j["certificate"] = {{"subject", c.subject},
                        {"issuer", c.issuer},
                        {"serial", c.serial},
                        {"not_after", c.not_after},
                        {"chain_len", c.chain_len}};
  }
  if (o.windows_cert) {
    const auto& w = *o.windows_cert;
    ordered_json l;
    l["store"] = w.store;
    l["container"] = w.container;
    l["subject"] = w.subject;
    PutIf(l, "serial", w.serial);
    PutIf(l, "thumbprint", w.thumbprint);
    PutIf(l, "not_after", w.not_after);
    j["windows_cert"] = l;
  }
  if (o.verify) {
    const auto& v = *o.verify;
    ordered_json r;
    r["opened"] = v.opened;
    PutIf(r, "public_key_type", v.public_key_type);
    PutIf(r, "public_key_fingerprint", v.public_key_fingerprint);
    // Written only when true, so a missing sign_ok covers both a failed signature and one that was
    // not tried; error, if present, tells more.
    if (v.sign_ok) r["sign_ok"] = true;
    PutIf(r, "error", v.error);
    j["verify"] = r;
  }
  return j;
}

// path is written even when empty, so the vacant slots of pcpkspRoots still show up as entries.
ordered_json ToJSON(const PCPKSPRoot& r) {
  ordered_json j;
  j["path"] = r.path;
  j["exists"] = r.exists;
  j["key_count"] = r.key_count;
  if (!r.sample.empty()) j["sample"] = r.sample;
  return j;
}

ordered_json ToJSON(const AttestResult& a) {
  ordered_json j;
  j["ak_scope"] = a.ak_scope;
  j["key_scope"] = a.key_scope;
  PutIf(j, "ak_name", a.ak_name);
  // The overload for KeyOnDisk is defined further down, outside the unnamed namespace, so this
  // call needs it declared ahead of this point.
  if (a.ak_on_disk) j["ak_on_disk"] = ToJSON(*a.ak_on_disk);
  PutIf(j, "ak_error", a.ak_error);
  PutIf(j, "ek_type", a.ek_type);
  PutIf(j, "ek_error", a.ek_error);
  j["credential_activation_ok"] = a.credential_activation_ok;
  PutIf(j, "credential_activation_error", a.credential_activation_error);
  j["secret_matched"] = a.secret_matched;
  PutIf(j, "attested_key_name", a.attested_key_name);
  if (a.attested_key_on_disk) j["attested_key_on_disk"] = ToJSON(*a.attested_key_on_disk);
  PutIf(j, "attested_key_error", a.attested_key_error);
  j["certification_verify_ok"] = a.certification_verify_ok;
  PutIf(j, "certification_verify_error", a.certification_verify_error);
  return j;
}

ordered_json ToJSON(const Roundtrip& r) {
  ordered_json j;
  const Created& c = r.created;
  ordered_json cj;
  cj["returned_uri"] = c.returned_uri;
  cj["returned_uri_has_machine_flag_in_uri"] = c.returned_uri_has_machine_flag_in_uri;
  PutIf(cj, "unique_name", c.unique_name);
  PutIf(cj, "public_key_type", c.public_key_type);
  PutIf(cj, "public_key_fingerprint", c.public_key_fingerprint);
  if (c.on_disk) cj["on_disk"] = ToJSON(*c.on_disk);
  j["created"] = cj;
  if (r.opened_from_returned_uri) {
    // Started as an explicit object because a default ordered_json is null. If both strings are
    // empty the member then reads {}, still showing that the key was opened.
    ordered_json o = ordered_json::object();
    PutIf(o, "public_key_type", r.opened_from_returned_uri->public_key_type);
    PutIf(o, "public_key_fingerprint", r.opened_from_returned_uri->public_key_fingerprint);
    j["opened_from_returned_uri"] = o;
  }
  PutIf(j, "open_error", r.open_error);
  if (r.signed_from_returned_uri) j["signed_from_returned_uri"] = ToJSON(*r.signed_from_returned_uri);
  PutIf(j, "sign_error", r.sign_error);
  return j;
}

}  // namespace

// The uid that CurrentIdentity fills in is not part of the JSON form. The two flags and session_id
// are always written, so a session_id of 0 appears as such.
ordered_json ToJSON(const Identity& v) {
  ordered_json j;
  PutIf(j, "username", v.username);
  PutIf(j, "sid", v.sid);
  j["is_local_system"] = v.is_local_system;
  j["is_admin"] = v.is_admin;
  j["session_id"] = v.session_id;
  PutIf(j, "program_data", v.program_data);
  PutIf(j, "user_profile", v.user_profile);
  PutIf(j, "local_app_data", v.local_app_data);
  PutIf(j, "app_data", v.app_data);
  PutIf(j, "working_dir", v.working_dir);
  PutIf(j, "executable_path", v.executable_path);
  return j;
}

ordered_json ToJSON(const CertInfo& v) {
  ordered_json j;
  j["store_location"] = v.store_location;
  j["store_name"] = v.store_name;
  j["thumbprint"] = v.thumbprint;
  j["serial_number"] = v.serial_number;
  j["subject"] = v.subject;
  j["issuer"] = v.issuer;
  PutIf(j, "not_after", v.not_after);
  if (v.prov_info) j["prov_info"] = ToJSON(*v.prov_info);
  return j;
}

ordered_json ToJSON(const InspectReport& r) {
  ordered_json j;
  j["storage_directory"] = r.storage_directory;
  if (r.identity) j["identity"] = ToJSON(*r.identity);
  // objects is always present, as [] when there are none, whereas the root and certificate lists
  // below are left out when empty.
  j["objects"] = ordered_json::array();
  for (const auto& o : r.objects) j["objects"].push_back(ToJSON(o));
  if (!r.pcpksp.empty()) {
    j["pcpksp_roots"] = ordered_json::array();
    for (const auto& p : r.pcpksp) j["pcpksp_roots"].push_back(ToJSON(p));
  }
  if (!r.windows_certs.empty()) {
    j["windows_certs"] = ordered_json::array();
    for (const auto& c : r.windows_certs) j["windows_certs"].push_back(ToJSON(c));
  }
  if (!r.notes.empty()) j["notes"] = r.notes;
  return j;
}

ordered_json ToJSON(const Signed& v) {
  return {{"hash_alg", v.hash_alg},
          {"payload_hex", v.payload_hex},
          {"signature_hex", v.signature_hex},
          {"verified_ok", v.verified_ok}};
}

// probed is always written, so a reader can see where the search looked even when found_in is
// missing. not_found appears only when true.
ordered_json ToJSON(const KeyOnDisk& v) {
  ordered_json j;
  j["unique_name"] = v.unique_name;
  if (!v.found_in.empty()) j["found_in"] = v.found_in;
  j["probed"] = v.probed;
  if (v.not_found) j["not_found"] = true;
  return j;
}

ordered_json ToJSON(const Result& r) {
  ordered_json j;
  j["subcommand"] = r.subcommand;
  PutIf(j, "scenario", r.scenario);
  j["ok"] = r.ok;
  PutIf(j, "error", r.error);
  if (r.identity) j["identity"] = ToJSON(*r.identity);
  if (r.input) {
    ordered_json in;
    PutIf(in, "uri", r.input->uri);
    PutIf(in, "provider", r.input->provider);
    PutIf(in, "key_scope", r.input->key_scope);
    PutIf(in, "store_location", r.input->store_location);
    PutIf(in, "algorithm", r.input->algorithm);
    // If no field was set, in is still null, and this turns it into {} so that input is an object
    // whenever it is present.
    j["input"] = in.is_null() ? ordered_json::object() : in;
  }
  if (r.predicted)
    j["predicted_flags"] = {{"ncrypt_machine_key", r.predicted->ncrypt_machine_key},
                            {"raw", r.predicted->raw}};
  if (r.roundtrip) j["roundtrip"] = ToJSON(*r.roundtrip);
  if (r.attest) j["attest"] = ToJSON(*r.attest);
  return j;
}

// The text is built in full before anything is written, so a failed encoding leaves out untouched.
// The JSON library reports trouble by throwing, by default for strings that are not valid UTF-8,
// and the catch turns that into an error value.
base::Error encodeJSON(std::ostream& out, const ordered_json& value) {
  std::string text;
  try {
    text = report::JSON(value);
  } catch (const std::exception& e) {
    return base::Errorf("failed encoding JSON: %w", base::New(base::JSONErrorText(e.what())));
  }
  out << text;
  return {};
}

// The compact counterpart of encodeJSON: it returns the text instead of writing it, leaving output
// to the caller, and turns exceptions into the same error message.
base::Result<std::string> encodeJSONLine(const ordered_json& value) {
  try {
    return report::CompactJSON(value);
  } catch (const std::exception& e) {
    return base::Errorf("failed encoding JSON: %w", base::New(base::JSONErrorText(e.what())));
  }
}

}  // namespace klev::keyscmd
