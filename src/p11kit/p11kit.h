// A PKCS#11 token served over the p11-kit RPC protocol (version 0).
//
// An application loads p11-kit's client module (p11-kit-client.so), which
// turns every PKCS#11 call into one request frame on a local socket; a
// Handler answers them for one connection. The tokens it presents are
// read-only and can only sign: objects (certificates, public and private
// keys) are found and read, and private keys sign through keys::Signer with
// CKM_RSA_PKCS, CKM_RSA_PKCS_PSS and CKM_ECDSA.
//
//   p11kit::Handler h{.Manufacturer = "Kestrilon", .Library = "Klev Agent",
//                     .LibraryVersion = {0, 1}, .Slots = {slot}};
//   p11kit::FdStream stream(conn.fd.get());
//   base::Error err = h.Handle(stream);   // until C_Finalize or the stream ends
//
// A PKCS#11 return code travels inside an error value (Pkcs11Error); the
// handler answers an error that carries one with an error reply and keeps
// the connection, and ends the connection on any other error.
//
// Thread safety: Objects are immutable once handed to a Handler and may be
// shared by any number of connections; Handle may run on several threads at
// once for one Handler (each call keeps its own sessions). The signers inside
// key objects are called from several connections at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/timestamp.h"
#include "slog/logger.h"

namespace klev::x509 {
struct Certificate;
}

