// The SSH probe: the key exchange up to the server's host key, whose
// signature over the exchange hash is verified; the checks of the host
// certificate against the checker's clock; then, for a certificate that
// passes, the transport keys and client authentication with a password and
// public keys. It offers what common servers allow (FIPS-mode ones
// included): curve25519, ECDH on the NIST curves and the 2048- and
// 4096-bit MODP groups; ChaCha20-Poly1305, AES-GCM and AES-CTR; HMAC-SHA2
// and its encrypt-then-MAC forms. OpenSSL does the primitives.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "crypto/keys/keys.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/url.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/internal.h"
#include "vistrolix/logware/logware.h"

namespace klev::health {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMsgDisconnect = 1, kMsgIgnore = 2, kMsgUnimplemented = 3, kMsgDebug = 4,
                  kMsgServiceRequest = 5, kMsgServiceAccept = 6, kMsgExtInfo = 7, kMsgKexInit = 20,
                  kMsgNewKeys = 21, kMsgKexECDHInit = 30, kMsgKexECDHReply = 31, kMsgUserauthRequest = 50,
                  kMsgUserauthFailure = 51, kMsgUserauthSuccess = 52, kMsgUserauthBanner = 53,
                  kMsgUserauthPasswdChangeReq = 60;
constexpr uint64_t kEndOfYear9999 = 253402300799;
const char* kClientVersion = "SSH-2.0-klev-agent";
enum class KexKind { kX25519, kECDH, kDH };

// A key exchange method: its kind, the curve or group OpenSSL names, and
// the hash of the exchange and the key derivation.
struct kexAlg {
  const char* name;
  KexKind kind;
  const char* group;
  const EVP_MD* (*md)();
};
const kexAlg kKexAlgs[] = {
    {"curve25519-sha256", KexKind::kX25519, "", EVP_sha256},
    {"curve25519-sha256@libssh.org", KexKind::kX25519, "", EVP_sha256},
    {"ecdh-sha2-nistp256", KexKind::kECDH, "P-256", EVP_sha256},
    {"ecdh-sha2-nistp384", KexKind::kECDH, "P-384", EVP_sha384},
    {"ecdh-sha2-nistp521", KexKind::kECDH, "P-521", EVP_sha512},
    {"diffie-hellman-group16-sha512", KexKind::kDH, "modp_4096", EVP_sha512},
    {"diffie-hellman-group14-sha256", KexKind::kDH, "modp_2048", EVP_sha256},
};
// The strict key exchange (sequence numbers reset at NEWKEYS, nothing but
// key-exchange messages before it) closes the prefix-truncation attack.
const char* kStrictKex = "kex-strict-c-v00@openssh.com";

enum class CipherKind { kCTR, kGCM, kChaCha };

// A cipher: key and IV lengths, block size, and for the authenticated
// ones (no MAC negotiated) the tag length.
struct cipherAlg {
  const char* name;
  CipherKind kind;
  const EVP_CIPHER* (*evp)();
  size_t keyLen, ivLen, block, tagLen;
};
const cipherAlg kCipherAlgs[] = {
    {"chacha20-poly1305@openssh.com", CipherKind::kChaCha, EVP_chacha20, 64, 0, 8, 16},
    {"aes128-gcm@openssh.com", CipherKind::kGCM, EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", CipherKind::kGCM, EVP_aes_256_gcm, 32, 12, 16, 16},
    {"aes128-ctr", CipherKind::kCTR, EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes256-ctr", CipherKind::kCTR, EVP_aes_256_ctr, 32, 16, 16, 0},
};

struct macAlg {
  const char* name;
  const EVP_MD* (*md)();
  size_t len;
  bool etm;  // over the ciphertext, the length in the clear
};
const macAlg kMacAlgs[] = {
    {"hmac-sha2-256-etm@openssh.com", EVP_sha256, 32, true},
    {"hmac-sha2-512-etm@openssh.com", EVP_sha512, 64, true},
    {"hmac-sha2-256", EVP_sha256, 32, false},
    {"hmac-sha2-512", EVP_sha512, 64, false},
};

template <typename T, size_t N>
std::string NameList(const T (&algs)[N]) {
  std::string out;
  for (const T& a : algs) out += (out.empty() ? "" : ",") + std::string(a.name);
  return out;
}
const char* kHostKeyAlgorithms =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";

void PutU32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutString(Bytes& b, std::span<const uint8_t> s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void PutString(Bytes& b, std::string_view s) {
  PutString(b, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// An mpint of an unsigned big-endian number.
void PutMPInt(Bytes& b, std::span<const uint8_t> n) {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  Bytes v(n.begin() + static_cast<long>(i), n.end());
  if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);
  PutString(b, v);
}

struct Reader {
  std::span<const uint8_t> d;
  bool ok = true;
  uint8_t Byte() {
    if (d.empty()) return ok = false, 0;
    uint8_t v = d[0];
    d = d.subspan(1);
    return v;
  }
  uint32_t U32() {
    if (d.size() < 4) return ok = false, 0;
    uint32_t v = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
    d = d.subspan(4);
    return v;
  }
  Bytes String() {
    uint32_t n = U32();
    if (!ok || d.size() < n) return ok = false, Bytes{};
    Bytes v(d.begin(), d.begin() + n);
    d = d.subspan(n);
    return v;
  }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The Poly1305 tag of data under a one-time key.
base::Error Poly1305(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t tag[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* mctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  size_t len = 0;
  bool ok = mctx && EVP_MAC_init(mctx, key.data(), key.size(), nullptr) == 1 &&
            EVP_MAC_update(mctx, data.data(), data.size()) == 1 && EVP_MAC_final(mctx, tag, &len, 16) == 1;
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(mac);
  if (!ok) return base::New("ssh: poly1305 failed: " + keys::OpenSSLError());
  return {};
}

// One direction of the transport: its packet counter and, once keys are
// in use, its cipher with its MAC (for AES-CTR: over the ciphertext when
// the encrypt-then-MAC form was negotiated; AES-GCM and
// ChaCha20-Poly1305 carry their own tags).
struct direction {
  uint32_t seq = 0;
  const cipherAlg* alg = nullptr;  // none: in the clear
  const macAlg* mac = nullptr;     // for AES-CTR
  CipherPtr cipher;                // AES-CTR's running stream; AES-GCM's per packet
  Bytes key, iv, macKey;

  bool keyed() const { return alg != nullptr; }
  // The length stays in the clear and out of the padding's alignment.
  bool lengthApart() const { return alg && (alg->tagLen || mac->etm); }
  size_t block() const { return alg ? alg->block : 8; }
  size_t tagLen() const { return !alg ? 0 : alg->tagLen ? alg->tagLen : mac->len; }

  base::Error Key(const cipherAlg& a, const macAlg& m, Bytes k, Bytes v, Bytes mk, bool encrypt) {
    alg = &a;
    mac = &m;
    key = std::move(k);
    iv = std::move(v);
    macKey = std::move(mk);
    cipher.reset(EVP_CIPHER_CTX_new());
    if (!cipher) return base::New("ssh: cipher setup failed: " + keys::OpenSSLError());
    if (a.kind == CipherKind::kCTR &&
        EVP_CipherInit_ex(cipher.get(), a.evp(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
      return base::New("ssh: cipher setup failed: " + keys::OpenSSLError());
    return {};
  }
  base::Error Crypt(uint8_t* data, size_t n) {
    int out = 0;
    if (n && EVP_CipherUpdate(cipher.get(), data, &out, data, static_cast<int>(n)) != 1)
      return base::New("ssh: cipher failed: " + keys::OpenSSLError());
    return {};
  }
  // The HMAC of a packet (in the clear, or its ciphertext with etm), under
  // this direction's counter.
  Bytes MAC(std::span<const uint8_t> packet) const {
    Bytes in;
    PutU32(in, seq);
    in.insert(in.end(), packet.begin(), packet.end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(mac->md(), macKey.data(), static_cast<int>(macKey.size()), in.data(), in.size(), out.data(), &len);
    out.resize(len);
    return out;
  }
  // ChaCha20 of the OpenSSH construction: a 64-bit block counter and the
  // packet's sequence number as the nonce, with the main key (the first
  // half) or the length's (the second).
  base::Error ChaCha(bool lengthKey, uint64_t counter, const uint8_t* in, uint8_t* out, size_t n) const {
    uint8_t nonce[16] = {};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    for (int i = 0; i < 4; ++i) nonce[12 + i] = static_cast<uint8_t>(seq >> (8 * (3 - i)));
    CipherPtr c(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_chacha20(), nullptr, key.data() + (lengthKey ? 32 : 0), nonce) != 1 ||
        EVP_EncryptUpdate(c.get(), out, &len, in, static_cast<int>(n)) != 1)
      return base::New("ssh: cipher failed: " + keys::OpenSSLError());
    return {};
  }
  base::Error PolyKey(uint8_t polyKey[32]) const {
    const uint8_t zero[32] = {};
    return ChaCha(false, 0, zero, polyKey, 32);
  }
  // AES-GCM over packet[4:] with the length as additional data; seal
  // appends the tag, open checks it against tag.
  base::Error GCM(Bytes& packet, bool seal, const uint8_t* tag) {
    int len = 0;
    const int enc = seal ? 1 : 0;
    if (EVP_CipherInit_ex(cipher.get(), alg->evp(), nullptr, key.data(), iv.data(), enc) != 1 ||
        EVP_CipherUpdate(cipher.get(), nullptr, &len, packet.data(), 4) != 1 ||
        EVP_CipherUpdate(cipher.get(), packet.data() + 4, &len, packet.data() + 4,
                         static_cast<int>(packet.size() - 4)) != 1)
      return base::New("ssh: cipher failed: " + keys::OpenSSLError());
    if (!seal && EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) != 1)
      return base::New("ssh: cipher failed: " + keys::OpenSSLError());
    if (EVP_CipherFinal_ex(cipher.get(), nullptr, &len) != 1) {
      ERR_clear_error();
      return base::New("ssh: MAC failure");
    }
    if (seal) {
      uint8_t out[16];
      if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, out) != 1)
        return base::New("ssh: cipher failed: " + keys::OpenSSLError());
      packet.insert(packet.end(), out, out + 16);
    }
    // The invocation counter: the IV's last 8 bytes, big-endian.
    for (size_t i = iv.size(); i-- > 4;)
      if (++iv[i] != 0) break;
    return {};
  }
};

// One connection with its reads and writes bounded by the context.
struct conn {
  const base::Context& ctx;
  int fd;
  int wake;
  Bytes buf;
  direction out, in;
  bool strictKex = false;  // until the server's NEWKEYS

  base::Error Write(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        KLEV_TRY(WaitFd(ctx, fd, POLLOUT, wake));
        continue;
      }
      return base::Errorf("write: %s", std::strerror(errno));
    }
    return {};
  }
  base::Error Fill(size_t want) {
    while (buf.size() < want) {
      uint8_t tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.insert(buf.end(), tmp, tmp + n);
        continue;
      }
      if (n == 0) return base::New("EOF");
      if (errno == EAGAIN || errno == EINTR) {
        KLEV_TRY(WaitFd(ctx, fd, POLLIN, wake));
        continue;
      }
      return base::Errorf("read: %s", std::strerror(errno));
    }
    return {};
  }
  // The server's identification line; lines before it are skipped.
  base::Result<std::string> Version() {
    for (int lines = 0; lines < 64; ++lines) {
      size_t nl;
      while ((nl = std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()).find('\n')) ==
             std::string_view::npos) {
        if (buf.size() > 8192) return base::New("ssh: identification line too long");
        KLEV_TRY(Fill(buf.size() + 1));
      }
      std::string line(buf.begin(), buf.begin() + static_cast<long>(nl));
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(nl) + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("SSH-", 0) == 0) return line;
    }
    return base::New("ssh: no identification line");
  }
  base::Error Send(const Bytes& payload) {
    const size_t block = out.block();
    const size_t aligned = payload.size() + (out.lengthApart() ? 1 : 5);
    size_t pad = block - (aligned % block);
    if (pad < 4) pad += block;
    Bytes p;
    PutU32(p, static_cast<uint32_t>(payload.size() + pad + 1));
    p.push_back(static_cast<uint8_t>(pad));
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(p.size() + pad, 0);
    if (out.keyed()) RAND_bytes(p.data() + p.size() - pad, static_cast<int>(pad));
    if (!out.keyed()) {
      // In the clear until NEWKEYS.
    } else if (out.alg->kind == CipherKind::kGCM) {
      KLEV_TRY(out.GCM(p, true, nullptr));
    } else if (out.alg->kind == CipherKind::kChaCha) {
      uint8_t polyKey[32];
      KLEV_TRY(out.PolyKey(polyKey));
      KLEV_TRY(out.ChaCha(true, 0, p.data(), p.data(), 4));
      KLEV_TRY(out.ChaCha(false, 1, p.data() + 4, p.data() + 4, p.size() - 4));
      uint8_t tag[16];
      base::Error err = Poly1305(polyKey, p, tag);
      OPENSSL_cleanse(polyKey, sizeof polyKey);
      KLEV_TRY(err);
      p.insert(p.end(), tag, tag + 16);
    } else if (out.mac->etm) {
      KLEV_TRY(out.Crypt(p.data() + 4, p.size() - 4));
      Bytes mac = out.MAC(p);
      p.insert(p.end(), mac.begin(), mac.end());
    } else {
      Bytes mac = out.MAC(p);
      KLEV_TRY(out.Crypt(p.data(), p.size()));
      p.insert(p.end(), mac.begin(), mac.end());
    }
    ++out.seq;
    return Write(p);
  }
  // One packet's payload, decrypted and checked once keys are in use.
  base::Result<Bytes> Packet() {
    if (in.lengthApart()) return PacketApart();
    const size_t block = in.block(), macLen = in.tagLen();
    KLEV_TRY(Fill(block));
    Bytes head(buf.begin(), buf.begin() + static_cast<long>(block));
    if (in.keyed()) KLEV_TRY(in.Crypt(head.data(), head.size()));
    uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    if (4 + len < block || len > 256 * 1024 || (4 + len) % block != 0) return base::New("ssh: bad packet length");
    KLEV_TRY(Fill(4 + size_t(len) + macLen));
    Bytes packet = head;
    packet.insert(packet.end(), buf.begin() + static_cast<long>(block), buf.begin() + 4 + len);
    if (in.keyed()) {
      KLEV_TRY(in.Crypt(packet.data() + block, packet.size() - block));
      Bytes mac = in.MAC(packet);
      if (CRYPTO_memcmp(mac.data(), buf.data() + 4 + len, macLen) != 0) return base::New("ssh: MAC failure");
    }
    buf.erase(buf.begin(), buf.begin() + 4 + len + static_cast<long>(macLen));
    ++in.seq;
    return Payload(packet, len);
  }
  // A packet whose length stands apart from its encrypted body (AES-GCM,
  // ChaCha20-Poly1305, encrypt-then-MAC): the tag is checked before the
  // body is decrypted.
  base::Result<Bytes> PacketApart() {
    const size_t tagLen = in.tagLen();
    KLEV_TRY(Fill(4));
    uint8_t head[4];
    std::memcpy(head, buf.data(), 4);
    if (in.alg->kind == CipherKind::kChaCha) KLEV_TRY(in.ChaCha(true, 0, buf.data(), head, 4));
    uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    if (len < 8 || len > 256 * 1024 || len % in.block() != 0) return base::New("ssh: bad packet length");
    KLEV_TRY(Fill(4 + size_t(len) + tagLen));
    Bytes packet(buf.begin(), buf.begin() + 4 + len);
    const uint8_t* tag = buf.data() + 4 + len;
    if (in.alg->kind == CipherKind::kGCM) {
      KLEV_TRY(in.GCM(packet, false, tag));
    } else if (in.alg->kind == CipherKind::kChaCha) {
      uint8_t polyKey[32], want[16];
      KLEV_TRY(in.PolyKey(polyKey));
      base::Error err = Poly1305(polyKey, packet, want);
      OPENSSL_cleanse(polyKey, sizeof polyKey);
      KLEV_TRY(err);
      if (CRYPTO_memcmp(want, tag, 16) != 0) return base::New("ssh: MAC failure");
      KLEV_TRY(in.ChaCha(false, 1, packet.data() + 4, packet.data() + 4, len));
    } else {
      Bytes mac = in.MAC(packet);
      if (CRYPTO_memcmp(mac.data(), tag, tagLen) != 0) return base::New("ssh: MAC failure");
      KLEV_TRY(in.Crypt(packet.data() + 4, len));
    }
    std::memcpy(packet.data(), head, 4);
    buf.erase(buf.begin(), buf.begin() + 4 + len + static_cast<long>(tagLen));
    ++in.seq;
    return Payload(packet, len);
  }
  static base::Result<Bytes> Payload(const Bytes& packet, uint32_t len) {
    uint8_t pad = packet[4];
    if (pad < 4 || pad + 1u >= len) return base::New("ssh: bad padding");
    return Bytes(packet.begin() + 5, packet.begin() + 4 + len - pad);
  }
  // The next payload, skipping ignore, debug and unimplemented messages; a
  // disconnect becomes an error with the server's reason.
  base::Result<Bytes> Next() {
    while (true) {
      KLEV_ASSIGN_OR_RETURN(Bytes payload, Packet());
      if (payload[0] == kMsgIgnore || payload[0] == kMsgDebug || payload[0] == kMsgUnimplemented) {
        // A strict key exchange allows nothing but its own messages.
        if (strictKex) return base::New("ssh: unexpected message during the strict key exchange");
        continue;
      }
      if (payload[0] == kMsgDisconnect) {
        Reader r{std::span<const uint8_t>(payload).subspan(1)};
        uint32_t code = r.U32();
        Bytes text = r.String();
        return base::Errorf("ssh: disconnect, reason %d: %s", code, std::string(text.begin(), text.end()));
      }
      return payload;
    }
  }
};

Bytes KexInit() {
  Bytes b{kMsgKexInit};
  Bytes cookie(16);
  RAND_bytes(cookie.data(), 16);
  b.insert(b.end(), cookie.begin(), cookie.end());
  static const std::string kex = NameList(kKexAlgs) + "," + kStrictKex, ciphers = NameList(kCipherAlgs),
                           macs = NameList(kMacAlgs);
  for (const std::string& list : {kex, std::string(kHostKeyAlgorithms), ciphers, ciphers, macs, macs,
                                  std::string("none"), std::string("none"), std::string(), std::string()})
    PutString(b, list);
  b.push_back(0);
  PutU32(b, 0);
  return b;
}

struct sshConnectionState {
  std::optional<sshutil::PublicKey> serverKey;
  std::string serverVersion;  // set once the handshake completed
  int authMethodsCount = 0;
};

// What the key exchange leaves for the keys of the transport.
struct exchanged {
  std::string serverVersion;
  Bytes k;  // the shared secret as an mpint
  Bytes h;  // the exchange hash, also the session id
  const kexAlg* kex = nullptr;
  const cipherAlg* cipherOut = nullptr;
  const cipherAlg* cipherIn = nullptr;
  const macAlg* macOut = nullptr;
  const macAlg* macIn = nullptr;
  bool strict = false;
};

bool Lists(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> SplitNames(const Bytes& list);

// Ours that the server lists too, in our order of preference.
template <typename T, size_t N>
const T* Choose(const T (&algs)[N], const std::vector<std::string>& server) {
  for (const T& a : algs)
    if (Lists(server, a.name)) return &a;
  return nullptr;
}

// The server's algorithm lists against ours: key exchange, cipher and MAC
// per direction (no MAC for an authenticated cipher), and whether it takes
// part in the strict key exchange.
base::Error Negotiate(const Bytes& serverInit, exchanged& ex) {
  Reader r{std::span<const uint8_t>(serverInit).subspan(std::min<size_t>(17, serverInit.size()))};
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < 6; ++i) lists.push_back(SplitNames(r.String()));
  if (!r.ok) return base::New("ssh: malformed key exchange init");
  if (!(ex.kex = Choose(kKexAlgs, lists[0]))) return base::New("ssh: no common key exchange algorithm");
  ex.cipherOut = Choose(kCipherAlgs, lists[2]);
  ex.cipherIn = Choose(kCipherAlgs, lists[3]);
  if (!ex.cipherOut || !ex.cipherIn) return base::New("ssh: no common cipher");
  ex.macOut = Choose(kMacAlgs, lists[4]);
  ex.macIn = Choose(kMacAlgs, lists[5]);
  if ((!ex.macOut && !ex.cipherOut->tagLen) || (!ex.macIn && !ex.cipherIn->tagLen))
    return base::New("ssh: no common MAC");
  // An authenticated cipher ignores the MAC; the first of ours stands in.
  if (!ex.macOut) ex.macOut = &kMacAlgs[0];
  if (!ex.macIn) ex.macIn = &kMacAlgs[0];
  ex.strict = Lists(lists[0], "kex-strict-s-v00@openssh.com");
  return {};
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Our ephemeral key for the method and its public value as sent: the
// X25519 key's 32 bytes, the uncompressed EC point, or the DH value e.
base::Result<PKeyPtr> EphemeralKey(const kexAlg& kex, Bytes& pub) {
  EVP_PKEY* raw = nullptr;
  switch (kex.kind) {
    case KexKind::kX25519: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); break;
    case KexKind::kECDH: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kex.group); break;
    case KexKind::kDH: {
      PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                              const_cast<char*>(kex.group), 0),
                             OSSL_PARAM_construct_end()};
      if (pctx && EVP_PKEY_keygen_init(pctx.get()) == 1 && EVP_PKEY_CTX_set_params(pctx.get(), params) == 1)
        (void)EVP_PKEY_generate(pctx.get(), &raw);
      break;
    }
  }
  PKeyPtr key(raw, EVP_PKEY_free);
  if (!key) return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  if (kex.kind == KexKind::kDH) {
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &e) != 1)
      return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
    pub.assign(static_cast<size_t>(BN_num_bytes(e)), 0);
    BN_bn2bin(e, pub.data());
    BN_free(e);
    return key;
  }
  size_t len = 0;
  uint8_t point[160];
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1)
    return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  pub.assign(point, point + len);
  return key;
}

