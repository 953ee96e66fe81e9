// The binary packet protocol of the SSH probe's client; see sshtransport.h.
#include "pkg/endpoint/health/sshtransport.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "crypto/keys/keys.h"
#include "pkg/endpoint/health/internal.h"

namespace klev::health::sshclient {

namespace {

// The four numbers are key length, IV length, block size and tag length. A tag length of 0 is what
// makes the CTR entries rely on a negotiated MAC. ChaCha20 takes 64 key bytes because it uses two
// 32-byte keys, and no IV because its nonce is built from the packet counter.
const CipherAlg kCipherAlgs[] = {
    {"chacha20-poly1305@openssh.com", CipherKind::kChaCha, EVP_chacha20, 64, 0, 8, 16},
    {"aes128-gcm@openssh.com", CipherKind::kGCM, EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", CipherKind::kGCM, EVP_aes_256_gcm, 32, 12, 16, 16},
    {"aes128-ctr", CipherKind::kCTR, EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes256-ctr", CipherKind::kCTR, EVP_aes_256_ctr, 32, 16, 16, 0},
};

const MacAlg kMacAlgs[] = {
    {"hmac-sha2-256-etm@openssh.com", EVP_sha256, 32, true},
    {"hmac-sha2-512-etm@openssh.com", EVP_sha512, 64, true},
    {"hmac-sha2-256", EVP_sha256, 32, false},
    {"hmac-sha2-512", EVP_sha512, 64, false},
};

// The Poly1305 tag of data under a one-time key.
base::Error Poly1305(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t tag[16]) {
  // A failed fetch leaves both pointers null, and the free calls accept null, so success and
  // failure share one cleanup path.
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

}  // namespace

std::span<const CipherAlg> Ciphers() { return kCipherAlgs; }
std::span<const MacAlg> MACs() { return kMacAlgs; }

// Keeps pointers to a and m, so both must outlive the direction, as the static tables do. The
// packet counter is left as it stands. Only CTR is initialized here, because its keystream runs on
// across packets; GCM restarts this context for each packet and ChaCha20 makes its own.
base::Error Direction::Key(const CipherAlg& a, const MacAlg& m, Bytes k, Bytes v, Bytes mk, bool encrypt) {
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

// Works in place and advances the CTR keystream, so each byte must pass through exactly once and
// in wire order. n is 0 when a packet fits in its first block, which Packet has already decrypted.
base::Error Direction::Crypt(uint8_t* data, size_t n) {
  int out = 0;
  if (n && EVP_CipherUpdate(cipher.get(), data, &out, data, static_cast<int>(n)) != 1)
    return base::New("ssh: cipher failed: " + keys::OpenSSLError());
  return {};
}

// The counter goes in front of the packet but is never sent, so a dropped, repeated or reordered
// packet fails the check. Call this before seq is incremented.
Bytes Direction::MAC(std::span<const uint8_t> packet) const {
  Bytes in;
  PutU32(in, seq);
  in.insert(in.end(), packet.begin(), packet.end());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(mac->md(), macKey.data(), static_cast<int>(macKey.size()), in.data(), in.size(), out.data(), &len);
  out.resize(len);
  return out;
}

base::Error Direction::ChaCha(bool lengthKey, uint64_t counter, const uint8_t* in, uint8_t* out, size_t n) const {
  uint8_t nonce[16] = {};
  // The block counter is little-endian in bytes 0 to 7, the sequence number big-endian at the end:
  // seq 258 gives 0, 0, 1, 2 in bytes 12 to 15. Encrypting also decrypts, since the cipher only
  // XORs a keystream.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  for (int i = 0; i < 4; ++i) nonce[12 + i] = static_cast<uint8_t>(seq >> (8 * (3 - i)));
  CipherPtr c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_chacha20(), nullptr, key.data() + (lengthKey ? 32 : 0), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), out, &len, in, static_cast<int>(n)) != 1)
    return base::New("ssh: cipher failed: " + keys::OpenSSLError());
  return {};
}

// Encrypting zeros yields the raw keystream, here the first 32 bytes of block 0 under the main
// key. Bodies start at block 1, so these bytes never cover packet data.
base::Error Direction::PolyKey(uint8_t polyKey[32]) const {
  const uint8_t zero[32] = {};
  return ChaCha(false, 0, zero, polyKey, 32);
}

base::Error Direction::GCM(Bytes& packet, bool seal, const uint8_t* tag) {
  int len = 0;
  const int enc = seal ? 1 : 0;
  if (EVP_CipherInit_ex(cipher.get(), alg->evp(), nullptr, key.data(), iv.data(), enc) != 1 ||
      EVP_CipherUpdate(cipher.get(), nullptr, &len, packet.data(), 4) != 1 ||
      EVP_CipherUpdate(cipher.get(), packet.data() + 4, &len, packet.data() + 4,
                       static_cast<int>(packet.size() - 4)) != 1)
    return base::New("ssh: cipher failed: " + keys::OpenSSLError());
  if (!seal && EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) != 1)
    return base::New("ssh: cipher failed: " + keys::OpenSSLError());
  // When opening, this is where the tag is checked. The body has already been decrypted in place
  // by then, so the packet must not be used after an error.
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

base::Error Transport::Write(const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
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

// want is the total to have in buf, not the number of bytes to add. A read may bring more than
// that; the surplus stays for the next packet. An end of stream before want is reached is an
// error, even with part of a packet buffered.
base::Error Transport::Fill(size_t want) {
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

base::Result<std::string> Transport::Version() {
  for (int lines = 0; lines < 64; ++lines) {
    size_t nl;
    while ((nl = std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()).find('\n')) ==
           std::string_view::npos) {
      if (buf.size() > 8192) return base::New("ssh: identification line too long");
      // Asks for at least one byte more than is buffered, then searches again. Whatever follows
      // the newline stays in buf as the start of the first packet.
      KLEV_TRY(Fill(buf.size() + 1));
    }
    std::string line(buf.begin(), buf.begin() + static_cast<long>(nl));
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(nl) + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("SSH-", 0) == 0) return line;
  }
  return base::New("ssh: no identification line");
}

base::Error Transport::Send(const Bytes& payload) {
  const size_t block = out.block();
  // Counts the bytes that must fill whole blocks: the padding-length byte and payload, plus the 4
  // length bytes unless they stand apart. With a 10-byte payload in the clear this is 15, so pad
  // starts at 1, is under the minimum of 4 and becomes 9, for 24 bytes in all.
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
    // The length is encrypted under its own key and the body from block 1 under the main key. The
    // tag comes last because it covers both ciphertexts.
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
    // Here the MAC covers the clear text, so it must be computed before Crypt overwrites the
    // packet in place.
    Bytes mac = out.MAC(p);
    KLEV_TRY(out.Crypt(p.data(), p.size()));
    p.insert(p.end(), mac.begin(), mac.end());
  }
  ++out.seq;
  return Write(p);
}

base::Result<Bytes> Transport::Packet() {
  if (in.lengthApart()) return PacketApart();
  const size_t block = in.block(), macLen = in.tagLen();
  KLEV_TRY(Fill(block));
  Bytes head(buf.begin(), buf.begin() + static_cast<long>(block));
  // The length is itself encrypted, so the first block is decrypted to learn how much to read.
  // Only the copy changes; buf keeps the ciphertext.
  if (in.keyed()) KLEV_TRY(in.Crypt(head.data(), head.size()));
  uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
  // The sum is 32-bit: a length of 0xfffffffe wraps to 2 and fails the first test. The cap keeps a
  // bogus length from making Fill wait for and buffer a huge packet.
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

base::Result<Bytes> Transport::PacketApart() {
  const size_t tagLen = in.tagLen();
  KLEV_TRY(Fill(4));
  uint8_t head[4];
  std::memcpy(head, buf.data(), 4);
  // The clear length goes to head, while buf keeps the encrypted one, which the tag covers. The
  // length is not yet authenticated at this point, hence the bounds below.
  if (in.alg->kind == CipherKind::kChaCha) KLEV_TRY(in.ChaCha(true, 0, buf.data(), head, 4));
  uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
  if (len < 8 || len > 256 * 1024 || len % in.block() != 0) return base::New("ssh: bad packet length");
  KLEV_TRY(Fill(4 + size_t(len) + tagLen));
  Bytes packet(buf.begin(), buf.begin() + 4 + len);
  // Points into buf, so nothing may add to or erase from buf until the tag has been checked.
  const uint8_t* tag = buf.data() + 4 + len;
  if (in.alg->kind == CipherKind::kGCM) {
    KLEV_TRY(in.GCM(packet, false, tag));
  } else if (in.alg->kind == CipherKind::kChaCha) {
    uint8_t polyKey[32], want[16];
    KLEV_TRY(in.PolyKey(polyKey));
    base::Error err = Poly1305(polyKey, packet, want);
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    KLEV_TRY(err);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a tag matched.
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

base::Result<Bytes> Transport::Payload(const Bytes& packet, uint32_t len) {
  uint8_t pad = packet[4];
  // len counts the padding-length byte, payload and padding. With len 12 and pad 4 the payload is
  // 7 bytes, packet[5] to packet[11]. Requiring pad + 1 to be below len leaves at least one
  // payload byte, which Next relies on when it reads payload[0].
  if (pad < 4 || pad + 1u >= len) return base::New("ssh: bad padding");
  return Bytes(packet.begin() + 5, packet.begin() + 4 + len - pad);
}

base::Result<Bytes> Transport::Next() {
  while (true) {
    // Skipped messages have already advanced the receive counter in Packet, so later MACs and
    // nonces still match the sender's.
    KLEV_ASSIGN_OR_RETURN(Bytes payload, Packet());
    if (payload[0] == kMsgIgnore || payload[0] == kMsgDebug || payload[0] == kMsgUnimplemented) {
      // A strict key exchange allows nothing but its own messages.
      if (strictKex) return base::New("ssh: unexpected message during the strict key exchange");
      continue;
    }
    if (payload[0] == kMsgDisconnect) {
      WireReader r(std::span<const uint8_t>(payload).subspan(1));
      uint32_t code = r.U32();
      auto text = r.String();
      return base::Errorf("ssh: disconnect, reason %d: %s", code, std::string(text.begin(), text.end()));
    }
    return payload;
  }
}

}  // namespace klev::health::sshclient
