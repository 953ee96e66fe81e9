#include "internal/relaytunnel/relaytunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "crypto/tlsutil/openssl.h"
#include "internal/logctx/logctx.h"
#include "internal/proxyenv/proxyenv.h"
#include "vistrolix/logware/logware.h"

namespace klev::relaytunnel {

namespace {

using Clock = std::chrono::steady_clock;

// How much of a response body waits unread before the relay is told to
// hold back (HTTP/2 window) or the socket is left unread (HTTP/1.1).
constexpr size_t kReadAhead = 256 * 1024;

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

void SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Dials host:port, trying each address until one answers within timeout.
base::Result<base::UniqueFd> Dial(const std::string& host, const std::string& port,
                                  std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("dial tcp: lookup %s: %s", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = strerror(errno);
      continue;
    }
    SetNonBlocking(fd.get(), true);
    int rc = connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      rc = poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        last = "i/o timeout";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = strerror(err);
        continue;
      }
    } else if (rc != 0) {
      last = strerror(errno);
      continue;
    }
    SetNonBlocking(fd.get(), false);
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  // The text keeps the system's words ("connection refused"), which the
  // SOCKS server turns into its reply code.
  std::string lower = last;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return base::Errorf("dial tcp %s:%s: connect: %s", host, port, lower);
}

void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads an HTTP/1.1 response head from a blocking reader; the bytes after
// it stay in rest.
template <class ReadFn>
base::Result<std::pair<int, std::string>> ReadResponseHead(ReadFn read, std::string& rest) {
  std::string buf;
  while (true) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      rest = buf.substr(end + 4);
      std::string line = buf.substr(0, buf.find("\r\n"));
      // "HTTP/1.1 200 Connection established"
      auto sp = line.find(' ');
      if (line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || line.size() < sp + 4) {
        return base::Errorf("malformed HTTP response %q", line);
      }
      std::string code_text = line.substr(sp + 1, 3);
      if (!std::all_of(code_text.begin(), code_text.end(), ::isdigit)) {
        return base::Errorf("malformed HTTP status code %q", code_text);
      }
      int code = std::atoi(code_text.c_str());
      std::string status = line.substr(sp + 1);
      if (status.size() <= 4) status = StatusText(code);
      return std::pair<int, std::string>{code, status};
    }
    if (buf.size() > 64 * 1024) return base::New("HTTP response head too long");
    char chunk[4096];
    KLEV_ASSIGN_OR_RETURN(size_t n, read(chunk, sizeof chunk));
    if (n == 0) return base::New("unexpected EOF");
    buf.append(chunk, n);
  }
}

// The environment's proxy for an https relay, if any; one that does not
// parse is no proxy.
std::optional<x509::URL> EnvironmentProxy(const std::string& host, const std::string& port) {
  std::string text = proxyenv::ForHTTPS(host, port);
  if (text.empty()) return std::nullopt;
  auto u = x509::URL::Parse(text);
  if (!u.ok()) return std::nullopt;
  return *u;
}

std::string HostPort(const x509::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "http" ? "80" : "443";
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

}  // namespace

std::string StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kTexts.find(code);
  std::string text = std::to_string(code);
  if (it != kTexts.end()) text += " " + std::string(it->second);
  return text;
}

std::string Redacted(const x509::URL& url) {
  x509::URL u = url;
  if (auto colon = u.User.find(':'); u.HasUser && colon != std::string::npos) {
    u.User = u.User.substr(0, colon) + ":xxxxx";
  }
  return u.String();
}

// The state of one tunnel, guarded by its session's mutex.
struct Stream {
  int32_t id = -1;
  std::string target;
  // Request body: the writer's bytes not yet taken.
  const uint8_t* wptr = nullptr;
  size_t wlen = 0;
  bool wclosed = false;   // the writer ended the body
  bool wsent_eof = false;  // the end went out
  bool deferred = false;
  // Response.
  bool answered = false;
  int status = 0;
  std::string status_text;
  std::string rbuf;
  size_t roff = 0;
  bool reof = false;        // the response body ended
  bool rclosed = false;     // the reader stopped reading
  base::Error rerr;         // a reset or a lost connection
  size_t unconsumed = 0;    // read by the application, window not yet returned
  bool cancel = false;      // send RST_STREAM
  bool done = false;        // the stream is gone from the session
};