// The server's public value as a key of the same group; OpenSSL checks it
// when it becomes the peer (on the curve, 1 < f < p-1).
base::Result<PKeyPtr> PeerKey(const kexAlg& kex, const Bytes& pub) {
  if (kex.kind == KexKind::kX25519) {
    if (pub.size() != 32) return base::New("ssh: malformed key exchange reply");
    PKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
    if (!key) return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
    return key;
  }
  if (kex.kind == KexKind::kECDH && (pub.empty() || pub[0] != 4))
    return base::New("ssh: malformed key exchange reply");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> f(nullptr, BN_free);
  bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kex.group, 0) == 1;
  if (kex.kind == KexKind::kDH) {
    f.reset(BN_bin2bn(pub.data(), static_cast<int>(pub.size()), nullptr));
    ok = ok && f && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.get()) == 1;
  } else {
    ok = ok && OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) == 1;
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr;
  PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, kex.kind == KexKind::kDH ? "DH" : "EC", nullptr),
                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (params && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1)
    (void)EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  if (!raw) return base::New("ssh: malformed key exchange reply");
  return PKeyPtr(raw, EVP_PKEY_free);
}

// The key exchange up to the server's host key. The key's signature over
// the exchange hash proves the server holds it.
base::Error Exchange(conn& c, sshConnectionState& st, exchanged& ex) {
  KLEV_TRY(c.Write(Bytes(kClientVersion, kClientVersion + std::strlen(kClientVersion))));
  KLEV_TRY(c.Write(Bytes{'\r', '\n'}));
  KLEV_ASSIGN_OR_RETURN(std::string serverVersion, c.Version());
  Bytes clientInit = KexInit();
  KLEV_TRY(c.Send(clientInit));
  KLEV_ASSIGN_OR_RETURN(Bytes serverInit, c.Next());
  if (serverInit[0] != kMsgKexInit) return base::New("ssh: expected the key exchange");
  KLEV_TRY(Negotiate(serverInit, ex));
  if (ex.strict && c.in.seq != 1) return base::New("ssh: strict key exchange: the init was not the first message");
  c.strictKex = ex.strict;

  const kexAlg& kex = *ex.kex;
  Bytes qc;
  KLEV_ASSIGN_OR_RETURN(PKeyPtr priv, EphemeralKey(kex, qc));
  // The DH value e and the EC points share the message numbers 30 and 31.
  Bytes init{kMsgKexECDHInit};
  if (kex.kind == KexKind::kDH)
    PutMPInt(init, qc);
  else
    PutString(init, qc);
  KLEV_TRY(c.Send(init));
  KLEV_ASSIGN_OR_RETURN(Bytes reply, c.Next());
  if (reply[0] != kMsgKexECDHReply) return base::New("ssh: expected the key exchange reply");
  Reader r{std::span<const uint8_t>(reply).subspan(1)};
  Bytes hostKey = r.String(), qs = r.String(), sig = r.String();
  if (!r.ok) return base::New("ssh: malformed key exchange reply");
  if (kex.kind == KexKind::kDH) {
    // An mpint: positive, without a leading zero beyond the sign's.
    if (qs.empty() || (qs[0] & 0x80)) return base::New("ssh: malformed key exchange reply");
    while (!qs.empty() && qs[0] == 0) qs.erase(qs.begin());
  }
  KLEV_ASSIGN_OR_RETURN(PKeyPtr peer, PeerKey(kex, qs));

  PKeyCtxPtr dctx(EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  size_t klen = 0;
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), nullptr, &klen) != 1)
    return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  Bytes k(klen);
  if (EVP_PKEY_derive(dctx.get(), k.data(), &klen) != 1)
    return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  k.resize(klen);
  // An all-zero secret means the server sent a low-order point.
  if (std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; }))
    return base::New("ssh: key agreement failed: zero shared secret");
  Bytes h;
  PutString(h, std::string_view(kClientVersion));
  PutString(h, serverVersion);
  PutString(h, clientInit);
  PutString(h, serverInit);
  PutString(h, hostKey);
  if (kex.kind == KexKind::kDH) {
    PutMPInt(h, qc);
    PutMPInt(h, qs);
  } else {
    PutString(h, qc);
    PutString(h, qs);
  }
  PutMPInt(h, k);
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int dlen = 0;
  if (EVP_Digest(h.data(), h.size(), digest.data(), &dlen, kex.md(), nullptr) != 1)
    return base::New("ssh: hash failed: " + keys::OpenSSLError());
  digest.resize(dlen);

  Reader kr{hostKey};
  Bytes type = kr.String();
  if (!kr.ok) return base::New("ssh: malformed host key");
  sshutil::PublicKey key{std::string(type.begin(), type.end()), hostKey};
  sshutil::PublicKey signer;
  if (sshutil::IsCertificateType(key.type)) {
    KLEV_ASSIGN_OR_RETURN(auto cert, sshutil::ParseCertificateWire(hostKey));
    signer = cert.key;
  } else {
    KLEV_ASSIGN_OR_RETURN(signer, sshutil::PublicKey::ParseWire(hostKey));
  }
  if (auto err = sshutil::VerifySignature(signer, digest, sig))
    return base::Errorf("ssh: host key signature does not verify: %w", err);
  st.serverKey = key;
  ex.serverVersion = serverVersion;
  PutMPInt(ex.k, k);
  ex.h = digest;
  OPENSSL_cleanse(k.data(), k.size());
  return {};
}