namespace klev::p11kit {

using Bytes = std::vector<uint8_t>;

// ---- PKCS#11 numbers (version 2.40) ------------------------------------

// Return codes this package produces.
inline constexpr uint64_t CKR_OK = 0x0;
inline constexpr uint64_t CKR_HOST_MEMORY = 0x2;
inline constexpr uint64_t CKR_SLOT_ID_INVALID = 0x3;
inline constexpr uint64_t CKR_FUNCTION_FAILED = 0x6;
inline constexpr uint64_t CKR_ARGUMENTS_BAD = 0x7;
inline constexpr uint64_t CKR_ATTRIBUTE_SENSITIVE = 0x11;
inline constexpr uint64_t CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
inline constexpr uint64_t CKR_DATA_LEN_RANGE = 0x21;
inline constexpr uint64_t CKR_FUNCTION_NOT_SUPPORTED = 0x54;
inline constexpr uint64_t CKR_KEY_HANDLE_INVALID = 0x60;
inline constexpr uint64_t CKR_KEY_TYPE_INCONSISTENT = 0x63;
inline constexpr uint64_t CKR_MECHANISM_INVALID = 0x70;
inline constexpr uint64_t CKR_MECHANISM_PARAM_INVALID = 0x71;
inline constexpr uint64_t CKR_OBJECT_HANDLE_INVALID = 0x82;
inline constexpr uint64_t CKR_SESSION_HANDLE_INVALID = 0xB3;
inline constexpr uint64_t CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0xB4;
inline constexpr uint64_t CKR_RANDOM_NO_RNG = 0x121;
inline constexpr uint64_t CKR_BUFFER_TOO_SMALL = 0x150;

// Mechanisms signed with, and the PSS hash and MGF numbers.
inline constexpr uint64_t CKM_RSA_PKCS = 0x1;
inline constexpr uint64_t CKM_RSA_PKCS_PSS = 0xD;
inline constexpr uint64_t CKM_ECDSA = 0x1041;
inline constexpr uint64_t CKM_SHA256 = 0x250;
inline constexpr uint64_t CKM_SHA384 = 0x260;
inline constexpr uint64_t CKM_SHA512 = 0x270;
inline constexpr uint64_t CKG_MGF1_SHA256 = 0x2;
inline constexpr uint64_t CKG_MGF1_SHA384 = 0x3;
inline constexpr uint64_t CKG_MGF1_SHA512 = 0x4;

// Object classes, key and certificate types.
inline constexpr uint64_t CKO_CERTIFICATE = 1;
inline constexpr uint64_t CKO_PUBLIC_KEY = 2;
inline constexpr uint64_t CKO_PRIVATE_KEY = 3;
inline constexpr uint64_t CKK_RSA = 0;
inline constexpr uint64_t CKK_EC = 3;
inline constexpr uint64_t CKC_X_509 = 0;

// Attribute types the objects carry.
inline constexpr uint32_t CKA_CLASS = 0x0;
inline constexpr uint32_t CKA_TOKEN = 0x1;
inline constexpr uint32_t CKA_PRIVATE = 0x2;
inline constexpr uint32_t CKA_LABEL = 0x3;
inline constexpr uint32_t CKA_VALUE = 0x11;
inline constexpr uint32_t CKA_CERTIFICATE_TYPE = 0x80;
inline constexpr uint32_t CKA_ISSUER = 0x81;
inline constexpr uint32_t CKA_SERIAL_NUMBER = 0x82;
inline constexpr uint32_t CKA_KEY_TYPE = 0x100;
inline constexpr uint32_t CKA_SUBJECT = 0x101;
inline constexpr uint32_t CKA_ID = 0x102;
inline constexpr uint32_t CKA_SENSITIVE = 0x103;
inline constexpr uint32_t CKA_ENCRYPT = 0x104;
inline constexpr uint32_t CKA_DECRYPT = 0x105;
inline constexpr uint32_t CKA_WRAP = 0x106;
inline constexpr uint32_t CKA_UNWRAP = 0x107;
inline constexpr uint32_t CKA_SIGN = 0x108;
inline constexpr uint32_t CKA_SIGN_RECOVER = 0x109;
inline constexpr uint32_t CKA_VERIFY = 0x10A;
inline constexpr uint32_t CKA_VERIFY_RECOVER = 0x10B;
inline constexpr uint32_t CKA_DERIVE = 0x10C;
inline constexpr uint32_t CKA_START_DATE = 0x110;
inline constexpr uint32_t CKA_END_DATE = 0x111;
inline constexpr uint32_t CKA_MODULUS = 0x120;
inline constexpr uint32_t CKA_MODULUS_BITS = 0x121;
inline constexpr uint32_t CKA_PUBLIC_EXPONENT = 0x122;
inline constexpr uint32_t CKA_PRIVATE_EXPONENT = 0x123;
inline constexpr uint32_t CKA_PRIME_1 = 0x124;
inline constexpr uint32_t CKA_PRIME_2 = 0x125;
inline constexpr uint32_t CKA_EXPONENT_1 = 0x126;
inline constexpr uint32_t CKA_EXPONENT_2 = 0x127;
inline constexpr uint32_t CKA_COEFFICIENT = 0x128;
inline constexpr uint32_t CKA_PUBLIC_KEY_INFO = 0x129;
inline constexpr uint32_t CKA_EXTRACTABLE = 0x162;
inline constexpr uint32_t CKA_LOCAL = 0x163;
inline constexpr uint32_t CKA_NEVER_EXTRACTABLE = 0x164;
inline constexpr uint32_t CKA_ALWAYS_SENSITIVE = 0x165;
inline constexpr uint32_t CKA_ECDSA_PARAMS = 0x180;
inline constexpr uint32_t CKA_EC_POINT = 0x181;
inline constexpr uint32_t CKA_ALWAYS_AUTHENTICATE = 0x202;
inline constexpr uint32_t CKA_ALLOWED_MECHANISMS = 0x40000600;

// ---- errors -------------------------------------------------------------

// A PKCS#11 return code carried as an error. Its text is the code's name
// ("CKR_MECHANISM_INVALID"), or "unknown pkcs11 error: 0x%08x".
class pkcs11Error final : public base::ErrorValue {
 public:
  explicit pkcs11Error(uint64_t code) : code_(code) {}
  uint64_t code() const { return code_; }
  std::string Message() const override;