// One connection to a relay, driven by its own I/O thread. All stream
// state and every nghttp2 or OpenSSL call on the connection happen under
// mu_; application threads only change stream state and wake the thread.
class Session {
 public:
  Session(base::UniqueFd fd, SSL* ssl, bool h2) : fd_(std::move(fd)), ssl_(ssl), h2_(h2) {
    wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  ~Session() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (h2session_ != nullptr) nghttp2_session_del(h2session_);
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  base::Error StartH2() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // The window is given back as the application reads, so an unread
    // tunnel holds at most one window of data here.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rc = nghttp2_session_client_new2(&h2session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return base::Errorf("http2: %s", nghttp2_strerror(rc));
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kReadAhead},
                                         {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(h2session_, NGHTTP2_FLAG_NONE, settings, 2);
    // The connection window is large: streams are bounded one by one.
    nghttp2_session_set_local_window_size(h2session_, NGHTTP2_FLAG_NONE, 0, 64 << 20);
    SetNonBlocking(fd_.get(), true);
    thread_ = std::thread([this] { Loop(); });
    return {};
  }

  // An HTTP/1.1 tunnel: the request head goes first, the rest of the
  // response after its head is the start of the body.
  void StartH1(std::shared_ptr<Stream> s, std::string rest) {
    h1stream_ = std::move(s);
    h1stream_->rbuf = std::move(rest);
    SetNonBlocking(fd_.get(), true);
    thread_ = std::thread([this] { Loop(); });
  }

  bool Usable() {
    std::lock_guard lock(mu_);
    return !dead_ && !goaway_;
  }

  // Submits a CONNECT stream and waits for its answer.
  base::Result<std::shared_ptr<Stream>> Open(const base::Context& ctx, const std::string& target) {
    auto s = std::make_shared<Stream>();
    s->target = target;
    std::unique_lock lock(mu_);
    if (dead_) return base::Errorf("http2: client connection lost: %v", dead_err_);
    nghttp2_nv nva[] = {
        {(uint8_t*)":method", (uint8_t*)"CONNECT", 7, 7, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":authority", (uint8_t*)target.data(), 10, target.size(), NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider dp{};
    dp.source.ptr = s.get();
    dp.read_callback = ReadBody;
    int32_t id = nghttp2_submit_request(h2session_, nullptr, nva, 2, &dp, s.get());
    if (id < 0) return base::Errorf("http2: %s", nghttp2_strerror(id));
    s->id = id;
    streams_[id] = s;
    lock.unlock();
    Wake();
    lock.lock();
    while (!s->answered && !s->done && !dead_) {
      if (ctx.IsDone()) {
        s->cancel = true;
        s->rclosed = true;
        s->wclosed = true;
        lock.unlock();
        Wake();
        return ctx.Err();
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (!s->answered) {
      if (s->rerr) return s->rerr;
      return base::Errorf("http2: client connection lost: %v", dead_err_);
    }
    return s;
  }

  base::Error Write(Stream& s, std::span<const uint8_t> data) {
    std::unique_lock lock(mu_);
    if (s.wclosed || s.done) return ErrClosedPipe;
    s.wptr = data.data();
    s.wlen = data.size();
    pending_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    cv_.wait(lock, [&] { return s.wlen == 0 || s.wclosed || s.done; });
    bool taken = s.wlen == 0;
    s.wptr = nullptr;
    s.wlen = 0;
    if (!taken) return s.rerr ? s.rerr : ErrClosedPipe;
    return {};
  }

  base::Result<size_t> Read(Stream& s, std::span<uint8_t> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return s.roff < s.rbuf.size() || s.reof || s.rclosed || s.rerr; });
    if (s.roff < s.rbuf.size()) {
      size_t n = std::min(buf.size(), s.rbuf.size() - s.roff);
      std::memcpy(buf.data(), s.rbuf.data() + s.roff, n);
      s.roff += n;
      if (s.roff == s.rbuf.size()) {
        s.rbuf.clear();
        s.roff = 0;
      }
      s.unconsumed += n;
      pending_ = true;
      lock.unlock();
      Wake();
      return n;
    }
    if (s.rclosed) return ErrClosedPipe;
    if (s.rerr) return s.rerr;
    return size_t{0};
  }

  base::Error CloseWrite(Stream& s) {
    {
      std::lock_guard lock(mu_);
      if (s.wclosed) return {};
      s.wclosed = true;
      pending_ = true;
      cv_.notify_all();
    }
    Wake();
    return {};
  }

  void CloseRead(Stream& s, bool cancel) {
    {
      std::lock_guard lock(mu_);
      s.rclosed = true;
      if (cancel && !s.done) s.cancel = true;
      // What arrives from now on is dropped; its window goes back.
      s.unconsumed += s.rbuf.size() - s.roff;
      s.rbuf.clear();
      s.roff = 0;
      pending_ = true;
      cv_.notify_all();
    }
    Wake();
  }

  size_t StreamCount() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0) {
      // The counter is full only when the loop is already due to run.
    }
  }

