/*
 * Parses Nebula certificates, in a version 1 protobuf form and a version 2 DER form, and checks
 * them against a pool of self-signed CA certificates. The type of a PEM block picks the parser,
 * and both parsers fill the same Certificate, keeping the raw details bytes beside the decoded
 * fields. Those raw bytes go through SignedBytes into CheckSignature, while a hash of the whole
 * encoding gives the fingerprint. The pool is keyed by that fingerprint, which a certificate
 * carries as its issuer, so a CA has to be added before Verify can find it.
 */
#include "certificates/authority/provisioner/nebulacert/nebulacert.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/pemutil/pem.h"

namespace klev::nebulacert {

namespace {

// UnmarshalCertificateFromPEM goes by these block types alone to choose the parser; the bytes are
// not probed.
constexpr char kPEMType[] = "NEBULA CERTIFICATE";
constexpr char kPEMTypeV2[] = "NEBULA CERTIFICATE V2";

// A bounds-checked reader of protobuf wire data.
class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data) {}
  bool done() const { return p_.empty(); }

  // Decodes a base-128 integer, low seven bits first, with the top bit marking that more follows.
  // The bytes ac 02 give 0x2c | (2 << 7) = 300. The loop ends after ten bytes, so an endless run
  // of continuation bits fails. Bytes read before a failure stay consumed, so callers give up on
  // the first false.
  bool Varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_.empty()) return false;
      uint8_t b = static_cast<uint8_t>(p_.front());
      p_.remove_prefix(1);
      out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  bool Bytes(std::string_view& out) {
    uint64_t n;
    // Comparing the length with what is left comes first, since remove_prefix past the end is
    // undefined.
    if (!Varint(n) || n > p_.size()) return false;
    out = p_.substr(0, n);
    p_.remove_prefix(n);
    return true;
  }

  // Skips a field of the wire type.
  bool Skip(uint64_t wire) {
    uint64_t v;
    std::string_view s;
    switch (wire) {
      case 0: return Varint(v);
      case 1: if (p_.size() < 8) return false; p_.remove_prefix(8); return true;
      case 2: return Bytes(s);
      case 5: if (p_.size() < 4) return false; p_.remove_prefix(4); return true;
      // Group markers (3 and 4) and undefined wire types carry no length to skip by, so they fail
      // the parse.
      default: return false;
    }
  }

 private:
  std::string_view p_;
};

// Copies, so a Certificate does not depend on the buffer that the view points into.
nebulacert::Bytes ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Address and mask pairs of IPv4 networks, packed or not.
bool ReadNetworks(Reader& r, uint64_t wire, std::vector<uint32_t>& out) {
  uint64_t v;
  // An unpacked field holds one number per occurrence and a packed one holds several. Both append
  // to the same list, so an address and its mask may arrive in separate fields; pairing waits
  // until the whole message is read.
  if (wire == 0) {
    if (!r.Varint(v) || v > 0xffffffffu) return false;
    out.push_back(static_cast<uint32_t>(v));
    return true;
  }
  if (wire != 2) return false;
  std::string_view packed;
  if (!r.Bytes(packed)) return false;
  // A nested reader confines the numbers to this field: one that runs past its end fails instead
  // of eating into the next field.
  Reader pr(packed);
  while (!pr.done()) {
    if (!pr.Varint(v) || v > 0xffffffffu) return false;
    out.push_back(static_cast<uint32_t>(v));
  }
  return true;
}

base::Result<std::vector<Network>> Pairs(const std::vector<uint32_t>& v) {
  if (v.size() % 2 != 0) return base::New("encoded IPs should be in pairs, an odd number was found");
  std::vector<Network> out;
  for (size_t i = 0; i < v.size(); i += 2) {
    uint32_t ip = v[i], mask = v[i + 1];
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
    // Ones after the first zero make a mask with no prefix length: 0xff00ff00 counts 8 bits and
    // leaves 0x00ff0000. The bits < 32 test also avoids a shift by 32, which is undefined for a
    // 32-bit value.
    if (bits < 32 && (mask << bits) != 0) return base::New("invalid network mask");
    out.push_back({{static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                    static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)},
                   bits});
  }
  return out;
}

