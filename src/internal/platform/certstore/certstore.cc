/*
 * Implements certificate stores in the manner of the Windows CryptoAPI, on folders of files or in
 * memory. Callers hold raw pointers as handles; a process-wide table maps them to shared objects,
 * so an object in use outlives the closing of its handle. A store is a list of parts, each with
 * its entries in order of sequence number, and a context ties one entry to its store. Folder
 * entries are listed at the open and read when a walk needs them, while changes go to the folder
 * first and then to memory. Where locks nest, the store's mutex is taken before an entry's.
 */
#include "internal/platform/certstore/certstore.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/percent.h"
#include "internal/platform/certstore/folders.h"
#include "internal/platform/certstore/storefolder.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::certstore {
namespace {

using internal::Bytes;
using internal::Folder;
using internal::Record;
using internal::Thumbprint;

// One code for each thread, so a failure on one thread does not disturb what another reads.
thread_local uint32_t last_error = 0;

// Long enough for any name a caller means; a text without a NUL before it is
// refused rather than read on.
constexpr size_t kMaxTextUnits = 32767;
// Upper limit for a friendly name or description: 65536 bytes pass, 65537 are refused.
constexpr size_t kMaxPropertyBytes = 1u << 16;

// Records the code and hands back the caller's failure value, so that a refusal fits in one return
// statement for bool, handle and context results alike.
template <class T>
T Fail(uint32_t code, T value) {
  last_error = code;
  return value;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Parses exactly one certificate. d2i_X509 stops at the end of the structure and leaves p there,
// so any bytes after it make p differ from the end and the input is refused.
X509Ptr ParseDER(const uint8_t* der, size_t size) {
  const unsigned char* p = der;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!x || p != der + size) return nullptr;
  return x;
}

// One certificate: in a store, or behind a free context.
struct Entry {
  // A store's entry is listed at the open and read when first needed; the
  // owning store's mutex guards der until then, and it never changes after.
  std::shared_ptr<const Bytes> der;
  // SHA-1 of the DER. It is known from the listing before the file is read, which lets a find by
  // thumbprint skip the reading.
  Thumbprint thumb{};

  // Guarded by the owning store's mutex; meaningless for a free entry.
  size_t part = 0;
  // Position within the part; walks continue from this number. It can change when the entry is
  // written again after its file was removed.
  uint64_t seq = 0;
  std::string file;

  // Taken after the owning store's mutex when both are needed, never before it.
  std::mutex mu;  // guards what follows
  std::map<uint32_t, Bytes> props;
  bool facts_known = false;
  std::string issuer_folded;  // the issuer's values joined by ", ", folded
  Bytes key_id;               // subject key identifier, or SHA-1 of the key

  // Works out the issuer text and key identifier once, on the first search that needs them. The
  // flag is set before parsing, so a certificate that does not parse is not tried again and keeps
  // empty facts.
  void LearnFacts() {  // with mu held
    if (facts_known) return;
    facts_known = true;
    X509Ptr x = ParseDER(der->data(), der->size());
    if (!x) return;
    std::string text;
    const X509_NAME* issuer = X509_get_issuer_name(x.get());
    int last_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(issuer); ++i) {
      const X509_NAME_ENTRY* ne = X509_NAME_get_entry(issuer, i);
      int set = X509_NAME_ENTRY_set(ne);
      // Values of the same relative name share a set number and are joined by " + ", others by ",
      // ". CN=Web CA and O=Example in separate sets give "Web CA, Example", folded below.
      if (i > 0) text += set == last_set ? " + " : ", ";
      last_set = set;
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(ne));
      // A failed conversion returns a negative length and leaves utf8 null; the value is then left
      // out, and freeing null does nothing.
      if (n > 0) text.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
    issuer_folded = FoldCase(text);
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get())) {
      key_id.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    } else if (const ASN1_BIT_STRING* pub = X509_get0_pubkey_bitstr(x.get())) {
      // Without the extension, the hash covers only the content of the key's bit string, not its
      // tag, length or algorithm. This is the usual way to derive a key identifier.
      Thumbprint t = internal::SHA1Of(ASN1_STRING_get0_data(pub),
                                      static_cast<size_t>(ASN1_STRING_length(pub)));
      key_id.assign(t.begin(), t.end());
    }
  }
};

// One source of entries within a store. Its index in Store::parts is copied into each entry's part
// field, so parts must not be reordered.
struct Part {
  std::unique_ptr<Folder> folder;  // none for a memory store
  bool writable = true;
  std::vector<std::shared_ptr<Entry>> entries;  // by seq
};

// Part 0 is the store's own and the one that additions go to. A second part exists only for the
// current user's root store, which also shows the machine's roots.
struct Store {
  std::mutex mu;  // guards parts and the placement fields of their entries
  std::vector<Part> parts;
  uint64_t next_memory_seq = 1;
};

// What a PCCERT_CONTEXT really points into: the address of ctx is the handle. The shared entry
// keeps the encoded bytes valid, and the shared store keeps working after its handle is closed,
// for as long as the context is open.
struct ContextObject {
  CERT_CONTEXT ctx{};
  std::shared_ptr<Store> store;  // none for a free context
  std::shared_ptr<Entry> entry;
};

// The open handles. Every call looks its handle up here first, so that a
// stale or made-up handle is refused instead of dereferenced.
struct Handles {
  std::mutex mu;
  // Keyed by the address of the object held. The table's own reference keeps that address from
  // being reused while the handle is open.
  std::unordered_map<const void*, std::shared_ptr<Store>> stores;
  std::unordered_map<const CERT_CONTEXT*, std::shared_ptr<ContextObject>> contexts;
};

