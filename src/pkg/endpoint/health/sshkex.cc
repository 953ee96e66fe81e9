// The key exchange of the SSH probe's client; see sshkex.h.
#include "pkg/endpoint/health/sshkex.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "crypto/keys/keys.h"

namespace klev::health::sshclient {

// The kind decides how the ephemeral key is made and how public values are encoded: as strings for
// X25519 and ECDH, as mpints for DH.
enum class KexKind { kX25519, kECDH, kDH };

// A key exchange method: its kind, the curve or group OpenSSL names, and
// the hash of the exchange and the key derivation.
struct KexAlg {
  const char* name;
  KexKind kind;
  const char* group;
  const EVP_MD* (*md)();
};

namespace {

// Sent with CR LF but hashed without it, so the constant holds the bare line.
const char* kClientVersion = "SSH-2.0-klev-agent";
// The order is the preference: it is sent as is, and Choose takes the first entry the server also
// has.
const KexAlg kKexAlgs[] = {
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

template <typename T>
std::string NameList(std::span<const T> algs) {
  std::string out;
  for (const T& a : algs) out += (out.empty() ? "" : ",") + std::string(a.name);
  return out;
}
// Certificate algorithms come first, so a server with both a certificate and a plain key is asked
// for the certificate.
const char* kHostKeyAlgorithms =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";

// Returns the message body rather than sending it, because the exchange hash needs the same bytes,
// random cookie included.
Bytes KexInit() {
  Bytes b{kMsgKexInit};
  Bytes cookie(16);
  RAND_bytes(cookie.data(), 16);
  b.insert(b.end(), cookie.begin(), cookie.end());
  // The strict marker is added to the list sent but is no entry of kKexAlgs, so it can't be chosen
  // as a method.
  static const std::string kex = NameList<KexAlg>(kKexAlgs) + "," + kStrictKex, ciphers = NameList(Ciphers()),
                           macs = NameList(MACs());
  // The ten lists have fixed places: key exchange, host key, then ciphers, MACs, compression and
  // languages, each of these four once per direction with client to server first.
  for (const std::string& list : {kex, std::string(kHostKeyAlgorithms), ciphers, ciphers, macs, macs,
                                  std::string("none"), std::string("none"), std::string(), std::string()})
    PutString(b, list);
  // No guessed key exchange packet follows this message; the four zero bytes after the flag are
  // reserved.
  b.push_back(0);
  PutU32(b, 0);
  return b;
}

bool Lists(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Ours that the server lists too, in our order of preference.
template <typename T>
const T* Choose(std::span<const T> algs, const std::vector<std::string>& server) {
  // Our order wins over the server's: if it lists
  // "diffie-hellman-group14-sha256,ecdh-sha2-nistp256", the nistp256 entry is taken because it
  // stands earlier in kKexAlgs.
  for (const T& a : algs)
    if (Lists(server, a.name)) return &a;
  return nullptr;
}

// The server's algorithm lists against ours: key exchange, cipher and MAC
// per direction (no MAC for an authenticated cipher), and whether it takes
// part in the strict key exchange.
base::Error Negotiate(const Bytes& serverInit, Exchanged& ex) {
  // Skips the message number and the 16-byte cookie. The minimum keeps subspan within range for a
  // shorter message, which leaves the reader an empty span.
  WireReader r(std::span<const uint8_t>(serverInit).subspan(std::min<size_t>(17, serverInit.size())));
  std::vector<std::vector<std::string>> lists;
  // Places 0 to 5 are key exchange, host key, cipher out, cipher in, MAC out and MAC in. The
  // compression and language lists are not read.
  for (int i = 0; i < 6; ++i) lists.push_back(SplitNames(r.String()));
  if (!r.ok()) return base::New("ssh: malformed key exchange init");
  if (!(ex.kex = Choose<KexAlg>(kKexAlgs, lists[0]))) return base::New("ssh: no common key exchange algorithm");
  ex.cipherOut = Choose(Ciphers(), lists[2]);
  ex.cipherIn = Choose(Ciphers(), lists[3]);
  if (!ex.cipherOut || !ex.cipherIn) return base::New("ssh: no common cipher");
  ex.macOut = Choose(MACs(), lists[4]);
  ex.macIn = Choose(MACs(), lists[5]);
  // A missing MAC is an error only in a direction whose cipher has no tag of its own.
  if ((!ex.macOut && !ex.cipherOut->tagLen) || (!ex.macIn && !ex.cipherIn->tagLen))
    return base::New("ssh: no common MAC");
  // An authenticated cipher ignores the MAC; the first of ours stands in.
  if (!ex.macOut) ex.macOut = &MACs()[0];
  if (!ex.macIn) ex.macIn = &MACs()[0];
  // The server's marker differs from ours by the letter s and is looked up among its key exchange
  // names.
  ex.strict = Lists(lists[0], "kex-strict-s-v00@openssh.com");
  return {};
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Our ephemeral key for the method and its public value as sent: the
// X25519 key's 32 bytes, the uncompressed EC point, or the DH value e.
base::Result<PKeyPtr> EphemeralKey(const KexAlg& kex, Bytes& pub) {
  // Stays null when any step of key generation fails, so the one check after the switch covers
  // every kind.
  EVP_PKEY* raw = nullptr;
  switch (kex.kind) {
    case KexKind::kX25519: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); break;
    case KexKind::kECDH: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kex.group); break;
    case KexKind::kDH: {
      PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
      // The cast only fits OpenSSL's non-const parameter type, and length 0 makes it measure the
      // string itself.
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
    // The magnitude alone, big-endian and without a sign byte; Exchange encodes it as an mpint for
    // the message and for the hash.
    pub.assign(static_cast<size_t>(BN_num_bytes(e)), 0);
    BN_bn2bin(e, pub.data());
    BN_free(e);
    return key;
  }
  size_t len = 0;
  // Large enough for the longest value here, an uncompressed P-521 point of 1 + 2 * 66 = 133
  // bytes.
  uint8_t point[160];
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1)
    return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  pub.assign(point, point + len);
  return key;
}

// The server's public value as a key of the same group; OpenSSL checks it
// when it becomes the peer (on the curve, 1 < f < p-1).
base::Result<PKeyPtr> PeerKey(const KexAlg& kex, const Bytes& pub) {
  if (kex.kind == KexKind::kX25519) {
    if (pub.size() != 32) return base::New("ssh: malformed key exchange reply");
    PKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
    if (!key) return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
    return key;
  }
  // The first byte 4 marks an uncompressed point; a compressed one is refused here.
  if (kex.kind == KexKind::kECDH && (pub.empty() || pub[0] != 4))
    return base::New("ssh: malformed key exchange reply");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Declared outside the branch because the builder keeps only a pointer to the number, which must
  // live until OSSL_PARAM_BLD_to_param has copied it.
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
  // If the parameters, the context or the import fail, raw stays null and the value is reported as
  // malformed after the parameters are freed.
  if (params && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1)
    (void)EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  if (!raw) return base::New("ssh: malformed key exchange reply");
  return PKeyPtr(raw, EVP_PKEY_free);
}

// HASH(K || H || letter || session id), extended to n bytes, with the key
// exchange's hash.
Bytes DeriveKey(const Exchanged& ex, char letter, size_t n) {
  const EVP_MD* md = ex.kex->md();
  auto hash = [md](const Bytes& in) {
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &len, md, nullptr);
    d.resize(len);
    return d;
  };
  // ex.k already holds K in its mpint encoding, as the hash needs it. H goes in twice, before and
  // after the letter, because the hash of the connection's first exchange is also its session id.
  Bytes in = ex.k;
  in.insert(in.end(), ex.h.begin(), ex.h.end());
  in.push_back(static_cast<uint8_t>(letter));
  in.insert(in.end(), ex.h.begin(), ex.h.end());
  Bytes out = hash(in);
  // Each round hashes K, H and all output so far, without the letter. With SHA-256, n = 64 takes
  // one extra round after the first 32 bytes, while n = 16 takes none and is cut by the resize.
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

}  // namespace

// Runs from the version lines to a verified host key signature. The negotiated algorithms are
// written to ex early, but the host key, server version, K and H only once the signature holds.
// The connection is still unencrypted on return; NewKeys switches it over.
base::Error Exchange(Transport& c, Exchanged& ex) {
  KLEV_TRY(c.Write(Bytes(kClientVersion, kClientVersion + std::strlen(kClientVersion))));
  KLEV_TRY(c.Write(Bytes{'\r', '\n'}));
  KLEV_ASSIGN_OR_RETURN(std::string serverVersion, c.Version());
  Bytes clientInit = KexInit();
  KLEV_TRY(c.Send(clientInit));
  KLEV_ASSIGN_OR_RETURN(Bytes serverInit, c.Next());
  if (serverInit[0] != kMsgKexInit) return base::New("ssh: expected the key exchange");
  KLEV_TRY(Negotiate(serverInit, ex));
  // A count of 1 means the server's init is the only packet received so far. This can be checked
  // only now, since the init itself tells whether the server is strict.
  if (ex.strict && c.in.seq != 1) return base::New("ssh: strict key exchange: the init was not the first message");
  // Holds from here until NewKeys has received the server's NEWKEYS message.
  c.strictKex = ex.strict;

  const KexAlg& kex = *ex.kex;
  Bytes qc;
  KLEV_ASSIGN_OR_RETURN(PKeyPtr priv, EphemeralKey(kex, qc));
  // The DH value e and the EC points share the message numbers 30 and 31.
  Bytes init{kMsgKexECDHInit};
  // Wrapping the value the wrong way would give a message the server can't parse; the hash below
  // makes the same choice.
  if (kex.kind == KexKind::kDH)
    PutMPInt(init, qc);
  else
    PutString(init, qc);
  KLEV_TRY(c.Send(init));
  KLEV_ASSIGN_OR_RETURN(Bytes reply, c.Next());
  if (reply[0] != kMsgKexECDHReply) return base::New("ssh: expected the key exchange reply");
  WireReader r(std::span<const uint8_t>(reply).subspan(1));
  auto hostKeyField = r.String(), qsField = r.String(), sig = r.String();
  if (!r.ok()) return base::New("ssh: malformed key exchange reply");
  Bytes hostKey(hostKeyField.begin(), hostKeyField.end()), qs(qsField.begin(), qsField.end());
  if (kex.kind == KexKind::kDH) {
    // An mpint: positive, without a leading zero beyond the sign's.
    if (qs.empty() || (qs[0] & 0x80)) return base::New("ssh: malformed key exchange reply");
    while (!qs.empty() && qs[0] == 0) qs.erase(qs.begin());
  }
  KLEV_ASSIGN_OR_RETURN(PKeyPtr peer, PeerKey(kex, qs));

  PKeyCtxPtr dctx(EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  size_t klen = 0;
  // Deriving into a null buffer only asks for the size the secret may need.
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), nullptr, &klen) != 1)
    return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  Bytes k(klen);
  if (EVP_PKEY_derive(dctx.get(), k.data(), &klen) != 1)
    return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  // The second call sets klen to the bytes written, which can be fewer than first reported:
  // OpenSSL drops leading zeros of a DH secret by default.
  k.resize(klen);
  // An all-zero secret means the server sent a low-order point.
  if (std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; }))
    return base::New("ssh: key agreement failed: zero shared secret");
  // Both sides must hash the same bytes in the same order: versions without line ends, the two
  // inits whole with their message numbers, host key, client value, server value, secret. One
  // differing byte makes the host key signature fail.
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
  // The secret is an mpint for every method, even X25519, whose public values are strings.
  PutMPInt(h, k);
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int dlen = 0;
  if (EVP_Digest(h.data(), h.size(), digest.data(), &dlen, kex.md(), nullptr) != 1)
    return base::New("ssh: hash failed: " + keys::OpenSSLError());
  digest.resize(dlen);

  WireReader kr(hostKey);
  auto type = kr.String();
  if (!kr.ok()) return base::New("ssh: malformed host key");
  sshutil::PublicKey key{std::string(type.begin(), type.end()), hostKey};
  sshutil::PublicKey signer;
  // The server signs with the key the certificate certifies, not with the CA's, so that key is
  // taken out for the check. ex.hostKey still gets the whole certificate; its CA and validity are
  // not judged here.
  if (sshutil::IsCertificateType(key.type)) {
    KLEV_ASSIGN_OR_RETURN(auto cert, sshutil::ParseCertificateWire(hostKey));
    signer = cert.key;
  } else {
    KLEV_ASSIGN_OR_RETURN(signer, sshutil::PublicKey::ParseWire(hostKey));
  }
  // Because the digest covers both random cookies and both ephemeral values, a valid signature
  // shows that the server holds the private key in this very exchange, not in a recorded one.
  if (auto err = sshutil::VerifySignature(signer, digest, sig))
    return base::Errorf("ssh: host key signature does not verify: %w", err);
  ex.hostKey = key;
  ex.serverVersion = serverVersion;
  // PutMPInt appends, so ex.k must be empty on entry; leftover bytes would spoil each key derived
  // from it.
  PutMPInt(ex.k, k);
  ex.h = digest;
  OPENSSL_cleanse(k.data(), k.size());
  return {};
}