// The limit is 8589934592 seconds either side of 1970, so 10000000000 becomes 8589934592. Two
// times past the same limit compare as equal.
Time FromUnix(int64_t s) {
  // Far-away times are clamped rather than overflowing the clock.
  constexpr int64_t kLimit = 1LL << 33;
  return Time(std::chrono::seconds(std::clamp(s, -kLimit, kLimit)));
}

// Reads the version 1 details, whose fields may come in any order. Address numbers are gathered
// first and paired after the loop.
base::Error ParseDetails(std::string_view data, Certificate& c) {
  Reader r(data);
  std::vector<uint32_t> ips, subnets;
  while (!r.done()) {
    uint64_t key;
    if (!r.Varint(key)) return base::New("malformed certificate details");
    // The low three bits are the wire type and the rest is the field number: key 0x0a is field 1
    // with wire type 2, and key 800 is field 100 with wire type 0.
    uint64_t field = key >> 3, wire = key & 7;
    std::string_view s;
    uint64_t v = 0;
    // Each case stores its value before ok is tested, but a false ok ends the parse with an error
    // right after the switch.
    bool ok = true;
    switch (field) {
      case 1: ok = wire == 2 && r.Bytes(s); c.Name = std::string(s); break;
      case 2: ok = ReadNetworks(r, wire, ips); break;
      case 3: ok = ReadNetworks(r, wire, subnets); break;
      case 4: ok = wire == 2 && r.Bytes(s); c.Groups.emplace_back(s); break;
      case 5: ok = wire == 0 && r.Varint(v); c.NotBefore = FromUnix(static_cast<int64_t>(v)); break;
      case 6: ok = wire == 0 && r.Varint(v); c.NotAfter = FromUnix(static_cast<int64_t>(v)); break;
      case 7: ok = wire == 2 && r.Bytes(s); c.PublicKey = ToBytes(s); break;
      case 8: ok = wire == 0 && r.Varint(v); c.IsCA = v != 0; break;
      case 9: {
        ok = wire == 2 && r.Bytes(s);
        // Kept as hex so that it can be looked up among the pool's keys, which Fingerprint also
        // writes as hex.
        c.Issuer = base::Hex(s);
        break;
      }
      case 100:
        ok = wire == 0 && r.Varint(v) && v <= 1;
        c.Curve = v == 1 ? Curve::kP256 : Curve::kCurve25519;
        break;
      default: ok = r.Skip(wire);
    }
    if (!ok) return base::New("malformed certificate details");
  }
  KLEV_ASSIGN_OR_RETURN(c.Networks, Pairs(ips));
  KLEV_ASSIGN_OR_RETURN(c.UnsafeNetworks, Pairs(subnets));
  return {};
}


// --- version 2: DER -------------------------------------------------------

// A bounds-checked reader of DER elements with one-byte tags and definite
// lengths of at most three bytes (a certificate is capped far below that).
class DERReader {
 public:
  explicit DERReader(std::string_view data) : p_(data) {}
  bool done() const { return p_.empty(); }
  // The tag of the next element, or 0 at the end.
  uint8_t PeekTag() const { return p_.empty() ? 0 : static_cast<uint8_t>(p_.front()); }