Handles& handles() {
  static auto* h = new Handles();  // never destroyed: calls may come during exit
  return *h;
}

// Returns a shared reference, so the store survives the call even when another thread closes its
// handle meanwhile.
std::shared_ptr<Store> FindStore(HCERTSTORE s) {
  auto& h = handles();
  std::lock_guard lock(h.mu);
  auto it = h.stores.find(s);
  return it == h.stores.end() ? nullptr : it->second;
}

std::shared_ptr<ContextObject> FindContext(PCCERT_CONTEXT c) {
  auto& h = handles();
  std::lock_guard lock(h.mu);
  auto it = h.contexts.find(c);
  return it == h.contexts.end() ? nullptr : it->second;
}

// Removes the context from the open handles; false when it was not open.
bool ReleaseContext(PCCERT_CONTEXT c) {
  std::shared_ptr<ContextObject> obj;  // destroyed after the lock is released
  auto& h = handles();
  std::lock_guard lock(h.mu);
  auto it = h.contexts.find(c);
  if (it == h.contexts.end()) return false;
  obj = std::move(it->second);
  h.contexts.erase(it);
  return true;
}

// Opens a new context on an entry and returns its handle. The entry must have been read, since der
// is dereferenced here. Every call makes a separate object, so each returned context needs its own
// release.
PCCERT_CONTEXT NewContext(const std::shared_ptr<Store>& store, HCERTSTORE handle,
                          std::shared_ptr<Entry> entry) {
  auto obj = std::make_shared<ContextObject>();
  obj->store = store;
  obj->entry = std::move(entry);
  obj->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // May point straight into the entry: der is not replaced once it is set, and the context holds
  // the entry.
  obj->ctx.pbCertEncoded = obj->entry->der->data();
  obj->ctx.cbCertEncoded = static_cast<uint32_t>(obj->entry->der->size());
  obj->ctx.hCertStore = handle;
  auto& h = handles();
  std::lock_guard lock(h.mu);
  h.contexts.emplace(&obj->ctx, obj);
  return &obj->ctx;
}

// Escapes a folded store name into one path element: letters, digits, "-",
// "_" and inner "." stay, every other byte becomes %XX.
std::optional<std::string> EscapeStoreName(std::string_view folded) {
  if (folded.empty()) return std::nullopt;
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  auto inner = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  };
  // The first character may not be a plain dot, so names such as "." and ".." cannot climb out of
  // the folder, and a slash is escaped anywhere. "my store" becomes "my%20store".
  std::string out = base::PercentEncodeUnless(folded.substr(0, 1), plain) +
                    base::PercentEncodeUnless(folded.substr(1), inner);
  // Checked after escaping, which can triple the length; 255 bytes is the usual limit for one file
  // name.
  if (out.size() > 255) return std::nullopt;
  return out;
}

std::shared_ptr<Entry> EntryFrom(uint64_t seq, std::string file, Thumbprint thumb, Record rec,
                                 size_t part) {
  auto e = std::make_shared<Entry>();
  e->der = std::make_shared<const Bytes>(std::move(rec.der));
  e->thumb = thumb;
  e->props = std::move(rec.props);
  e->part = part;
  e->seq = seq;
  e->file = std::move(file);
  return e;
}

// Creates entries that know only their name, number and thumbprint; der stays null until
// EnsureRead. The index must be the place the part will take in Store::parts.
void ListPart(Part& part, size_t index) {
  for (auto& listed : part.folder->ListEntries()) {
    auto e = std::make_shared<Entry>();
    e->thumb = listed.thumb;
    e->part = index;
    e->seq = listed.seq;
    e->file = std::move(listed.name);
    part.entries.push_back(std::move(e));
  }
}

// Reads an entry's contents when they are not known yet (with the store's
// mutex held); false when the file is gone or damaged.
bool EnsureRead(Part& part, Entry& e) {
  if (e.der) return true;
  auto rec = part.folder->ReadEntry(internal::Listed{e.seq, e.thumb, e.file});
  if (!rec) return false;
  e.der = std::make_shared<const Bytes>(std::move(rec->der));
  // der is guarded by the store's mutex, but props by the entry's own, as contexts read them
  // without locking the store.
  std::lock_guard lock(e.mu);
  e.props = std::move(rec->props);
  return true;
}

// Reads every entry not read yet; those that cannot be read are left out.
void ReadAll(Store& s) {
  for (auto& part : s.parts) {
    // Entries of a memory part have their contents from the start.
    if (!part.folder) continue;
    std::erase_if(part.entries,
                  [&](const std::shared_ptr<Entry>& e) { return !EnsureRead(part, *e); });
  }
}

struct Location {
  std::filesystem::path root;
  bool machine = false;
  std::optional<internal::Identity> as;
};

std::optional<internal::Identity> IdentityOf(uid_t uid) {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // An unknown user is no error for getpwuid_r: it returns 0 and leaves out null, so both are
  // checked.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return internal::Identity{uid, out->pw_gid};
}

HCERTSTORE Register(std::shared_ptr<Store> store) {
  auto& h = handles();
  std::lock_guard lock(h.mu);
  // The address is taken before the pointer is moved into the table.
  HCERTSTORE handle = store.get();
  h.stores.emplace(handle, std::move(store));
  return handle;
}

