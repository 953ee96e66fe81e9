// The endpoint files: names, attributes, byte formats and the order in
// which a signing writes them. Every file is written whole through a
// temporary file in its folder, so a consumer never reads half a chain and
// a private key never lands in a file that had looser permissions.
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/file.h"
#include "base/format.h"
#include "crypto/randutil/randutil.h"
#include "crypto/sshutil/wire.h"
#include "internal/platform/cryptoutil/cryptoutil.h"
#include "pkg/endpoint/endpoint.h"
#include "text/templatefuncs/templatefuncs.h"
#include "vistrolix/logware/logware.h"

namespace klev::endpoint {

namespace fs = std::filesystem;

namespace {

// The normalising is textual and touches no disk: "." and ".." are folded by spelling, so a
// symbolic link in the path is not resolved.
std::string joinClean(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).lexically_normal().string();
}

// "/tls/./a/../site.crt" becomes "/tls/site.crt". A relative path stays relative, and so depends
// on the process's working directory.
std::string cleanPath(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// The chain path without its extension (the part from the last "." after
// the last separator), plus "-combined.pem".
std::string combinedPath(const std::string& chain) {
  // Both kinds of slash count as separators, so that a dot in a folder name is not taken for an
  // extension. In "/tls.d/site" the last separator is at 6 and the dot at 4, so the stem stays
  // whole.
  size_t sep = chain.find_last_of("/\\");
  size_t dot = chain.rfind('.');
  std::string stem = chain;
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) stem = chain.substr(0, dot);
  return stem + "-combined.pem";
}

// Looks an account up by name, growing the buffer as the call asks.
template <class Entry, class Fn>
base::Result<int64_t> lookupID(const std::string& name, const char* kind, Fn fn) {
  // The first letter of kind picks the limit, so kind must be "user" or "group"; it is also the
  // word used in the errors. sysconf gives -1 when the system states no limit, and the buffer then
  // starts at 16384 bytes.
  long hint = sysconf(kind[0] == 'u' ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    Entry entry{};
    Entry* out = nullptr;
    int rc = fn(name.c_str(), &entry, buf.data(), buf.size(), &out);
    // ERANGE means the entry did not fit. From 16384 bytes the buffer can double eight times, to 4
    // MiB; an ERANGE at that size falls through and is returned as an error, which keeps the loop
    // finite.
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Errorf("%s: lookup %s %s: %w", kind, kind, name, base::ErrnoErr(rc));
    // A zero return with no entry is how the call reports a name that does not exist, as opposed
    // to a lookup that failed.
    if (!out) return base::Errorf("%s: unknown %s %s", kind, kind, name);
    // The two entry types name their id fields differently. The signed 64-bit result holds any
    // 32-bit id and still leaves -1 free to mean "not set".
    if constexpr (std::is_same_v<Entry, passwd>) {
      return static_cast<int64_t>(out->pw_uid);
    } else {
      return static_cast<int64_t>(out->gr_gid);
    }
  }
}

// Syncs the folder so that a rename survives a crash.
void syncDir(const fs::path& dir) {
  // A path without a folder part has an empty parent, which stands for the working directory.
  // Failures are ignored here because the rename has already taken effect and cannot be reported
  // as undone.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The error of a temporary's operation, told of the final path.
base::Error sameCause(std::string_view op, const std::string& path, const base::Error& err) {
  // Only errors that carry an errno are rebuilt around the final path; others pass through
  // unchanged.
  if (auto* e = base::As<base::ErrnoError>(err)) return base::PathErr(op, path, e->errnum());
  return err;
}

// A file written whole beside its final path and not yet renamed over it;
// removed unless committed. Its temporary follows the atomic writes' scheme,
// so what a killed agent left (key material among it) is swept at the next
// start, and before the next write of the same file.
class stagedFile {
 public:
  // Stages the data without touching the file at path, so after an error here the old file is
  // still in place. Commit may be called only after this has succeeded.
  base::Error Write(const std::string& path, std::string_view data, const fileInfo& attrs) {
    path_ = path;
    fs::path target(path);
    // The sweep runs before Create, so it deals with what earlier writes left and not with the
    // temporary about to be made.
    base::SweepTemporariesOf(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                             target.filename().string());
    auto made = base::TempFile::Create(target);
    if (!made.ok()) return sameCause("open", path, made.error());
    temp_ = std::move(*made);
    // The descriptor is borrowed: temp_ goes on owning it and closes it below.
    int fd = temp_->fd();
    // The lambda reads errno, so it must be called directly after the call that failed, with
    // nothing in between that could change it.
    auto fail = [&](const char* op) { return base::PathErr(op, path, errno); };
    // Owner first, then the final mode: the bytes are never readable by
    // anyone the final file would not allow.
    if ((attrs.uid != -1 || attrs.gid != -1) &&
        ::fchown(fd, static_cast<uid_t>(attrs.uid), static_cast<gid_t>(attrs.gid)) != 0)
      return fail("chown");
    // fchmod is not subject to the umask, so the file gets exactly these bits. It has to follow
    // fchown, since a change of owner can clear the set-user-ID and set-group-ID bits. An id of -1
    // given to fchown leaves that id as it is.
    if (::fchmod(fd, static_cast<mode_t>(attrs.mode & 07777)) != 0) return fail("chmod");
    const char* p = data.data();
    size_t left = data.size();
    // A write may take fewer bytes than offered: if 4 of 10 are taken, p moves on by 4 and 6 are
    // left for the next turn. Empty data skips the loop and yields an empty file.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write");
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The contents must reach the disk before the rename does, or a crash could leave the final
    // name on a file with missing data.
    if (::fsync(fd) != 0) return fail("sync");
    // Closing before the rename lets a late write error surface while the old file is still in
    // place.
    if (base::Error err = temp_->Close()) return sameCause("close", path, err);
    return nullptr;
  }

  // Renames the staged file over its path; a symbolic link there is
  // replaced, never followed.
  base::Error Commit() {
    // Needs a successful Write first, as temp_ is dereferenced unchecked. If the rename fails,
    // temp_ stays uncommitted and the old file remains.
    if (::rename(temp_->path().c_str(), path_.c_str()) != 0)
      return base::PathErr("rename", path_, errno);
    temp_->Committed();
    temp_.reset();
    syncDir(fs::path(path_).parent_path());
    return nullptr;
  }

 private:
  std::string path_;
  std::optional<base::TempFile> temp_;
};

// The free function is part of the type, so the smart pointers below need no deleter argument when
// they are made.
template <class T, void (*Free)(T*)>
struct freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using P12Ptr = std::unique_ptr<PKCS12, freer<PKCS12, PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

void freeBag(PKCS12_SAFEBAG* b) { PKCS12_SAFEBAG_free(b); }
void freeP7(PKCS7* p) { PKCS7_free(p); }

// Owns the stack and the bags pushed on it; pushing a bag hands it over, and it must not be freed
// separately afterwards.
struct bagStack {
  STACK_OF(PKCS12_SAFEBAG)* s = sk_PKCS12_SAFEBAG_new_null();
  ~bagStack() { sk_PKCS12_SAFEBAG_pop_free(s, freeBag); }
};
// The same ownership for the safes: a pushed PKCS7 is freed with the stack.
struct p7Stack {
  STACK_OF(PKCS7)* s = sk_PKCS7_new_null();
  ~p7Stack() { sk_PKCS7_pop_free(s, freeP7); }
};

base::Error opensslError(std::string_view what) {
  return base::Errorf("%s: %s", what, keys::OpenSSLError());
}

base::Result<X509Ptr> toOpenSSL(const x509::Certificate& c) {
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy. Passing
  // null as the first argument makes it allocate a new certificate, which the returned pointer
  // owns.
  const unsigned char* p = c.Raw.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Raw.size()));
  if (!x) return opensslError("pkcs12: parsing a certificate");
  return X509Ptr(x);
}