// HASH(K || H || letter || session id), extended to n bytes, with the key
// exchange's hash.
Bytes DeriveKey(const exchanged& ex, char letter, size_t n) {
  const EVP_MD* md = ex.kex->md();
  auto hash = [md](const Bytes& in) {
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &len, md, nullptr);
    d.resize(len);
    return d;
  };
  Bytes in = ex.k;
  in.insert(in.end(), ex.h.begin(), ex.h.end());
  in.push_back(static_cast<uint8_t>(letter));
  in.insert(in.end(), ex.h.begin(), ex.h.end());
  Bytes out = hash(in);
  while (out.size() < n) {
    Bytes more = ex.k;
    more.insert(more.end(), ex.h.begin(), ex.h.end());
    more.insert(more.end(), out.begin(), out.end());
    Bytes d = hash(more);
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(n);
  return out;
}

// Both sides' NEWKEYS, after which every packet is encrypted and
// authenticated.
base::Error NewKeys(conn& c, const exchanged& ex) {
  KLEV_TRY(c.Send(Bytes{kMsgNewKeys}));
  if (ex.strict) c.out.seq = 0;
  const cipherAlg& co = *ex.cipherOut;
  const macAlg& mo = *ex.macOut;
  KLEV_TRY(c.out.Key(co, mo, DeriveKey(ex, 'C', co.keyLen), DeriveKey(ex, 'A', co.ivLen),
                     DeriveKey(ex, 'E', co.tagLen ? 0 : mo.len), true));
  KLEV_ASSIGN_OR_RETURN(Bytes msg, c.Next());
  if (msg[0] != kMsgNewKeys) return base::New("ssh: expected the server's new keys");
  if (ex.strict) c.in.seq = 0;
  c.strictKex = false;
  const cipherAlg& ci = *ex.cipherIn;
  const macAlg& mi = *ex.macIn;
  return c.in.Key(ci, mi, DeriveKey(ex, 'D', ci.keyLen), DeriveKey(ex, 'B', ci.ivLen),
                  DeriveKey(ex, 'F', ci.tagLen ? 0 : mi.len), false);
}

