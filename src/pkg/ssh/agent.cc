/*
 * Keeps signers in a mutex-guarded list and lends them out over the SSH agent protocol on a local
 * socket. Agent::Listen accepts callers, checks their uid and gives an admitted connection a
 * thread running ServeAgent, which cuts the byte stream into requests; HandleRequest decodes one
 * request, calls the Keyring and encodes the reply. AddCertificate and AddKey fill the same
 * Keyring from inside the process, marking their entries with kEndpointOwner so that later calls
 * sweep just those. Expired entries are dropped when the keyring is next read, not by a timer.
 */
#include "pkg/ssh/agent.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <atomic>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/kms.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/wire.h"
#include "internal/connserve/connserve.h"
#include "internal/socket/socket.h"
#include "vistrolix/logware/budget.h"
#include "vistrolix/logware/logware.h"

namespace klev::ssh {

namespace {

// Message numbers of the agent protocol.
constexpr uint8_t kFailure = 5;
constexpr uint8_t kSuccess = 6;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint8_t kSignRequest = 13;
constexpr uint8_t kSignResponse = 14;
constexpr uint8_t kAddIdentity = 17;
constexpr uint8_t kRemoveIdentity = 18;
constexpr uint8_t kRemoveAllIdentities = 19;
constexpr uint8_t kLock = 22;
constexpr uint8_t kUnlock = 23;
constexpr uint8_t kAddIdConstrained = 25;

// Constraints of an added key.
constexpr uint8_t kConstrainLifetime = 1;

// The longest request read from a client.
constexpr uint32_t kMaxMessage = 256 * 1024;

using sshutil::PutString;
using sshutil::PutU32;
using sshutil::WireReader;

// SHA-256, so the result is 32 bytes for input of any length. Unlock relies on that fixed size
// when it compares two digests.
Bytes digest(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

bool sameBlob(const sshutil::PublicKey& k, std::span<const uint8_t> blob) {
  // The size test must come first: std::equal is given no end for the second range and would read
  // past a shorter blob.
  return k.wire.size() == blob.size() && std::equal(k.wire.begin(), k.wire.end(), blob.begin());
}

std::string fingerprint(const sshutil::PublicKey& key) { return endpoint::sshFingerprint(key); }

base::Error writeAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a write to a client that has left into an EPIPE error; without it SIGPIPE
    // could end the whole process. A short send moves the offset on and the loop sends the
    // remainder.
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("failed writing agent reply: %s", std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return nullptr;
}

// A key as an add request carries it.
struct addRequest {
  std::shared_ptr<keys::Signer> signer;
  sshutil::PublicKey key;  // as listed: the plain key or the certificate
  std::string comment;
  // In seconds; 0 means that the key does not expire.
  uint32_t lifetime = 0;
};

// The fields of a plain key that a certified key's private part leaves
// out, taken from the certified key's wire form: the RSA modulus and
// exponent (in the private order), the ECDSA curve and point, nothing for
// Ed25519, whose private part repeats its public key.
base::Result<Bytes> certifiedPublicFields(const sshutil::PublicKey& key) {
  WireReader r(key.wire);
  r.String();  // the type
  if (!r.ok()) return base::New("malformed certified key");
  Bytes out;
  if (key.type == "ssh-rsa") {
    // The public wire form holds the exponent before the modulus, while the private form wants the
    // modulus first, hence the swap below. The two reads run in the order written, because
    // declarators of one declaration are evaluated left to right.
    auto a = r.String(), b = r.String();
    if (!r.ok()) return base::New("malformed certified key");
    PutString(out, b);  // n
    PutString(out, a);  // e
  } else if (key.type.starts_with("ecdsa-sha2-")) {
    auto a = r.String(), b = r.String();
    if (!r.ok()) return base::New("malformed certified key");
    PutString(out, a);
    PutString(out, b);
  } else if (key.type != "ssh-ed25519") {
    return base::Errorf("unsupported certified key type %q", key.type);
  }
  return out;
}

// The key, comment and constraints of an add request after its type byte.
base::Result<addRequest> parseAddRequest(std::span<const uint8_t> body, bool constrained) {
  WireReader r(body);
  std::span<const uint8_t> typeField = r.String();
  if (!r.ok()) return base::New("malformed add request");
  std::string type(typeField.begin(), typeField.end());
  // Skips the type string with its four-byte length: 4 + 7 = 11 bytes for "ssh-rsa". A plain key's
  // fields, or the certificate blob, start here.
  std::span<const uint8_t> rest = body.subspan(4 + typeField.size());

  addRequest out;
  if (sshutil::IsCertificateType(type)) {
    WireReader cr(rest);
    std::span<const uint8_t> blob = cr.String();
    if (!cr.ok()) return base::New("malformed add request");
    KLEV_ASSIGN_OR_RETURN(sshutil::SSHCertificate cert, sshutil::ParseCertificateWire(blob));
    WireReader br(blob);
    std::span<const uint8_t> blobType = br.String();
    // The type is stated twice, once in the request and once inside the blob. The entry is listed
    // under the request's type, so the two have to agree.
    if (!br.ok() || !std::equal(blobType.begin(), blobType.end(), type.begin(), type.end()))
      return base::New("certificate type does not match the request");
    rest = rest.subspan(4 + blob.size());
    // The private part reads as a plain key's once the certified key's
    // public fields stand in front of it.
    KLEV_ASSIGN_OR_RETURN(Bytes fields, certifiedPublicFields(cert.key));
    fields.insert(fields.end(), rest.begin(), rest.end());
    // The parser takes this span by reference and advances it past what it reads, so the bytes
    // left over tell how much the key used.
    std::span<const uint8_t> left(fields);
    auto signer = pemutil::ParseOpenSSHKeyFields(cert.key.type, left);
    size_t consumed = fields.size() - left.size();
    size_t restOffset = fields.size() - rest.size();
    // This temporary buffer holds a copy of the private key, so it is wiped before any return
    // below, including the one for a failed parse. The sizes needed later were taken above.
    base::WipeMemory(fields.data(), fields.size());
    if (!signer.ok()) return signer.error();
    // Both are unsigned, so the subtraction below would wrap if the parser had stopped inside the
    // public fields put in front. With 100 such bytes and 180 consumed, the key took 80 bytes of
    // the request, and the comment starts after those 80.
    if (consumed < restOffset) return base::New("malformed add request");
    rest = rest.subspan(consumed - restOffset);
    out.signer = *signer;
    out.key = sshutil::PublicKey{.type = type, .wire = Bytes(blob.begin(), blob.end())};
    // The public half of the private key has to be the key that the certificate names; otherwise
    // signatures made under the listed certificate would not verify against it.
    auto pub = sshutil::NewPublicKey(out.signer->Public());
    if (!pub.ok() || !(*pub == cert.key))
      return base::New("certificate does not certify the added key");
  } else {
    KLEV_ASSIGN_OR_RETURN(out.signer, pemutil::ParseOpenSSHKeyFields(type, rest));
    KLEV_ASSIGN_OR_RETURN(out.key, sshutil::NewPublicKey(out.signer->Public()));
  }

  WireReader tail(rest);
  std::span<const uint8_t> comment = tail.String();
  if (!tail.ok()) return base::New("malformed add request");
  out.comment.assign(comment.begin(), comment.end());
  bool lifetimeSet = false;
  // An unconstrained request skips this loop, so bytes after its comment fail the trailing data
  // check. In a constrained one, the bytes 01 00 00 0E 10 set a lifetime of 3600 seconds.
  while (constrained && !tail.Empty()) {
    uint8_t c = tail.Byte();
    if (c != kConstrainLifetime) {
      // Confirmation asks for a user at hand, extensions (destination
      // limits and the like) for rules this keyring cannot apply: a key
      // that needs either is not taken at all.
      return base::Errorf("unsupported key constraint %d", c);
    }
    // A second lifetime is not read but refused by the next line, so a request cannot replace a
    // limit it has already set.
    if (!lifetimeSet) out.lifetime = tail.U32();
    if (lifetimeSet || !tail.ok()) return base::New("malformed key lifetime");
    lifetimeSet = true;
  }
  if (!tail.Empty()) return base::New("trailing data in add request");
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keyring.

Keyring::Keyring(std::function<base::Time()> clock) : clock_(std::move(clock)) {
  // The same clock sets expiry times in add and tests them in expireLocked. The default is the
  // wall clock, so changing the system time shifts when keys expire.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void Keyring::expireLocked() {
  base::Time now = clock_();
  // The caller must hold mu_. The limit itself counts as expired: a key added at second 100 with a
  // lifetime of 60 is gone at 160. Entries without an expiry time stay.
  std::erase_if(entries_, [&](const entry& e) { return e.expires && *e.expires <= now; });
}

base::Error Keyring::Add(const AddedKey& key) {
  if (!key.PrivateKey) return base::New("agent: no private key");
  // Refused, not ignored, so that the caller does not believe a prompt guards the key. Protocol
  // clients get the same answer, since parseAddRequest rejects that constraint.
  if (key.ConfirmBeforeUse) return base::New("agent: confirmation before use is not supported");
  sshutil::PublicKey listed;
  if (key.Certificate) {
    auto wire = key.Certificate->Marshal();
    if (!wire.ok()) return wire.error();
    auto parsed = sshutil::PublicKey::ParseWire(*wire);
    if (parsed.ok()) {
      listed = *parsed;
    } else {
      // The general parser did not accept this certificate. Its bytes are kept as they are,
      // because lookups compare the whole blob, and just the leading type string is read out for
      // the listing.
      listed = sshutil::PublicKey{.type = "", .wire = *wire};
      WireReader r(*wire);
      std::span<const uint8_t> type = r.String();
      if (r.ok()) listed.type.assign(type.begin(), type.end());
    }
  } else {
    auto pub = sshutil::NewPublicKey(key.PrivateKey->Public());
    if (!pub.ok()) return pub.error();
    listed = std::move(pub).value();
  }
  return add(key.PrivateKey, std::move(listed), key.Comment, key.LifetimeSecs, key.Owner);
}

base::Error Keyring::add(std::shared_ptr<keys::Signer> signer, sshutil::PublicKey key,
                         std::string comment, uint32_t lifetimeSecs, std::string owner) {
  entry e{.signer = std::move(signer),
          .key = std::move(key),
          .comment = std::move(comment),
          .owner = std::move(owner)};
  std::lock_guard lock(mu_);
  if (locked_) return ErrLocked;
  // Zero leaves the expiry unset, which expireLocked treats as lasting.
  if (lifetimeSecs > 0) e.expires = clock_() + std::chrono::seconds(lifetimeSecs);
  // Adding a key again replaces its old entry, along with that entry's comment, owner and expiry,
  // and moves it to the end. There is thus at most one entry per public key or certificate, and
  // Remove and Sign can go by the blob alone.
  std::erase_if(entries_, [&](const entry& x) { return x.key == e.key; });
  entries_.push_back(std::move(e));
  return nullptr;
}

base::Result<std::vector<sshutil::AgentKey>> Keyring::List() { return list(nullptr); }

base::Result<std::vector<sshutil::AgentKey>> Keyring::List(std::string_view owner) {
  return list(&owner);
}

base::Result<std::vector<sshutil::AgentKey>> Keyring::list(const std::string_view* owner) {
  std::lock_guard lock(mu_);
  std::vector<sshutil::AgentKey> out;
  // A locked keyring looks empty here, where Sign, Remove, Holds and Signers return ErrLocked. A
  // client asking for identities then gets a valid answer with a count of zero.
  if (locked_) return out;
  expireLocked();
  for (const auto& e : entries_)
    if (!owner || e.owner == *owner)
      out.push_back(
          sshutil::AgentKey{.format = e.key.type, .blob = e.key.wire, .comment = e.comment});
  return out;
}

base::Error Keyring::Lock(std::span<const uint8_t> passphrase) {
  std::lock_guard lock(mu_);
  // A second Lock must not succeed, as it would replace the passphrase that Unlock expects.
  if (locked_) return ErrLocked;
  locked_ = true;
  passphraseDigest_ = digest(passphrase);
  return nullptr;
}

base::Error Keyring::Unlock(std::span<const uint8_t> passphrase) {
  std::lock_guard lock(mu_);
  // This test also protects the comparison below: while unlocked the stored digest is empty, and
  // comparing 32 bytes against it would read out of bounds.
  if (!locked_) return base::New("agent: not locked");
  // Digests of equal length compared in constant time: the time tells
  // nothing about the passphrase.
  Bytes d = digest(passphrase);
  if (CRYPTO_memcmp(d.data(), passphraseDigest_.data(), d.size()) != 0)
    return base::New("agent: incorrect passphrase");
  locked_ = false;
  passphraseDigest_.clear();
  return nullptr;
}

base::Error Keyring::Remove(std::span<const uint8_t> blob) {
  std::lock_guard lock(mu_);
  if (locked_) return ErrLocked;
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const entry& e) { return sameBlob(e.key, blob); });
  // Comparing sizes before and after tells whether anything matched, so an unknown blob yields
  // ErrNotFound.
  return entries_.size() == before ? ErrNotFound : nullptr;
}

base::Result<bool> Keyring::Holds(std::span<const uint8_t> blob) {
  std::lock_guard lock(mu_);
  if (locked_) return ErrLocked;
  expireLocked();
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const entry& e) { return sameBlob(e.key, blob); });
}

