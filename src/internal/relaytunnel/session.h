// One connection to a relay and the tunnels on it: an HTTP/2 session whose
// streams are the tunnels, or an HTTP/1.1 connection that is one tunnel
// after its 2xx answer.
//
//   auto session = std::make_shared<Session>(std::move(fd), ssl, /*h2=*/true);
//   KLEV_TRY(session->StartH2());
//   KLEV_ASSIGN_OR_RETURN(auto stream, session->Open(ctx, "10.0.0.7:22"));
//
// Thread safety: a Session is driven by its own I/O thread; its public
// methods may be called from any thread (each stream by one reader and one
// writer at a time). A Stream is guarded by its session's mutex.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/net.h"
#include "base/result.h"
#include "internal/relaytunnel/relaytunnel.h"
#include "internal/relaytunnel/transport.h"

namespace klev::relaytunnel {

// How much of a response body waits unread before the relay is told to
// hold back (HTTP/2 window) or the socket is left unread (HTTP/1.1).
constexpr size_t kReadAhead = 256 * 1024;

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

}  // namespace klev::relaytunnel