  // The next element, which must have the tag: its content and, when
  // asked, the whole element.
  bool Read(uint8_t tag, std::string_view& content, std::string_view* whole = nullptr) {
    // A failed read leaves the position unchanged, as p_ moves only once all checks have passed.
    if (p_.size() < 2 || static_cast<uint8_t>(p_[0]) != tag) return false;
    size_t len = static_cast<uint8_t>(p_[1]), head = 2;
    // With the top bit set, the low seven bits count the length bytes that follow. The bytes 82 01
    // 2c mean two of them, giving a length of 300 and a header of 4 bytes.
    if (len & 0x80) {
      size_t n = len & 0x7f;
      // Indefinite and over-long forms are not DER.
      if (n == 0 || n > 3 || p_.size() < 2 + n || p_[2] == 0) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(p_[2 + i]);
      // Lengths under 128 must use the one-byte form, so that each length has a single encoding.
      if (len < 0x80) return false;
      head += n;
    }
    // The checks above ensure p_.size() is at least head, so the subtraction cannot wrap.
    if (len > p_.size() - head) return false;
    content = p_.substr(head, len);
    if (whole) *whole = p_.substr(0, head + len);
    p_.remove_prefix(head + len);
    return true;
  }

 private:
  std::string_view p_;
};

// Context-specific tags of the module's automatic tagging.
constexpr uint8_t Primitive(int n) { return static_cast<uint8_t>(0x80 | n); }
// Adds the constructed bit 0x20 to the context class 0x80, so field 1 has tag 0xa1 when it holds
// nested elements and 0x81 when it holds a plain value.
constexpr uint8_t Constructed(int n) { return static_cast<uint8_t>(0xa0 | n); }
constexpr uint8_t kSequence = 0x30, kOctetString = 0x04, kUTF8String = 0x0c;

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 4 marks a byte that cannot
    // start a character.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (n == 4 || n >= s.size() - i) return false;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. The bytes c3
    // a9 start at 3 and end at (3 << 6) | 0x29 = 0xe9.
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Over-long forms, surrogates and values past the last code point.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Name ::= UTF8String (SIZE (1..253))
bool ValidName(std::string_view s) { return !s.empty() && s.size() <= 253 && ValidUTF8(s); }

// Time ::= INTEGER (0..18446744073709551615), seconds since 1970.
bool ReadTime(std::string_view content, Time& out) {
  // DER integers are signed, so a value whose top bit is set gets a leading zero byte: 128 is 00
  // 80. The largest 64-bit values therefore take nine bytes.
  if (content.empty() || content.size() > 9) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(content[i]); };
  if (b(0) & 0x80) return false;  // negative
  if (content.size() > 1 && b(0) == 0 && !(b(1) & 0x80)) return false;  // not minimal
  // A nine-byte value fits 64 bits only if its first byte is that padding zero.
  if (content.size() == 9 && b(0) != 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < content.size(); ++i) v = (v << 8) | b(i);
  // Capped before the cast, which would otherwise turn large values negative and so into times
  // before 1970.
  out = FromUnix(v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
  return true;
}

// Network ::= OCTET STRING (SIZE (5,17)): the address and the prefix length.
bool ReadNetworksV2(std::string_view content, std::vector<Network>& out) {
  DERReader r(content);
  while (!r.done()) {
    std::string_view n;
    if (!r.Read(kOctetString, n) || (n.size() != 5 && n.size() != 17)) return false;
    int bits = static_cast<uint8_t>(n.back());
    if (bits > static_cast<int>(n.size() - 1) * 8) return false;
    out.push_back({ToBytes(n.substr(0, n.size() - 1)), bits});
  }
  return true;
}

