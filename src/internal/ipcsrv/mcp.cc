/*
 * Cuts byte streams into whole MCP messages and exchanges them with a gateway over HTTP.
 * StreamDecoder finds message ends in buffered stdio input, and SSEParser does the same for event
 * streams. GatewayConn posts a written message from a thread of its own and puts what comes back
 * into one queue, which Read drains. Once the gateway has taken the initialized notification, a
 * background GET stream feeds the same queue. Failures that Write can no longer return are stored
 * and close the queue, so Read reports them. Close stops and joins the threads, then ends the
 * session at the gateway.
 */
#include "internal/ipcsrv/mcp.h"

#include <chrono>

#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "crypto/x509/url.h"
#include "vistrolix/logware/logware.h"

namespace klev::ipcsrv::mcp {
namespace {

using namespace std::chrono_literals;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops parameters and case: "Text/Event-Stream; charset=utf-8" becomes "text/event-stream". A
// missing header gives an empty string, which matches no known type.
std::string MediaType(const httpware::Response& r) {
  auto it = r.headers.find("Content-Type");
  if (it == r.headers.end() || it->second.empty()) return "";
  std::string v = it->second.front();
  v = v.substr(0, v.find(';'));
  while (!v.empty() && IsSpace(v.back())) v.pop_back();
  while (!v.empty() && IsSpace(v.front())) v.erase(0, 1);
  return base::ToLowerASCII(v);
}

std::string HeaderOf(const httpware::Response& r, const char* name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() || it->second.empty() ? std::string() : it->second.front();
}

// Keeps the text beside the parsed value, because Write sends that text as it stands instead of
// serializing again. A bare value such as 42 is valid JSON but is refused here.
base::Result<Message> ParseMessage(std::string text) {
  auto j = base::ParseJSON(text, {.max_depth = kMaxDepth, .invalid = "invalid JSON in MCP message"});
  if (!j.ok()) {
    if (base::As<base::JSONDepthError>(j.error())) return base::New("MCP message nested too deeply");
    return j.error();
  }
  if (!j->is_object() && !j->is_array()) return base::New("an MCP message must be a JSON object or array");
  return Message{std::move(text), std::move(j).value()};
}

}  // namespace

// ---- stdio framing -------------------------------------------------------

bool StreamDecoder::Pending() const {
  // Tells a cut-off message from a clean end of input: the newline left behind the last message
  // does not count.
  for (char c : buf_)
    if (!IsSpace(c)) return true;
  return false;
}

// An empty optional means that more input is needed. The scan state lives in members, so a message
// may arrive in pieces of any size. For {"a":1} and a newline, end is 7 and the newline stays in
// the buffer until the next call skips it.
base::Result<std::optional<Message>> StreamDecoder::Next() {
  if (!started_) {
    size_t i = 0;
    while (i < buf_.size() && IsSpace(buf_[i])) ++i;
    buf_.erase(0, i);
    if (buf_.empty()) return std::optional<Message>();
    started_ = true;
    pos_ = 0;
    depth_ = 0;
    in_string_ = escape_ = false;
  }
  const char first = buf_[0];
  const bool composite = first == '{' || first == '[';
  size_t end = std::string::npos;
  // Goes on at pos_, where the last call stopped, so a long message that comes in small pieces is
  // not scanned from its start each time.
  for (; pos_ < buf_.size(); ++pos_) {
    char c = buf_[pos_];
    // Brackets inside strings must not count, as in {"a":"}"}. The escape flag keeps \" from
    // ending the string.
    if (in_string_) {
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') {
        in_string_ = false;
        if (!composite) {
          end = pos_ + 1;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
      continue;
    }
    if (composite) {
      if (c == '{' || c == '[') {
        // Refuses deep nesting while scanning, before the message is complete and before the
        // parser sees it.
        if (++depth_ > kMaxDepth) return base::New("MCP message nested too deeply");
      } else if (c == '}' || c == ']') {
        // Only the depth is tracked, not the kind of bracket: {] ends here as a message and is
        // then refused by ParseMessage.
        if (--depth_ == 0) {
          end = pos_ + 1;
          break;
        }
      }
    } else if (pos_ > 0 && (IsSpace(c) || c == ',' || c == ']' || c == '}' || c == '{' ||
                            c == '[' || c == ':')) {
      // A number or word has no closing mark, so it ends just before a delimiter. "12" at the end
      // of the buffer stays pending, since the next byte could be another digit.
      end = pos_;
      break;
    }
  }
  if (end == std::string::npos) {
    // Bounds the buffer while no end is in sight. The check on end below catches a large message
    // that arrived complete.
    if (buf_.size() > kMaxMessage) return base::New("MCP message exceeds 16 MiB");
    return std::optional<Message>();
  }
  if (end > kMaxMessage) return base::New("MCP message exceeds 16 MiB");
  // Just a line break may follow a message, so {} {} is refused. A message that reaches the end of
  // the buffer is returned at once, without waiting for its newline.
  if (end < buf_.size() && buf_[end] != '\n' && buf_[end] != '\r') return ErrTrailingData;
  std::string text = buf_.substr(0, end);
  // Removed before parsing, so text that ParseMessage refuses is not met again by the next call.
  buf_.erase(0, end);
  started_ = false;
  KLEV_ASSIGN_OR_RETURN(auto m, ParseMessage(std::move(text)));
  return std::optional<Message>(std::move(m));
}

// ---- server-sent events --------------------------------------------------

base::Result<std::vector<SSEEvent>> SSEParser::Feed(std::string_view data) {
  // line_ and cur_ carry unfinished input over to the next call, so chunks may break anywhere. On
  // an error, events already collected in this call are not returned.
  std::vector<SSEEvent> out;
  for (char c : data) {
    if (c != '\n') {
      line_.push_back(c);
      if (line_.size() > kMaxMessage) return base::New("MCP event exceeds 16 MiB");
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.empty()) {
      // A blank line ends an event. One without a data line is dropped.
      if (has_data_) {
        // Every data line added a newline, and the last one is surplus: "data: a" and "data: b"
        // give "a\nb".
        if (!cur_.data.empty() && cur_.data.back() == '\n') cur_.data.pop_back();
        if (!cur_.id.empty()) last_id_ = cur_.id;
        out.push_back(std::move(cur_));
      }
      cur_ = {};
      has_data_ = false;
      continue;
    }
    // A line that starts with a colon is a comment, which servers often send to keep the stream
    // alive.
    if (line_[0] != ':') {
      auto colon = line_.find(':');
      std::string field = line_.substr(0, colon);
      // A line without a colon is a field name with an empty value. Of the spaces after the colon
      // just one belongs to the syntax; further ones are data.
      std::string value = colon == std::string::npos ? "" : line_.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "data") {
        cur_.data += value;
        cur_.data += '\n';
        has_data_ = true;
        // The limit on line_ does not bound an event made of many short data lines, so the sum is
        // checked too.
        if (cur_.data.size() > kMaxMessage) return base::New("MCP event exceeds 16 MiB");
      } else if (field == "event") {
        cur_.event = value;
      } else if (field == "id") {
        cur_.id = value;
      }
    }
    line_.clear();
  }
  return out;
}

// ---- gateway address -----------------------------------------------------

base::Result<std::string> GatewayMCPURL(std::string_view gateway) {
  if (gateway.empty()) return base::New("gateway remote address is empty");
  std::string text(gateway);
  // The scheme is added before parsing, because a bare host:port could otherwise be read as a
  // scheme and its rest.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = x509::URL::Parse(text);
  if (!u.ok()) return base::Errorf("invalid gateway address %q: %w", std::string(gateway), u.error());
  // A path the caller gave is kept; only a missing one or "/" becomes "/mcp".
  if (u->Path.empty() || u->Path == "/") u->Path = "/mcp";
  return u->String();
}

// ---- consent -------------------------------------------------------------

void ConsentCapture::set(const std::string& uri) {
  std::lock_guard lock(mu_);
  // The first address stays; later refusals do not replace it.
  if (val_.empty()) val_ = uri;
}

std::string ConsentCapture::uri() const {
  std::lock_guard lock(mu_);
  return val_;
}

// The request is const and belongs to the caller, so the header goes into a copy, made only when
// there is an upstream to name. A 403 is returned unchanged after its consent address has been
// noted.
base::Result<httpware::Response> ConsentCapturingTransport::RoundTrip(
    const httpware::Request& req) {
  const httpware::Request* send = &req;
  httpware::Request copy;
  if (!upstream_.empty()) {
    copy = req;
    copy.headers["X-MCP-Upstream-URL"] = {upstream_};
    send = &copy;
  }
  auto resp = base_->RoundTrip(*send);
  if (resp.ok() && resp->status == 403) {
    auto uri = HeaderOf(*resp, "X-MCP-Consent-URI");
    if (!uri.empty()) capture_->set(uri);
  }
  return resp;
}

// ---- the Streamable HTTP client -------------------------------------------

// Reads one answer's body as it arrives: an event stream or one JSON text
// are handed to the connection; anything else is kept (bounded) for the
// error text.
struct GatewayConn::BodyReader {
  // Not owned. The tasks that run the request hold a shared pointer to the connection, which keeps
  // it alive while chunks arrive.
  GatewayConn* conn;
  base::Event head;  // set once the first body bytes arrived
  std::string media;
  SSEParser sse;
  std::string json;
  // Why OnChunk stopped the transfer. It stays empty when delivery ended because the connection
  // closed.
  base::Error err;