// A key offered for public-key authentication.
struct signer {
  sshutil::PublicKey pub;  // the plain key or the certificate
  std::string algorithm;   // the public-key algorithm named in the request
  std::string signature;   // the signature format, empty for the key's own
  std::shared_ptr<keys::Signer> key;
};

// Client credentials as the probe read them.
struct material {
  std::optional<sshutil::PublicKey> ca;
  std::optional<sshutil::PublicKey> pub;  // a plain key or a certificate
  std::shared_ptr<keys::Signer> key;
};

std::string AlgorithmFor(const keys::Signer& key, const std::string& type, bool cert, std::string& sigFormat) {
  if (key.Public().Type() != keys::KeyType::kRSA) return type;
  // "ssh-rsa" signatures (SHA-1) are refused by current servers.
  sigFormat = "rsa-sha2-256";
  return cert ? "rsa-sha2-256-cert-v01@openssh.com" : "rsa-sha2-256";
}

struct authReply {
  bool success = false;
  std::vector<std::string> allowed;
};

std::vector<std::string> SplitNames(const Bytes& list) {
  std::vector<std::string> out;
  std::string s(list.begin(), list.end());
  for (size_t at = 0; !s.empty() && at <= s.size();) {
    size_t comma = std::min(s.find(',', at), s.size());
    out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

base::Result<authReply> ReadAuthReply(conn& c) {
  while (true) {
    KLEV_ASSIGN_OR_RETURN(Bytes msg, c.Next());
    switch (msg[0]) {
      case kMsgUserauthBanner:
      case kMsgExtInfo: continue;
      case kMsgUserauthSuccess: return authReply{true, {}};
      case kMsgUserauthFailure: {
        Reader r{std::span<const uint8_t>(msg).subspan(1)};
        Bytes names = r.String();
        if (!r.ok) return base::New("ssh: malformed authentication failure");
        return authReply{false, SplitNames(names)};
      }
      // A password change request: the password is not accepted as it is.
      case kMsgUserauthPasswdChangeReq: return authReply{false, {}};
      default: return base::Errorf("ssh: unexpected message %d during authentication", msg[0]);
    }
  }
}

Bytes AuthRequest(const std::string& user, std::string_view method) {
  Bytes b{kMsgUserauthRequest};
  PutString(b, user);
  PutString(b, std::string_view("ssh-connection"));
  PutString(b, method);
  return b;
}

// The "ssh-userauth" service: "none" for the server's list of methods,
// then the password and the signers in order, each only while the server
// still lists its method.
base::Error Authenticate(conn& c, const exchanged& ex, const std::string& user,
                         const std::optional<std::string>& password, const std::vector<signer>& signers) {
  Bytes req{kMsgServiceRequest};
  PutString(req, std::string_view("ssh-userauth"));
  KLEV_TRY(c.Send(req));
  KLEV_ASSIGN_OR_RETURN(Bytes accept, c.Next());
  while (accept[0] == kMsgExtInfo) {
    KLEV_ASSIGN_OR_RETURN(accept, c.Next());
  }
  if (accept[0] != kMsgServiceAccept) return base::New("ssh: the server refused the authentication service");

  std::vector<std::string> attempted = {"none"};
  KLEV_TRY(c.Send(AuthRequest(user, "none")));
  KLEV_ASSIGN_OR_RETURN(authReply rep, ReadAuthReply(c));
  if (rep.success) return {};
  auto allowed = [&](std::string_view m) { return std::find(rep.allowed.begin(), rep.allowed.end(), m) != rep.allowed.end(); };
  if (password && allowed("password")) {
    attempted.push_back("password");
    Bytes b = AuthRequest(user, "password");
    b.push_back(0);
    PutString(b, *password);
    base::Error err = c.Send(b);
    OPENSSL_cleanse(b.data(), b.size());
    KLEV_TRY(err);
    KLEV_ASSIGN_OR_RETURN(authReply next, ReadAuthReply(c));
    if (next.success) return {};
    if (!next.allowed.empty()) rep = std::move(next);
  }
  bool triedKey = false;
  for (const auto& s : signers) {
    if (!allowed("publickey")) break;
    triedKey = true;
    Bytes body = AuthRequest(user, "publickey");
    body.push_back(1);
    PutString(body, s.algorithm);
    PutString(body, s.pub.wire);
    Bytes signed_;
    PutString(signed_, ex.h);
    signed_.insert(signed_.end(), body.begin(), body.end());
    KLEV_ASSIGN_OR_RETURN(Bytes sig, sshutil::Sign(*s.key, signed_, s.signature));
    PutString(body, sig);
    KLEV_TRY(c.Send(body));
    KLEV_ASSIGN_OR_RETURN(authReply next, ReadAuthReply(c));
    if (next.success) return {};
    if (!next.allowed.empty()) rep = std::move(next);
  }
  if (triedKey) attempted.push_back("publickey");
  std::string list;
  for (const auto& m : attempted) list += (list.empty() ? "" : " ") + m;
  return base::Errorf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain", list);
}

base::Time SSHTime(uint64_t v) {
  return TimeFromSeconds(static_cast<int64_t>(std::min<uint64_t>(v, kEndOfYear9999)));
}

std::string Quoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + base::Sprintf("%q", names[i]);
  return out + "]";
}

// The first line that is neither empty nor a comment.
std::string FirstKeyLine(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') return line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

struct validation {
  ::corvane::CertificateReport report;
  ::corvane::Status status = ::corvane::OK;
  std::string reason;
};

validation validateSSHCertificate(const sshutil::SSHCertificate& cert, const ::corvane::Probe& probe,
                                  const std::optional<sshutil::PublicKey>& ca, base::Time now) {
  validation v;
  base::Time notBefore = SSHTime(cert.valid_after), notAfter = SSHTime(cert.valid_before);
  v.report.set_type(::corvane::SSH_HOST);
  v.report.set_serial_number(std::to_string(cert.serial));
  v.report.mutable_not_before()->set_seconds(static_cast<int64_t>(std::min<uint64_t>(cert.valid_after, kEndOfYear9999)));
  v.report.mutable_not_after()->set_seconds(static_cast<int64_t>(std::min<uint64_t>(cert.valid_before, kEndOfYear9999)));
  auto fail = [&](std::string reason) {
    v.status = ::corvane::ERROR;
    v.reason = std::move(reason);
    return v;
  };
  if (now < notBefore)
    return fail(base::Sprintf("the certificate is not valid: notBefore is %s", FormatReasonTime(notBefore, true)));
  if (notAfter < now)
    return fail(base::Sprintf("the certificate is expired: notAfter is %s", FormatReasonTime(notAfter, true)));
  // A user certificate does not make a server healthy.
  if (cert.cert_type != 2) return fail("the certificate is not valid: not a host certificate");
  if (ca) {
    auto toSign = cert.MarshalToSign();
    base::Error err = toSign.ok() ? sshutil::VerifySignature(*ca, *toSign, cert.signature) : toSign.error();
    if (err) return fail(base::Sprintf("the certificate is not valid: %v", err));
  }
  if (!probe.server_name().empty() && !cert.valid_principals.empty()) {
    bool found = false;
    for (const auto& p : cert.valid_principals) found = found || base::EqualFoldASCII(p, probe.server_name());
    if (!found)
      return fail(base::Sprintf("the certificate principals are not valid: expected %q, found %s",
                                probe.server_name(), Quoted(cert.valid_principals)));
  }
  if (Due(notBefore, notAfter, now)) {
    v.status = ::corvane::WARNING;
    v.reason = base::Sprintf("the certificate will expire soon: expires in %s, notAfter is %s",
                             base::FormatDuration(notAfter - now), FormatReasonTime(notAfter, true));
  }
  return v;
}

// Percent-escapes of a URL's user information decoded.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An authorized-keys line holding a plain key or a certificate.
base::Result<sshutil::PublicKey> ParseKeyOrCertificate(const std::string& line) {
  std::string_view l = line;
  l.remove_prefix(std::min(l.find_first_not_of(" \t"), l.size()));
  std::string_view type = l.substr(0, l.find_first_of(" \t"));
  if (!sshutil::IsCertificateType(type)) return sshutil::PublicKey::ParseAuthorizedKey(line);
  std::string_view rest = l.substr(type.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  KLEV_ASSIGN_OR_RETURN(auto wire, base::Base64Decode(rest.substr(0, rest.find_first_of(" \t\r\n"))));
  KLEV_TRY(sshutil::ParseCertificateWire(wire));
  return sshutil::PublicKey{std::string(type), std::move(wire)};
}

// The first key of an authorized-keys text, also behind options such as
// "cert-authority" or "principals=\"a,b\"" (an option value may be
// quoted and hold blanks).
base::Result<sshutil::PublicKey> ParseAuthorizedKeys(const std::string& text, bool certificates) {
  std::string line = FirstKeyLine(text);
  auto parse = [certificates](const std::string& l) {
    return certificates ? ParseKeyOrCertificate(l) : sshutil::PublicKey::ParseAuthorizedKey(l);
  };
  auto key = parse(line);
  if (key.ok()) return key;
  bool quoted = false;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == '\\' && quoted && i + 1 < line.size()) ++i;
    else if (line[i] == '"') quoted = !quoted;
    else if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
  }
  if (i == line.size()) return key;
  auto behind = parse(line.substr(i + 1));
  return behind.ok() ? behind : key;
}

// A private key in any PEM form the key codecs read, usable for SSH.
base::Result<std::shared_ptr<keys::Signer>> ParseSSHPrivateKey(const std::string& text) {
  KLEV_ASSIGN_OR_RETURN(auto obj, pemutil::Parse(text));
  auto* key = std::get_if<std::shared_ptr<keys::Signer>>(&obj);
  if (!key || !*key) return base::New("ssh: not a private key");
  KLEV_TRY(sshutil::NewPublicKey((*key)->Public()));
  return *key;
}

// The signers of the material: a certificate with its key, then the key
// alone.
base::Result<std::vector<signer>> Signers(const material& m) {
  std::vector<signer> out;
  if (!m.key) return out;
  KLEV_ASSIGN_OR_RETURN(auto plain, sshutil::NewPublicKey(m.key->Public()));
  if (m.pub && sshutil::IsCertificateType(m.pub->type)) {
    auto cert = sshutil::ParseCertificateWire(m.pub->wire);
    if (!cert.ok()) return base::Errorf("error creating signer: %w", cert.error());
    if (!(cert->key == plain)) return base::New("error creating signer: ssh: signer and cert have different public key");
    signer s{*m.pub, "", "", m.key};
    s.algorithm = AlgorithmFor(*m.key, m.pub->type, true, s.signature);
    out.push_back(std::move(s));
  }
  signer s{plain, "", "", m.key};
  s.algorithm = AlgorithmFor(*m.key, plain.type, false, s.signature);
  out.push_back(std::move(s));
  return out;
}

struct dialOutcome {
  std::optional<sshConnectionState> state;
  base::Error err;
};

// Connects, runs the key exchange, asks the judge about the host key and,
// when it accepts, authenticates with the password and the signers.
dialOutcome dialSSH(const base::Context& ctx, const std::string& target, const material& m,
                    const std::function<bool(const sshutil::PublicKey&)>& judge) {
  std::string shown = MaskTarget(target);
  std::string host, port, user;
  std::optional<std::string> password;
  auto u = x509::URL::Parse(target);
  if (u.ok() && u->Scheme == "ssh") {
    if (u->Host.empty()) return {std::nullopt, base::Errorf("error parsing %q: host is empty", shown)};
    host = u->Hostname();
    port = u->Port();
    auto colon = u->User.find(':');
    user = Unescape(std::string_view(u->User).substr(0, colon));
    if (colon != std::string::npos) password = Unescape(std::string_view(u->User).substr(colon + 1));
  } else {
    std::string t = target;
    auto colon = t.rfind(':');
    bool bracketed = !t.empty() && t[0] == '[';
    if (bracketed) {
      auto close = t.find(']');
      host = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':') port = t.substr(close + 2);
    } else if (colon != std::string::npos && t.find(':') == colon) {
      host = t.substr(0, colon);
      port = t.substr(colon + 1);
    } else {
      host = t;
    }
  }
  if (port.empty()) port = "22";
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  auto signers = Signers(m);
  if (!signers.ok()) return {std::nullopt, signers.error()};
  sshConnectionState st;
  st.authMethodsCount = (password ? 1 : 0) + (signers->empty() ? 0 : 1);

  Waker waker(ctx);
  auto fd = ConnectTCP(ctx, host, port, waker.fd());
  if (!fd.ok()) return {std::nullopt, base::Errorf("error dialing %q: %v", address, fd.error())};
  conn c{ctx, fd->get(), waker.fd(), {}, {}, {}};
  exchanged ex;
  base::Error err = Exchange(c, st, ex);
  if (!err && !judge(*st.serverKey)) err = base::New("ssh: host key refused");
  if (!err) err = NewKeys(c, ex);
  if (!err) err = Authenticate(c, ex, user, password, *signers);
  if (password) OPENSSL_cleanse(password->data(), password->size());
  OPENSSL_cleanse(ex.k.data(), ex.k.size());
  if (ctx.IsDone())
    return {std::nullopt, base::Errorf("error connecting %q: %v", address, ctx.Err())};
  if (!err) {
    st.serverVersion = ex.serverVersion;
    Bytes bye{kMsgDisconnect};
    PutU32(bye, 11);  // by application
    PutString(bye, std::string_view());
    PutString(bye, std::string_view());
    (void)c.Send(bye);
    return {st, {}};
  }
  err = base::Errorf("error connecting %q: %v", address, err);
  if (!st.serverKey) return {std::nullopt, err};
  return {st, err};
}

}  // namespace