// Call it after a successful Exchange, as the keys come from ex.k and ex.h. Each direction changes
// over right after its own NEWKEYS message, which itself still travels under the old state.
base::Error NewKeys(Transport& c, const Exchanged& ex) {
  KLEV_TRY(c.Send(Bytes{kMsgNewKeys}));
  // Reset only after NEWKEYS has gone out, so that the first encrypted packet is number 0.
  if (ex.strict) c.out.seq = 0;
  const CipherAlg& co = *ex.cipherOut;
  const MacAlg& mo = *ex.macOut;
  KLEV_TRY(c.out.Key(co, mo, DeriveKey(ex, 'C', co.keyLen), DeriveKey(ex, 'A', co.ivLen),
                     DeriveKey(ex, 'E', co.tagLen ? 0 : mo.len), true));
  KLEV_ASSIGN_OR_RETURN(Bytes msg, c.Next());
  if (msg[0] != kMsgNewKeys) return base::New("ssh: expected the server's new keys");
  // The server restarts its count as well; a strict connection keyed without this reset would
  // disagree on the number of the next packet.
  if (ex.strict) c.in.seq = 0;
  c.strictKex = false;
  const CipherAlg& ci = *ex.cipherIn;
  const MacAlg& mi = *ex.macIn;
  // D, B and F are the incoming counterparts of C, A and E, sized by the incoming algorithms,
  // which may differ from the outgoing ones.
  return c.in.Key(ci, mi, DeriveKey(ex, 'D', ci.keyLen), DeriveKey(ex, 'B', ci.ivLen),
                  DeriveKey(ex, 'F', ci.tagLen ? 0 : mi.len), false);
}

}  // namespace klev::health::sshclient