 private:
  uint64_t code_;
};

// The error value of a code.
base::Error Pkcs11Error(uint64_t code);
// The code of the first PKCS#11 error met in err's chain, outermost first;
// none when err carries no code.
std::optional<uint64_t> Pkcs11Code(const base::Error& err);
// The name of a return code, or "" when it has none.
std::string_view ReturnCodeName(uint64_t code);

// A client that asked for a protocol version the server cannot speak. The
// version exchange answers every client with version 0 (the lower of its
// and ours, as p11-kit's own server does), so only a caller that checks a
// version itself produces this.
class ProtocolVersionError final : public base::ErrorValue {
 public:
  explicit ProtocolVersionError(uint8_t peer) : PeerVersion(peer) {}
  std::string Message() const override;
  uint8_t Version = 0;
  uint8_t PeerVersion;
};

// ---- streams ------------------------------------------------------------

// The byte stream of one connection. Read follows base::Reader (a short read
// is fine; an end of stream is ErrEOF); Write writes everything or fails.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::ReadResult Read(std::span<uint8_t> buffer) = 0;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};

// A stream over a file descriptor the caller owns (a socket).
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  base::ReadResult Read(std::span<uint8_t> buffer) override;
  base::Error Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

// ---- attributes and mechanisms -------------------------------------------

// How a value of an attribute type travels.
enum class valueKind : int { unknown = 0, byte = 1, ulong = 2, mechanismList = 3, date = 4, byteArray = 5 };

// The value kind of an attribute type.
valueKind valueType(uint32_t attributeType);
// "CKA_LABEL", …, or "attribute(0x%x)" for a type outside the table.
std::string attributeTypeString(uint32_t attributeType);

using mechanismList = std::vector<uint64_t>;

// An attribute: a type and at most one value. A present but empty byte
// string is a value; std::monostate is none.
struct attribute {
  uint32_t typ = 0;
  std::variant<std::monostate, uint8_t, uint64_t, mechanismList, x509::Time, Bytes> v;

  bool hasValue() const { return v.index() != 0 && v.index() != 3; }
  // The bytes both the wire and matching use: a byte; a ulong's 8 bytes
  // big-endian; a byte string's u32 length and its bytes; a date's YYYYMMDD;
  // nothing for no value or a mechanism list.
  Bytes value() const;
  // The length PKCS#11 gives the value in an application's buffer.
  size_t valueLength() const;
};

attribute boolAttribute(uint32_t typ, bool v);
attribute ulongAttribute(uint32_t typ, uint64_t v);
attribute bytesAttribute(uint32_t typ, std::span<const uint8_t> v);
attribute dateAttribute(uint32_t typ, x509::Time t);
attribute emptyAttribute(uint32_t typ);

// The parameters of CKM_RSA_PKCS_PSS.
struct rsaPKCSPSSParams {
  uint64_t hashAlg = 0;
  uint64_t mgf = 0;
  uint64_t saltLen = 0;
  bool operator==(const rsaPKCSPSSParams&) const = default;
};

// A mechanism and its parameters: a byte string, or the PSS record.
struct mechanism {
  uint64_t typ = 0;
  std::variant<Bytes, rsaPKCSPSSParams> params;
};

// ---- objects ------------------------------------------------------------

// A PKCS#11 object: a handle, its attributes in order (a type may repeat;
// lookups take the first), and the key behind a key object. Copies share
// one immutable value, so handing objects to every connection costs no
// attribute copies; the setters make the object's own copy first.
class Object {
 public:
  Object();

  uint64_t id() const { return d_->id; }
  const std::vector<attribute>& attributes() const { return d_->attributes; }
  const keys::PublicKey& pub() const { return d_->pub; }
  const std::shared_ptr<keys::Signer>& priv() const { return d_->priv; }
  // The first attribute of a type, or null.
  const attribute* find(uint32_t typ) const;