// Opens a store kept in a folder. The location flag picks the root folder, the folded and escaped
// name picks the store below it, and the entries are listed but not yet read. Every refusal sets
// the error code and returns null.
HCERTSTORE OpenSystemStore(uint32_t flags, const char16_t* store_name) {
  uint32_t location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
  bool read_only = flags & CERT_STORE_READONLY_FLAG;
  // Any flag besides the location and read-only is refused rather than ignored.
  if ((flags & ~(CERT_SYSTEM_STORE_LOCATION_MASK | CERT_STORE_READONLY_FLAG)) != 0)
    return Fail<HCERTSTORE>(E_INVALIDARG, nullptr);
  auto units = UTF16Length(store_name, kMaxTextUnits);
  if (!units || *units == 0) return Fail<HCERTSTORE>(E_INVALIDARG, nullptr);
  std::string name = StringFromUTF16(std::u16string_view(store_name, *units));

  Location loc;
  switch (location) {
    case CERT_SYSTEM_STORE_LOCAL_MACHINE:
      loc.root = ProgramDataDir();
      loc.machine = true;
      break;
    case CERT_SYSTEM_STORE_CURRENT_USER: {
      auto dir = LocalAppDataDir();
      if (!dir.ok()) return Fail<HCERTSTORE>(ERROR_FILE_NOT_FOUND, nullptr);
      loc.root = *dir;
      break;
    }
    case CERT_SYSTEM_STORE_USERS: {
      // For this location the name carries the user: the text before the first backslash is the
      // SID and the rest is the store, so "SID\My" opens My of that user.
      size_t slash = name.find('\\');
      if (slash == std::string::npos) return Fail<HCERTSTORE>(ERROR_FILE_NOT_FOUND, nullptr);
      auto uid = UIDForSID(std::string_view(name).substr(0, slash));
      if (!uid) return Fail<HCERTSTORE>(ERROR_FILE_NOT_FOUND, nullptr);
      name = name.substr(slash + 1);
      auto dir = LocalAppDataDirOf(*uid);
      if (!dir.ok()) return Fail<HCERTSTORE>(ERROR_FILE_NOT_FOUND, nullptr);
      loc.root = *dir;
      // Only root opening another user's store passes that user's identity on to the folder. If
      // the user's group cannot be looked up, the open fails instead of going on without an
      // identity.
      if (*uid != geteuid() && geteuid() == 0) {
        loc.as = IdentityOf(*uid);
        if (!loc.as) return Fail<HCERTSTORE>(ERROR_FILE_NOT_FOUND, nullptr);
      }
      break;
    }
    default:
      return Fail<HCERTSTORE>(E_INVALIDARG, nullptr);
  }

  // Folding first makes "My" and "MY" name the same folder.
  std::string folded = FoldCase(name);
  auto escaped = EscapeStoreName(folded);
  if (!escaped) return Fail<HCERTSTORE>(E_INVALIDARG, nullptr);

  auto store = std::make_shared<Store>();
  uint32_t code = 0;
  Part own;
  own.folder = Folder::Open(loc.root, loc.machine, *escaped, !read_only, loc.as, &code);
  if (!own.folder) return Fail<HCERTSTORE>(code, nullptr);
  own.writable = !read_only;
  ListPart(own, 0);
  store->parts.push_back(std::move(own));

  // The current user's trusted roots include the machine's, read-only.
  if (location == CERT_SYSTEM_STORE_CURRENT_USER && folded == "root") {
    Part machine;
    // A machine folder that cannot be opened is no failure; the user's own roots are then shown
    // alone.
    uint32_t ignored = 0;
    machine.folder = Folder::Open(ProgramDataDir(), true, *escaped, false, std::nullopt, &ignored);
    if (machine.folder) {
      machine.writable = false;
      ListPart(machine, 1);
      auto& mine = store->parts[0].entries;
      // A certificate present in both parts is shown once, as the user's entry, which can be
      // changed. Thumbprints are enough for this, so no file has to be read.
      std::erase_if(machine.entries, [&](const std::shared_ptr<Entry>& m) {
        return std::any_of(mine.begin(), mine.end(),
                           [&](const std::shared_ptr<Entry>& e) { return e->thumb == m->thumb; });
      });
      store->parts.push_back(std::move(machine));
    }
  }
  return Register(std::move(store));
}

struct BlobMatch {
  const uint8_t* data;
  size_t size;
};

// Compares only the thumbprint, so it also works on entries not read yet. A value of any other
// length than the thumbprint's matches nothing.
bool MatchThumb(Entry& e, const void* arg) {
  const auto* m = static_cast<const BlobMatch*>(arg);
  return m->size == e.thumb.size() && std::memcmp(m->data, e.thumb.data(), m->size) == 0;
}

// Needs the certificate itself, so the entry must have been read before; Walk sees to that.
bool MatchKeyId(Entry& e, const void* arg) {
  const auto* m = static_cast<const BlobMatch*>(arg);
  std::lock_guard lock(e.mu);
  e.LearnFacts();
  return e.key_id.size() == m->size && std::memcmp(e.key_id.data(), m->data, m->size) == 0;
}

// Looks for the text anywhere in the issuer. The needle must already be folded: "web ca" is found
// in "web ca, example", "Web CA" would not be. An empty needle matches every entry.
bool MatchIssuer(Entry& e, const void* arg) {
  const auto* needle = static_cast<const std::string*>(arg);
  std::lock_guard lock(e.mu);
  e.LearnFacts();
  return e.issuer_folded.find(*needle) != std::string::npos;
}

