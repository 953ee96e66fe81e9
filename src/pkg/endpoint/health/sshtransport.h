// The binary packet protocol of the SSH probe's client (RFC 4253 section
// 6): packets in the clear until NEWKEYS, then encrypted and authenticated
// with ChaCha20-Poly1305, AES-GCM, or AES-CTR with HMAC-SHA2 (over the
// clear text, or over the ciphertext in the encrypt-then-MAC forms).
// OpenSSL does the primitives. The key exchange (sshkex.h) keys the two
// directions; authentication (sshauth.h) speaks over the result.
//
//   Transport t(ctx, fd, wakeFd);    // fd: a connected non-blocking socket
//   KLEV_TRY(t.Write(identification));
//   KLEV_ASSIGN_OR_RETURN(std::string server, t.Version());
//   KLEV_TRY(t.Send(payload));
//   KLEV_ASSIGN_OR_RETURN(Bytes msg, t.Next());
//
// Every read and write ends with the context (wakeFd turns readable when
// it does, see Waker). The socket stays the caller's.
// Thread-safety: a Transport belongs to one thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/sshutil/wire.h"

namespace klev::health::sshclient {

// The probe's client speaks in the shared SSH data types.
using sshutil::Bytes;
using sshutil::PutMPInt;
using sshutil::PutString;
using sshutil::PutU32;
using sshutil::SplitNames;
using sshutil::WireReader;

// The message numbers the client sends or reads (RFC 4250 section 4.1).
constexpr uint8_t kMsgDisconnect = 1, kMsgIgnore = 2, kMsgUnimplemented = 3, kMsgDebug = 4,
                  kMsgServiceRequest = 5, kMsgServiceAccept = 6, kMsgExtInfo = 7, kMsgKexInit = 20,
                  kMsgNewKeys = 21, kMsgKexECDHInit = 30, kMsgKexECDHReply = 31, kMsgUserauthRequest = 50,
                  kMsgUserauthFailure = 51, kMsgUserauthSuccess = 52, kMsgUserauthBanner = 53,
                  kMsgUserauthPasswdChangeReq = 60;

enum class CipherKind { kCTR, kGCM, kChaCha };

// A cipher: key and IV lengths, block size, and for the authenticated
// ones (no MAC negotiated) the tag length.
struct CipherAlg {
  const char* name;
  CipherKind kind;
  const EVP_CIPHER* (*evp)();
  size_t keyLen, ivLen, block, tagLen;
};

struct MacAlg {
  const char* name;
  const EVP_MD* (*md)();
  size_t len;
  bool etm;  // over the ciphertext, the length in the clear
};

// The ciphers and MACs the client offers, in its order of preference.
std::span<const CipherAlg> Ciphers();
std::span<const MacAlg> MACs();

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// One direction of the transport: its packet counter and, once keys are
// in use, its cipher with its MAC (for AES-CTR: over the ciphertext when
// the encrypt-then-MAC form was negotiated; AES-GCM and
// ChaCha20-Poly1305 carry their own tags).
struct Direction {
  uint32_t seq = 0;
  const CipherAlg* alg = nullptr;  // none: in the clear
  const MacAlg* mac = nullptr;     // for AES-CTR
  CipherPtr cipher;                // AES-CTR's running stream; AES-GCM's per packet
  Bytes key, iv, macKey;

  bool keyed() const { return alg != nullptr; }
  // The length stays in the clear and out of the padding's alignment.
  bool lengthApart() const { return alg && (alg->tagLen || mac->etm); }
  size_t block() const { return alg ? alg->block : 8; }
  size_t tagLen() const { return !alg ? 0 : alg->tagLen ? alg->tagLen : mac->len; }

  // Puts the direction's keys in use from its next packet on.
  base::Error Key(const CipherAlg& a, const MacAlg& m, Bytes k, Bytes v, Bytes mk, bool encrypt);
  base::Error Crypt(uint8_t* data, size_t n);
  // The HMAC of a packet (in the clear, or its ciphertext with etm), under
  // this direction's counter.
  Bytes MAC(std::span<const uint8_t> packet) const;
  // ChaCha20 of the OpenSSH construction: a 64-bit block counter and the
  // packet's sequence number as the nonce, with the main key (the first
  // half) or the length's (the second).
  base::Error ChaCha(bool lengthKey, uint64_t counter, const uint8_t* in, uint8_t* out, size_t n) const;
  base::Error PolyKey(uint8_t polyKey[32]) const;
  // AES-GCM over packet[4:] with the length as additional data; seal
  // appends the tag, open checks it against tag.
  base::Error GCM(Bytes& packet, bool seal, const uint8_t* tag);
};

// One connection with its reads and writes bounded by the context.
struct Transport {
  Transport(const base::Context& ctx, int fd, int wake) : ctx(ctx), fd(fd), wake(wake) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const base::Context& ctx;
  int fd;
  int wake;
  Bytes buf;
  Direction out, in;
  bool strictKex = false;  // until the server's NEWKEYS

  // The bytes as they stand, with no packet around them.
  base::Error Write(const Bytes& b);
  // The server's identification line; lines before it are skipped.
  base::Result<std::string> Version();
  // One packet of the payload, padded, encrypted and authenticated as the
  // outgoing direction is keyed.
  base::Error Send(const Bytes& payload);
  // The next payload, skipping ignore, debug and unimplemented messages; a
  // disconnect becomes an error with the server's reason.
  base::Result<Bytes> Next();

 private:
  base::Error Fill(size_t want);
  // One packet's payload, decrypted and checked once keys are in use.
  base::Result<Bytes> Packet();
  // A packet whose length stands apart from its encrypted body (AES-GCM,
  // ChaCha20-Poly1305, encrypt-then-MAC): the tag is checked before the
  // body is decrypted.
  base::Result<Bytes> PacketApart();
  static base::Result<Bytes> Payload(const Bytes& packet, uint32_t len);
};

}  // namespace klev::health::sshclient