  bool OnChunk(const httpware::Response& r, std::string_view chunk) {
    if (!head.IsSet()) {
      // An error status leaves media empty, so the body is collected as text even if it is
      // labelled an event stream. media is written before head is set, since Write reads it once
      // head is set.
      media = r.status >= 200 && r.status < 300 ? MediaType(r) : "";
      head.Set();
    }
    if (media == "text/event-stream") {
      auto events = sse.Feed(chunk);
      if (!events.ok()) {
        err = events.error();
        return false;
      }
      for (auto& e : *events) {
        // An event without a name counts as "message"; other names carry nothing for the
        // connection.
        if (!e.event.empty() && e.event != "message") continue;
        if (e.data.empty()) continue;
        auto m = ParseMessage(std::move(e.data));
        if (!m.ok()) {
          err = m.error();
          return false;
        }
        if (!conn->Deliver(std::move(*m))) return false;
      }
      return true;
    }
    if (json.size() + chunk.size() > kMaxMessage) {
      err = base::New("MCP message exceeds 16 MiB");
      return false;
    }
    json.append(chunk);
    return true;
  }
};

std::shared_ptr<GatewayConn> GatewayConn::New(std::string url, httpware::TransportPtr transport,
                                              slog::Logger logger) {
  return std::make_shared<GatewayConn>(Private{}, std::move(url), std::move(transport),
                                       std::move(logger));
}

GatewayConn::GatewayConn(Private, std::string url, httpware::TransportPtr transport,
                         slog::Logger logger)
    : url_(std::move(url)), transport_(std::move(transport)), logger_(std::move(logger)) {
  // The connection has a context of its own, so a request can outlive the call to Write that began
  // it. Close cancels it.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

GatewayConn::~GatewayConn() { Close(); }

// Takes mu_, so the caller must not hold it. The session and version headers are left out until
// the gateway's answers have supplied them.
httpware::Headers GatewayConn::RequestHeaders(bool post) const {
  httpware::Headers h;
  if (post) {
    h["Content-Type"] = {"application/json"};
    h["Accept"] = {"application/json, text/event-stream"};
  } else {
    h["Accept"] = {"text/event-stream"};
  }
  std::lock_guard lock(mu_);
  if (!session_id_.empty()) h["Mcp-Session-Id"] = {session_id_};
  if (!protocol_version_.empty()) h["MCP-Protocol-Version"] = {protocol_version_};
  return h;
}

// Sends under ctx_, so that cancelling it in Close releases a task waiting for room in the queue.
bool GatewayConn::Deliver(Message m) { return incoming_.Send(ctx_, std::move(m)).ok(); }

// The first failure wins. It is stored before the queue closes, so a Read woken by the closing
// finds it.
void GatewayConn::Fail(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = err;
  }
  incoming_.Close();
}

// The test of closed_ and the start share one lock with Close: a thread is either in tasks_ before
// Close takes the list, or is not started. Finished threads stay in the list until Close joins
// them.
void GatewayConn::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  tasks_.emplace_back(std::move(fn));
}