// The profile of one PKCS #12 format.
struct p12Profile {
  int keyPBE;                 // -1: PBES2 with keyCipher
  const EVP_CIPHER* keyCipher;
  int certPBE;                // a cipher's NID selects PBES2
  // One salt length serves the key, the certificates and the MAC. The salts themselves are passed
  // as null, which makes OpenSSL draw random ones.
  int saltLen;
  // Counts for encrypting the key and the certificates; the MAC has its own count because the
  // legacy profile uses 1 there and 2048 here.
  int iterations;
  const EVP_MD* mac;
  int macIterations;
};

// The first string of an SSH wire form: its type name.
base::Result<std::string> wireType(std::span<const uint8_t> wire) {
  auto type = sshutil::WireType(wire);
  if (!type) return base::New("ssh: short wire form");
  return *type;
}

// The type and wire bytes of one authorized-keys line, whatever it holds.
base::Result<sshutil::PublicKey> parseAuthorizedLine(std::string_view line) {
  // Leading blanks are skipped and the first word is taken as the type. A line that starts with
  // options is therefore refused, as its first word is not the type named in the key.
  size_t a = line.find_first_not_of(" \t");
  if (a == std::string_view::npos) return base::New("ssh: no key found");
  line.remove_prefix(a);
  size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return base::New("ssh: no key found");
  std::string type(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  // When nothing but blanks follows the type the search gives npos; the minimum turns that into
  // the full length, since removing more than the view holds is undefined.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  // The key ends at the next blank or line end, which drops the comment and also the carriage
  // return of a CRLF file.
  KLEV_ASSIGN_OR_RETURN(std::string raw, templatefuncs::Base64Decode(rest.substr(0, rest.find_first_of(" \t\r\n"))));
  sshutil::PublicKey out{.type = type, .wire = sshutil::Bytes(raw.begin(), raw.end())};
  // The type stands both in the text and inside the wire bytes. Requiring them to agree lets
  // callers rely on the type field without decoding the wire form again.
  KLEV_ASSIGN_OR_RETURN(std::string inner, wireType(out.wire));
  if (inner != type) return base::Errorf("ssh: the line names %s but holds %s", type, inner);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attributes and the plain writers.

base::Result<fileInfo> getFileInfo(const ::corvane::CertificateInfo& info) {
  fileInfo out;
  // An explicit mode wins, even zero. Otherwise SSH user files get 0600, as OpenSSH clients refuse
  // a private key that others can read, and the other types get 0640 so that a group can read
  // them.
  out.mode = info.has_mode() ? info.mode() : (info.type() == ::corvane::SSH_USER ? 0600 : 0640);
  // A numeric id wins over a name, and the name is then not looked up. With neither, the id keeps
  // its default of -1 and the file's owner is left alone.
  if (info.has_uid()) {
    out.uid = info.uid();
  } else if (info.has_user() && !info.user().empty()) {
    KLEV_ASSIGN_OR_RETURN(out.uid, lookupID<passwd>(info.user(), "user", getpwnam_r));
  }
  if (info.has_gid()) {
    out.gid = info.gid();
  } else if (info.has_group() && !info.group().empty()) {
    KLEV_ASSIGN_OR_RETURN(out.gid, lookupID<group>(info.group(), "group", getgrnam_r));
  }
  return out;
}

// KLEV_TRY returns before Commit when staging fails, so a failed write leaves the previous file as
// it was.
base::Error writeFileMode(const std::string& path, std::string_view data, const fileInfo& attrs) {
  stagedFile f;
  KLEV_TRY(f.Write(path, data, attrs));
  return f.Commit();
}

base::Error writeFileMode(const std::string& path, std::string_view data, uint32_t mode) {
  return writeFileMode(path, data, fileInfo{.mode = mode});
}

// The blocks follow the order of the chain, leaf first. An empty chain gives an empty string and
// no error, while a certificate without DER bytes is refused instead of being written as an empty
// block.
base::Result<std::string> marshalX509Certificate(const Chain& chain) {
  std::string out;
  for (const auto& c : chain) {
    if (c.Raw.empty()) return base::New("certificate has no DER bytes");
    out += x509::EncodePEM("CERTIFICATE", c.Raw);
  }
  return out;
}

base::Result<std::string> marshalSSHCertificate(const sshutil::SSHCertificate& cert,
                                                const std::string& comment) {
  // The type name is read back from the marshalled bytes, so the first word of the line and the
  // name inside it cannot differ; parseAuthorizedLine refuses a line where they do.
  KLEV_ASSIGN_OR_RETURN(sshutil::Bytes wire, cert.Marshal());
  KLEV_ASSIGN_OR_RETURN(std::string type, wireType(wire));
  return marshalSSHPublicKey(sshutil::PublicKey{.type = type, .wire = wire}, comment);
}

std::string marshalSSHPublicKey(const sshutil::PublicKey& key, const std::string& comment) {
  return key.AuthorizedKey() + " " + comment + "\n";
}

base::Error writeChain(const std::string& path, const Chain& chain, const fileInfo& attrs) {
  auto pem = marshalX509Certificate(chain);
  if (!pem.ok()) return base::Errorf("failed to marshal x509 certificate: %w", pem.error());
  if (base::Error err = writeFileMode(path, *pem, attrs))
    return base::Errorf("failed to write x509 certificate: %w", err);
  return nullptr;
}

// Gives the earliest expiry in the chain and the time left until a minute before it. With now at
// 10:00:00.7 and expiries at 12:00 and 11:00, now is cut to 10:00:00 and 3600 - 60 seconds leave
// 59 minutes. A chain that has expired gives a negative duration.
std::pair<x509::Time, base::Duration> getMaximumLifetime(base::Time now, const Chain& chain) {
  // Nothing in an empty chain expires, so the limit is the longest duration there is, beside a
  // zero time.
  if (chain.empty()) return {x509::Time(), base::Duration::max()};
  x509::Time earliest = chain.front().NotAfter;
  for (const auto& c : chain) earliest = std::min(earliest, c.NotAfter);
  x509::Time from = x509::Time::From(now).Truncate();
  // Seconds and nanoseconds apart, clamped to what a duration holds.
  __int128 ns = (static_cast<__int128>(earliest.Unix()) - from.Unix() - 60) * 1000000000 +
                (earliest.Nanosecond() - from.Nanosecond());
  // A 64-bit count of nanoseconds covers about 292 years, so an expiry in the year 9999 would
  // overflow it. The sum is made in 128 bits and then cut to the nearest limit.
  __int128 hi = base::Duration::max().count(), lo = base::Duration::min().count();
  ns = std::clamp(ns, lo, hi);
  return {earliest, base::Duration(static_cast<int64_t>(ns))};
}

// ---------------------------------------------------------------------------
// PKCS #12.

base::Result<pkcs12Bundle> marshalPKCS12Bundle(::corvane::KeyFormat format, const Chain& chain,
                                               const std::shared_ptr<keys::Signer>& signer,
                                               const Chain& roots) {
  // The bundle holds two safes: the encrypted certificates, and a plain one whose single bag
  // carries the already encrypted key. One password covers both and the MAC. The leaf and the key
  // get the same id, by which a reader pairs them.
  p12Profile profile{};
  switch (format) {
    case ::corvane::PKCS12:
      profile = {.keyPBE = -1, .keyCipher = EVP_aes_256_cbc(), .certPBE = NID_aes_256_cbc,
                 .saltLen = 16, .iterations = 2048, .mac = EVP_sha256(), .macIterations = 2048};
      break;
    case ::corvane::PKCS12_LEGACY:
      profile = {.keyPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC, .keyCipher = nullptr,
                 .certPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC, .saltLen = 8,
                 .iterations = 2048, .mac = EVP_sha1(), .macIterations = 1};
      break;
    default:
      return base::Errorf("unexpected key format %q", ::corvane::KeyFormat_Name(format));
  }
  if (chain.empty()) return base::New("pkcs12: the chain is empty");

  // A signer may wrap its key, in which case the wrapped key is taken. What remains must be an
  // in-memory private key: a signer that can only sign, or a null one, fails the cast and ends in
  // the error below.
  std::shared_ptr<keys::Signer> key = signer;
  if (auto m = std::dynamic_pointer_cast<cryptoutil::PrivateKeyMarshaller>(signer))
    key = m->GetPrivateKey();
  auto priv = std::dynamic_pointer_cast<keys::PrivateKey>(key);
  if (!priv) return base::New("pkcs12: the private key cannot leave its key store");

  auto passwordText = randutil::ASCII(32);
  if (!passwordText.ok()) return passwordText.error();
  // The password moves into a buffer meant for secrets and the plain string is wiped, so that no
  // second copy stays behind on the heap.
  base::SecretBytes password(*passwordText);
  base::WipeMemory(passwordText->data(), passwordText->size());
  // pass points into password, which must not be moved or changed until the MAC has been set.
  const char* pass = reinterpret_cast<const char*>(password.data());
  int passLen = static_cast<int>(password.size());

  KLEV_ASSIGN_OR_RETURN(X509Ptr leaf, toOpenSSL(chain.front()));
  // The SHA-1 digest of the leaf serves as an identifier that links key and certificate; nothing
  // here depends on it being hard to forge.
  unsigned char keyID[EVP_MAX_MD_SIZE];
  unsigned int keyIDLen = 0;
  if (!X509_digest(leaf.get(), EVP_sha1(), keyID, &keyIDLen))
    return opensslError("pkcs12: hashing the certificate");

  // The certificates: the leaf with the key's id, then the rest of the
  // chain and the roots.
  bagStack certBags;
  auto addCert = [&](X509* x, bool withID) -> base::Error {
    // The bag stores an encoded copy of the certificate, so the caller may free x as soon as this
    // returns.
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(x);
    if (!bag) return opensslError("pkcs12: making a certificate bag");
    if (withID && !PKCS12_add_localkeyid(bag, keyID, static_cast<int>(keyIDLen))) {
      PKCS12_SAFEBAG_free(bag);
      return opensslError("pkcs12: adding the key id");
    }
    // From here certBags owns the bag. Before this point an error has to free it by hand, as
    // above.
    sk_PKCS12_SAFEBAG_push(certBags.s, bag);
    return nullptr;
  };
  KLEV_TRY(addCert(leaf.get(), true));
  // The pointers refer into chain and roots, which outlive the loop. There is no check for
  // duplicates: a root that is also in the chain is written twice.
  std::vector<const x509::Certificate*> cas;
  for (size_t i = 1; i < chain.size(); ++i) cas.push_back(&chain[i]);
  for (const auto& r : roots) cas.push_back(&r);
  for (const x509::Certificate* c : cas) {
    KLEV_ASSIGN_OR_RETURN(X509Ptr x, toOpenSSL(*c));
    KLEV_TRY(addCert(x.get(), false));
  }

  // The key, shrouded under the profile's encryption.
  P8Ptr p8(EVP_PKEY2PKCS8(priv->get()));
  if (!p8) return opensslError("pkcs12: encoding the private key");
  X509_SIG* shrouded = PKCS8_encrypt_ex(profile.keyPBE, profile.keyCipher, pass, passLen, nullptr,
                                        profile.saltLen, profile.iterations, p8.get(), nullptr,
                                        nullptr);
  if (!shrouded) return opensslError("pkcs12: encrypting the private key");
  // On success the bag takes over shrouded, so only the failure branch frees it.
  PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create0_pkcs8(shrouded);
  if (!keyBag) {
    X509_SIG_free(shrouded);
    return opensslError("pkcs12: making the key bag");
  }
  bagStack keyBags;
  // The bag is pushed before the id is added, so that an error in that step still frees it through
  // keyBags.
  sk_PKCS12_SAFEBAG_push(keyBags.s, keyBag);
  if (!PKCS12_add_localkeyid(keyBag, keyID, static_cast<int>(keyIDLen)))
    return opensslError("pkcs12: adding the key id");

  p7Stack safes;
  PKCS7* certSafe = PKCS12_pack_p7encdata_ex(profile.certPBE, pass, passLen, nullptr,
                                             profile.saltLen, profile.iterations, certBags.s,
                                             nullptr, nullptr);
  if (!certSafe) return opensslError("pkcs12: encrypting the certificates");
  sk_PKCS7_push(safes.s, certSafe);
  // This safe is not encrypted as a whole because its bag is already shrouded.
  PKCS7* keySafe = PKCS12_pack_p7data(keyBags.s);
  if (!keySafe) return opensslError("pkcs12: packing the key");
  sk_PKCS7_push(safes.s, keySafe);

  P12Ptr p12(PKCS12_add_safes_ex(safes.s, 0, nullptr, nullptr));
  if (!p12) return opensslError("pkcs12: packing the bundle");
  // The MAC is computed over the packed safes, so it has to come after they are complete.
  if (!PKCS12_set_mac(p12.get(), pass, passLen, nullptr, profile.saltLen, profile.macIterations,
                      profile.mac))
    return opensslError("pkcs12: adding the integrity MAC");

  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free once copied.
  int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return opensslError("pkcs12: encoding the bundle");
  std::string bundle(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return pkcs12Bundle{.bundle = std::move(bundle), .password = std::move(password)};
}

// ---------------------------------------------------------------------------
// The manager's paths and writers.

Manager::x509Paths Manager::x509FilePaths() const {
  const auto& info = endpoint.certificate_info();
  std::string dir = endpointDir();
  x509Paths p;
  // Each configured path replaces its default independently. The combined file follows the chain's
  // path, so it lies beside the certificate even when the key is configured elsewhere.
  p.chain = info.crt_file().empty() ? joinClean(dir, "service.crt") : cleanPath(info.crt_file());
  p.key = info.key_file().empty() ? joinClean(dir, "service.key") : cleanPath(info.key_file());
  p.root = info.root_file().empty() ? joinClean(dir, "root_ca.crt") : cleanPath(info.root_file());
  p.combined = combinedPath(p.chain);
  return p;
}

std::string Manager::sshCertificatePath() const {
  const auto& info = endpoint.certificate_info();
  return info.crt_file().empty() ? joinClean(endpointDir(), "service-cert.pub")
                                 : cleanPath(info.crt_file());
}

Manager::sshPaths Manager::sshFilePaths() const {
  const auto& info = endpoint.certificate_info();
  sshPaths p;
  p.certificate = sshCertificatePath();
  p.privateKey = info.key_file().empty() ? joinClean(endpointDir(), "service")
                                         : cleanPath(info.key_file());
  // The suffix is added to the whole key path, with no extension removed: "/etc/ssh/host_key"
  // gives "/etc/ssh/host_key.pub".
  p.publicKey = p.privateKey + ".pub";
  return p;
}

Manager::pkcs12Paths Manager::pkcs12FilePaths() const {
  return {.bundle = joinClean(endpointDir(), "service.p12"),
          .password = joinClean(endpointDir(), "password.txt")};
}

// Writes chain, key, combined file, root and bundle in that order and stops at the first error.
// Each file is replaced whole, but the set is not: files before the failing step are already new
// and those after it are still old.
base::Error Manager::writeChain(const base::Context& ctx, const Chain& chain,
                                const x509::Certificate* root) {
  const std::string& name = endpoint.name();
  // Owner and mode are resolved first, so an unknown user or group fails before a file has
  // changed.
  auto attrs = getFileInfo(endpoint.certificate_info());
  if (!attrs.ok())
    return base::Errorf("error getting x509 certificate file attributes: %w", attrs.error());
  x509Paths paths = x509FilePaths();
  std::vector<slog::Attr> logged{slog::String("certName", paths.chain),
                                 slog::String("rootName", paths.root)};

  auto pem = marshalX509Certificate(chain);
  if (!pem.ok()) return base::Errorf("failed to marshal x509 certificate for %q: %w", name, pem.error());
  if (base::Error err = writeFileMode(paths.chain, *pem, *attrs))
    return base::Errorf("failed to write x509 certificate for %q: %w", name, err);

  // An empty privateKey means there are no key bytes to write. The key and combined files are then
  // skipped, and existing ones are left untouched.
  if (!privateKey.empty()) {
    std::string_view key(reinterpret_cast<const char*>(privateKey.data()), privateKey.size());
    if (base::Error err = writeFileMode(paths.key, key, *attrs))
      return base::Errorf("failed to write x509 key for %q: %w", name, err);
    // The key comes first and the chain is copied directly behind it: with a key of 200 bytes the
    // chain starts at offset 200. Nothing is put between them, so the key text must end in its own
    // newline.
    base::SecretBytes combined(privateKey.size() + pem->size());
    std::copy(privateKey.span().begin(), privateKey.span().end(), combined.data());
    std::copy(pem->begin(), pem->end(), combined.data() + privateKey.size());
    std::string_view combinedView(reinterpret_cast<const char*>(combined.data()), combined.size());
    if (base::Error err = writeFileMode(paths.combined, combinedView, *attrs))
      return base::Errorf("failed to write combined x509 certificate/key for %q: %w", name, err);
    logged.push_back(slog::String("keyName", paths.key));
    logged.push_back(slog::String("combinedName", paths.combined));
  }

  std::optional<x509::Certificate> fetched;
  // A caller that has the root passes it and saves the fetch. The fetched one is kept in a local
  // that outlives the pointer to it; past this block root is not null.
  if (!root) {
    auto r = fetchRoot(ctx);
    if (!r.ok()) return base::Errorf("failed to write root certificate for %q: %w", name, r.error());
    fetched = std::move(r).value();
    root = &*fetched;
  }
  auto rootPEM = marshalX509Certificate({*root});
  if (!rootPEM.ok())
    return base::Errorf("failed to marshal root certificate for %q: %w", name, rootPEM.error());
  if (base::Error err = writeFileMode(paths.root, *rootPEM, *attrs))
    return base::Errorf("error writing root certificate for %q: %w", name, err);

  ::corvane::KeyFormat format = endpoint.key_info().format();
  if (format == ::corvane::PKCS12 || format == ::corvane::PKCS12_LEGACY) {
    // The bundle takes its key from signer and not from privateKey, so it can be made even when no
    // key file was written.
    auto bundle = marshalPKCS12Bundle(format, chain, signer, {*root});
    if (!bundle.ok()) return base::Errorf("error encoding PKCS #12 bundle: %w", bundle.error());
    pkcs12Paths p12 = pkcs12FilePaths();
    // Both files are staged before either replaces its predecessor, and a
    // bundle that cannot be put in place takes its password back: the
    // password on disk always opens the bundle on disk.
    std::optional<std::string> oldPassword;
    // A password file that cannot be read counts as absent, and a failed bundle then removes the
    // new password instead of restoring an old one.
    if (auto old = base::ReadFile(p12.password); old.ok()) oldPassword = std::move(*old);
    std::string_view pass(reinterpret_cast<const char*>(bundle->password.data()),
                          bundle->password.size());
    stagedFile passFile, bundleFile;
    if (base::Error err = passFile.Write(p12.password, pass, *attrs))
      return base::Errorf("error writing PKCS #12 password: %w", err);
    if (base::Error err = bundleFile.Write(p12.bundle, bundle->bundle, *attrs))
      return base::Errorf("error writing PKCS #12 bundle: %w", err);
    if (base::Error err = passFile.Commit())
      return base::Errorf("error writing PKCS #12 password: %w", err);
    if (base::Error err = bundleFile.Commit()) {
      if (oldPassword) {
        (void)writeFileMode(p12.password, *oldPassword, *attrs);
        base::WipeMemory(oldPassword->data(), oldPassword->size());
      } else {
        ::unlink(p12.password.c_str());
      }
      return base::Errorf("error writing PKCS #12 bundle: %w", err);
    }
    if (oldPassword) base::WipeMemory(oldPassword->data(), oldPassword->size());
    logged.push_back(slog::String("p12Name", p12.bundle));
  }

  logger.LogAttrs(ctx, slog::LevelInfo, "files written", logged);
  return nullptr;
}

base::Result<sshutil::SSHCertificate> Manager::diskSSHCertificate() const {
  std::string path = sshCertificatePath();
  KLEV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  // Only the first line is parsed. Without a newline the search gives npos and the whole text is
  // used.
  auto key = parseAuthorizedLine(std::string_view(text).substr(0, text.find('\n')));
  if (!key.ok()) return base::Errorf("failed parsing %q: %w", path, key.error());
  // Checked before the parse so that a plain public key at this path gets an error that says what
  // it is.
  if (!sshutil::IsCertificateType(key->type))
    return base::Errorf("%q holds an SSH public key of type %s, not an SSH certificate", path,
                        key->type);
  auto cert = sshutil::ParseCertificateWire(key->wire);
  if (!cert.ok()) return base::Errorf("failed parsing %q: %w", path, cert.error());
  return std::move(cert).value();
}

base::Result<keys::PublicKey> Manager::diskSSHCertificateKey() const {
  std::string path = sshCertificatePath();
  auto cert = diskSSHCertificate();
  if (!cert.ok()) return cert.error();
  // This is the key that the certificate certifies, not the key of the authority that signed it.
  auto pub = sshutil::CryptoPublicKey(cert->key);
  if (!pub.ok())
    return base::Errorf("unsupported public key type %s in %q", cert->key.type, path);
  return std::move(pub).value();
}

}  // namespace klev::endpoint