::corvane::EndpointHealth Checker::checkSSH(const base::Context& ctx, const slog::Logger& log,
                                            const std::string& id, const ::corvane::Probe& probe,
                                            const Options& o) const {
  material m;
  auto prepFail = [&](const char* logMsg, const std::string& path, const base::Error& err, const char* reason,
                      bool unwrap) {
    log.Warn(logMsg, "path", path, logware::Error(err));
    return newHealthReportError(id, ::corvane::SSH, base::Errorf(reason, path, unwrap ? UnwrapOnce(err) : err), o);
  };
  if (!probe.root_file().empty()) {
    auto text = base::ReadFile(probe.root_file());
    if (!text.ok())
      return prepFail("failed reading CA public key file", probe.root_file(), text.error(),
                      "failed reading CA public key file at %q: %w", true);
    auto key = ParseAuthorizedKeys(*text, false);
    if (!key.ok())
      return prepFail("failed parsing CA public key", probe.root_file(), key.error(),
                      "failed parsing CA public key file at %q: %w", true);
    m.ca = *key;
  }
  if (!probe.crt_file().empty() && !probe.key_file().empty()) {
    auto text = base::ReadFile(probe.crt_file());
    if (!text.ok())
      return prepFail("failed reading public key file", probe.crt_file(), text.error(),
                      "failed reading public key file at %q: %w", false);
    auto pub = ParseAuthorizedKeys(*text, true);
    if (!pub.ok())
      return prepFail("failed parsing public key file", probe.crt_file(), pub.error(),
                      "failed parsing public key file at %q: %w", false);
    m.pub = *pub;
    auto keyText = base::ReadFile(probe.key_file());
    if (!keyText.ok())
      return prepFail("failed reading private key file", probe.key_file(), keyText.error(),
                      "failed reading private key file at %q: %w", false);
    auto key = ParseSSHPrivateKey(*keyText);
    OPENSSL_cleanse(keyText->data(), keyText->size());
    if (!key.ok())
      return prepFail("failed parsing key file", probe.key_file(), key.error(),
                      "failed parsing private key file at %q: %w", true);
    m.key = *key;
  }

  base::Time now = std::chrono::floor<std::chrono::seconds>(o.clk->Now());
  ::corvane::EndpointHealth h = StartReport(id, ::corvane::SSH, now);
  auto* r = h.mutable_endpoint();

  // Only a host certificate that passes the checks is worth offering
  // credentials to.
  auto judge = [&](const sshutil::PublicKey& key) {
    if (!sshutil::IsCertificateType(key.type)) return false;
    auto cert = sshutil::ParseCertificateWire(key.wire);
    if (!cert.ok()) return false;
    auto st = validateSSHCertificate(*cert, probe, m.ca, now).status;
    return st == ::corvane::OK || st == ::corvane::WARNING;
  };
  auto out = dialSSH(ctx, probe.target(), m, judge);
  if (!out.state) return Fail(h, out.err.Message());
  const auto& st = *out.state;
  if (!st.serverVersion.empty()) r->set_details(nlohmann::json{{"serverVersion", st.serverVersion}}.dump());
  if (!st.serverKey || !sshutil::IsCertificateType(st.serverKey->type)) return Fail(h, "certificate not found");
  auto cert = sshutil::ParseCertificateWire(st.serverKey->wire);
  if (!cert.ok()) return Fail(h, base::Sprintf("the certificate is not valid: %v", cert.error()));
  auto v = validateSSHCertificate(*cert, probe, m.ca, now);
  *r->mutable_certificate() = v.report;
  r->set_status(v.status);
  r->set_reason(v.reason);
  // With no method offered the server refuses anyway, and a certificate
  // that is not OK already says more.
  if (out.err && v.status == ::corvane::OK && st.authMethodsCount > 0) {
    log.Debug("ssh handshake failed", logware::Error(out.err));
    r->set_status(::corvane::ERROR);
    r->set_reason("authentication failed");
  }
  return h;
}

}  // namespace klev::health