base::Error Keyring::RemoveAll() {
  std::lock_guard lock(mu_);
  if (locked_) return ErrLocked;
  entries_.clear();
  return nullptr;
}

base::Result<Bytes> Keyring::Sign(std::span<const uint8_t> blob, std::span<const uint8_t> data,
                                  uint32_t flags) {
  // The signer is copied out and the lock released before signing, so a slow key does not hold up
  // other callers. The shared pointer keeps the signer alive if its entry is removed meanwhile.
  std::shared_ptr<keys::Signer> signer;
  {
    std::lock_guard lock(mu_);
    if (locked_) return ErrLocked;
    expireLocked();
    for (const auto& e : entries_)
      if (sameBlob(e.key, blob)) signer = e.signer;
  }
  if (!signer) return ErrNotFound;
  std::string_view algorithm;
  if (signer->Public().Type() == keys::KeyType::kRSA) {
    // SHA-512 wins when a client sets both flags, and an RSA request with neither gets the
    // "ssh-rsa" signature. Flags have no effect on other key types, whose algorithm stays empty.
    if (flags & kSignatureFlagRsaSha512)
      algorithm = "rsa-sha2-512";
    else if (flags & kSignatureFlagRsaSha256)
      algorithm = "rsa-sha2-256";
    else
      algorithm = "ssh-rsa";
  }
  // The client checks the signature; checking it here as well would cost
  // more than the signature itself.
  return sshutil::SignUnchecked(*signer, data, algorithm);
}