  void Fail(base::Error err) {
    if (dead_) return;
    dead_ = true;
    dead_err_ = err;
    for (auto& [id, s] : streams_) {
      if (!s->reof) s->rerr = base::Errorf("http2: client connection lost: %v", err);
      s->done = true;
    }
    if (h1stream_ && !h1stream_->done) {
      if (!h1stream_->reof) h1stream_->rerr = err;
      h1stream_->done = true;
    }
    streams_.clear();
    cv_.notify_all();
  }

  // Moves application changes into the protocol: bytes to send, windows
  // to give back, ends and resets.
  void ApplyPending() {
    pending_ = false;
    if (h2_) {
      for (auto& [id, s] : streams_) {
        if (s->cancel) {
          nghttp2_submit_rst_stream(h2session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          s->cancel = false;
          s->wclosed = true;
        }
        if (s->deferred && (s->wlen > 0 || s->wclosed)) {
          s->deferred = false;
          nghttp2_session_resume_data(h2session_, id);
        }
        if (s->unconsumed > 0) {
          nghttp2_session_consume(h2session_, id, s->unconsumed);
          s->unconsumed = 0;
        }
      }
    }
  }

  // Reads what the socket has. False when the connection ended.
  bool ReadSocket() {
    uint8_t buf[16384];
    while (true) {
      if (!h2_ && h1stream_ && (h1stream_->rbuf.size() - h1stream_->roff) >= kReadAhead &&
          !h1stream_->rclosed) {
        want_read_ = false;
        return true;
      }
      want_read_ = true;
      ssize_t n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, sizeof buf);
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_WANT_READ) return true;
          if (e == SSL_ERROR_WANT_WRITE) {
            read_wants_write_ = true;
            return true;
          }
          if (e == SSL_ERROR_ZERO_RETURN) return EndOfInput();
          if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return EndOfInput();
          Fail(base::Errorf("remote error: %s", OpenSSLError()));
          return false;
        }
        n = r;
      } else {
        n = recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
          Fail(base::Errorf("read: %s", strerror(errno)));
          return false;
        }
        if (n == 0) return EndOfInput();
      }
      if (h2_) {
        ssize_t rc = nghttp2_session_mem_recv(h2session_, buf, static_cast<size_t>(n));
        if (rc < 0) {
          Fail(base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rc))));
          return false;
        }
      } else if (h1stream_) {
        if (!h1stream_->rclosed) h1stream_->rbuf.append(reinterpret_cast<char*>(buf), n);
        cv_.notify_all();
      }
    }
  }

  bool EndOfInput() {
    if (!h2_ && h1stream_) {
      h1stream_->reof = true;
      cv_.notify_all();
      // Writing may go on until the tunnel's sending side ends.
      peer_eof_ = true;
      if (h1stream_->wsent_eof || h1stream_->rclosed) h1stream_->done = true;
      return true;
    }
    Fail(base::New("EOF"));
    return false;
  }

  // Writes what is queued. False when the connection failed.
  bool WriteSocket() {
    while (true) {
      if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
        if (h2_) {
          while (out_.size() < 65536) {
            const uint8_t* data;
            ssize_t n = nghttp2_session_mem_send(h2session_, &data);
            if (n < 0) {
              Fail(base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
              return false;
            }
            if (n == 0) break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
          }
        } else if (h1stream_) {
          Stream& s = *h1stream_;
          if (s.wlen > 0) {
            size_t n = std::min<size_t>(s.wlen, 65536);
            out_.assign(reinterpret_cast<const char*>(s.wptr), n);
            s.wptr += n;
            s.wlen -= n;
            if (s.wlen == 0) cv_.notify_all();
          } else if (s.wclosed && !s.wsent_eof) {
            s.wsent_eof = true;
            if (ssl_ != nullptr) {
              SSL_shutdown(ssl_);
            } else {
              shutdown(fd_.get(), SHUT_WR);
            }
            if (s.reof || s.rclosed) {
              s.done = true;
              cv_.notify_all();
            }
          }
        }
        if (out_.empty()) return true;
      }
      const char* p = out_.data() + out_off_;
      size_t len = out_.size() - out_off_;
      ssize_t n;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int r = SSL_write(ssl_, p, static_cast<int>(len));
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return true;
          Fail(base::Errorf("write: %s", OpenSSLError()));
          return false;
        }
        n = r;
      } else {
        n = send(fd_.get(), p, len, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
          Fail(base::Errorf("write: %s", strerror(errno)));
          return false;
        }
      }
      out_off_ += static_cast<size_t>(n);
    }
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_ && !dead_) {
      ApplyPending();
      read_wants_write_ = false;
      if (!ReadSocket()) break;
      ApplyPending();
      if (!WriteSocket()) break;
      if (h2_ && !nghttp2_session_want_read(h2session_) && !nghttp2_session_want_write(h2session_)) {
        Fail(base::New("connection closed"));
        break;
      }
      if (!h2_ && h1stream_ && h1stream_->done) break;
      if (pending_) continue;
      bool want_write = out_off_ < out_.size() || read_wants_write_;
      pollfd p[2] = {{fd_.get(), static_cast<short>((want_read_ && !peer_eof_ ? POLLIN : 0) |
                                                    (want_write ? POLLOUT : 0)),
                      0},
                     {wake_.get(), POLLIN, 0}};
      lock.unlock();
      poll(p, 2, 1000);
      uint64_t v;
      if (read(wake_.get(), &v, sizeof v) < 0) {
        // Nothing to drain.
      }
      lock.lock();
    }
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Session*>(user);
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->wlen > 0) {
      size_t n = std::min(length, s->wlen);
      std::memcpy(buf, s->wptr, n);
      s->wptr += n;
      s->wlen -= n;
      if (s->wlen == 0) self->cv_.notify_all();
      return static_cast<ssize_t>(n);
    }
    if (s->wclosed) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->wsent_eof = true;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      it->second->status = std::atoi(v.c_str());
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      return 0;
    }
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && s.status >= 200 && !s.answered) {
      s.answered = true;
      s.status_text = StatusText(s.status);
      self->cv_.notify_all();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s.reof = true;
      self->cv_.notify_all();
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || it->second->rclosed) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    it->second->rbuf.append(reinterpret_cast<const char*>(data), len);
    self->cv_.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    if (code != NGHTTP2_NO_ERROR && !s.reof) {
      s.rerr = base::Errorf("stream error: stream ID %d; %s", id, nghttp2_http2_strerror(code));
    }
    s.reof = true;
    s.done = true;
    s.wclosed = true;
    self->streams_.erase(it);
    self->cv_.notify_all();
    return 0;
  }

  base::UniqueFd fd_;
  SSL* ssl_;
  bool h2_;
  base::UniqueFd wake_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool dead_ = false;
  bool goaway_ = false;
  bool pending_ = false;
  bool want_read_ = true;
  bool read_wants_write_ = false;
  bool peer_eof_ = false;
  base::Error dead_err_;
  nghttp2_session* h2session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::shared_ptr<Stream> h1stream_;
  std::string out_;
  size_t out_off_ = 0;

  friend class Conn;
};