// The position after (part, seq) in store order.
std::shared_ptr<Entry> NextAfter(Store& s, const Entry* prev, bool (*match)(Entry&, const void*),
                                 const void* arg) {
  size_t part = 0;
  uint64_t seq = 0;
  bool from_start = prev == nullptr;
  if (prev) {
    // The walk goes on from a position and not from the entry itself, so it survives the deletion
    // of prev. With entries 1, 3 and 4 and prev at 3, removing 3 still leads to 4.
    part = prev->part;
    seq = prev->seq;
  }
  for (size_t p = part; p < s.parts.size(); ++p) {
    auto& entries = s.parts[p].entries;
    auto it = entries.begin();
    if (!from_start && p == part) {
      // Finds the first entry with a larger number, which requires the entries to be sorted by
      // seq. Parts after the first one visited start at their beginning.
      it = std::upper_bound(entries.begin(), entries.end(), seq,
                            [](uint64_t v, const std::shared_ptr<Entry>& e) { return v < e->seq; });
    }
    for (; it != entries.end(); ++it) {
      if (!match || match(**it, arg)) return *it;
    }
  }
  return nullptr;
}

// Checks prev before a walk: it must be a context of this store.
bool CheckPrev(const std::shared_ptr<Store>& store, PCCERT_CONTEXT prev,
               std::shared_ptr<ContextObject>& out) {
  if (!prev) return true;
  out = FindContext(prev);
  // Compares the store objects, so a context of another store, or a free one, is refused.
  return out && out->store == store;
}

// The common path of enumeration and search: checks the handles, finds the next matching entry
// under the store's mutex and wraps it in a new context. It returns null with CRYPT_E_NOT_FOUND at
// the end.
PCCERT_CONTEXT Walk(HCERTSTORE handle, PCCERT_CONTEXT prev, bool (*match)(Entry&, const void*),
                    const void* arg) {
  auto store = FindStore(handle);
  if (!store) return Fail<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE, nullptr);
  std::shared_ptr<ContextObject> prev_obj;
  if (!CheckPrev(store, prev, prev_obj)) return Fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
  std::shared_ptr<Entry> next;
  {
    std::lock_guard lock(store->mu);
    // A find by thumbprint needs the names only; every other walk reads the
    // whole store at once, so that it sees the store as one moment left it.
    if (match != MatchThumb) ReadAll(*store);
    const Entry* after = prev_obj ? prev_obj->entry.get() : nullptr;
    // A thumbprint match may turn out to be unreadable. It is then dropped from the part and the
    // search repeated from the same position; each round removes an entry, so the loop ends.
    while ((next = NextAfter(*store, after, match, arg)) != nullptr) {
      Part& part = store->parts[next->part];
      if (!part.folder || EnsureRead(part, *next)) break;
      std::erase_if(part.entries, [&](const auto& e) { return e == next; });
    }
  }
  // prev is consumed both when an entry is found and at the end of the walk, so the caller must
  // not free it then. When the store handle or prev itself was refused above, it stays open.
  if (prev) ReleaseContext(prev);
  if (!next) return Fail<PCCERT_CONTEXT>(CRYPT_E_NOT_FOUND, nullptr);
  return NewContext(store, handle, std::move(next));
}