base::Error GatewayConn::Write(const base::Context& ctx, const Message& m) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return failure_;
    if (closed_) return base::ErrEOF;
  }
  // With a JSON default, a missing or non-string method simply compares unequal and does not
  // throw. A batch, being an array, matches neither name.
  const bool initialize = m.json.is_object() && m.json.value("method", nlohmann::json()) == "initialize";
  const bool initialized =
      m.json.is_object() && m.json.value("method", nlohmann::json()) == "notifications/initialized";

  // Shared with the task, which may run on after Write has returned.
  auto reader = std::make_shared<BodyReader>();
  reader->conn = this;
  auto done = std::make_shared<base::Event>();
  auto result = std::make_shared<base::Error>();
  auto req = std::make_shared<httpware::Request>();
  // Uses ctx_, not the caller's context: when ctx ends, Write stops waiting but the request goes
  // on.
  req->ctx = ctx_;
  req->method = "POST";
  req->url = url_;
  req->headers = RequestHeaders(true);
  req->body = m.text;
  req->body_sink = [reader](const httpware::Response& r, std::string_view chunk) {
    return reader->OnChunk(r, chunk);
  };
  auto self = shared_from_this();
  Go([self, reader, done, result, req, initialize] {
    auto resp = self->transport_->RoundTrip(*req);
    base::Error err;
    if (!resp.ok()) {
      // The reader's error names the cause, while the transport may know only that the body was
      // not read to its end.
      err = reader->err ? reader->err : resp.error();
    } else {
      if (auto sid = HeaderOf(*resp, "Mcp-Session-Id"); !sid.empty()) {
        std::lock_guard lock(self->mu_);
        // The first session id is kept for the life of the connection.
        if (self->session_id_.empty()) self->session_id_ = sid;
      }
      if (resp->status < 200 || resp->status >= 300) {
        std::string body = reader->json.substr(0, 512);
        err = base::New(base::Sprintf("sending message to MCP gateway: %d %s", resp->status,
                                      body));
      } else if (reader->err) {
        err = reader->err;
      } else if (reader->media == "application/json" && !reader->json.empty()) {
        auto parsed = ParseMessage(std::move(reader->json));
        if (!parsed.ok()) {
          err = parsed.error();
        } else {
          // Stored before the answer is delivered, so a message written in reply to it already
          // carries the version header.
          if (initialize) {
            const auto& j = parsed->json;
            if (j.is_object() && j.contains("result") && j["result"].is_object() &&
                j["result"].contains("protocolVersion") && j["result"]["protocolVersion"].is_string()) {
              std::lock_guard lock(self->mu_);
              self->protocol_version_ = j["result"]["protocolVersion"].get<std::string>();
            }
          }
          self->Deliver(std::move(*parsed));
        }
      }
    }
    if (err) {
      *result = err;
      if (reader->head.IsSet()) self->Fail(err);  // Write has returned already
    }
    // An answer without a body never reached OnChunk; without this Write would wait until its
    // context ends. done comes last, after the result is in place.
    reader->head.Set();
    done->Set();
  });
  // Accepted once the answer started (an event stream may go on) or ended.
  base::Notifier n;
  // The 100 ms limit on each wait makes the loop look again even when no change is signalled.
  n.Watch(reader->head);
  n.Watch(ctx.Done());
  while (!reader->head.IsSet() && !ctx.IsDone()) n.WaitChange(n.Generation(), std::chrono::steady_clock::now() + 100ms);
  // Asks head and not the context, so an answer that began in time counts even if ctx has ended as
  // well.
  if (!reader->head.IsSet()) return ctx.Err();
  // A short answer (202, JSON, an error) has ended by now or soon.
  if (reader->media != "text/event-stream") done->Wait();
  if (*result) return *result;
  if (initialized) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      // A repeated notification must not open a second stream. The lock is released before Go,
      // which takes it again.
      start = !standalone_started_;
      standalone_started_ = true;
    }
    if (start) Go([self] { self->RunStandaloneStream(); });
  }
  return {};
}