// Reads the version 2 details in their fixed order. Name and both times are required; the other
// fields are taken only when their tag comes next, and keep their defaults otherwise. A field out
// of order is not picked up later: it fails the next required read or the final check for
// leftovers.
base::Error ParseDetailsV2(std::string_view content, Certificate& c) {
  const base::Error bad = base::New("malformed certificate details");
  DERReader r(content);
  std::string_view v;
  if (!r.Read(Primitive(0), v) || !ValidName(v)) return bad;
  c.Name = std::string(v);
  if (r.PeekTag() == Constructed(1) && (!r.Read(Constructed(1), v) || !ReadNetworksV2(v, c.Networks)))
    return bad;
  if (r.PeekTag() == Constructed(2) &&
      (!r.Read(Constructed(2), v) || !ReadNetworksV2(v, c.UnsafeNetworks)))
    return bad;
  if (r.PeekTag() == Constructed(3)) {
    if (!r.Read(Constructed(3), v)) return bad;
    DERReader g(v);
    while (!g.done()) {
      std::string_view name;
      if (!g.Read(kUTF8String, name) || !ValidName(name)) return bad;
      c.Groups.emplace_back(name);
    }
  }
  if (r.PeekTag() == Primitive(4)) {
    if (!r.Read(Primitive(4), v) || v.size() != 1) return bad;
    auto b = static_cast<uint8_t>(v[0]);
    // DER allows only 0 and 0xff as a boolean, though looser encodings take any nonzero byte as
    // true.
    if (b != 0 && b != 0xff) return bad;
    c.IsCA = b == 0xff;
  }
  if (!r.Read(Primitive(5), v) || !ReadTime(v, c.NotBefore)) return bad;
  if (!r.Read(Primitive(6), v) || !ReadTime(v, c.NotAfter)) return bad;
  if (r.PeekTag() == Primitive(7)) {
    if (!r.Read(Primitive(7), v) || v.empty()) return bad;
    c.Issuer = base::Hex(v);
  }
  // Fields this reader does not know might narrow what the certificate
  // allows; accepting them unread could grant more than the CA meant.
  if (!r.done()) return base::New("certificate details hold unknown fields");
  return {};
}

// These deleters let unique_ptr free the OpenSSL objects on every return path of CheckSignature.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Builds a public key from an uncompressed point: the byte 0x04, then two 32-byte coordinates, 65
// bytes in all. Returns null for other shapes and when OpenSSL refuses the point.
PKey P256Key(const nebulacert::Bytes& point) {
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  // The builder can go here because the finished params hold their own copy of the pushed values.
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // key is still null if a step above failed, which CheckSignature reports as a failed check.
  return PKey(key);
}

}  // namespace

// Gives an empty string for an address that is neither 4 nor 16 bytes long.
std::string Network::AddressString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.size() == 4) inet_ntop(AF_INET, address.data(), buf, sizeof buf);
  else if (address.size() == 16) inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return buf;
}

bool Network::Contains(const nebulacert::Bytes& ip) const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto v4 = [](const nebulacert::Bytes& b) -> nebulacert::Bytes {
    if (b.size() == 16 && std::equal(kMapped, kMapped + 12, b.begin()))
      return {b.begin() + 12, b.end()};
    return b;
  };
  // IPv4 addresses mapped into IPv6 (::ffff:a.b.c.d) are cut to four bytes first, so both
  // spellings of an address compare as equal. Addresses of different families never match.
  nebulacert::Bytes a = v4(address), x = v4(ip);
  if (a.size() != x.size()) return false;
  for (int i = 0; i < bits && i < static_cast<int>(a.size()) * 8; ++i) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((a[i / 8] & m) != (x[i / 8] & m)) return false;
  }
  return true;
}

std::string Certificate::Fingerprint() const {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  // Hashes the full encoding, signature included, so Raw must hold the exact bytes that were
  // parsed.
  SHA256(Raw.data(), Raw.size(), sum);
  return base::Hex(sum);
}

bool Certificate::CheckSignature(const nebulacert::Bytes& key) const {
  PKey pkey;
  const EVP_MD* md = nullptr;
  // The certificate's own Curve decides how key is read, so a caller passing a CA's key has to
  // make sure the curves agree first, as Verify does.
  if (Curve == Curve::kCurve25519) {
    if (key.size() != 32) return false;
    pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  } else {
    pkey = P256Key(key);
    md = EVP_sha256();
  }
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  // md stays null for Ed25519, which does its own hashing and rejects a separate digest; P-256
  // signs a SHA-256 hash.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) != 1) return false;
  nebulacert::Bytes msg = SignedBytes();
  // Only 1 means a match: 0 is a mismatch and negative values are errors, which would count as
  // true if tested as a boolean.
  return EVP_DigestVerify(ctx.get(), Signature.data(), Signature.size(), msg.data(), msg.size()) ==
         1;
}

