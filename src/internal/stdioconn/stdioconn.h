// A byte-stream connection over two streams (a session helper's standard
// input and output), and the one-shot listener that hands that connection
// to a gRPC server.
//
//   auto conn = stdioconn::New(base::UniqueFd(dup(0)), base::UniqueFd(dup(1)));
//   auto ln = stdioconn::Listen(conn);
//   grpcware::Serve(ctx, ln, *server);   // serves the one connection
//
// When both streams are one socket (a helper started with a socketpair as
// stdin and stdout), the runtime gets that socket as it is; two pipes are
// bridged to a socketpair by two copy threads. The listener watches the
// handed-out socket and ends once the connection is closed by either side;
// every later Accept then fails with base::ErrNetClosed.
//
// Conn: Read and Write may run at the same time (separate streams); Close
// is safe from several threads and closes once. Listener: every call is
// safe from any thread. Keep the listener alive while its connection is
// served: destroying it stops the bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/io.h"
#include "base/net.h"
#include "base/result.h"
#include "base/time.h"

namespace klev::stdioconn {

inline constexpr const char* kNetwork = "stdio";

class Conn {
 public:
  Conn(base::UniqueFd r, base::UniqueFd w) : r_(std::move(r)), w_(std::move(w)) {}
  ~Conn() { (void)Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Straight to the streams, with no buffering of their own; a read of
  // nothing at the end of the stream is base::ErrEOF.
  base::ReadResult Read(std::span<uint8_t> buffer);
  base::Result<size_t> Write(std::span<const uint8_t> data);

  // Closes the writable stream, then the readable one, once; the errors
  // joined in that order. Later calls return the same result.
  base::Error Close();

  // Deadlines do not apply to these streams: accepted and ignored.
  base::Error SetDeadline(base::Time) { return {}; }
  base::Error SetReadDeadline(base::Time) { return {}; }
  base::Error SetWriteDeadline(base::Time) { return {}; }

  base::NetAddr LocalAddr() const { return {kNetwork, kNetwork}; }
  base::NetAddr RemoteAddr() const { return {kNetwork, kNetwork}; }

  int ReadFd() const { return r_.get(); }
  int WriteFd() const { return w_.get(); }

 private:
  base::UniqueFd r_, w_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

using ConnPtr = std::shared_ptr<Conn>;

ConnPtr New(base::UniqueFd readable, base::UniqueFd writable);

// The one-shot listener over conn, with a fresh completion signal.
base::ListenerPtr Listen(ConnPtr conn);

}  // namespace klev::stdioconn