  void SetID(uint64_t id);
  // Appends a CKA_LABEL; an existing one stays first.
  void SetLabel(std::string_view label);
  // Replaces the bytes of the first CKA_ID, or appends one.
  void SetKeyIdentifier(std::span<const uint8_t> id);
  // Key objects only: appends the certificate's CKA_ID, CKA_SUBJECT,
  // CKA_SERIAL_NUMBER and CKA_PUBLIC_KEY_INFO.
  base::Error SetCertificate(const x509::Certificate& cert);

  // Whether the first attribute of the template's type has the same value.
  bool matches(const attribute& tmpl) const;
  // Whether this key may sign with the mechanism (its parameters aside).
  base::Error supports(const mechanism& m) const;
  // Signs data (a digest, or a DigestInfo for CKM_RSA_PKCS).
  base::Result<Bytes> sign(const mechanism& m, std::span<const uint8_t> data) const;

  friend base::Result<Object> NewX509CertificateObject(const x509::Certificate& cert);
  friend base::Result<Object> NewPublicKeyObject(const keys::PublicKey& pub);
  friend base::Result<Object> NewPrivateKeyObject(std::shared_ptr<keys::Signer> priv);

 private:
  struct Data {
    uint64_t id = 0;
    std::vector<attribute> attributes;
    keys::PublicKey pub;
    std::shared_ptr<keys::Signer> priv;
  };
  Data& mutableData();
  std::shared_ptr<const Data> d_;
};

base::Result<Object> NewX509CertificateObject(const x509::Certificate& cert);
base::Result<Object> NewPublicKeyObject(const keys::PublicKey& pub);
base::Result<Object> NewPrivateKeyObject(std::shared_ptr<keys::Signer> priv);

// A number drawn uniformly from 0 to 2^64 - 2 from the system's secure
// random source.
base::Result<uint64_t> newObjectID();

// ---- the handler --------------------------------------------------------

struct Version {
  uint8_t Major = 0;
  uint8_t Minor = 0;
};

// Where a slot's objects come from when each session takes a fresh list.
// Called from the connection's thread at every C_OpenSession of the slot;
// implementations shared by several connections must be thread-safe.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  virtual base::Result<std::vector<Object>> GetObjects() = 0;
};

struct Slot {
  uint64_t ID = 0;
  std::string Description;   // 64 wide
  std::string Label;         // 32 wide
  std::string Manufacturer;  // 32 wide
  std::string Model;         // 16 wide
  std::string Serial;        // 16 wide
  Version HardwareVersion;
  Version FirmwareVersion;
  // The token's objects, used when GetObjects is not set.
  std::vector<Object> Objects;
  // When set, asked at every C_OpenSession; its list replaces Objects for
  // that session.
  std::shared_ptr<ObjectSource> GetObjects;
  // When set (and GetObjects is not), asked once per connection, at the
  // slot's first C_OpenSession, for the list that stands for Objects: a
  // connection that opens no session costs no objects.
  std::shared_ptr<ObjectSource> LoadObjects;
};

struct Handler {
  std::string Manufacturer;
  std::string Library;
  Version LibraryVersion;
  std::vector<Slot> Slots;
  // Where failed calls are recorded; none records nothing.
  slog::Logger Logger;

  // Serves one connection: the version exchange, then request after
  // request until C_Finalize or the client closes between requests (no
  // error), or until the connection fails (the error that ended it). The caller closes the stream afterwards.
  base::Error Handle(Stream& stream) const;
};

// Caps on what one connection may send: a frame's options and buffer
// together, and the data gathered by C_SignUpdate. The mechanisms sign
// digests, so nothing legitimate comes near either.
inline constexpr size_t kMaxFrameSize = 1 << 20;
inline constexpr size_t kMaxSignData = 1 << 20;
// A reply's attribute values; far above any token's objects.
inline constexpr size_t kMaxReplySize = 16 << 20;

}  // namespace klev::p11kit