nebulacert::Bytes Certificate::SignedBytes() const {
  // In version 1 the curve and public key sit inside the details and are signed with them. Version
  // 2 stores them outside, so they are appended here, curve byte first, to be covered by the
  // signature too.
  if (Version != 2) return RawDetails;
  nebulacert::Bytes msg = RawDetails;
  msg.push_back(static_cast<uint8_t>(Curve));
  msg.insert(msg.end(), PublicKey.begin(), PublicKey.end());
  return msg;
}

base::Result<Certificate> UnmarshalCertificate(std::string_view der) {
  if (der.empty()) return base::New("nil byte array");
  if (der.size() > kMaxCertificateSize) return base::New("certificate is too large");
  Reader r(der);
  Certificate c;
  bool details = false;
  while (!r.done()) {
    uint64_t key;
    if (!r.Varint(key)) return base::New("malformed certificate");
    std::string_view s;
    if ((key >> 3) == 1 && (key & 7) == 2) {
      if (!r.Bytes(s)) return base::New("malformed certificate");
      c.RawDetails = ToBytes(s);
      details = true;
    } else if ((key >> 3) == 2 && (key & 7) == 2) {
      if (!r.Bytes(s)) return base::New("malformed certificate");
      c.Signature = ToBytes(s);
    } else {
      // The message has these two fields only. Refusing others also keeps
      // a version 2 certificate (DER starts with what reads as field 6)
      // from being misread as a version 1 one.
      return base::New("malformed certificate");
    }
  }
  if (!details) return base::New("encoded Details was nil");
  // Parses the stored copy through a view, so ParseDetails must leave RawDetails unchanged while
  // it runs.
  std::string_view d(reinterpret_cast<const char*>(c.RawDetails.data()), c.RawDetails.size());
  KLEV_TRY(ParseDetails(d, c));
  c.Raw = ToBytes(der);
  return c;
}

base::Result<Certificate> UnmarshalCertificateV2(std::string_view der) {
  if (der.empty()) return base::New("nil byte array");
  if (der.size() > kMaxCertificateSize) return base::New("certificate is too large");
  const base::Error bad = base::New("malformed certificate");
  DERReader outer(der);
  std::string_view body, v, details;
  // Bytes after the outer sequence are refused, so nothing unparsed ends up in Raw and the
  // fingerprint.
  if (!outer.Read(kSequence, body) || !outer.done()) return bad;
  DERReader r(body);
  Certificate c;
  c.Version = 2;
  // The signature covers the details with their tag and length, so the whole element is kept for
  // RawDetails while only its content is parsed.
  if (!r.Read(Constructed(0), v, &details)) return bad;
  KLEV_TRY(ParseDetailsV2(v, c));
  c.RawDetails = ToBytes(details);
  // curve Curve DEFAULT curve25519: ENUMERATED { curve25519 (0), p256 (1) }
  if (r.PeekTag() == Primitive(1)) {
    if (!r.Read(Primitive(1), v) || v.size() != 1 || static_cast<uint8_t>(v[0]) > 1) return bad;
    c.Curve = v[0] == 1 ? Curve::kP256 : Curve::kCurve25519;
  }
  if (!r.Read(Primitive(2), v) || v.empty()) return bad;
  c.PublicKey = ToBytes(v);
  if (!r.Read(Primitive(3), v) || v.empty()) return bad;
  c.Signature = ToBytes(v);
  if (!r.done()) return bad;
  c.Raw = ToBytes(der);
  return c;
}