// The key link as the file keeps it: provider type, flags, key spec, then
// the two names as (length in units or 0xFFFFFFFF for none, UTF-16LE).
void PutU32(Bytes& out, uint32_t v) {
  // Lowest byte first, whatever the machine's order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
bool GetU32(const Bytes& in, size_t& off, uint32_t& v) {
  // The first test keeps the subtraction from wrapping around when off lies past the end.
  if (off > in.size() || in.size() - off < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[off + i]) << (8 * i);
  off += 4;
  return true;
}
constexpr uint32_t kNoText = 0xFFFFFFFF;

bool PutText(Bytes& out, const char16_t* text) {
  if (!text) {
    // No text and an empty text stay distinct: null is written as the marker, an empty text as
    // length 0.
    PutU32(out, kNoText);
    return true;
  }
  auto n = UTF16Length(text, kMaxTextUnits);
  if (!n) return false;
  PutU32(out, static_cast<uint32_t>(*n));
  // The length above counts units, not bytes, and no NUL is written. "web" gives 3 in four bytes,
  // then 77 00 65 00 62 00.
  for (size_t i = 0; i < *n; ++i) {
    out.push_back(static_cast<uint8_t>(text[i] & 0xFF));
    out.push_back(static_cast<uint8_t>(text[i] >> 8));
  }
  return true;
}

struct KeyLink {
  uint32_t prov_type = 0, flags = 0, key_spec = 0;
  std::optional<std::u16string> container, provider;
};

// Reads back what EncodeProperty wrote for a key link. The bytes come from a file, so every length
// is checked before use, and anything malformed gives no link at all.
std::optional<KeyLink> DecodeKeyLink(const Bytes& in) {
  KeyLink k;
  size_t off = 0;
  if (!GetU32(in, off, k.prov_type) || !GetU32(in, off, k.flags) || !GetU32(in, off, k.key_spec))
    return std::nullopt;
  for (auto* text : {&k.container, &k.provider}) {
    uint32_t n = 0;
    if (!GetU32(in, off, n)) return std::nullopt;
    if (n == kNoText) continue;
    // The remaining bytes are halved instead of doubling n, so a huge length cannot overflow the
    // comparison.
    if (n > kMaxTextUnits || (in.size() - off) / 2 < n) return std::nullopt;
    std::u16string s(n, u'\0');
    for (uint32_t i = 0; i < n; ++i)
      s[i] = static_cast<char16_t>(in[off + 2 * i] | in[off + 2 * i + 1] << 8);
    off += 2 * size_t{n};
    *text = std::move(s);
  }
  // Bytes left over after the second name also make the link invalid.
  if (off != in.size()) return std::nullopt;
  return k;
}

// The key link laid out as the platform does: the record, then the two
// names, the record's pointers pointing at them inside the buffer.
Bytes LayOutKeyLink(const KeyLink& k, uint8_t* base_address, size_t* needed) {
  // Called twice by the reader: with a null address only to learn the size, then with the real
  // buffer. Each name takes its units plus a NUL, so "web" adds (3 + 1) * 2 = 8 bytes after the
  // record.
  size_t size = sizeof(CRYPT_KEY_PROV_INFO);
  size_t container_off = 0, provider_off = 0;
  if (k.container) {
    container_off = size;
    size += (k.container->size() + 1) * 2;
  }
  if (k.provider) {
    provider_off = size;
    size += (k.provider->size() + 1) * 2;
  }
  *needed = size;
  if (!base_address) return {};
  Bytes out(size, 0);
  CRYPT_KEY_PROV_INFO info{};
  // The pointers are worked out for the caller's buffer and not for out, because the finished
  // bytes are copied there afterwards.
  info.pwszContainerName =
      k.container ? reinterpret_cast<char16_t*>(base_address + container_off) : nullptr;
  info.pwszProvName =
      k.provider ? reinterpret_cast<char16_t*>(base_address + provider_off) : nullptr;
  info.dwProvType = k.prov_type;
  info.dwFlags = k.flags;
  info.dwKeySpec = k.key_spec;
  std::memcpy(out.data(), &info, sizeof info);
  auto put = [&](size_t off, const std::u16string& s) {
    std::memcpy(out.data() + off, s.data(), s.size() * 2);  // the NUL is already zero
  };
  if (k.container) put(container_off, *k.container);
  if (k.provider) put(provider_off, *k.provider);
  return out;
}

// Encodes a property value as the file keeps it; none with the code.
std::optional<Bytes> EncodeProperty(uint32_t prop_id, const void* data, uint32_t* code) {
  switch (prop_id) {
    case CERT_KEY_PROV_INFO_PROP_ID: {
      const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
      // The stored form has no place for provider parameters, so a link that has any is refused
      // rather than saved without them.
      if (info->cProvParam != 0) {
        *code = E_INVALIDARG;
        return std::nullopt;
      }
      Bytes out;
      PutU32(out, info->dwProvType);
      PutU32(out, info->dwFlags);
      PutU32(out, info->dwKeySpec);
      if (!PutText(out, info->pwszContainerName) || !PutText(out, info->pwszProvName)) {
        *code = E_INVALIDARG;
        return std::nullopt;
      }
      return out;
    }
    case CERT_FRIENDLY_NAME_PROP_ID:
    case CERT_DESCRIPTION_PROP_ID: {
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
      // An empty value may come with a null pointer; a length without data may not.
      if (blob->cbData > kMaxPropertyBytes || (blob->cbData > 0 && !blob->pbData)) {
        *code = E_INVALIDARG;
        return std::nullopt;
      }
      return Bytes(blob->pbData, blob->pbData + blob->cbData);
    }
    default:
      *code = E_INVALIDARG;
      return std::nullopt;
  }
}

// No value means removal, and removing a property that is not there is harmless.
void ApplyProperty(std::map<uint32_t, Bytes>& props, uint32_t prop_id,
                   const std::optional<Bytes>& value) {
  if (value)
    props[prop_id] = *value;
  else
    props.erase(prop_id);
}

// Finds the part that still lists this very entry, compared by address. Null means it has left the
// store, for example by deletion through another context. The store's mutex must be held.
Part* PartOf(Store& s, const Entry& e) {
  if (e.part >= s.parts.size()) return nullptr;
  auto& entries = s.parts[e.part].entries;
  for (auto& x : entries)
    if (x.get() == &e) return &s.parts[e.part];
  return nullptr;
}

// Looks at the folder and at memory: others may have added files since the open, and memory may
// remember entries whose files are gone. With 5 in the folder and 6 in memory, the next number is
// 7.
uint64_t MaxSeq(const Part& part, const std::vector<internal::Listed>& listed) {
  uint64_t max = 0;
  for (const auto& l : listed) max = std::max(max, l.seq);
  for (const auto& e : part.entries) max = std::max(max, e->seq);
  return max;
}

const internal::Listed* FindListed(const std::vector<internal::Listed>& listed,
                                   const Thumbprint& thumb) {
  for (const auto& l : listed)
    if (l.thumb == thumb) return &l;
  return nullptr;
}

// Needed after each write that may have changed a seq, since NextAfter does a binary search.
void SortPart(Part& part) {
  std::stable_sort(part.entries.begin(), part.entries.end(),
                   [](const auto& a, const auto& b) { return a->seq < b->seq; });
}

// Writes (or rewrites) the entry of thumb in a part's folder with the
// record that make() builds from what the folder holds now (none when it
// holds no such entry); returns the name and seq used.
uint32_t WriteEntry(Part& part, const Thumbprint& thumb,
                    const std::function<Record(std::optional<Record>)>& make, std::string* name,
                    uint64_t* seq) {
  // Returns 0 on success, else the error code. Callers hold the store's mutex and update their
  // entry only after a 0.
  uint32_t code = 0;
  auto w = part.folder->Begin(&code);
  if (!w) return code;
  // Listed afresh instead of trusting the entries in memory, which date from the open and may be
  // out of date.
  auto listed = w->List();
  // An entry already in the folder keeps its name and number, so writing it again does not move it
  // or make a second file.
  const internal::Listed* existing = FindListed(listed, thumb);
  std::optional<Record> current;
  if (existing) {
    *name = existing->name;
    *seq = existing->seq;
    current = w->Read(existing->name);
  } else {
    *seq = MaxSeq(part, listed) + 1;
    *name = internal::EntryName(*seq, thumb);
  }
  return w->Write(*name, make(std::move(current)));
}

}  // namespace