Conn::Conn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
    : session_(std::move(session)), stream_(std::move(stream)) {}

Conn::~Conn() { Close(); }

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) { return session_->Read(*stream_, buf); }
base::Error Conn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return session_->Write(*stream_, data);
}
base::Error Conn::CloseWrite() { return session_->CloseWrite(*stream_); }
base::Error Conn::Close() {
  session_->CloseRead(*stream_, false);
  return session_->CloseWrite(*stream_);
}

struct Client::SSLCtx {
  tlsutil::SSLCtxPtr ctx;
};

Client::Client(Transport transport) : transport_(std::move(transport)) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(Transport transport) {
  if (!transport.tls) transport.tls = std::make_shared<tlsutil::Config>();
  std::shared_ptr<Client> c(new Client(std::move(transport)));
  KLEV_ASSIGN_OR_RETURN(auto ctx, tlsutil::NewClientContext(c->transport_.tls));
  if (c->transport_.insecure) SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN - 1);
  c->ssl_ctx_ = std::make_shared<SSLCtx>(SSLCtx{std::move(ctx)});
  return c;
}

size_t Client::SharedConnections() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

base::Result<std::unique_ptr<Conn>> Client::Connect(const base::Context& ctx, const x509::URL& relay,
                                                    std::string_view target) {
  auto log = logctx::FromContext(ctx, "relaytunnel").With("target", std::string(target));
  auto conn = connect(ctx, relay, target);
  if (!conn.ok()) {
    if (conn.error().Message().starts_with("CONNECT failed with status")) return conn.error();
    log.Error("CONNECT request failed", logware::Error(conn.error()));
    return base::Errorf("failed to send CONNECT request: %w", conn.error());
  }
  log.Debug("CONNECT request succeeded");
  return std::move(*conn);
}