base::Result<std::vector<KeyringSigner>> Keyring::Signers() {
  std::lock_guard lock(mu_);
  if (locked_) return ErrLocked;
  expireLocked();
  std::vector<KeyringSigner> out;
  for (const auto& e : entries_) out.push_back({e.signer, e.key});
  return out;
}

// ---------------------------------------------------------------------------
// The protocol.

Bytes HandleRequest(Keyring& keyring, std::span<const uint8_t> request) {
  // Refusals of every kind collapse into the one-byte failure reply, so a client learns that a
  // request failed but not why. The connection goes on after it.
  Bytes failure{kFailure}, success{kSuccess};
  WireReader r(request);
  uint8_t type = r.Byte();
  if (!r.ok()) return failure;
  switch (type) {
    case kRequestIdentities: {
      if (!r.Empty()) return failure;
      auto keys = keyring.List();
      if (!keys.ok()) return failure;
      Bytes out{kIdentitiesAnswer};
      // The count goes out before the entries and comes from the same snapshot, so the two agree
      // even if another connection changes the keyring meanwhile. With no keys the reply is the
      // type byte and four zero bytes.
      PutU32(out, static_cast<uint32_t>(keys->size()));
      for (const auto& k : *keys) {
        PutString(out, k.blob);
        PutString(out, k.comment);
      }
      return out;
    }
    case kSignRequest: {
      std::span<const uint8_t> blob = r.String(), data = r.String();
      uint32_t flags = r.U32();
      // The reader is checked once, after all three fields; leftover bytes also make the request
      // malformed.
      if (!r.ok() || !r.Empty()) return failure;
      auto sig = keyring.Sign(blob, data, flags);
      if (!sig.ok()) return failure;
      Bytes out{kSignResponse};
      PutString(out, *sig);
      return out;
    }
    case kRemoveIdentity: {
      std::span<const uint8_t> blob = r.String();
      if (!r.ok() || !r.Empty()) return failure;
      return keyring.Remove(blob) ? failure : success;
    }
    case kRemoveAllIdentities:
      if (!r.Empty()) return failure;
      return keyring.RemoveAll() ? failure : success;
    case kAddIdentity:
    case kAddIdConstrained: {
      // The parser wants the body without the type byte. The read of the type above has shown that
      // there is at least one byte to skip.
      auto req = parseAddRequest(request.subspan(1), type == kAddIdConstrained);
      if (!req.ok()) return failure;
      base::Error err = keyring.add(std::move(req->signer), std::move(req->key),
                                    std::move(req->comment), req->lifetime);
      return err ? failure : success;
    }
    case kLock:
    case kUnlock: {
      std::span<const uint8_t> pass = r.String();
      if (!r.ok() || !r.Empty()) return failure;
      base::Error err = type == kLock ? keyring.Lock(pass) : keyring.Unlock(pass);
      return err ? failure : success;
    }
    default:
      // Smartcard keys and extensions are not offered.
      return failure;
  }
}