namespace internal {
bool IsOpenContext(PCCERT_CONTEXT context) { return FindContext(context) != nullptr; }
}  // namespace internal

// Calls in this code set the value on failure and do not clear it on success, so it means
// something only right after a failed call.
uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

base::Error SystemErr(uint32_t code) { return base::MakeError<SystemError>(code); }

// Gives the English system text for a code. Codes not in the list are shown in hex with eight
// digits: 0x1234 gives "Unknown error 0x00001234."
std::string ErrorText(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_WRITE_FAULT:
      return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT:
      return "The system cannot read from the specified device.";
    case ERROR_NOT_SUPPORTED:
      return "The request is not supported.";
    case ERROR_INVALID_PARAMETER:
    case E_INVALIDARG:
      return "The parameter is incorrect.";
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk.";
    case ERROR_MORE_DATA:
      return "More data is available.";
    case ERROR_NO_TOKEN:
      return "An attempt was made to reference a token that does not exist.";
    case CRYPT_E_NOT_FOUND:
      return "Cannot find object or property.";
    case CRYPT_E_NO_KEY_PROPERTY:
      return "Cannot find the certificate and private key for decryption.";
    case ncrypt::NTE_BAD_DATA:
      return "Bad Data.";
    case ncrypt::NTE_BAD_FLAGS:
      return "Invalid flags specified.";
    case ncrypt::NTE_BAD_TYPE:
      return "Invalid type specified.";
    case ncrypt::NTE_BAD_KEY_STATE:
      return "Key not valid for use in specified state.";
    case ncrypt::NTE_NO_KEY:
      return "Key does not exist.";
    case ncrypt::NTE_NO_MEMORY:
      return "Insufficient memory available for the operation.";
    case ncrypt::NTE_EXISTS:
      return "Object already exists.";
    case ncrypt::NTE_PERM:
      return "Access denied.";
    case ncrypt::NTE_BAD_KEYSET:
      return "Keyset does not exist";
    case ncrypt::NTE_PROV_DLL_NOT_FOUND:
      return "Provider DLL could not be found.";
    case ncrypt::NTE_FAIL:
      return "An internal error occurred.";
    case ncrypt::NTE_INVALID_HANDLE:
      return "The supplied handle is invalid.";
    case ncrypt::NTE_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ncrypt::NTE_BUFFER_TOO_SMALL:
      return "The buffer supplied to a function was too small.";
    case ncrypt::NTE_NOT_SUPPORTED:
      return "The requested operation is not supported.";
    case ncrypt::NTE_NO_MORE_ITEMS:
      return "No more data is available.";
    case ncrypt::NTE_DEVICE_NOT_READY:
      return "The device that is required by this cryptographic provider is not ready for use.";
    case ncrypt::SCARD_E_NO_SMARTCARD:
      return "The operation requires a Smart Card, but no Smart Card is currently in the device.";
    case CRYPT_E_ASN1_BADTAG:
      return "ASN1 bad tag value met.";
    default:
      return base::Sprintf("Unknown error 0x%08X.", code);
  }
}

HCERTSTORE CertOpenStore(uint32_t provider, uint32_t /*encoding_type*/, uintptr_t /*crypt_prov*/,
                         uint32_t flags, const char16_t* store_name) {
  switch (provider) {
    case CERT_STORE_PROV_MEMORY: {
      auto store = std::make_shared<Store>();
      // A default part has no folder and is writable, which is all a memory store needs.
      store->parts.emplace_back();
      return Register(std::move(store));
    }
    case CERT_STORE_PROV_SYSTEM_W:
      return OpenSystemStore(flags, store_name);
    default:
      return Fail<HCERTSTORE>(E_INVALIDARG, nullptr);
  }
}

bool CertCloseStore(HCERTSTORE handle, uint32_t /*flags*/) {
  // Declared outside the lock, so a last reference is dropped after the table is unlocked. Open
  // contexts hold references of their own and stay usable; only the handle becomes invalid.
  std::shared_ptr<Store> store;
  {
    auto& h = handles();
    std::lock_guard lock(h.mu);
    auto it = h.stores.find(handle);
    if (it == h.stores.end()) return Fail(ERROR_INVALID_HANDLE, false);
    store = std::move(it->second);
    h.stores.erase(it);
  }
  return true;
}

// Without a match function every entry is returned in turn. Callers pass the last result as prev
// until null comes back.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev) {
  return Walk(store, prev, nullptr, nullptr);
}