base::Result<std::unique_ptr<Conn>> Client::connect(const base::Context& ctx, const x509::URL& relay,
                                                    std::string_view target_view) {
  std::string target(target_view);
  auto log = logctx::FromContext(ctx, "relaytunnel").With("target", target);
  if (relay.Scheme != "https" && relay.Scheme != "http") {
    return base::Errorf("unsupported protocol scheme %q", relay.Scheme);
  }
  if (relay.Hostname().empty()) return base::Errorf("no host in relay URL %q", Redacted(relay));
  std::string authority = HostPort(relay);
  auto rejected = [&](int status, const std::string& text) {
    log.Error("CONNECT request rejected", "status", status);
    return base::Errorf("CONNECT failed with status: %s", text);
  };

  // A shared HTTP/2 connection to this relay, when one is up.
  std::shared_ptr<Session> shared;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(authority); it != sessions_.end()) {
      if (it->second->Usable()) {
        shared = it->second;
      } else {
        sessions_.erase(it);
      }
    }
  }
  auto open_h2 = [&](std::shared_ptr<Session> session) -> base::Result<std::unique_ptr<Conn>> {
    KLEV_ASSIGN_OR_RETURN(auto s, session->Open(ctx, target));
    if (s->status < 200 || s->status > 299) {
      session->CloseRead(*s, true);
      session->CloseWrite(*s);
      return rejected(s->status, s->status_text);
    }
    return std::unique_ptr<Conn>(new Conn(session, s));
  };
  if (shared) return open_h2(shared);

  // A new connection, through the environment's proxy when it names one.
  std::string host = relay.Hostname();
  std::string port = relay.Port().empty() ? (relay.Scheme == "http" ? "80" : "443") : relay.Port();
  base::UniqueFd fd;
  std::optional<x509::URL> proxy;
  if (transport_.use_environment_proxy && relay.Scheme == "https") proxy = EnvironmentProxy(host, port);
  if (proxy) {
    std::string pport = proxy->Port().empty() ? "80" : proxy->Port();
    KLEV_ASSIGN_OR_RETURN(fd, Dial(proxy->Hostname(), pport, transport_.dial_timeout));
    SetTimeouts(fd.get(), transport_.tls_handshake_timeout);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      return base::Errorf("proxyconnect tcp: %s", strerror(errno));
    }
    std::string rest;
    auto res = ReadResponseHead(
        [&](char* b, size_t n) -> base::Result<size_t> {
          // One byte at a time: nothing past the head may be taken from
          // the socket before TLS starts.
          (void)n;
          ssize_t r = recv(fd.get(), b, 1, 0);
          if (r < 0) return base::Errorf("proxyconnect tcp: %s", strerror(errno));
          return static_cast<size_t>(r);
        },
        rest);
    if (!res.ok()) return base::Errorf("proxyconnect tcp: %w", res.error());
    if (res->first != 200) return base::Errorf("proxyconnect tcp: %s", res->second);
  } else {
    KLEV_ASSIGN_OR_RETURN(fd, Dial(host, port, transport_.dial_timeout));
  }
  SetTimeouts(fd.get(), transport_.tls_handshake_timeout);

  SSL* ssl = nullptr;
  bool h2 = false;
  if (relay.Scheme == "https") {
    ssl = SSL_new(ssl_ctx_->ctx.get());
    if (ssl == nullptr) return base::Errorf("tls: %s", OpenSSLError());
    if (auto err = tlsutil::PrepareClient(ssl, *transport_.tls, host); err) {
      SSL_free(ssl);
      return err;
    }
    SSL_set_fd(ssl, fd.get());
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
      std::string why = OpenSSLError();
      long verify = SSL_get_verify_result(ssl);
      SSL_free(ssl);
      if (verify != X509_V_OK) {
        return base::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
      }
      return base::Errorf("tls: %s", why);
    }
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    h2 = std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2";
  }
  SetTimeouts(fd.get(), std::chrono::milliseconds(0));

  if (h2) {
    auto session = std::make_shared<Session>(std::move(fd), ssl, true);
    KLEV_TRY(session->StartH2());
    {
      std::lock_guard lock(mu_);
      auto& slot = sessions_[authority];
      if (!slot || !slot->Usable()) slot = session;
    }
    return open_h2(session);
  }

  // HTTP/1.1: the request line names the target, or the relay URL's path
  // when it has one; Host names the target.
  std::string path = relay.Path;
  if (!relay.RawQuery.empty()) path += "?" + relay.RawQuery;
  std::string head = "CONNECT " + (relay.Path.empty() || relay.Path == "/" ? target : path) +
                     " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  auto closer = [&] {
    if (ssl != nullptr) SSL_free(ssl);
  };
  auto write_all = [&](const std::string& data) -> base::Error {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n;
      if (ssl != nullptr) {
        ERR_clear_error();
        n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n <= 0) return base::Errorf("write: %s", OpenSSLError());
      } else {
        n = send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) return base::Errorf("write: %s", strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  };
  if (auto err = write_all(head); err) {
    closer();
    return err;
  }
  std::string rest;
  auto res = ReadResponseHead(
      [&](char* b, size_t n) -> base::Result<size_t> {
        if (ctx.IsDone()) return ctx.Err();
        if (ssl != nullptr) {
          ERR_clear_error();
          int r = SSL_read(ssl, b, static_cast<int>(n));
          if (r <= 0) {
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
              return size_t{0};
            }
            return base::Errorf("read: %s", OpenSSLError());
          }
          return static_cast<size_t>(r);
        }
        ssize_t r = recv(fd.get(), b, n, 0);
        if (r < 0) return base::Errorf("read: %s", strerror(errno));
        return static_cast<size_t>(r);
      },
      rest);
  if (!res.ok()) {
    closer();
    return res.error();
  }
  if (res->first < 200 || res->first > 299) {
    closer();
    return rejected(res->first, res->second);
  }
  auto s = std::make_shared<Stream>();
  s->target = target;
  s->answered = true;
  s->status = res->first;
  auto session = std::make_shared<Session>(std::move(fd), ssl, false);
  session->StartH1(s, std::move(rest));
  return std::unique_ptr<Conn>(new Conn(session, s));
}

}  // namespace klev::relaytunnel