// Gives up after kMaxRetries + 1 failures in a row, without failing the connection: messages can
// still be posted and answered.
void GatewayConn::RunStandaloneStream() {
  int failures = 0;
  std::string last_id;
  while (!ctx_.IsDone() && failures <= kMaxRetries) {
    // A new reader for each attempt, so half an event from a broken stream is not joined to the
    // next one. Only last_id is carried over, to ask the gateway to resume after that event.
    auto reader = std::make_shared<BodyReader>();
    reader->conn = this;
    httpware::Request req;
    req.ctx = ctx_;
    req.method = "GET";
    req.url = url_;
    req.headers = RequestHeaders(false);
    if (!last_id.empty()) req.headers["Last-Event-ID"] = {last_id};
    req.body_sink = [reader](const httpware::Response& r, std::string_view chunk) {
      return reader->OnChunk(r, chunk);
    };
    auto resp = transport_->RoundTrip(req);
    // Taken before the outcome is judged, so a stream that broke off still moves the resume point.
    if (!reader->sse.LastEventID().empty()) last_id = reader->sse.LastEventID();
    if (ctx_.IsDone()) return;
    if (resp.ok() && resp->status == 405) return;  // the gateway offers none
    if (resp.ok() && resp->status >= 200 && resp->status < 300 && !reader->err) {
      failures = 0;  // the stream ended; open it again
    } else {
      // The pause below grows with this count: 1 s, 2 s, 3 s. After a stream that ended normally
      // it is 1 s.
      ++failures;
      logger_.Debug("MCP event stream failed", "attempt", failures,
                    logware::Error(resp.ok() ? reader->err : resp.error()));
    }
    (void)ctx_.Sleep(failures ? std::chrono::seconds(failures) : 1s);
  }
}