// Turns the search parameter into a match function and its argument, both used only during the
// walk, so they can live on the stack. To find further matches, call again with the last result as
// prev.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t /*encoding_type*/,
                                          uint32_t /*find_flags*/, uint32_t find_type,
                                          const void* find_para, PCCERT_CONTEXT prev) {
  if (!find_para) return Fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
  switch (find_type) {
    case CERT_FIND_CERT_ID: {
      const auto* id = static_cast<const CERT_ID*>(find_para);
      const CRYPT_HASH_BLOB& blob = id->HashId;  // both choices share the blob
      if (blob.cbData > 0 && !blob.pbData) return Fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
      BlobMatch m{blob.pbData, blob.cbData};
      if (id->dwIdChoice == CERT_ID_SHA1_HASH) return Walk(store, prev, MatchThumb, &m);
      if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) return Walk(store, prev, MatchKeyId, &m);
      return Fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    }
    case CERT_FIND_ISSUER_STR_W: {
      const auto* text = static_cast<const char16_t*>(find_para);
      auto n = UTF16Length(text, kMaxTextUnits);
      if (!n) return Fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
      std::string needle = FoldCase(StringFromUTF16(std::u16string_view(text, *n)));
      return Walk(store, prev, MatchIssuer, &needle);
    }
    default:
      return Fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
  }
}

PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encoding_type, const uint8_t* encoded,
                                            uint32_t size) {
  if (!(encoding_type & X509_ASN_ENCODING) || !encoded || size == 0)
    return Fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
  // Parsed only to refuse bad input; the parsed form is dropped, and the issuer and key identifier
  // are worked out when a search needs them.
  if (!ParseDER(encoded, size)) return Fail<PCCERT_CONTEXT>(CRYPT_E_ASN1_BADTAG, nullptr);
  auto e = std::make_shared<Entry>();
  // Copies the bytes, so the caller may release its buffer after the call.
  e->der = std::make_shared<const Bytes>(encoded, encoded + size);
  e->thumb = internal::SHA1Of(encoded, size);
  return NewContext(nullptr, nullptr, std::move(e));
}

// Adds a copy of the certificate with its current properties to the store's own part. In a folder,
// one with the same thumbprint is replaced; in a memory store every call adds another entry.
bool CertAddCertificateContextToStore(HCERTSTORE handle, PCCERT_CONTEXT context,
                                      uint32_t disposition, PCCERT_CONTEXT* store_context) {
  if (store_context) *store_context = nullptr;
  auto store = FindStore(handle);
  if (!store) return Fail(ERROR_INVALID_HANDLE, false);
  auto src = FindContext(context);
  if (!src) return Fail(ERROR_INVALID_HANDLE, false);
  if (disposition != CERT_STORE_ADD_ALWAYS) return Fail(E_INVALIDARG, false);

  std::map<uint32_t, Bytes> props;
  {
    // The properties are copied and the entry unlocked before the store is locked. Holding both
    // here would reverse the lock order used elsewhere.
    std::lock_guard lock(src->entry->mu);
    props = src->entry->props;
  }
  std::shared_ptr<Entry> stored;
  {
    std::lock_guard lock(store->mu);
    Part& part = store->parts[0];
    if (!part.writable) return Fail(ERROR_ACCESS_DENIED, false);
    const Thumbprint& thumb = src->entry->thumb;
    if (!part.folder) {
      // A new entry with its own properties, which can then change apart from the source's. The
      // encoded bytes do not change and are shared.
      stored = std::make_shared<Entry>();
      stored->der = src->entry->der;
      stored->thumb = thumb;
      stored->props = std::move(props);
      stored->seq = store->next_memory_seq++;
      part.entries.push_back(stored);
    } else {
      std::string name;
      uint64_t seq = 0;
      // Ignores what the folder held: the source's properties replace the stored ones instead of
      // being merged.
      auto make = [&](std::optional<Record>) { return Record{*src->entry->der, props}; };
      if (uint32_t code = WriteEntry(part, thumb, make, &name, &seq)) return Fail(code, false);
      // An entry already known is updated in place, so contexts open on it see the new properties
      // as well.
      for (auto& e : part.entries)
        if (e->thumb == thumb) stored = e;
      if (stored) {
        // Filled in only when the file had not been read; open contexts point into bytes already
        // there.
        if (!stored->der) stored->der = src->entry->der;
        std::lock_guard elock(stored->mu);
        stored->props = std::move(props);
      } else {
        stored = EntryFrom(seq, name, thumb, Record{*src->entry->der, std::move(props)}, 0);
        part.entries.push_back(stored);
      }
      stored->seq = seq;
      stored->file = name;
      SortPart(part);
      // A root of the user's own hides the machine's copy.
      for (size_t p = 1; p < store->parts.size(); ++p)
        std::erase_if(store->parts[p].entries,
                      [&](const std::shared_ptr<Entry>& e) { return e->thumb == thumb; });
    }
  }
  if (store_context) *store_context = NewContext(store, handle, std::move(stored));
  return true;
}

bool CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
  auto obj = FindContext(context);
  if (!obj) return Fail(ERROR_INVALID_HANDLE, false);
  // The context is released whatever happens next, so the caller must not free it after a failed
  // delete either. obj still keeps the entry and the store alive for the rest of the call.
  ReleaseContext(context);
  if (!obj->store) return Fail(E_INVALIDARG, false);
  Store& s = *obj->store;
  std::lock_guard lock(s.mu);
  Part* part = PartOf(s, *obj->entry);
  // Another context on the same entry may have deleted it before; that counts as success.
  if (!part) return true;  // deleted already
  if (!part->writable) return Fail(ERROR_ACCESS_DENIED, false);
  if (part->folder) {
    uint32_t code = 0;
    auto w = part->folder->Begin(&code);
    if (!w) return Fail(code, false);
    auto listed = w->List();
    // Looked up by thumbprint, as the file may have a new name since the open. A file already gone
    // is fine, and the entry still leaves the list.
    if (const auto* l = FindListed(listed, obj->entry->thumb)) {
      if ((code = w->Remove(l->name))) return Fail(code, false);
    }
  }
  std::erase_if(part->entries, [&](const auto& e) { return e == obj->entry; });
  return true;
}