connserve::Framing AgentFraming() {
  // A frame is a four-byte big-endian length and then that many bytes: the header 00 00 01 2C
  // announces 300 more. The upper bytes are widened before the shift because shifting them as
  // plain int could overflow the sign bit.
  return {.preamble = 0, .header = 4, .rest = [](std::span<const uint8_t> h) {
            return uint64_t{h[0]} << 24 | uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
          }};
}

base::Error ServeAgent(Keyring& keyring, int fd, std::chrono::milliseconds frameTimeout) {
  connserve::FrameReader in(fd, AgentFraming(), frameTimeout);
  // Requests are read as they come, several at once when the client sends
  // them so; a request is at most kMaxMessage bytes after its length.
  Bytes buf(16 * 1024);
  // The unread bytes are those from begin up to end. Handling a request moves begin forward and a
  // read moves end.
  size_t begin = 0, end = 0;
  Bytes framed;
  // What the buffer held of requests (an added key's private part among
  // them) is wiped before the buffer is reused or freed.
  base::Defer wipe([&] { base::WipeMemory(buf.data(), buf.size()); });
  for (;;) {
    if (end - begin >= 4) {
      const uint8_t* len = buf.data() + begin;
      uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) |
                   (uint32_t{len[2]} << 8) | len[3];
      // The length is checked before any buffer is grown for it, so a false length cannot cause a
      // huge allocation. The error ends the connection, since the stream offers no way to find the
      // next request.
      if (n == 0 || n > kMaxMessage) return base::Errorf("agent request of %d bytes", n);
      if (end - begin >= 4 + size_t{n}) {
        std::span<const uint8_t> msg(buf.data() + begin + 4, n);
        Bytes reply = HandleRequest(keyring, msg);
        // The message span points into the buffer, so begin moves only after HandleRequest has
        // returned its own copy of the reply.
        begin += 4 + n;
        framed.clear();
        PutU32(framed, static_cast<uint32_t>(reply.size()));
        framed.insert(framed.end(), reply.begin(), reply.end());
        KLEV_TRY(writeAll(fd, framed));
        // Looks at the buffer again before reading: a read here could block while a complete
        // request is already waiting.
        continue;
      }
      // The request is incomplete and will not fit even from the start of the buffer. With the
      // 16384-byte buffer this happens once n exceeds 16380. The new buffer holds exactly this
      // request, and the unread bytes move to its front.
      if (buf.size() < 4 + size_t{n}) {
        Bytes bigger(4 + size_t{n});
        std::copy(buf.begin() + static_cast<ptrdiff_t>(begin),
                  buf.begin() + static_cast<ptrdiff_t>(end), bigger.begin());
        // The old storage is wiped before the swap, because the deferred wipe sees just the buffer
        // that is current at the end.
        base::WipeMemory(buf.data(), buf.size());
        buf.swap(bigger);
        end -= begin;
        begin = 0;
      }
    }
    // These moves guarantee room for the read below. An empty buffer starts over at 0, and a
    // partial request is shifted to the front when fewer than 4096 bytes remain behind it. Without
    // them end could reach the buffer's size, and a read into an empty span could not be told from
    // end of stream.
    if (begin == end) {
      begin = end = 0;
    } else if (begin > 0 && buf.size() - end < 4096) {
      std::copy(buf.begin() + static_cast<ptrdiff_t>(begin),
                buf.begin() + static_cast<ptrdiff_t>(end), buf.begin());
      end -= begin;
      begin = 0;
    }
    auto r = in.Read(std::span<uint8_t>(buf).subspan(end));
    if (!r.ok()) {
      // Passed on unchanged so that the caller can still recognise a timeout by base::Is; other
      // read errors are reduced to their text.
      if (base::Is(r.error(), connserve::ErrFrameTimeout)) return r.error();
      return base::Errorf("failed reading agent request: %s", r.error().Message());
    }
    if (*r == 0) {
      // The client may leave between requests without an error; leaving in the middle of one is
      // reported.
      if (begin == end) return nullptr;
      return base::New("unexpected end of an agent request");
    }
    end += *r;
  }
}

