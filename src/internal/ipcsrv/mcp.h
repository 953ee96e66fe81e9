// The MCP relay's pieces: the stdio framing of the client's byte stream,
// server-sent events, the gateway address, and the MCP Streamable HTTP
// client that speaks to the gateway.
//
//   mcp::StreamDecoder dec;
//   dec.Feed(bytes);
//   while (auto m = dec.Next()) ...          // one JSON-RPC message each
//
//   auto conn = mcp::GatewayConn::New(url, upstream, transport, logger);
//   conn->Write(ctx, message);                // POST, answers via Read
//   auto answer = conn->Read(ctx);
//   conn->Close();
//
// StreamDecoder and SSEParser are single-threaded values. GatewayConn: one
// reader and one writer may use it at once; Close is safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "slog/logger.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::ipcsrv::mcp {

// One MCP message is at most this long, and nested at most this deep.
inline constexpr size_t kMaxMessage = size_t(16) << 20;
inline constexpr int kMaxDepth = 512;
// The standalone event stream is opened again at most this many times in a
// row after failures.
inline constexpr int kMaxRetries = 5;

inline const base::Error ErrTrailingData = base::New("invalid trailing data at the end of stream");

// A JSON-RPC message (or batch) with its text.
struct Message {
  std::string text;
  nlohmann::json json;
};

// Splits a byte stream into JSON values: every message is one JSON text,
// and the byte after it, when there is one, must be a line feed or a
// carriage return. Frame boundaries mean nothing.
class StreamDecoder {
 public:
  void Feed(std::string_view data) { buf_.append(data); }
  // The next complete message; nothing when more bytes are needed.
  base::Result<std::optional<Message>> Next();
  // Bytes of an incomplete message are still held.
  bool Pending() const;

 private:
  std::string buf_;
  // Scan state of the value at the front of buf_.
  size_t pos_ = 0;
  int depth_ = 0;
  bool started_ = false, in_string_ = false, escape_ = false;
};

// Server-sent events (the "text/event-stream" format).
struct SSEEvent {
  std::string event;  // empty for the default "message"
  std::string data;
  std::string id;
};

class SSEParser {
 public:
  // The events completed by the bytes; an event larger than kMaxMessage is
  // an error.
  base::Result<std::vector<SSEEvent>> Feed(std::string_view data);
  const std::string& LastEventID() const { return last_id_; }

 private:
  std::string line_;
  SSEEvent cur_;
  bool has_data_ = false;
  std::string last_id_;
};

// The gateway's MCP address: "https://" put in front of an address without
// "://", and the path "/mcp" for an empty path or "/".
base::Result<std::string> GatewayMCPURL(std::string_view gateway);

// The first consent address seen in one session.
class ConsentCapture {
 public:
  void set(const std::string& uri);
  std::string uri() const;

 private:
  mutable std::mutex mu_;
  std::string val_;
};

// Sets "X-MCP-Upstream-URL" on every request and records the
// "X-MCP-Consent-URI" of a 403 answer.
class ConsentCapturingTransport final : public httpware::Transport {
 public:
  ConsentCapturingTransport(httpware::TransportPtr base, std::shared_ptr<ConsentCapture> capture,
                            std::string upstream_url)
      : base_(std::move(base)), capture_(std::move(capture)), upstream_(std::move(upstream_url)) {}
  base::Result<httpware::Response> RoundTrip(const httpware::Request& req) override;

 private:
  httpware::TransportPtr base_;
  std::shared_ptr<ConsentCapture> capture_;
  std::string upstream_;
};

// The client side of the MCP Streamable HTTP transport: each message is a
// POST whose answer is empty (202), one JSON message or batch, or an event
// stream; the session id of the first answer goes on every later request;
// after the client's "notifications/initialized" a GET opens the standalone
// event stream for the server's own messages.
class GatewayConn : public std::enable_shared_from_this<GatewayConn> {
 public:
  static std::shared_ptr<GatewayConn> New(std::string url, httpware::TransportPtr transport,
                                          slog::Logger logger);
  ~GatewayConn();

  // Sends the message; returns once the gateway accepted it (its answer
  // may still be streaming). A refused message is an error.
  base::Error Write(const base::Context& ctx, const Message& m);
  // The next message from the gateway; the connection's failure or
  // ErrEOF after Close.
  base::Result<Message> Read(const base::Context& ctx);
  // Ends the session (DELETE when it has an id) and every request.
  void Close();

 private:
  struct Private {};

 public:
  GatewayConn(Private, std::string url, httpware::TransportPtr transport, slog::Logger logger);

 private:
  httpware::Headers RequestHeaders(bool post) const;
  // Delivers a message to the reader; false once the connection ended.
  bool Deliver(Message m);
  void Fail(const base::Error& err);
  void Go(std::function<void()> fn);
  void RunStandaloneStream();
  // Feeds an answer's body to the right parser.
  struct BodyReader;

  const std::string url_;
  const httpware::TransportPtr transport_;
  const slog::Logger logger_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Channel<Message> incoming_{16};

  mutable std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  base::Error failure_;
  bool standalone_started_ = false;
  bool closed_ = false;
  std::vector<std::thread> tasks_;
};

}  // namespace klev::ipcsrv::mcp