// Null is accepted and does nothing. Freeing the same context twice fails with
// ERROR_INVALID_HANDLE, because the first call took it out of the table.
bool CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (!context) return true;
  if (!ReleaseContext(context)) return Fail(ERROR_INVALID_HANDLE, false);
  return true;
}

// Follows the usual two calls: with null data it only reports the size, with a buffer it copies
// the value. A buffer that is too small gives ERROR_MORE_DATA and the size needed.
bool CertGetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t prop_id, void* data,
                                       uint32_t* size) {
  if (!size) return Fail(E_INVALIDARG, false);
  auto obj = FindContext(context);
  if (!obj) return Fail(ERROR_INVALID_HANDLE, false);
  Entry& e = *obj->entry;
  std::lock_guard lock(e.mu);
  auto it = e.props.find(prop_id);
  if (it == e.props.end()) return Fail(CRYPT_E_NOT_FOUND, false);
  if (prop_id == CERT_KEY_PROV_INFO_PROP_ID) {
    auto link = DecodeKeyLink(it->second);
    // A stored link that cannot be decoded is treated as if there were none.
    if (!link) return Fail(CRYPT_E_NOT_FOUND, false);
    size_t needed = 0;
    LayOutKeyLink(*link, nullptr, &needed);
    if (!data) {
      *size = static_cast<uint32_t>(needed);
      return true;
    }
    if (*size < needed) {
      *size = static_cast<uint32_t>(needed);
      return Fail(ERROR_MORE_DATA, false);
    }
    // The names' pointers lead into data itself, so the caller must keep that buffer in place
    // while using the record.
    Bytes laid = LayOutKeyLink(*link, static_cast<uint8_t*>(data), &needed);
    std::memcpy(data, laid.data(), laid.size());
    *size = static_cast<uint32_t>(needed);
    return true;
  }
  const Bytes& value = it->second;
  if (!data) {
    *size = static_cast<uint32_t>(value.size());
    return true;
  }
  if (*size < value.size()) {
    *size = static_cast<uint32_t>(value.size());
    return Fail(ERROR_MORE_DATA, false);
  }
  if (!value.empty()) std::memcpy(data, value.data(), value.size());
  *size = static_cast<uint32_t>(value.size());
  return true;
}

// Sets a property, or removes it when data is null. For an entry in a folder the change is written
// to its file first; in the other cases it stays in memory.
bool CertSetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t prop_id,
                                       uint32_t /*flags*/, const void* data) {
  auto obj = FindContext(context);
  if (!obj) return Fail(ERROR_INVALID_HANDLE, false);
  if (prop_id != CERT_KEY_PROV_INFO_PROP_ID && prop_id != CERT_FRIENDLY_NAME_PROP_ID &&
      prop_id != CERT_DESCRIPTION_PROP_ID)
    return Fail(E_INVALIDARG, false);
  std::optional<Bytes> value;
  if (data) {
    uint32_t code = 0;
    // Encoded before any lock is taken, so invalid input leaves everything as it was.
    value = EncodeProperty(prop_id, data, &code);
    if (!value) return Fail(code, false);
  }
  Entry& e = *obj->entry;
  if (!obj->store) {
    std::lock_guard lock(e.mu);
    ApplyProperty(e.props, prop_id, value);
    return true;
  }
  Store& s = *obj->store;
  std::lock_guard lock(s.mu);
  Part* part = PartOf(s, e);
  // Machine roots shown in a user's root store fall under this and cannot be changed from there.
  if (part && !part->writable) return Fail(ERROR_ACCESS_DENIED, false);
  if (!part || !part->folder) {
    // A memory store's entry, or one deleted from its store: only the
    // context's own copy changes.
    std::lock_guard elock(e.mu);
    ApplyProperty(e.props, prop_id, value);
    return true;
  }
  std::map<uint32_t, Bytes> written;
  auto make = [&](std::optional<Record> current) {
    // Properties written by others since the store was opened are kept.
    Record r{*e.der, {}};
    // The folder's properties are the base only if its file holds the same certificate. With no
    // readable file, the entry's own properties are written, so the file is made anew.
    if (current && current->der == *e.der) {
      r.props = std::move(current->props);
    } else {
      std::lock_guard elock(e.mu);
      r.props = e.props;
    }
    ApplyProperty(r.props, prop_id, value);
    // Remembers the merged set, so that memory later matches the file, including properties that
    // others added.
    written = r.props;
    return r;
  };
  std::string name;
  uint64_t seq = 0;
  // On failure the function leaves here, and the entry's properties in memory stay as they were.
  if (uint32_t code = WriteEntry(*part, e.thumb, make, &name, &seq)) return Fail(code, false);
  {
    std::lock_guard elock(e.mu);
    e.props = std::move(written);
  }
  // If the file had been removed meanwhile, it was written under a new number and name, so both
  // are taken over and the part is sorted again.
  e.seq = seq;
  e.file = name;
  SortPart(*part);
  return true;
}

}  // namespace klev::certstore