base::Result<Message> GatewayConn::Read(const base::Context& ctx) {
  auto m = incoming_.Receive(ctx);
  if (m.ok()) return m;
  std::lock_guard lock(mu_);
  // A stored failure takes precedence over the plain end of the queue and over the caller's own
  // context error.
  if (failure_) return failure_;
  if (base::Is(m.error(), base::ErrClosedChannel)) return base::ErrEOF;
  return m.error();
}

// Setting closed_ first keeps new threads from starting. The list is swapped out because tasks
// take mu_, so joining them under the lock would deadlock. It must not run on one of those
// threads, which would then join itself.
void GatewayConn::Close() {
  std::vector<std::thread> tasks;
  std::string session;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    tasks.swap(tasks_);
    session = session_id_;
  }
  // Has to come before the joins: an open event stream might otherwise never end.
  cancel_();
  incoming_.Close();
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  if (!session.empty()) {
    // Tells the gateway that the session ended; best effort.
    auto [ctx, stop] = base::WithTimeout(base::Background(), 2s);
    httpware::Request req;
    // ctx_ is cancelled by now, so the farewell request needs its own context, limited to two
    // seconds.
    req.ctx = ctx;
    req.method = "DELETE";
    req.url = url_;
    req.headers = RequestHeaders(false);
    req.headers.erase("Accept");
    (void)transport_->RoundTrip(req);
    stop();
  }
}

}  // namespace klev::ipcsrv::mcp
