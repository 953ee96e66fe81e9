// A stand-in journal for tests: a UNIX datagram socket in a folder of the
// test's own that reads the native protocol (also entries passed as a
// memory file) into field maps. Header-only; tests link nothing more.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace klev::eventlog::testing {

using Entry = std::map<std::string, std::string>;

// Parses one native-protocol entry; nullopt when it is malformed.
inline std::optional<Entry> ParseEntry(const std::string& data) {
  Entry e;
  size_t i = 0;
  while (i < data.size()) {
    size_t nl = data.find('\n', i);
    if (nl == std::string::npos) return std::nullopt;
    std::string line = data.substr(i, nl - i);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      e[line.substr(0, eq)] = line.substr(eq + 1);
      i = nl + 1;
      continue;
    }
    // KEY\n<le64 length><value>\n
    if (nl + 9 > data.size()) return std::nullopt;
    uint64_t n = 0;
    for (int k = 0; k < 8; ++k)
      n |= static_cast<uint64_t>(static_cast<uint8_t>(data[nl + 1 + k])) << (8 * k);
    size_t start = nl + 9;
    if (start + n + 1 > data.size() || data[start + n] != '\n') return std::nullopt;
    e[line] = data.substr(start, n);
    i = start + n + 1;
  }
  return e;
}

class FakeJournal {
 public:
  explicit FakeJournal(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path)
      throw std::runtime_error("fake journal socket");
    std::memcpy(addr.sun_path, path.data(), path.size());
    int big = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("fake journal bind");
  }
  ~FakeJournal() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeJournal(const FakeJournal&) = delete;
  FakeJournal& operator=(const FakeJournal&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram's raw text (read from a passed memory file when the
  // datagram carries one); nullopt when nothing arrives in time.
  std::optional<std::string> ReceiveRaw(
      std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::string buf(1 << 20, '\0');
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int mem;
        std::memcpy(&mem, CMSG_DATA(c), sizeof mem);
        struct stat st {};
        ::fstat(mem, &st);
        std::string data(static_cast<size_t>(st.st_size), '\0');
        ssize_t r = ::pread(mem, data.data(), data.size(), 0);
        ::close(mem);
        if (r < 0) return std::nullopt;
        data.resize(static_cast<size_t>(r));
        return data;
      }
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::optional<Entry> Receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    auto raw = ReceiveRaw(wait);
    if (!raw) return std::nullopt;
    return ParseEntry(*raw);
  }

  // Every entry that arrives within the wait after the last one.
  std::vector<Entry> Drain(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    std::vector<Entry> out;
    while (auto e = Receive(wait)) out.push_back(*e);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace klev::eventlog::testing
