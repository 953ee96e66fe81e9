/*
 * Relays TPM messages between clients of one Unix socket and the TPM behind another, rewriting the
 * manufacturer value on the way back. The constructor binds the socket and starts the accept
 * thread, which starts one thread per client, each with its own upstream connection. Each of those
 * threads handles one command and its response at a time. Setup failures throw nothing: they land
 * in error_, so callers test Ok() first.
 */
#include "crypto/tpm/testing/manufacturer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace klev::tpmtest {

namespace fs = std::filesystem;

namespace {

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 is end of stream: a peer that hangs up before n bytes counts as a failure.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer a plain error; otherwise SIGPIPE would end the whole test
    // process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One TPM message: a 10-byte header whose bytes 2 to 5 give the size.
bool ReadMessage(int fd, std::vector<uint8_t>& out) {
  out.resize(10);
  if (!ReadFull(fd, out.data(), 10)) return false;
  uint32_t size =
      (uint32_t{out[2]} << 24) | (uint32_t{out[3]} << 16) | (uint32_t{out[4]} << 8) | out[5];
  // The size counts the header too: 12 leaves 2 bytes to read. Below 10, the subtraction further
  // down would wrap around; the upper bound limits the allocation.
  if (size < 10 || size > 8192) return false;
  out.resize(size);
  return ReadFull(fd, out.data() + 10, size - 10);
}

}  // namespace

ManufacturerFilter::ManufacturerFilter(fs::path listen, fs::path target, std::string manufacturer)
    : target_(std::move(target)), manufacturer_(std::move(manufacturer)) {
  // Pads with spaces or cuts to exactly the four bytes that Serve copies: "ABC" becomes "ABC ".
  manufacturer_.resize(4, ' ');
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, listen.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
    error_ = "failed listening on " + listen.string() + ": " + std::strerror(errno);
  std::error_code ec;
  fs::create_symlink(fs::path(target_.string() + ".ctrl"), fs::path(listen.string() + ".ctrl"), ec);
  if (ec && error_.empty()) error_ = "failed linking the control channel: " + ec.message();
  thread_ = std::thread([this] { Accept(); });
}

ManufacturerFilter::~ManufacturerFilter() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes the blocked accept4 with an error, which ends Accept. Only that thread adds
  // to conns_, so the list is final before the loop joins it.
  thread_.join();
  ::close(fd_);
  for (auto& t : conns_) t.join();
}

void ManufacturerFilter::Accept() {
  while (true) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    conns_.emplace_back([this, conn] { Serve(conn); });
  }
}

void ManufacturerFilter::Serve(int conn) {
  int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, target_.c_str(), sizeof addr.sun_path - 1);
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::vector<uint8_t> cmd, rsp;
    while (ReadMessage(conn, cmd) && WriteFull(up, cmd.data(), cmd.size()) &&
           ReadMessage(up, rsp)) {
      const uint8_t getCapability[] = {0x00, 0x00, 0x01, 0x7A};
      const uint8_t manufacturer[] = {0x00, 0x00, 0x01, 0x05};
      // The command code sits in bytes 6 to 9, which ReadMessage guarantees are there.
      if (std::memcmp(cmd.data() + 6, getCapability, 4) == 0) {
        // The property tag is followed by its value, so a match at i puts the value at i + 4; the
        // bound keeps all eight bytes inside the response.
        for (size_t i = 10; i + 8 <= rsp.size(); ++i) {
          if (std::memcmp(rsp.data() + i, manufacturer, 4) == 0) {
            std::memcpy(rsp.data() + i + 4, manufacturer_.data(), 4);
            ++patched_;
            break;
          }
        }
      }
      if (!WriteFull(conn, rsp.data(), rsp.size())) break;
    }
  }
  ::close(up);
  ::close(conn);
}

}  // namespace klev::tpmtest