base::Result<std::pair<Certificate, std::string_view>> UnmarshalCertificateFromPEM(
    std::string_view pem) {
  auto [block, rest] = pemutil::Decode(pem);
  if (!block) return base::New("input did not contain a valid PEM encoded block");
  if (block->type != kPEMType && block->type != kPEMTypeV2)
    return base::New("bytes did not contain a proper nebula certificate banner");
  auto span = block->bytes.span();
  // The view points into the decoded block, which dies with this function; the parsers copy what
  // they keep.
  std::string_view der(reinterpret_cast<const char*>(span.data()), span.size());
  KLEV_ASSIGN_OR_RETURN(auto c, block->type == kPEMType ? UnmarshalCertificate(der)
                                                        : UnmarshalCertificateV2(der));
  return std::make_pair(std::move(c), rest);
}

// Loads each PEM block in turn and stops at the first error, so one bad block rejects the whole
// bundle.
base::Result<CAPool> CAPool::FromPEM(std::string_view pem) {
  CAPool pool;
  while (true) {
    // This decode only tells whether another block is left; the call below decodes it again and
    // returns the remaining text.
    auto [block, rest] = pemutil::Decode(pem);
    if (!block) break;
    auto got = UnmarshalCertificateFromPEM(pem);
    if (!got.ok()) return got.error();
    KLEV_TRY(pool.Add(got->first));
    pem = got->second;
  }
  if (pool.cas_.empty()) return base::New("no CA certificates found");
  return pool;
}

base::Error CAPool::Add(const Certificate& ca) {
  if (!ca.IsCA) return base::Errorf("certificate %s is not a CA", ca.Name);
  // A root names no issuer and must verify with its own public key.
  if (!ca.Issuer.empty() || !ca.CheckSignature(ca.PublicKey))
    return base::Errorf("certificate %s is not self-signed", ca.Name);
  // Adding the same certificate again replaces its entry with an equal one.
  cas_[ca.Fingerprint()] = ca;
  return {};
}

base::Error CAPool::Verify(const Certificate& cert, Time t) const {
  auto it = cas_.find(cert.Issuer);
  if (it == cas_.end()) return base::New("could not find ca for the certificate");
  const Certificate& ca = it->second;
  // Expiry is tested at time t here and not in Add, so an expired CA may sit in the pool but
  // vouches for nothing.
  if (ca.Expired(t)) return base::New("root certificate is expired");
  if (cert.Expired(t)) return base::New("certificate is expired");
  // Must come before the signature check, which would otherwise read the CA's key as a key of the
  // wrong curve.
  if (cert.Curve != ca.Curve) return base::New("curve of the certificate does not match its CA");
  if (!cert.CheckSignature(ca.PublicKey)) return base::New("certificate signature did not match");
  if (cert.NotBefore < ca.NotBefore) return base::New("certificate is valid before the signing certificate");
  if (cert.NotAfter > ca.NotAfter) return base::New("certificate expires after signing certificate");
  // A CA without groups places no limit on them. One that lists groups permits only those, and a
  // certificate without groups passes.
  if (!ca.Groups.empty())
    for (const auto& g : cert.Groups)
      if (std::find(ca.Groups.begin(), ca.Groups.end(), g) == ca.Groups.end())
        return base::Errorf("certificate contained a group not present on the signing ca: %s", g);
  auto within = [](const std::vector<Network>& limits, const std::vector<Network>& nets) {
    // As with groups, an empty list on the CA means no restriction.
    if (limits.empty()) return true;
    return std::all_of(nets.begin(), nets.end(), [&](const Network& n) {
      return std::any_of(limits.begin(), limits.end(), [&](const Network& l) {
        return l.Contains(n.address) && n.bits >= l.bits;
      });
    });
  };
  if (!within(ca.Networks, cert.Networks))
    return base::New("certificate contained an ip assignment outside the limitations of the signing ca");
  if (!within(ca.UnsafeNetworks, cert.UnsafeNetworks))
    return base::New("certificate contained a subnet assignment outside the limitations of the signing ca");
  return {};
}

}  // namespace klev::nebulacert