// ---------------------------------------------------------------------------
// Agent.

// The threads serving accepted connections. Finished ones are joined when
// the next connection arrives; the rest when the agent ends, after their
// sockets are shut down so that their reads return.
class Agent::Connections {
 public:
  ~Connections() {
    std::list<served> left;
    {
      std::lock_guard lock(mu_);
      // Close resets the descriptor under the same lock, so this test keeps shutdown away from a
      // descriptor number that is already closed and perhaps reused.
      for (auto& s : served_)
        if (s.conn->fd) shutdown(s.conn->fd.get(), SHUT_RDWR);
      left.swap(served_);
    }
    // Joined after the lock is released: a finishing thread calls Close, which needs the mutex,
    // and joining while holding it would deadlock.
    for (auto& s : left) s.thread.join();
  }

  // Closes a served connection's socket as soon as its thread is done
  // with it, so that a descriptor is not held until the next accept.
  void Close(base::Conn& conn) {
    std::lock_guard lock(mu_);
    conn.fd.Reset();
  }

  // False when no thread could be started for the connection.
  bool Serve(std::shared_ptr<base::Conn> conn, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = served_.begin(); it != served_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      // Joining under the lock is possible here because the flag is set after the connection's
      // function has returned, and with it its call to Close. The thread has nothing left to do
      // that needs this mutex.
      it->thread.join();
      it = served_.erase(it);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    connserve::Thread t([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    if (!t.joinable()) return false;
    // The lock is held from before the thread starts until it is listed, so even a connection that
    // ends at once cannot get through Close before its entry exists.
    served_.push_back({std::move(conn), std::move(t), std::move(done)});
    return true;
  }

 private:
  struct served {
    std::shared_ptr<base::Conn> conn;
    connserve::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<served> served_;
};

Agent::Agent(slog::Logger logger, std::shared_ptr<Keyring> keyring)
    : logger_(std::move(logger)),
      keyring_(keyring ? std::move(keyring) : std::make_shared<Keyring>()),
      connections_(std::make_shared<Connections>()) {}

Agent::~Agent() = default;

slog::Logger Agent::log() const {
  return logger_ ? logger_ : logware::Logger(logware::WithName("ssh-agent"));
}

// Root and the user this process runs as may use the keys; other local users are turned away.
bool Agent::allowedPeer(uid_t uid) { return uid == 0 || uid == geteuid(); }

base::Error Agent::Listen(const base::Context& ctx, const std::string& address) {
  slog::Logger lg = log();
  KLEV_ASSIGN_OR_RETURN(base::ListenerPtr ln,
                        localsocket::Listen(ctx, address,
                                            {localsocket::WithLogger(lg),
                                             localsocket::WithOwnerOnly(true)}));
  base::TaskGroup group(ctx);
  // The accept task holds its own references to the keyring and the connections, so it does not
  // reach back into the Agent object.
  std::shared_ptr<Keyring> keyring = keyring_;
  std::shared_ptr<Connections> connections = connections_;
  auto admission = std::make_shared<connserve::Admission>(limits_);
  auto refusals = std::make_shared<connserve::RefusalLog>();
  // What callers' connections log, per uid.
  auto budget = std::make_shared<logware::CallerBudget>(lg);
  group.Go([ln, lg, keyring, connections, admission, refusals,
            budget](const base::Context& gctx) -> base::Error {
    const connserve::Limits& limits = admission->limits();
    for (;;) {
      auto conn = connserve::Accept(gctx, *ln, lg, limits);
      if (!conn.ok()) {
        // A closed listener is how shutdown ends this loop, so it is not logged as an error. Any
        // accept error ends the loop.
        if (!base::Is(conn.error(), base::ErrNetClosed))
          lg.Error("failed accepting connection", logware::Error(conn.error()));
        return conn.error();
      }
      std::optional<uid_t> uid;
      if (conn->cred) uid = conn->cred->uid;
      slog::Logger cl = budget->Logger(lg, uid);
      // A connection whose peer credentials are unknown is refused like one from another user, and
      // is logged with uid -1.
      if (!uid || !allowedPeer(*uid)) {
        cl.Warn("refused SSH agent caller", "uid", uid ? static_cast<int64_t>(*uid) : int64_t{-1});
        continue;
      }
      auto ticket = admission->Admit(conn->cred->uid);
      if (!ticket) {
        refusals->Refused(lg, conn->cred->uid);
        continue;
      }
      // The connection outlives Listen: it is served until its client
      // leaves or the agent ends.
      auto c = std::make_shared<base::Conn>(std::move(conn).value());
      auto t = std::make_shared<connserve::Admission::Ticket>(std::move(*ticket));
      // A raw pointer, because the destructor of Connections joins the serving threads and so
      // outlasts their use of it. A shared pointer here could leave the last reference to a
      // serving thread, which would then have to join itself.
      Connections* conns = connections.get();
      bool started = connections->Serve(c, [c, cl, keyring, t, conns, timeout = limits.frameTimeout] {
        base::Error err = ServeAgent(*keyring, c->fd.get(), timeout);
        if (err) cl.Warn("failed serving agent", logware::Error(err));
        conns->Close(*c);
      });
      if (!started) cl.Warn("refusing connection: no thread to serve it");
    }
  });
  // The closer runs on this thread, which would otherwise only wait.
  base::Error err = group.RunAndWait([ln, lg](const base::Context& gctx) -> base::Error {
    // Closing the listener is what makes a blocked accept return, so this has to wait for the
    // context first. A listener that is already closed is no failure.
    gctx.Done().Wait();
    base::Error closed = ln->Close();
    if (closed && !base::Is(closed, base::ErrNetClosed)) {
      lg.Warn("failed closing listener", logware::Error(closed));
      return closed;
    }
    return gctx.Err();
  });
  // The closer's context error is the caller's; accepting ends with the
  // closed listener once the closer has run.
  if (base::Is(err, base::ErrNetClosed) && ctx.Err()) return ctx.Err();
  return err;
}

namespace {

// The keyring lifetime of an entry valid before validBefore (seconds since
// the epoch; the largest value is for ever): 0 beyond the keyring's 32
// bits, which the entry outlives; none once it has passed.
std::optional<uint32_t> lifetimeUntil(uint64_t validBefore) {
  if (validBefore == std::numeric_limits<uint64_t>::max()) return 0;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // With the clock at 1000, a limit of 1600 leaves 600 seconds, while 1000 itself has already
  // passed. Testing this first also keeps the unsigned subtraction below from wrapping.
  if (now < 0 || validBefore <= static_cast<uint64_t>(now)) return std::nullopt;
  uint64_t left = validBefore - static_cast<uint64_t>(now);
  return left <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

base::Error Agent::AddCertificate(const base::Context& ctx, const sshutil::SSHCertificate& cert,
                                  std::shared_ptr<keys::Signer> signer,
                                  const std::string& service) {
  std::optional<uint32_t> left = lifetimeUntil(cert.valid_before);
  if (!left) return base::Errorf("ssh certificate for %q has expired", service);
  const uint32_t lifetime = *left;

  // Only the entries added here are swept: a certificate that a client
  // added under the same name is that client's.
  const std::string owner(kEndpointOwner);
  // Taken before anything is added, so the sweep at the end sees earlier entries and not the new
  // ones. Old certificates go last, which leaves no gap without a usable one.
  auto before = keyring_->List(owner);
  slog::Logger lg = log().With("service", service, "fingerprint", fingerprint(cert.key), "serial",
                               slog::Uint64("serial", cert.serial).value);
  // The plain key goes in as an entry of its own beside the certificate, with the same lifetime.
  // Agent::Holds expects to find both.
  if (base::Error err = keyring_->Add({.PrivateKey = signer, .Comment = service,
                                       .LifetimeSecs = lifetime, .Owner = owner})) {
    lg.ErrorContext(ctx, "failed to add SSH key", logware::Error(err));
    return err;
  }
  lg.DebugContext(ctx, "added SSH key");
  if (base::Error err = keyring_->Add({.PrivateKey = signer, .Certificate = cert,
                                       .Comment = service, .LifetimeSecs = lifetime,
                                       .Owner = owner})) {
    lg.ErrorContext(ctx, "failed to add SSH cert/key", logware::Error(err));
    return err;
  }
  lg.DebugContext(ctx, "added SSH cert/key");

  if (!before.ok()) return nullptr;
  auto newWire = cert.Marshal();
  for (const auto& k : *before) {
    if (k.comment != service) continue;
    auto old = sshutil::ParseCertificateWire(k.blob);
    // Plain keys do not parse as certificates and are left alone here; AddKey sweeps those.
    if (!old.ok()) continue;
    // When the same certificate is added again, the earlier listing already contains it, and
    // removing it would take out the entry just renewed.
    if (newWire.ok() && *newWire == k.blob) continue;
    slog::Logger ol = log().With("service", service, "fingerprint", fingerprint(old->key),
                                 "serial", slog::Uint64("serial", old->serial).value);
    ol.DebugContext(ctx, "removing stale SSH certificate");
    if (base::Error err = keyring_->Remove(k.blob))
      ol.WarnContext(ctx, "failed to remove stale SSH certificate", logware::Error(err));
  }
  return nullptr;
}

base::Error Agent::AddKey(const base::Context& ctx, std::shared_ptr<keys::Signer> signer,
                          const std::string& service, base::Time notAfter) {
  if (!signer) return base::New("agent: no private key");
  KLEV_ASSIGN_OR_RETURN(sshutil::PublicKey key, sshutil::NewPublicKey(signer->Public()));
  // Fractions of a second are cut off, so the key goes slightly early rather than late. Times at
  // or before the epoch are caught below, since a negative count would turn into a huge unsigned
  // one.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(notAfter.time_since_epoch()).count();
  std::optional<uint32_t> lifetime =
      seconds <= 0 ? std::nullopt : lifetimeUntil(static_cast<uint64_t>(seconds));
  if (!lifetime) return base::Errorf("the certificate of %q has expired", service);

  const std::string owner(kEndpointOwner);
  auto before = keyring_->List(owner);
  slog::Logger lg = log().With("service", service, "fingerprint", fingerprint(key));
  if (base::Error err = keyring_->Add({.PrivateKey = signer, .Comment = service,
                                       .LifetimeSecs = *lifetime, .Owner = owner})) {
    lg.ErrorContext(ctx, "failed to add endpoint key", logware::Error(err));
    return err;
  }
  lg.DebugContext(ctx, "added endpoint key");
  if (!before.ok()) return nullptr;
  for (const auto& k : *before) {
    // The blob test keeps a renewed key: adding it replaced its old entry, and the blob in the
    // earlier listing now names the new one.
    if (k.comment != service || k.blob == key.wire) continue;
    // Certificates under the same service name belong to AddCertificate, which replaces them
    // itself.
    if (sshutil::ParseCertificateWire(k.blob).ok()) continue;
    auto old = sshutil::PublicKey{.type = k.format, .wire = k.blob};
    slog::Logger ol = log().With("service", service, "fingerprint", fingerprint(old));
    ol.DebugContext(ctx, "removing superseded endpoint key");
    if (base::Error err = keyring_->Remove(k.blob))
      ol.WarnContext(ctx, "failed to remove superseded endpoint key", logware::Error(err));
  }
  return nullptr;
}

base::Error Agent::Remove(const sshutil::PublicKey& key) { return keyring_->Remove(key.wire); }

base::Error Agent::Remove(const sshutil::SSHCertificate& cert) {
  KLEV_ASSIGN_OR_RETURN(Bytes wire, cert.Marshal());
  return keyring_->Remove(wire);
}

base::Result<bool> Agent::Holds(const sshutil::SSHCertificate& cert) {
  KLEV_ASSIGN_OR_RETURN(Bytes wire, cert.Marshal());
  KLEV_ASSIGN_OR_RETURN(bool withCert, keyring_->Holds(wire));
  if (!withCert) return false;
  // The certificate alone is not enough: a client can remove the plain key by itself, and this
  // then reports false.
  return keyring_->Holds(cert.key.wire);
}

base::Context NewContext(const base::Context& ctx, std::shared_ptr<Agent> agent) {
  return endpoint::WithSSHAgent(ctx, std::move(agent));
}

std::shared_ptr<Agent> FromContext(const base::Context& ctx) {
  const auto* held = ctx.Value(endpoint::kSSHAgentKey);
  // Gives null both when the context carries no agent and when the one it carries is not of this
  // class.
  return held ? std::dynamic_pointer_cast<Agent>(*held) : nullptr;
}

base::Result<AddedKey> CreateAgentKey(const base::Context& ctx, const std::string& keyURI) {
  KLEV_ASSIGN_OR_RETURN(std::shared_ptr<apiv1::KeyManager> km,
                        kms::New(ctx, apiv1::Options{.URI = keyURI}));
  // Names the URI itself, which serves for a key that already exists. After a key is created, the
  // request that came back with it takes its place.
  apiv1::CreateSignerRequest req{.SigningKey = keyURI};
  auto pub = km->GetPublicKey({.Name = keyURI});
  if (!pub.ok()) {
    // Just a key that is reported as missing leads to a new one. Any other lookup error is
    // returned, so a store that is out of reach does not end up with a second key.
    if (!base::Is(pub.error(), apiv1::ErrNotFound)) {
      (void)km->Close();
      return pub.error();
    }
    auto created = km->CreateKey({.Name = keyURI});
    if (!created.ok()) {
      (void)km->Close();
      return created.error();
    }
    req = created->CreateSignerRequest;
  }
  auto signer = km->CreateSigner(req);
  if (!signer.ok()) {
    (void)km->Close();
    return signer.error();
  }
  // The key manager stays open: the signer may need it for every
  // signature.
  return AddedKey{.PrivateKey = *signer, .Comment = "klev-agent"};
}

}  // namespace klev::ssh
