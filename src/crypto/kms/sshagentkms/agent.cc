/*
 * Speaks the agent protocol in blocking request and reply pairs. List and Sign build a message
 * whose first byte is its number, Call frames it, sends it and reads one reply under the client's
 * lock, and the callers then check the reply's first byte and parse the rest. The socket helpers
 * work against a single deadline passed down from Call, so a slow peer can't stretch an exchange
 * by trickling bytes. A transport fault or a refused length drops the connection, while a reply
 * that arrived whole but doesn't parse leaves it open.
 */
#include "crypto/kms/sshagentkms/agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "crypto/sshutil/wire.h"

namespace klev::sshagentkms {

namespace {

// Message numbers of the agent protocol.
constexpr uint8_t kAgentFailure = 5;
constexpr uint8_t kAgentRequestIdentities = 11;
constexpr uint8_t kAgentIdentitiesAnswer = 12;
constexpr uint8_t kAgentSignRequest = 13;
constexpr uint8_t kAgentSignResponse = 14;
constexpr uint8_t kAgentExtensionFailure = 28;

using sshutil::PutString;
using sshutil::PutU32;
using sshutil::WireReader;

base::Error IOError(const char* op, int errnum) {
  return base::Errorf("ssh agent: %s: %w", op, base::ErrnoErr(errnum));
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until the descriptor is ready for events or the deadline passes.
base::Error WaitReady(int fd, short events, Deadline deadline) {
  while (true) {
    // Worked out again on each pass, so a signal or an expired poll does not restart the limit.
    // The cast cuts to whole milliseconds: with 0.9 ms left the count is 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::New("ssh agent: no answer in time");
    pollfd p{fd, events, 0};
    // One poll lasts at most 60000 ms, which keeps the value within poll's int. With 90 s left it
    // polls for 60 s, gets 0, and goes round for the remaining 30 s.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IOError("poll", errno);
    }
    if (n > 0) return {};
  }
}

base::Error WriteAll(int fd, std::span<const uint8_t> data, Deadline deadline) {
  while (!data.empty()) {
    KLEV_TRY(WaitReady(fd, POLLOUT, deadline));
    // MSG_DONTWAIT keeps send from blocking past the deadline, and MSG_NOSIGNAL turns a closed
    // peer into an EPIPE error instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return IOError("write", errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Error ReadFull(int fd, uint8_t* out, size_t n, Deadline deadline) {
  while (n > 0) {
    KLEV_TRY(WaitReady(fd, POLLIN, deadline));
    ssize_t got = ::recv(fd, out, n, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return IOError("read", errno);
    }
    // n is above 0 here, so a result of 0 means the peer closed the stream; without this check the
    // loop would spin until the deadline.
    if (got == 0) return base::New("ssh agent: connection closed");
    out += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

base::Result<int> Connect(const std::string& path) {
  if (path.empty()) return base::New("no agent socket given");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since the zeroed addr must keep one byte as terminator: with
  // Linux's 108-byte field the longest path is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path))
    return base::Errorf("dial unix %s: socket path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("dial unix %s: %w", path, base::ErrnoErr(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // close may overwrite errno, so the error of connect is saved first.
    int err = errno;
    ::close(fd);
    return base::Errorf("dial unix %s: %w", path, base::ErrnoErr(err));
  }
  return fd;
}

base::Error Malformed(const char* what) {
  return base::Errorf("ssh agent: malformed %s", what);
}

base::Error UnexpectedReply(uint8_t type) {
  if (type == kAgentFailure || type == kAgentExtensionFailure)
    return base::New("ssh agent: failure");
  return base::Errorf("ssh agent: unexpected reply of type %d", type);
}

}  // namespace

base::Result<std::shared_ptr<AgentClient>> AgentClient::Dial(const std::string& path,
                                                         base::Duration limit) {
  KLEV_ASSIGN_OR_RETURN(int fd, Connect(path));
  return std::shared_ptr<AgentClient>(new AgentClient(fd, path, limit));
}

AgentClient::~AgentClient() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<Bytes> AgentClient::Call(const Bytes& request) {
  std::lock_guard lock(mu_);
  // A failed exchange left the stream out of step and closed it: this one
  // goes over a new connection.
  if (fd_ < 0) {
    KLEV_ASSIGN_OR_RETURN(fd_, Connect(path_));
  }
  // For failures that may leave part of a message unsent or unread. The -1 makes the next call
  // dial again and keeps the destructor from closing the same number twice.
  auto fail = [this](base::Error err) {
    ::close(fd_);
    fd_ = -1;
    return err;
  };
  // The lock is held for one exchange, and an agent that stops answering
  // holds it no longer than this.
  const Deadline deadline = std::chrono::steady_clock::now() + limit_;
  Bytes framed;
  // An SSH string is a 4-byte big-endian length and then the bytes, which is also the agent's
  // framing: the key list request goes out as 00 00 00 01 0b.
  PutString(framed, request);
  if (base::Error err = WriteAll(fd_, framed, deadline)) return fail(err);
  uint8_t len_bytes[4];
  if (base::Error err = ReadFull(fd_, len_bytes, 4, deadline)) return fail(err);
  uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                 (uint32_t{len_bytes[2]} << 8) | uint32_t{len_bytes[3]};
  // Checked before the buffer is allocated. 00 04 00 00 is 262144 and passes, 00 04 00 01 does
  // not. Refusing 0 is what lets List and Sign read reply[0].
  if (len == 0 || len > kMaxAgentMessage)
    return fail(base::Errorf("ssh agent: reply of %d bytes refused", len));
  Bytes reply(len);
  if (base::Error err = ReadFull(fd_, reply.data(), reply.size(), deadline)) return fail(err);
  return reply;
}

base::Result<std::vector<sshutil::AgentKey>> AgentClient::List() {
  KLEV_ASSIGN_OR_RETURN(Bytes reply, Call(Bytes{kAgentRequestIdentities}));
  if (reply[0] != kAgentIdentitiesAnswer) return UnexpectedReply(reply[0]);
  WireReader r(std::span<const uint8_t>(reply).subspan(1));
  uint32_t count = r.U32();
  if (!r.ok()) return Malformed("key list");
  std::vector<sshutil::AgentKey> keys;
  // count is the agent's claim, so nothing is reserved from it. If it is too large, a field fails
  // to read and the loop ends; if too small, the Empty check below finds the leftover bytes.
  for (uint32_t i = 0; i < count; ++i) {
    auto blobField = r.String();
    auto comment = r.String();
    if (!r.ok()) return Malformed("key list");
    Bytes blob(blobField.begin(), blobField.end());
    auto pub = sshutil::PublicKey::ParseWire(blob);
    if (!pub.ok()) return base::Errorf("ssh agent: malformed key in key list: %w", pub.error());
    keys.push_back({pub->type, std::move(blob), std::string(comment.begin(), comment.end())});
  }
  if (!r.Empty()) return Malformed("key list");
  return keys;
}

base::Result<Signature> AgentClient::Sign(std::span<const uint8_t> key_blob,
                                          std::span<const uint8_t> data, uint32_t flags) {
  Bytes req{kAgentSignRequest};
  PutString(req, key_blob);
  PutString(req, data);
  PutU32(req, flags);
  KLEV_ASSIGN_OR_RETURN(Bytes reply, Call(req));
  if (reply[0] != kAgentSignResponse) return UnexpectedReply(reply[0]);
  WireReader r(std::span<const uint8_t>(reply).subspan(1));
  auto sig = r.String();
  if (!r.ok() || !r.Empty()) return Malformed("sign response");
  // The signature is a string inside the reply's string, with format and blob as its own fields.
  // Bytes after them are no error and go to Rest unparsed.
  WireReader s(sig);
  auto format = s.String();
  auto blob = s.String();
  if (!s.ok()) return Malformed("signature");
  Signature out;
  out.Blob.assign(blob.begin(), blob.end());
  out.Format.assign(format.begin(), format.end());
  out.Rest.assign(s.Rest().begin(), s.Rest().end());
  return out;
}

base::Result<Signature> AgentSigner::Sign(std::span<const uint8_t> data) {
  return client_->Sign(key_.wire, data, 0);
}

base::Result<Signature> AgentSigner::SignWithOpts(std::span<const uint8_t> data,
                                                  const keys::SignerOpts& opts) {
  uint32_t flags = 0;
  if (key_.type == "ssh-rsa") {
    if (opts.hash == keys::Hash::kSHA256) flags = kSignatureFlagRsaSha256;
    if (opts.hash == keys::Hash::kSHA512) flags = kSignatureFlagRsaSha512;
  }
  return client_->Sign(key_.wire, data, flags);
}

base::Result<std::vector<std::shared_ptr<AgentSigner>>> Signers(
    const std::shared_ptr<AgentClient>& client) {
  KLEV_ASSIGN_OR_RETURN(auto keys, client->List());
  std::vector<std::shared_ptr<AgentSigner>> signers;
  signers.reserve(keys.size());
  // Built in list order, so signers[i] belongs to keys[i]; SSHAgentKMS::SignerAt depends on that.
  for (auto& k : keys)
    signers.push_back(std::make_shared<AgentSigner>(client, sshutil::PublicKey{k.format, k.blob}));
  return signers;
}

}  // namespace klev::sshagentkms
