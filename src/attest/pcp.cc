/*
 * Talks to the Windows platform crypto provider over NCrypt: it reads TPM details and EK
 * certificates, creates, opens and deletes persisted keys, and takes apart the binary blobs the
 * provider returns. The system calls made through pcpProcs share one process-wide table of
 * function pointers, which scopedPCPProcedures can swap for a while; its TPM services entry is
 * filled by loadTBS, which must run before that entry is used. openPCP gives a winPCP that owns
 * the provider handle, while the key handles it returns belong to the caller. Failed statuses are
 * named from a table where possible and otherwise worded by the system.
 */
#include "attest/pcp.h"

#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "internal/platform/certstore/folders.h"

namespace klev::attest {

namespace {

// The value as read little-endian, so the blob starts with the bytes 50 43 50 4D.
constexpr uint32_t kPCPKeyBlobMagic = 0x4D504350;  // "PCPM"
// NewAK passes this on as the key usage policy of the key it creates.
constexpr uint32_t kIdentityKeyUsage = 8;
// The most bytes of secret that ActivateCredential can read back.
constexpr size_t kActivationBufferSize = 256;

// Tbsi_GetDeviceInfo is not bound here. loadTBS adds it later, so code that calls it through the
// table has to call loadTBS first.
pcpProcedures BindProcedures() {
  pcpProcedures p;
  p.NCryptOpenStorageProvider = ncrypt::NCryptOpenStorageProvider;
  p.NCryptFreeObject = ncrypt::NCryptFreeObject;
  p.NCryptGetProperty = ncrypt::NCryptGetProperty;
  p.NCryptSetProperty = ncrypt::NCryptSetProperty;
  p.NCryptOpenKey = ncrypt::NCryptOpenKey;
  p.NCryptCreatePersistedKey = ncrypt::NCryptCreatePersistedKey;
  p.NCryptFinalizeKey = ncrypt::NCryptFinalizeKey;
  p.NCryptDeleteKey = ncrypt::NCryptDeleteKey;
  p.NCryptExportKey = ncrypt::NCryptExportKey;
  p.CertEnumCertificatesInStore = certstore::CertEnumCertificatesInStore;
  p.CertCloseStore = certstore::CertCloseStore;
  p.CertFreeCertificateContext = certstore::CertFreeCertificateContext;
  return p;
}

std::once_flag tbsOnce;

// Built on first use and deliberately not freed, so that cleanup code running at process exit can
// still look up a name.
const std::map<uint32_t, std::string_view>& ErrorTable() {
  static const auto* table = [] {
    auto* m = new std::map<uint32_t, std::string_view>;
    // Gives the names consecutive codes from the first one on: TPM_E_AUTHFAIL is 0x80280001 and
    // TPM_E_BADINDEX 0x80280002. Adding or dropping a name in the middle of a list shifts the
    // codes after it, so a gap in the codes needs a new run.
    auto run = [&](uint32_t first, std::initializer_list<std::string_view> names) {
      uint32_t code = first;
      for (std::string_view n : names) (*m)[code++] = n;
    };
    run(0x80280001, {"TPM_E_AUTHFAIL",
                     "TPM_E_BADINDEX",
                     "TPM_E_BAD_PARAMETER",
                     "TPM_E_AUDITFAILURE",
                     "TPM_E_CLEAR_DISABLED",
                     "TPM_E_DEACTIVATED",
                     "TPM_E_DISABLED",
                     "TPM_E_DISABLED_CMD",
                     "TPM_E_FAIL",
                     "TPM_E_BAD_ORDINAL",
                     "TPM_E_INSTALL_DISABLED",
                     "TPM_E_INVALID_KEYHANDLE",
                     "TPM_E_KEYNOTFOUND",
                     "TPM_E_INAPPROPRIATE_ENC",
                     "TPM_E_MIGRATEFAIL",
                     "TPM_E_INVALID_PCR_INFO",
                     "TPM_E_NOSPACE",
                     "TPM_E_NOSRK",
                     "TPM_E_NOTSEALED_BLOB",
                     "TPM_E_OWNER_SET",
                     "TPM_E_RESOURCES",
                     "TPM_E_SHORTRANDOM",
                     "TPM_E_SIZE",
                     "TPM_E_WRONGPCRVAL",
                     "TPM_E_BAD_PARAM_SIZE",
                     "TPM_E_SHA_THREAD",
                     "TPM_E_SHA_ERROR",
                     "TPM_E_FAILEDSELFTEST",
                     "TPM_E_AUTH2FAIL",
                     "TPM_E_BADTAG",
                     "TPM_E_IOERROR",
                     "TPM_E_ENCRYPT_ERROR",
                     "TPM_E_DECRYPT_ERROR",
                     "TPM_E_INVALID_AUTHHANDLE",
                     "TPM_E_NO_ENDORSEMENT",
                     "TPM_E_INVALID_KEYUSAGE",
                     "TPM_E_WRONG_ENTITYTYPE",
                     "TPM_E_INVALID_POSTINIT",
                     "TPM_E_INAPPROPRIATE_SIG",
                     "TPM_E_BAD_KEY_PROPERTY",
                     "TPM_E_BAD_MIGRATION",
                     "TPM_E_BAD_SCHEME",
                     "TPM_E_BAD_DATASIZE",
                     "TPM_E_BAD_MODE",
                     "TPM_E_BAD_PRESENCE",
                     "TPM_E_BAD_VERSION",
                     "TPM_E_NO_WRAP_TRANSPORT",
                     "TPM_E_AUDITFAIL_UNSUCCESSFUL",
                     "TPM_E_AUDITFAIL_SUCCESSFUL",
                     "TPM_E_NOTRESETABLE",
                     "TPM_E_NOTLOCAL",
                     "TPM_E_BAD_TYPE",
                     "TPM_E_INVALID_RESOURCE",
                     "TPM_E_NOTFIPS",
                     "TPM_E_INVALID_FAMILY",
                     "TPM_E_NO_NV_PERMISSION",
                     "TPM_E_REQUIRES_SIGN",
                     "TPM_E_KEY_NOTSUPPORTED",
                     "TPM_E_AUTH_CONFLICT",
                     "TPM_E_AREA_LOCKED"});
    // The run before ends at 0x8028003C with its 60th name. Codes from 0x8028003D to 0x80280048
    // have no entry, and maybeWinErr gives no name for them.
    run(0x80280049, {"TPM_E_NOOPERATOR", "TPM_E_RESOURCEMISSING", "TPM_E_DELEGATE_LOCK",
                     "TPM_E_DELEGATE_FAMILY", "TPM_E_DELEGATE_ADMIN",
                     "TPM_E_TRANSPORT_NOTEXCLUSIVE", "TPM_E_OWNER_CONTROL", "TPM_E_DAA_RESOURCES"});
    run(0x80280058, {"TPM_E_BAD_HANDLE", "TPM_E_BAD_DELEGATE", "TPM_E_BADCONTEXT",
                     "TPM_E_TOOMANYCONTEXTS", "TPM_E_MA_TICKET_SIGNATURE", "TPM_E_MA_DESTINATION",
                     "TPM_E_MA_SOURCE", "TPM_E_MA_AUTHORITY"});
    run(0x80280061, {"TPM_E_PERMANENTEK", "TPM_E_BAD_SIGNATURE", "TPM_E_NOCONTEXTSPACE"});
    run(0x80280400, {"TPM_E_COMMAND_BLOCKED", "TPM_E_INVALID_HANDLE", "TPM_E_DUPLICATE_VHANDLE",
                     "TPM_E_EMBEDDED_COMMAND_BLOCKED", "TPM_E_EMBEDDED_COMMAND_UNSUPPORTED"});
    run(0x80280800, {"TPM_E_RETRY", "TPM_E_NEEDS_SELFTEST", "TPM_E_DOING_SELFTEST",
                     "TPM_E_DEFEND_LOCK_RUNNING"});
    run(0x80284001, {"TBS_E_INTERNAL_ERROR",
                     "TBS_E_BAD_PARAMETER",
                     "TBS_E_INVALID_OUTPUT_POINTER",
                     "TBS_E_INVALID_CONTEXT",
                     "TBS_E_INSUFFICIENT_BUFFER",
                     "TBS_E_IOERROR",
                     "TBS_E_INVALID_CONTEXT_PARAM",
                     "TBS_E_SERVICE_NOT_RUNNING",
                     "TBS_E_TOO_MANY_TBS_CONTEXTS",
                     "TBS_E_TOO_MANY_RESOURCES",
                     "TBS_E_SERVICE_START_PENDING",
                     "TBS_E_PPI_NOT_SUPPORTED",
                     "TBS_E_COMMAND_CANCELED",
                     "TBS_E_BUFFER_TOO_LARGE",
                     "TBS_E_TPM_NOT_FOUND",
                     "TBS_E_SERVICE_DISABLED",
                     "TBS_E_NO_EVENT_LOG",
                     "TBS_E_ACCESS_DENIED",
                     "TBS_E_PROVISIONING_NOT_ALLOWED",
                     "TBS_E_PPI_FUNCTION_UNSUPPORTED",
                     "TBS_E_OWNERAUTH_NOT_FOUND",
                     "TBS_E_PROVISIONING_INCOMPLETE"});
    run(0x80290401,
        {"TPM_E_PCP_DEVICE_NOT_READY", "TPM_E_PCP_INVALID_HANDLE", "TPM_E_PCP_INVALID_PARAMETER",
         "TPM_E_PCP_FLAG_NOT_SUPPORTED", "TPM_E_PCP_NOT_SUPPORTED", "TPM_E_PCP_BUFFER_TOO_SMALL",
         "TPM_E_PCP_INTERNAL_ERROR", "TPM_E_PCP_AUTHENTICATION_FAILED",
         "TPM_E_PCP_AUTHENTICATION_IGNORED", "TPM_E_PCP_POLICY_NOT_FOUND",
         "TPM_E_PCP_PROFILE_NOT_FOUND", "TPM_E_PCP_VALIDATION_FAILED"});
    (*m)[0x80090009] = "NTE_BAD_FLAGS";
    (*m)[0x80090016] = "NTE_BAD_KEYSET";
    (*m)[0x80090026] = "NTE_INVALID_HANDLE";
    (*m)[0x80090027] = "NTE_INVALID_PARAMETER";
    (*m)[0x80090029] = "NTE_NOT_SUPPORTED";
    (*m)[0x80092004] = "CRYPT_E_NOT_FOUND";
    return m;
  }();
  return *table;
}

// The thread's last error as the system words it. The key storage leaves
// the last error alone, so a zero there says nothing: the status's own
// text stands in for it.
base::Error LastError(uint32_t status) {
  // Fetched before anything else, since other system calls can overwrite the thread's last error.
  uint32_t last = certstore::GetLastError();
  return certstore::SystemErr(last != 0 ? last : status);
}

// The error that goes with a status: the table's name, else the last error.
base::Error CallError(uint32_t status) {
  // An empty error from maybeWinErr tests false and means that the code has no name, not that the
  // call succeeded.
  if (base::Error named = maybeWinErr(status)) return named;
  return LastError(status);
}

// NCrypt takes NUL-terminated strings, so a name with a NUL inside would be cut there and could
// address another key. It is refused instead.
base::Result<std::u16string> UTF16(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return base::Errorf("text %q contains a NUL character", text);
  return certstore::UTF16FromString(text);
}

// Needs at least four bytes. The top byte is widened to unsigned before the shift, because 0x80 or
// more moved up 24 bits does not fit a signed int.
uint32_t LE32(std::span<const uint8_t> b) {
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The lowest byte goes first, the form in which createPCPKey sets numeric properties: 2048 becomes
// 00 08 00 00.
Bytes PutLE32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A reader over bytes with the end-of-data errors of a stream: "EOF" when
// nothing was left, "unexpected EOF" when only part of a value was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // Hands over exactly n bytes or fails. A null out skips the bytes, and n of zero succeeds even
  // at the end of the data. A short read uses up what was left, as a stream would, so the next
  // read of one or more bytes reports "EOF".
  base::Error Full(size_t n, Bytes* out) {
    if (n == 0) {
      if (out) out->clear();
      return {};
    }
    if (left() == 0) return base::New("EOF");
    if (left() < n) {
      pos_ = data_.size();
      return base::New("unexpected EOF");
    }
    if (out) out->assign(data_.begin() + pos_, data_.begin() + pos_ + n);
    pos_ += n;
    return {};
  }
  // Big-endian is the byte order of TPM structures; the provider's own blob header uses LE32
  // instead.
  base::Result<uint32_t> BE32() {
    Bytes b;
    KLEV_TRY(Full(4, &b));
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }
  base::Result<uint32_t> LE32() {
    Bytes b;
    KLEV_TRY(Full(4, &b));
    // Qualified because the plain name would find this member function and not the free one.
    return attest::LE32(b);
  }
  base::Result<uint16_t> BE16() {
    Bytes b;
    KLEV_TRY(Full(2, &b));
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  Bytes Rest() {
    Bytes out(data_.begin() + pos_, data_.end());
    pos_ = data_.size();
    return out;
  }
  size_t left() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  // An offset past the end is held at the end, so a bad one from a blob leads to an "EOF" on the
  // next read and not to an access outside the data.
  void Seek(size_t pos) { pos_ = std::min(pos, data_.size()); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace

// Returns a reference to the one shared table, so assigning to it changes the calls made from then
// on by all users of the table.
pcpProcedures& pcpProcs() {
  static pcpProcedures procs = BindProcedures();
  return procs;
}

// Binds the entry once per process. Later calls do nothing, so they leave alone a replacement that
// scopedPCPProcedures has installed.
void loadTBS() {
  std::call_once(tbsOnce, [] { pcpProcs().Tbsi_GetDeviceInfo = tbs::Tbsi_GetDeviceInfo; });
}

scopedPCPProcedures::scopedPCPProcedures(pcpProcedures procs) {
  // Bound first, so that the table put back holds the TPM services too.
  loadTBS();
  // The previous table is kept whole and put back by the destructor, so nested scopes must end in
  // the reverse order of their creation.
  saved_ = pcpProcs();
  pcpProcs() = std::move(procs);
}

scopedPCPProcedures::~scopedPCPProcedures() { pcpProcs() = std::move(saved_); }

// Only the low 32 bits are looked up, so a sign-extended 0xFFFFFFFF80280001 still finds
// TPM_E_AUTHFAIL. An unknown code gives an empty error, which callers must take as "no name" and
// replace with a message of their own.
base::Error maybeWinErr(uint64_t code) {
  const auto& table = ErrorTable();
  auto it = table.find(static_cast<uint32_t>(code & 0xFFFFFFFF));
  if (it == table.end()) return {};
  return base::Errorf("tpm or subsystem failure: %s", it->second);
}

size_t winErrTableSize() { return ErrorTable().size(); }

// Takes provider and key handles alike: winPCP::Close and the cleanup in createPCPKey both end
// here.
base::Error closeNCryptObject(NCRYPT_HANDLE handle) {
  SECURITY_STATUS st = pcpProcs().NCryptFreeObject(handle);
  if (st == 0) return {};
  if (base::Error named = maybeWinErr(st)) return named;
  return base::Errorf("NCryptFreeObject returned %X: %v", st, LastError(st));
}

// Asks twice: with no buffer to learn the size, then with a buffer of that size. An empty value is
// an error, so a successful result holds at least one byte.
base::Result<Bytes> getNCryptBufferProperty(NCRYPT_HANDLE handle, std::string_view property) {
  KLEV_ASSIGN_OR_RETURN(std::u16string name, UTF16(property));
  uint32_t size = 0;
  SECURITY_STATUS st = pcpProcs().NCryptGetProperty(handle, name.c_str(), nullptr, 0, &size, 0);
  if (st != 0)
    return base::Errorf("NCryptGetProperty returned %d,%X (%v) for key %q on size read", size, st,
                        CallError(st), property);
  if (size == 0)
    return base::Errorf("NCryptGetProperty returned an empty value for key %q", property);
  Bytes buf(size);
  uint32_t written = 0;
  st = pcpProcs().NCryptGetProperty(handle, name.c_str(), buf.data(), size, &written, 0);
  if (st != 0)
    return base::Errorf("NCryptGetProperty returned %X (%v) for key %q on data read", st,
                        CallError(st), property);
  return buf;
}

// Joins little-endian byte pairs up to the first NUL unit or the end of the data; an odd last byte
// is ignored. The bytes 41 00 42 00 00 00 give "AB".
std::string utf16ToString(std::span<const uint8_t> data) {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t u = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  return certstore::StringFromUTF16(units);
}

// The property's value is the handle of a certificate store, not certificate data. The store is
// walked, the DER bytes are copied out and the store is closed. An empty store gives an empty
// list, while a property that cannot be read is an error; EKCerts depends on that difference.
base::Result<std::vector<Bytes>> getPCPCerts(NCRYPT_PROV_HANDLE provider,
                                             std::string_view property) {
  KLEV_ASSIGN_OR_RETURN(std::u16string name, UTF16(property));
  uint8_t handleBytes[8] = {};
  uint32_t size = 0;
  SECURITY_STATUS st = pcpProcs().NCryptGetProperty(provider, name.c_str(), handleBytes,
                                                    sizeof handleBytes, &size, 0);
  if (st != 0) return base::Errorf("NCryptGetProperty returned %X, %v", st, LastError(st));
  uint64_t raw = 0;
  // Puts the handle together from its little-endian bytes. The buffer starts zeroed, so a handle
  // of only four bytes comes out right as well.
  for (int i = 7; i >= 0; --i) raw = raw << 8 | handleBytes[i];
  auto store = reinterpret_cast<certstore::HCERTSTORE>(static_cast<uintptr_t>(raw));
  // Closes the store on all the returns below, including the one for a certificate that is too
  // long.
  struct Closer {
    certstore::HCERTSTORE store;
    ~Closer() { pcpProcs().CertCloseStore(store, 0); }
  } closer{store};

  std::vector<Bytes> out;
  certstore::PCCERT_CONTEXT ctx = nullptr;
  // The enumeration frees the context passed in as the previous one, so a full walk leaves nothing
  // to free. Only leaving the loop early calls for freeing it by hand.
  while ((ctx = pcpProcs().CertEnumCertificatesInStore(store, ctx)) != nullptr) {
    // A certificate this long is not an EK certificate; it is refused
    // rather than cut short.
    if (ctx->cbCertEncoded > kMaxEKCertificateSize) {
      // Saved first, because the context must not be read once it has been freed.
      uint32_t length = ctx->cbCertEncoded;
      pcpProcs().CertFreeCertificateContext(ctx);
      return base::Errorf("certificate of %d bytes in %s is longer than the %d bytes allowed",
                          length, property, kMaxEKCertificateSize);
    }
    out.emplace_back(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
  }
  // A null context ends the loop both after the last certificate and on a failure.
  // CRYPT_E_NOT_FOUND marks the normal end; other codes are returned as errors. It has to be read
  // before another system call can change it.
  uint32_t last = certstore::GetLastError();
  if (last != certstore::CRYPT_E_NOT_FOUND) return certstore::SystemErr(last);
  return out;
}

// The blob holds a magic number and twelve 32-bit fields, all little-endian, then the public area
// and the private area back to back. Both are returned without the two-byte size that starts a
// TPM2B structure. The remaining lengths are read, so a truncated header is noticed, but are not
// used.
base::Result<std::pair<Bytes, Bytes>> decodeKeyBlob(std::span<const uint8_t> blob) {
  Reader r(blob);
  auto magic = r.LE32();
  if (!magic.ok()) return base::Errorf("failed to read header magic: %v", magic.error());
  if (*magic != kPCPKeyBlobMagic) return base::Errorf("invalid header magic %X", *magic);
  static constexpr const char* kFields[] = {"header size",
                                            "tpm type",
                                            "key flags",
                                            "length of public key",
                                            "length of private blob",
                                            "length of public migration blob",
                                            "length of private migration blob",
                                            "length of policy digest",
                                            "length of PCR binding",
                                            "length of PCR digest",
                                            "length of hostage import symmetric key",
                                            "length of hostage import private key"};
  uint32_t fields[12] = {};
  for (int i = 0; i < 12; ++i) {
    auto v = r.LE32();
    if (!v.ok()) return base::Errorf("failed to read %s: %v", kFields[i], v.error());
    fields[i] = *v;
    // Stops at the type, so a TPM 1.2 blob is reported as unsupported before its later fields are
    // looked at.
    if (i == 1 && *v == 1) return base::New("TPM 1.2 currently unsupported");
  }
  // The header size counts from the start of the blob, so a header longer than the 52 bytes read
  // so far is stepped over.
  r.Seek(fields[0]);
  Bytes pub, priv;
  if (base::Error err = r.Full(fields[3], &pub))
    return base::Errorf("failed to read public key: %v", err);
  if (base::Error err = r.Full(fields[4], &priv))
    return base::Errorf("failed to read private blob: %v", err);
  // Full accepts a length of zero, so a header can state fewer than two bytes and still get here.
  // Without this check, and the one for the private blob, dropping the size prefix would step past
  // the end.
  if (pub.size() < 2)
    return base::Errorf("failed to read public key: %v",
                        base::Errorf("%d bytes hold no TPM2B_PUBLIC", pub.size()));
  if (priv.size() < 2)
    return base::Errorf("failed to read private blob: %v",
                        base::Errorf("%d bytes hold no TPM2B_PRIVATE", priv.size()));
  return std::make_pair(Bytes(pub.begin() + 2, pub.end()), Bytes(priv.begin() + 2, priv.end()));
}

// Splits a TPM 1.2 identity binding into its public part and its signature. After 28 leading bytes
// the public part starts: 20 bytes, then the exponent and the key data, each behind a big-endian
// 32-bit size. What follows is the signature. The first pass only finds these borders, and a
// second read copies the public part.
base::Result<akProps> decodeAKProps12(std::span<const uint8_t> binding) {
  Reader r(binding);
  if (base::Error err = r.Full(28, nullptr))
    return base::Errorf("failed to decode public: %v", err);
  size_t pubStart = r.pos();
  if (base::Error err = r.Full(20, nullptr))
    return base::Errorf("failed to decode public: %v", err);
  auto expSize = r.BE32();
  if (!expSize.ok()) return base::Errorf("failed to decode exponentSize: %v", expSize.error());
  if (base::Error err = r.Full(*expSize, nullptr))
    return base::Errorf("failed to decode exp: %v", err);
  auto keySize = r.BE32();
  if (!keySize.ok()) return base::Errorf("failed to decode keyDataSize: %v", keySize.error());
  if (base::Error err = r.Full(*keySize, nullptr))
    return base::Errorf("failed to decode public: %v", err);
  akProps out;
  // Taken now, while the reader stands just behind the key data; the Seek below moves it away.
  out.RawSignature = r.Rest();
  // Goes back to copy the public part whole, size fields included. Its fixed share is 20 bytes
  // plus two sizes of 4, so an empty exponent and 256 bytes of key data make 284. It matches the
  // 28 bytes skipped at the start only by chance.
  r.Seek(pubStart);
  // Both sizes came from the binding and are below its length here.
  size_t pubLen = 28 + static_cast<size_t>(*expSize) + static_cast<size_t>(*keySize);
  if (base::Error err = r.Full(pubLen, &out.RawPublic))
    return base::Errorf("failed to decode public: %v", err);
  return out;
}

// A TPM 2.0 binding is three parts in this fixed order, each behind a big-endian 16-bit size, and
// then the signature up to the end. The sizes are not kept: 00 02 AA BB yields AA BB. A part of
// size zero is accepted and stays empty.
base::Result<akProps> decodeAKProps20(std::span<const uint8_t> binding) {
  Reader r(binding);
  akProps out;
  struct Part {
    const char* name;
    Bytes* into;
  } parts[] = {{"TPM2B_PUBLIC", &out.RawPublic},
               {"TPM2B_CREATION_DATA", &out.RawCreationData},
               {"TPM2B_ATTEST", &out.RawAttest}};
  for (const Part& p : parts) {
    auto size = r.BE16();
    if (!size.ok()) return base::Errorf("failed to decode %s.size: %v", p.name, size.error());
    if (base::Error err = r.Full(*size, p.into))
      return base::Errorf("failed to decode %s.data: %v", p.name, err);
  }
  out.RawSignature = r.Rest();
  return out;
}

// The returned object owns the provider handle. machineKey plays no part in opening the provider
// and is only handed on to the object.
base::Result<std::unique_ptr<winPCP>> openPCP(bool machineKey) {
  NCRYPT_PROV_HANDLE h = 0;
  SECURITY_STATUS st =
      pcpProcs().NCryptOpenStorageProvider(&h, ncrypt::MS_PLATFORM_CRYPTO_PROVIDER, 0);
  if (st != 0) {
    if (base::Error named = maybeWinErr(st)) return named;
    return LastError(st);
  }
  return std::make_unique<winPCP>(h, machineKey);
}

// A destructor cannot report a failure, so callers that want to see one must call Close
// themselves.
winPCP::~winPCP() { (void)Close(); }

// The member is cleared before the handle is freed, so a second Close, or the destructor after it,
// does nothing even if freeing failed.
base::Error winPCP::Close() {
  if (!hProv_) return {};
  NCRYPT_PROV_HANDLE h = hProv_;
  hProv_ = 0;
  return closeNCryptObject(h);
}

// Two values come from the provider as UTF-16 text and the device information from the TPM base
// services. The first failure ends the call, and no partial result is returned.
base::Result<windowsTPMInfo> winPCP::TPMInfo() {
  windowsTPMInfo info;
  auto platform = getNCryptBufferProperty(hProv_, "PCP_PLATFORM_TYPE");
  if (!platform.ok()) return base::Errorf("Failed to read PCP_PLATFORM_TYPE: %v", platform.error());
  info.Manufacturer = utf16ToString(*platform);
  auto version = getNCryptBufferProperty(hProv_, "PCP_PROVIDER_VERSION");
  if (!version.ok())
    return base::Errorf("Failed to read PCP_PROVIDER_VERSION: %v", version.error());
  info.PCPVersion = utf16ToString(*version);
  // Called before any probe loaded the TPM services: load them now.
  loadTBS();
  tbs::TBS_RESULT r = pcpProcs().Tbsi_GetDeviceInfo(sizeof info.TBSInfo, &info.TBSInfo);
  if (r != tbs::TBS_SUCCESS)
    return base::Errorf("Failed to call Tbsi_GetDeviceInfo: %v", LastError(r));
  return info;
}

namespace {

// Commands on the provider's own context, with the TPM kept for them.
class pcpCommandChannel final : public tpm2::Transport {
 public:
  explicit pcpCommandChannel(tbs::TBS_HCONTEXT context) : batch_(context), inner_(context) {}
  base::Result<tpm2::Bytes> Submit(std::span<const uint8_t> command) override {
    return inner_.Submit(command);
  }
  // The context belongs to the provider.
  base::Error Close() override { return {}; }

 private:
  // Declared before inner_, so it is built first and destroyed last: the batch covers the whole
  // life of the transport.
  tbs::Batch batch_;
  tbs::ContextTransport inner_;
};

}  // namespace

// The channel borrows the provider's context and its Close leaves that open, so it should be done
// with before this object closes the provider.
base::Result<std::unique_ptr<tpm2::Transport>> winPCP::TPMCommandInterface() {
  uint8_t buf[8] = {};
  uint32_t size = 0;
  SECURITY_STATUS st = pcpProcs().NCryptGetProperty(
      hProv_, ncrypt::NCRYPT_PCP_PLATFORMHANDLE_PROPERTY, buf, sizeof buf, &size, 0);
  if (st != 0)
    return base::Errorf("NCryptGetProperty for platform handle returned %X (%v)", st,
                        CallError(st));
  uint64_t context = 0;
  // The context is delivered as little-endian bytes in a zeroed buffer, like the store handle in
  // getPCPCerts.
  for (int i = 7; i >= 0; --i) context = context << 8 | buf[i];
  return std::unique_ptr<tpm2::Transport>(
      std::make_unique<pcpCommandChannel>(static_cast<tbs::TBS_HCONTEXT>(context)));
}

// Asks for the same property as TPMCommandInterface. On a key handle it gives the key's 32-bit
// handle inside the TPM, on the provider handle the command context.
base::Result<uint32_t> winPCP::TPMKeyHandle(NCRYPT_KEY_HANDLE key) {
  uint8_t buf[4] = {};
  uint32_t size = 0;
  SECURITY_STATUS st = pcpProcs().NCryptGetProperty(key, ncrypt::NCRYPT_PCP_PLATFORMHANDLE_PROPERTY,
                                                    buf, sizeof buf, &size, 0);
  if (st != 0)
    return base::Errorf("NCryptGetProperty for hKey platform handle returned %X (%v)", st,
                        CallError(st));
  return LE32(buf);
}

// Success also frees the handle, so the caller must neither use nor close it afterwards. After a
// failure the handle is still the caller's to close.
base::Error winPCP::DeleteKey(NCRYPT_KEY_HANDLE key) {
  SECURITY_STATUS st = pcpProcs().NCryptDeleteKey(key, 0);
  if (st != 0) return base::Errorf("nCryptDeleteKey returned %X: %v", st, LastError(st));
  return {};
}

// Joins the RSA and ECC certificates and asks for the general property only if both lists are
// empty. One certificate that does not parse fails the whole call.
base::Result<std::vector<Certificate>> winPCP::EKCerts() {
  KLEV_ASSIGN_OR_RETURN(std::vector<Bytes> certs, getPCPCerts(hProv_, "PCP_RSA_EKNVCERT"));
  // An error here is dropped, unlike one for the RSA property, so a provider that cannot answer
  // for ECC still yields its RSA certificates.
  if (auto ecc = getPCPCerts(hProv_, "PCP_ECC_EKNVCERT"); ecc.ok())
    certs.insert(certs.end(), ecc->begin(), ecc->end());
  if (certs.empty()) {
    auto any = getPCPCerts(hProv_, "PCP_EKNVCERT");
    if (!any.ok()) return base::Errorf("Failed to read PCP_EKNVCERT: %v", any.error());
    certs = std::move(*any);
  }
  std::vector<Certificate> out;
  for (const Bytes& der : certs) {
    KLEV_ASSIGN_OR_RETURN(Certificate c, ParseEKCertificate(der));
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<Bytes> winPCP::EKPub() { return getNCryptBufferProperty(hProv_, "PCP_EKPUB"); }

// Creates the key, sets its properties, finalizes it and exports its blob to get the public and
// private areas. A length or usage of zero leaves that property unset. On success the caller owns
// the handle in the result; on failure it has already been released.
base::Result<pcpKey> createPCPKey(NCRYPT_PROV_HANDLE provider, const std::string& name,
                                  std::u16string_view algorithm, uint32_t length, uint32_t usage,
                                  const pcpKeyPolicy& policy) {
  auto callError = policy.callError ? policy.callError : CallError;
  KLEV_ASSIGN_OR_RETURN(std::u16string keyName, UTF16(name));
  // The call needs a NUL-terminated string, which a string_view does not promise.
  std::u16string alg(algorithm);
  NCRYPT_KEY_HANDLE hKey = 0;
  auto& procs = pcpProcs();
  SECURITY_STATUS st = procs.NCryptCreatePersistedKey(provider, &hKey, alg.c_str(), keyName.c_str(),
                                                      0, policy.scope);
  // The error is wrapped with %w so that NewAK can recognise it with base::Is. Without namedExists
  // the status falls through to the general message.
  if (st == ncrypt::NTE_EXISTS && policy.namedExists)
    return base::Errorf("NCryptCreatePersistedKey returned 0x%X: %w", st, errPersistedKeyExists);
  if (st != 0) return base::Errorf("NCryptCreatePersistedKey returned %X: %v", st, callError(st));

  // The handle goes on every failure from here; a key that was finalized
  // goes with it when the policy says so (left persisted under its name,
  // the next attempt meets the already-exists error).
  struct Release {
    NCRYPT_KEY_HANDLE h;
    // Cleared just before the successful return, when the handle passes to the caller.
    bool armed = true;
    // Tells the destructor to delete the key, not merely close its handle. If deleting fails, the
    // handle is closed after all.
    bool persisted = false;
    ~Release() {
      if (!armed) return;
      // A deleted key's handle is freed with it.
      if (persisted && pcpProcs().NCryptDeleteKey(h, 0) == 0) return;
      (void)closeNCryptObject(h);
    }
  } release{hKey};

  // Properties have to be set before NCryptFinalizeKey, which generates the key with them.
  if (length != 0) {
    Bytes v = PutLE32(length);
    st = procs.NCryptSetProperty(hKey, ncrypt::NCRYPT_LENGTH_PROPERTY, v.data(), 4, 0);
    if (st != 0)
      return base::Errorf("NCryptSetProperty (Length) returned %X: %v", st, callError(st));
  }
  if (usage != 0) {
    Bytes v = PutLE32(usage);
    st =
        procs.NCryptSetProperty(hKey, ncrypt::NCRYPT_PCP_KEY_USAGE_POLICY_PROPERTY, v.data(), 4, 0);
    if (st != 0)
      return base::Errorf("NCryptSetProperty (PCP KeyUsage Policy) returned %X: %v", st,
                          callError(st));
  }
  st = procs.NCryptFinalizeKey(hKey, 0);
  if (st != 0) return base::Errorf("NCryptFinalizeKey returned %X: %v", st, callError(st));
  // Until finalizing succeeds nothing is stored under the name and closing the handle is enough.
  // From here on the stored key must be deleted to leave no trace.
  release.persisted = policy.deleteOnFailure;

  uint32_t size = 0;
  st = procs.NCryptExportKey(hKey, 0, ncrypt::NCRYPT_OPAQUETRANSPORT_BLOB, nullptr, nullptr, 0,
                             &size, 0);
  if (st != 0)
    return base::Errorf("NCryptGetProperty for hKey blob original query returned %X (%v)", st,
                        callError(st));
  if (size == 0)
    return base::Errorf("NCryptGetProperty for hKey blob original query returned %X (%v)", st,
                        base::New("an empty key blob"));
  Bytes blob(size);
  st = procs.NCryptExportKey(hKey, 0, ncrypt::NCRYPT_OPAQUETRANSPORT_BLOB, nullptr, blob.data(),
                             size, &size, 0);
  if (st != 0)
    return base::Errorf("NCryptGetProperty for hKey blob returned %X (%v)", st, callError(st));
  // Cuts the blob to what the second call reported; the minimum keeps a larger figure from padding
  // it with zeros.
  blob.resize(std::min<size_t>(size, blob.size()));
  auto areas = decodeKeyBlob(blob);
  if (!areas.ok()) return base::Errorf("decodeKeyBlob failed: %v", areas.error());
  // Has to stay behind the last step that can fail, or the handle would leak on that path.
  release.armed = false;
  return pcpKey{hKey, std::move(areas->first), std::move(areas->second)};
}

// Chooses the provider's algorithm name and the length createPCPKey should set. For ECDSA the name
// already fixes the curve, so the length is 0 and the property stays unset. An RSA size of 0
// likewise leaves the length to the provider.
base::Result<std::pair<std::u16string_view, uint32_t>> pcpKeyAlgorithm(std::string_view algorithm,
                                                                       int size) {
  using Choice = std::pair<std::u16string_view, uint32_t>;
  if (algorithm == kAlgorithmRSA) {
    // Checked before the cast, which would turn -1 into 4294967295.
    if (size < 0) return base::Errorf("unsupported RSA key size: %v", size);
    return Choice{ncrypt::NCRYPT_RSA_ALGORITHM, static_cast<uint32_t>(size)};
  }
  if (algorithm == kAlgorithmECDSA) {
    switch (size) {
      case 256:
        return Choice{ncrypt::NCRYPT_ECDSA_P256_ALGORITHM, 0};
      case 384:
        return Choice{ncrypt::NCRYPT_ECDSA_P384_ALGORITHM, 0};
      case 521:
        return Choice{ncrypt::NCRYPT_ECDSA_P521_ALGORITHM, 0};
      default:
        return base::Errorf("unsupported ECDSA key size: %v", size);
    }
  }
  return base::Errorf("unsupported algorithm type: %q", algorithm);
}

// Keys made here use this object's scope, and a name already taken comes back as
// errPersistedKeyExists.
base::Result<pcpKey> winPCP::newKey(const std::string& name, std::u16string_view algorithm,
                                    uint32_t length, uint32_t usage) {
  return createPCPKey(hProv_, name, algorithm, length, usage,
                      {.scope = scopeFlag(), .callError = CallError, .namedExists = true});
}

// Creates a 2048-bit RSA key, or opens the existing key if the name is taken, so repeated calls
// with one name lead to the same persisted key. Only the handle is passed on; AKProperties reads
// the public data from the key later.
base::Result<NCRYPT_KEY_HANDLE> winPCP::NewAK(const std::string& name) {
  auto key = newKey(name, ncrypt::NCRYPT_RSA_ALGORITHM, 2048, kIdentityKeyUsage);
  if (!key.ok()) {
    if (base::Is(key.error(), errPersistedKeyExists)) return LoadKeyByName(name);
    return key.error();
  }
  return key->handle;
}

// Passes no usage policy. Unlike NewAK, it reports an existing name as an error and does not open
// that key.
base::Result<pcpKey> winPCP::NewKey(const std::string& name, const KeyConfig& config) {
  KLEV_ASSIGN_OR_RETURN(auto choice, pcpKeyAlgorithm(config.Algorithm, config.Size));
  return newKey(name, choice.first, choice.second, 0);
}

// The property serves both TPM versions, so the first bytes of the value decide. A TPM 1.2 binding
// starts with 01 01 00 00; read as TPM 2.0, that would be a public area of 257 bytes whose
// algorithm is 0.
base::Result<akProps> winPCP::AKProperties(NCRYPT_KEY_HANDLE key) {
  KLEV_ASSIGN_OR_RETURN(Bytes binding, getNCryptBufferProperty(key, "PCP_TPM12_IDBINDING"));
  // The test below reads four bytes by index.
  if (binding.size() < 4)
    return base::Errorf("identity binding of %d bytes is too short", binding.size());
  if (binding[0] == 1 && binding[1] == 1 && binding[2] == 0 && binding[3] == 0)
    return decodeAKProps12(binding);
  return decodeAKProps20(binding);
}

// Looks in the same scope that newKey creates in. The caller owns the handle returned.
base::Result<NCRYPT_KEY_HANDLE> winPCP::LoadKeyByName(const std::string& name) {
  KLEV_ASSIGN_OR_RETURN(std::u16string keyName, UTF16(name));
  NCRYPT_KEY_HANDLE hKey = 0;
  SECURITY_STATUS st = pcpProcs().NCryptOpenKey(hProv_, &hKey, keyName.c_str(), 0, scopeFlag());
  if (st != 0) {
    if (base::Error named = maybeWinErr(st)) return named;
    return base::Errorf("NCryptOpenKey returned HRESULT 0x%X: %v", st, LastError(st));
  }
  return hKey;
}

// Writing the property hands the blob to the key for activation, and reading the same property
// then fetches the recovered secret. The two calls must stay in this order and use the same key
// handle.
base::Result<Bytes> winPCP::ActivateCredential(NCRYPT_KEY_HANDLE key,
                                               std::span<const uint8_t> blob) {
  if (blob.empty()) return base::New("empty activation blob");
  SECURITY_STATUS st =
      pcpProcs().NCryptSetProperty(key, ncrypt::NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY, blob.data(),
                                   static_cast<uint32_t>(blob.size()), 0);
  if (st != 0)
    return base::Errorf("NCryptSetProperty returned %X (%v) for key activation", st, CallError(st));
  Bytes secret(kActivationBufferSize);
  uint32_t size = 0;
  st = pcpProcs().NCryptGetProperty(key, ncrypt::NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY,
                                    secret.data(), kActivationBufferSize, &size, 0);
  if (st != 0)
    return base::Errorf("NCryptGetProperty returned %X (%v) for key activation", st, CallError(st));
  // Drops the unused end of the buffer: a 32-byte secret leaves 32 of the 256 bytes.
  secret.resize(std::min<size_t>(size, kActivationBufferSize));
  return secret;
}

}  // namespace klev::attest
