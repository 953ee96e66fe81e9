/*
 * Relays MCP traffic between a local process and an upstream server over one bidirectional gRPC
 * stream to the agent, and registers the commands that do so. ResolveOpen turns the flags into an
 * open message, and Call sends it as the first frame, then guards sending, half-close and finish
 * with one mutex. Pump copies raw bytes between that call and a pair of file descriptors on two
 * threads. The tools listing instead puts ClientStream and MCPClient on the call and speaks
 * line-framed JSON-RPC itself. On both paths the threads using the call are joined before it is
 * released.
 */
#include "internal/cli/internal/command/mcp/mcp.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"

namespace klev::mcpcmd {

namespace {

using command::Command;
using json = nlohmann::json;

// Upper bound on one read from standard input, and so on one data frame Pump sends. ReadLoop uses
// the same size for its buffer.
constexpr size_t kChunk = 32768;

bool IsURLForm(const std::string& upstream) { return upstream.find("://") != std::string::npos; }

// Waits until fd is ready for events or stop is readable; false for stop.
bool WaitReady(int fd, short events, int stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  while (true) {
    // There is no timeout, so a caller can only be released by its own fd or by the stop pipe.
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read or write that follows reports it
    // Stop is tested first, so it wins when both descriptors are ready. Comparing revents with 0
    // also lets hang-up and error conditions through: a closed input returns true, and the read
    // that follows sees the end of the stream.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Writes in pieces of at most PIPE_BUF after the fd polls writable, so a
// reader that stops reading never holds the writer past stop. *stopped
// tells a stop from a write error.
bool WriteAll(int fd, const char* p, size_t n, int stop, bool* stopped) {
  while (n > 0) {
    if (!WaitReady(fd, POLLOUT, stop)) {
      *stopped = true;
      return false;
    }
    // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808 if each write is
    // complete. A short write only moves p by what was accepted, and the loop polls again before
    // the rest.
    ssize_t w = ::write(fd, p, std::min<size_t>(n, PIPE_BUF));
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

base::Error WithHint(const base::Error& err, std::string_view hint) {
  return base::Errorf("%w\n       hint: %s", err, hint);
}

}  // namespace

// Fills the open message in one of two ways. A key is looked up among the host integrations, which
// supply the URL, the gateway and the endpoint. A URL comes with its own gateway, and the
// configuration is used only to turn the given endpoint into an id. Flag combinations are checked
// before the agent is asked, so a usage error needs no RPC.
base::Result<::corvane::ProxyMCPOpen> ResolveOpen(const base::Context& ctx, corvane::AgentIPCClient& client,
                                                  const std::string& upstream, const std::string& gateway,
                                                  const std::string& endpoint) {
  bool url_form = IsURLForm(upstream);
  if (url_form) {
    if (endpoint.empty()) return flags::Required("endpoint");
    if (gateway.empty()) return flags::Required("gateway-url");
  } else if (!endpoint.empty()) {
    // With a key, the endpoint is the one that owns the matching integration, so a separately
    // given endpoint could contradict it and is refused.
    return base::MakeError<flags::IncompatibleError>(std::vector<std::string>{"endpoint", "upstream"});
  }
  ::corvane::Configuration config;
  {
    command::CallContext call(ctx);
    grpc::Status s = client.GetConfiguration(call.get(), {}, &config);
    if (!s.ok()) return base::Errorf("retrieving the agent configuration: %w", command::FromStatus(s, ctx));
  }
  ::corvane::ProxyMCPOpen open;
  if (!url_form) {
    for (const auto& ep : config.endpoints()) {
      for (const auto& hi : ep.host_integrations()) {
        if (hi.type() != ::corvane::HostIntegration::MCP_PROXY || !hi.has_mcp_proxy()) continue;
        const auto& proxy = hi.mcp_proxy();
        if (proxy.upstream() != upstream) continue;
        // The first integration with this upstream decides: if it lacks a URL the lookup fails
        // here, and later matches are not tried.
        if (!proxy.has_mcp_url() || proxy.mcp_url().empty()) {
          return base::Errorf("the MCP proxy for upstream %q has no MCP URL configured", upstream);
        }
        open.set_upstream(proxy.mcp_url());
        open.set_gateway_url(gateway.empty() ? proxy.remote_address() : gateway);
        open.set_endpoint_id(ep.id());
        return open;
      }
    }
    return base::Errorf("no MCP proxy configured for upstream %q", upstream);
  }
  // Points into config, so it must not outlive that message; only the id is copied out below.
  const ::corvane::Endpoint* backing = nullptr;
  for (const auto& ep : config.endpoints()) {
    if (ep.id() == endpoint) {
      backing = &ep;
      break;
    }
  }
  // Names are tried only after no id has matched. If one endpoint has the id "7" and an earlier
  // one is named "7", the argument "7" selects the one with the id. Merging the two loops would
  // make the result depend on list order.
  if (backing == nullptr) {
    for (const auto& ep : config.endpoints()) {
      if (ep.name() == endpoint) {
        backing = &ep;
        break;
      }
    }
  }
  if (backing == nullptr) return base::Errorf("no endpoint with id or name %q", endpoint);
  open.set_upstream(upstream);
  open.set_gateway_url(gateway);
  open.set_endpoint_id(backing->id());
  return open;
}

// Returns a call whose open message has already been written, so each later frame carries data. A
// successful write does not mean the agent accepted the session; a refusal shows up later, when
// Receive returns false and Finished gives the status.
base::Result<std::shared_ptr<Call>> Call::Open(const base::Context& ctx, corvane::AgentIPCClient& client,
                                               const ::corvane::ProxyMCPOpen& open) {
  std::shared_ptr<Call> call(new Call(ctx));
  call->stream_ = client.ProxyMCP(call->cc_.get());
  if (!call->stream_) return base::Errorf("opening MCP proxy stream: %w", base::New("no stream"));
  ::corvane::ProxyMCPRequest first;
  *first.mutable_open() = open;
  // A failed write says only that the stream is broken. The reason is in the final status, which
  // gRPC hands over once the incoming messages have been read to the end, hence the loop before
  // Finished.
  if (!call->stream_->Write(first)) {
    ::corvane::ProxyMCPResponse ignored;
    while (call->stream_->Read(&ignored)) {
    }
    return base::Errorf("opening MCP session: %w", call->Finished());
  }
  return call;
}

// The lock keeps writers apart, since a synchronous gRPC stream takes one write at a time, and
// orders them against CloseSend and Finished. False means that nothing more can be sent; it does
// not say why.
bool Call::Send(const std::string& data) {
  std::lock_guard lock(mu_);
  if (send_closed_ || finished_) return false;
  ::corvane::ProxyMCPRequest frame;
  frame.set_data(data);
  return stream_->Write(frame);
}

// Half-closes the call: the agent learns that no more input comes, while Receive goes on
// delivering its answers. The flag makes repeated calls harmless, as WritesDone must not be issued
// twice.
void Call::CloseSend() {
  std::lock_guard lock(mu_);
  if (send_closed_ || finished_) return;
  send_closed_ = true;
  stream_->WritesDone();
}

// Takes no lock, because a read may block for as long as the agent is silent and would shut out
// Send meanwhile. gRPC allows one read alongside one write, so a call must have a single receiving
// thread at a time.
bool Call::Receive(::corvane::ProxyMCPResponse& frame) { return stream_->Read(&frame); }

// Finish may run only once per stream, so its status is kept and handed to later callers. Call
// this after Receive has returned false: Finish waits for the end of the call while holding mu_,
// which would block senders.
base::Error Call::Finished() {
  std::lock_guard lock(mu_);
  if (!finished_) {
    finished_ = true;
    result_ = command::FromStatus(stream_->Finish(), ctx_);
  }
  return result_;
}

// Runs without mu_ on purpose. Another thread may be blocked in a write while holding it, and the
// cancel is what ends such a write; TryCancel may be called from any thread.
void Call::Cancel() { cc_.get()->TryCancel(); }

// Runs one thread per direction and returns the first result reported, after both threads have
// ended. An empty error is returned when the call ends well, or when input has ended and the
// answer time runs out. The descriptors stay open for the caller.
base::Error Pump(std::shared_ptr<Call> call, int in_fd, int out_fd, base::Duration answers) {
  // Each direction reports once and never waits for the other. The end of
  // input is no result of its own: the agent's answers to what was sent
  // still come, and the call's end is the result.
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    // Later entries are expected and ignored. After a failed read of input, for example, the
    // cancel makes the receiving side add its own status behind the read error.
    std::deque<base::Error> list;
    bool input_ended = false;
    void Report(base::Error err) {
      std::lock_guard lock(mu);
      list.push_back(std::move(err));
      cv.notify_all();
    }
    void EndInput() {
      std::lock_guard lock(mu);
      input_ended = true;
      cv.notify_all();
    }
  };
  Results results;
  // Readable once the first result is in: wakes a direction still waiting
  // on standard input or output. Both directions are joined before the
  // pump returns, so neither touches the stream (nor the channel under it)
  // once the caller lets them go.
  int stop[2];
  // Created before either thread starts, so this early return leaves nothing to join.
  if (::pipe2(stop, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  std::thread upstream([&call, &results, in_fd, wake = stop[0]] {
    std::vector<char> buf(kChunk);
    while (true) {
      // A stop is left unreported: the pipe is written only after the main thread has chosen its
      // result.
      if (!WaitReady(in_fd, POLLIN, wake)) return;
      ssize_t n = ::read(in_fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of input is signalled apart from the result list, so that the main thread starts the
      // answer period and does not take it for the outcome.
      if (n == 0) {
        call->CloseSend();
        results.EndInput();
        return;
      }
      if (n < 0) {
        base::Error err = base::Errorf("read: %s", std::strerror(errno));
        call->CloseSend();
        results.Report(err);
        return;
      }
      // A send fails only once the call has ended; the receiving side
      // then reports how it ended.
      if (!call->Send(std::string(buf.data(), static_cast<size_t>(n)))) return;
    }
  });
  std::thread downstream([&call, &results, out_fd, wake = stop[0]] {
    ::corvane::ProxyMCPResponse frame;
    while (call->Receive(frame)) {
      const std::string& data = frame.data();
      if (data.empty()) continue;
      bool stopped = false;
      if (!WriteAll(out_fd, data.data(), data.size(), wake, &stopped)) {
        // The report has to come before the loop that discards frames. It wakes the main thread,
        // whose cancel ends the call, and without that the loop could run as long as the agent
        // keeps sending.
        if (!stopped) results.Report(base::Errorf("write: %s", std::strerror(errno)));
        // Leaves the call to the cancel below and drains nothing more.
        while (call->Receive(frame)) {
        }
        (void)call->Finished();
        return;
      }
    }
    results.Report(call->Finished());
  });
  base::Error first;
  {
    std::unique_lock lock(results.mu);
    results.cv.wait(lock, [&] { return !results.list.empty() || results.input_ended; });
    // After the end of input the answers get their time; an agent that
    // sends nothing more within it ends the pump as the end of input did.
    if (results.list.empty()) {
      // This is one span counted from the end of input. Frames relayed meanwhile do not extend it;
      // only a reported result ends it early.
      results.cv.wait_for(lock, answers, [&] { return !results.list.empty(); });
    }
    // Copied under the lock and before the cancel, so the outcome cannot be the cancellation the
    // pump itself causes.
    if (!results.list.empty()) first = results.list.front();
  }
  // The other direction is over too: the call is cancelled (ending a
  // receive) and the wake ends a wait on standard input or output.
  call->Cancel();
  // The byte is never read back, so the pipe stays readable and one write wakes both threads,
  // including one that starts waiting later.
  char byte = 0;
  while (::write(stop[1], &byte, 1) < 0 && errno == EINTR) {
  }
  upstream.join();
  downstream.join();
  ::close(stop[0]);
  ::close(stop[1]);
  return first;
}

// Picks a hint by searching the error text, case-sensitively and in order. The phrases must stay
// in step with the code that produces them, such as ResolveOpen's "no MCP proxy configured". An
// error that matches nothing is returned unchanged.
base::Error ClassifySessionError(const base::Error& err, bool timed_out) {
  if (timed_out) {
    return WithHint(err, "timed out. The gateway may be unreachable, or the device→gateway handshake stalled");
  }
  std::string text = err.Message();
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("no MCP proxy configured")) {
    return WithHint(err,
                    "no MCP proxy is configured for this upstream; add an MCP proxy host integration for it "
                    "in corvane and retry");
  }
  // Must stay ahead of the general test for "certificate" below, which this phrase also contains
  // and which would give the handshake hint instead.
  if (has("no usable certificate")) {
    return WithHint(err, "the endpoint backing this proxy has no device certificate yet; ensure enrollment completed");
  }
  if (has("consent")) {
    return WithHint(err,
                    "the device authenticated, but the token broker needs OAuth consent for this upstream; "
                    "complete consent for this tenant/upstream and retry");
  }
  if (has("connecting to MCP gateway") || has("tls:") || has("certificate")) {
    return WithHint(err,
                    "the mutual-TLS handshake to the gateway failed; check that the device certificate "
                    "matches the tenant's trust roots and the gateway address is correct");
  }
  return err;
}

// Looks for a timeout in three places: the context's own error, the clock against its deadline,
// and the status code in the error. The clock covers a deadline that has passed but is not yet
// recorded in the context.
bool TimedOut(const base::Context& timed, const base::Error& err) {
  if (base::Is(timed.Err(), base::DeadlineExceeded)) return true;
  if (auto deadline = timed.Deadline(); deadline && std::chrono::steady_clock::now() >= *deadline)
    return true;
  return command::Code(err) == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// Sorts a line by its members: {"id":3,"result":{}} is an answer with id 3,
// {"id":"a","method":"ping"} is a request. Notifications, answers without an integer id and lines
// that are not JSON objects return the frame as constructed, which the caller ignores. For a
// request the id stays inside the message, as it may be of any type.
Frame ParseFrame(std::string_view line) {
  Frame f;
  auto parsed = base::ParseJSON<json>(line);
  if (!parsed.ok() || !parsed->is_object()) return f;
  json& msg = *parsed;
  bool has_method = msg.contains("method") && msg["method"].is_string();
  if (has_method && msg.contains("id")) {
    f.kind = Frame::Kind::kRequest;
  } else if (!has_method && msg.contains("id") && msg["id"].is_number_integer()) {
    f.kind = Frame::Kind::kAnswer;
    f.id = msg["id"].get<int64_t>();
  } else {
    return f;
  }
  f.message = std::move(msg);
  return f;
}

json ReplyTo(const json& request) {
  // The id is echoed in whatever type the server used. The contains checks matter because
  // operator[] on a const json object must not be given a missing key.
  json reply = {{"jsonrpc", "2.0"}, {"id", request.contains("id") ? request["id"] : json()}};
  if (request.contains("method") && request["method"] == "ping") {
    reply["result"] = json::object();
  } else {
    // -32601 is JSON-RPC's code for an unknown method; it tells the server not to wait for
    // features this client lacks.
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

// Keeps an answer only while its id is expected, so late or unknown ones cannot pile up. A second
// answer with the same id replaces the first if that has not been taken yet. There is no locking
// here; MCPClient holds its mu_ around each use.
bool Answers::Deliver(int64_t id, json answer) {
  if (!waiting_.contains(id)) return false;
  kept_[id] = std::move(answer);
  return true;
}

// Removes both records of the id, so a repeated answer is refused afterwards. An empty return
// leaves the id expected, and the caller may ask again.
std::optional<json> Answers::Take(int64_t id) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return std::nullopt;
  json answer = std::move(it->second);
  kept_.erase(it);
  waiting_.erase(id);
  return answer;
}

void Answers::Forget(int64_t id) {
  waiting_.erase(id);
  kept_.erase(id);
}

namespace {

// The open call as a byte stream for the MCP client: reads take the data
// of the frames in order, each write is one data frame.
class ClientStream {
 public:
  explicit ClientStream(std::shared_ptr<Call> call) : call_(std::move(call)) {}

  base::Result<size_t> Read(char* buf, size_t len) {
    // A loop, because a frame with no data leaves nothing to hand out and the next one must be
    // fetched. A 50000-byte frame read with a 32768-byte buffer gives 32768 bytes, then 17232 from
    // the stored remainder.
    while (off_ == buffer_.size()) {
      ::corvane::ProxyMCPResponse frame;
      if (!call_->Receive(frame)) {
        base::Error err = call_->Finished();
        // A call that ended well still has to end the reader, so a clean finish is turned into an
        // "EOF" error.
        return err ? err : base::New("EOF");
      }
      buffer_ = frame.data();
      off_ = 0;
    }
    size_t n = std::min(len, buffer_.size() - off_);
    std::memcpy(buf, buffer_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Error Write(const std::string& data) {
    if (!call_->Send(data)) return base::New("EOF");
    return {};
  }
  void Close() { call_->CloseSend(); }
  Call& call() { return *call_; }

 private:
  std::shared_ptr<Call> call_;
  // The current frame and the position in it have no lock, as only the thread in ReadLoop calls
  // Read.
  std::string buffer_;
  size_t off_ = 0;
};

// A small MCP client over the stdio framing (one JSON-RPC message per
// line): requests are matched to their answers by id, and the server's
// pings are answered, by a reading task of its own.
class MCPClient {
 public:
  explicit MCPClient(ClientStream& stream) : stream_(stream) {
    // Started in the constructor body, when the members declared after reader_ exist too. In the
    // initializer list the thread could use the mutexes before they are constructed.
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~MCPClient() { Close(); }

  // Sends one request and blocks until its answer, the end of the session or the end of ctx. An
  // answer holding "error" becomes an error with the server's message, or the dumped JSON if there
  // is no such string; one without "result" yields an empty object.
  base::Result<json> Request(const base::Context& ctx, const std::string& method, json params) {
    int64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      // Registered before sending, since the reading thread may receive the answer before this
      // thread starts to wait, and Deliver drops ids it does not expect.
      answers_.Expect(id);
    }
    json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    // On every way out but the answer, a late answer has nobody to wait
    // for it.
    struct GiveUp {
      MCPClient* c;
      int64_t id;
      ~GiveUp() {
        std::lock_guard lock(c->mu_);
        c->answers_.Forget(id);
      }
    } giveUp{this, id};
    if (auto err = Send(msg); err) return base::Errorf("calling %q: %w", method, err);
    // Declared after giveUp, so it is released first on return. In the other order GiveUp's
    // destructor would lock mu_ while this thread still held it.
    std::unique_lock lock(mu_);
    while (true) {
      if (auto answer = answers_.Take(id)) {
        lock.unlock();
        if (answer->contains("error")) {
          const json& e = (*answer)["error"];
          std::string message = e.is_object() && e.contains("message") && e["message"].is_string()
                                    ? e["message"].get<std::string>()
                                    : e.dump();
          return base::Errorf("calling %q: %s", method, message);
        }
        return answer->value("result", json::object());
      }
      if (ended_) return base::Errorf("calling %q: %w", method, read_err_);
      if (ctx.IsDone()) return base::Errorf("calling %q: %w", method, ctx.Err());
      // Nothing signals cv_ when ctx ends, so the wait is cut into 50 ms slices and a deadline is
      // noticed at most about that late.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  base::Error Notify(const std::string& method) {
    return Send({{"jsonrpc", "2.0"}, {"method", method}});
  }

  // Ends the sending side and waits for the server to end the session.
  void Close() {
    if (!reader_.joinable()) return;
    stream_.Close();
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; })) {
        lock.unlock();
        stream_.call().Cancel();
      }
    }
    reader_.join();
  }

 private:
  base::Error Send(const json& msg) {
    std::lock_guard lock(send_mu_);
    // dump() without indentation escapes line breaks inside strings, so the newline added here is
    // the only one and marks the end of the message.
    return stream_.Write(msg.dump() + "\n");
  }

  void ReadLoop() {
    std::string pending;
    char buf[kChunk];
    while (true) {
      auto n = stream_.Read(buf, sizeof buf);
      if (!n.ok()) {
        std::lock_guard lock(mu_);
        ended_ = true;
        read_err_ = n.error();
        cv_.notify_all();
        return;
      }
      // Messages may be split or joined across reads. After "{a}\n{b", the first three characters
      // go to Handle, start becomes 4, and "{b" waits for the rest of its line.
      pending.append(buf, *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Handle(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
    }
  }

  void Handle(const std::string& line) {
    Frame f = ParseFrame(line);
    if (f.kind == Frame::Kind::kRequest) {
      (void)Send(ReplyTo(f.message));
      return;
    }
    if (f.kind != Frame::Kind::kAnswer) return;
    std::lock_guard lock(mu_);
    if (answers_.Deliver(f.id, std::move(f.message))) cv_.notify_all();
  }

  ClientStream& stream_;
  std::thread reader_;
  // Separate from mu_, so that a write held up by a slow peer does not stop the reader from
  // delivering answers.
  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  Answers answers_;
  bool ended_ = false;
  base::Error read_err_;
};

void Print(Command& cmd, const std::string& text) {
  cmd.OutOrStdout() << text;
  cmd.OutOrStdout().flush();
}

// Order of declaration matters: mcp is destroyed first, which joins the reader before the stream
// and the call go. The timed context serves only to tell a timeout from other handshake failures.
base::Error RunMCPSession(Command& cmd, const base::Context& ctx, corvane::AgentIPCClient& client,
                          const ::corvane::ProxyMCPOpen& open, const base::Context& timed) {
  Print(cmd, base::Sprintf("→ opening an MCP session to %s via %s (device-cert mTLS via the agent daemon)…\n",
                           open.upstream(), open.gateway_url()));
  KLEV_ASSIGN_OR_RETURN(auto call, Call::Open(ctx, client, open));
  ClientStream stream(call);
  MCPClient mcp(stream);
  json init_params = {{"protocolVersion", "2025-06-18"},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "klev-agent-mcp-tools-list"}, {"version", buildinfo::Version()}}}};
  auto init = mcp.Request(ctx, "initialize", init_params);
  // The server expects this notification after its initialize answer and before ordinary requests;
  // a failure of either step counts as a failed handshake.
  base::Error handshake = init.ok() ? mcp.Notify("notifications/initialized") : init.error();
  if (handshake) {
    return ClassifySessionError(base::Errorf("establishing MCP session: %w", handshake),
                                TimedOut(timed, handshake));
  }
  Print(cmd, "✓ device certificate accepted; MCP session established through the gateway\n");
  const json& result = *init;
  if (result.contains("serverInfo") && result["serverInfo"].is_object()) {
    const json& info = result["serverInfo"];
    auto text = [&](const char* key) {
      return info.contains(key) && info[key].is_string() ? info[key].get<std::string>() : std::string();
    };
    std::string title = text("title");
    if (title.empty()) title = text("name");
    Print(cmd, base::Sprintf("  upstream server: %s\n",
                             std::string(base::TrimSpace(title + " " + text("version")))));
  }
  if (result.contains("protocolVersion") && result["protocolVersion"].is_string() &&
      !result["protocolVersion"].get<std::string>().empty()) {
    Print(cmd, base::Sprintf("  protocol version: %s\n", result["protocolVersion"].get<std::string>()));
  }
  auto tools = mcp.Request(ctx, "tools/list", json::object());
  // The session itself was the thing to prove, so a failed listing is printed and the command
  // still succeeds.
  if (!tools.ok()) {
    Print(cmd, base::Sprintf("! session established, but listing tools failed: %v\n", tools.error()));
    return {};
  }
  // A missing or non-array "tools" counts as zero. An entry without a string name still gets a
  // line, so the lines agree with the printed count.
  json list = tools->contains("tools") && (*tools)["tools"].is_array() ? (*tools)["tools"] : json::array();
  std::string out = base::Sprintf("✓ %d tool(s) available from the upstream:\n", list.size());
  for (const auto& tool : list) {
    std::string name = tool.is_object() && tool.contains("name") && tool["name"].is_string()
                           ? tool["name"].get<std::string>()
                           : std::string();
    out += base::Sprintf("    • %s\n", name);
  }
  Print(cmd, out);
  return {};
}

// Prints nothing itself, because standard output belongs to the MCP client. The timeout flag is
// passed only to Pump, as the wait after input ends, and does not limit the session.
base::Error RunProxy(Command& cmd) {
  std::string upstream = cmd.Flags().GetString("upstream");
  if (upstream.empty()) return flags::Required("upstream");
  KLEV_ASSIGN_OR_RETURN(auto client, flags::RequireIPCClient(cmd));
  KLEV_ASSIGN_OR_RETURN(auto open, ResolveOpen(cmd.Context(), *client, upstream,
                                               cmd.Flags().GetString("gateway-url"),
                                               cmd.Flags().GetString("endpoint")));
  KLEV_ASSIGN_OR_RETURN(auto call, Call::Open(cmd.Context(), *client, open));
  return Pump(call, STDIN_FILENO, STDOUT_FILENO, cmd.Flags().GetDuration("timeout"));
}

base::Error RunToolsList(Command& cmd) {
  std::string upstream = cmd.Flags().GetString("upstream");
  if (upstream.empty()) return flags::Required("upstream");
  if (IsURLForm(upstream)) {
    return base::New(
        "the URL form of --upstream is only supported by \"mcp proxy\"; pass a configured upstream key");
  }
  KLEV_ASSIGN_OR_RETURN(auto client, flags::RequireIPCClient(cmd));
  // One deadline covers both the configuration lookup and the whole session, so a slow lookup
  // leaves less time for the handshake.
  auto [ctx, cancel] = base::WithTimeout(cmd.Context(), cmd.Flags().GetDuration("timeout"));
  auto open = ResolveOpen(ctx, *client, upstream, "", "");
  base::Error err;
  if (!open.ok()) {
    err = ClassifySessionError(open.error(), TimedOut(ctx, open.error()));
  } else {
    err = RunMCPSession(cmd, ctx, *client, *open, ctx);
  }
  cancel();
  return err;
}

}  // namespace

// Builds the tree from the leaves up: each command gets its flags while its pointer is still held,
// then is moved into its parent. The caller owns the root and, through it, the rest.
std::unique_ptr<Command> New() {
  auto mcp = command::New("mcp", "Manages Model Context Protocol access through the agent",
                          "Manages Model Context Protocol (MCP) access through the Kestrilon agent.\n\n"
                          "The agent daemon originates the mutual-TLS connection to the MCP gateway using the "
                          "device certificate, so the MCP client never holds an API key or token.");
  mcp->hidden = true;

  auto proxy = command::New(
      "proxy", "Proxy a local MCP client to an upstream via the agent",
      "Relay a Model Context Protocol client (over stdio) to an upstream MCP server through the Kestrilon "
      "agent. Spawned by the MCP client; the agent daemon originates the mutual-TLS connection to the MCP "
      "gateway.\n\n--upstream selects the target: either the key of a configured MCP proxy host integration, "
      "or an upstream URL. With a key, the upstream URL, gateway, and device credential are resolved from the "
      "agent's configuration, and --gateway-url optionally overrides the configured gateway address. With a "
      "URL, there is no configuration to resolve from, so --endpoint and --gateway-url are required.",
      command::WrapRunner([](Command& c, const std::vector<std::string>&) { return RunProxy(c); },
                          {command::Trace}));
  auto& pf = proxy->Flags();
  pf.String("upstream", "", "The configured upstream `key` to proxy to, or an upstream URL");
  pf.String("gateway-url", "",
            "The MCP gateway `URL` (required with the URL form of --upstream; otherwise overrides the "
            "configured gateway)");
  pf.String("endpoint", "",
            "The endpoint `id` (or name) whose device credential to present (required with the URL form of "
            "--upstream)");
  pf.Duration("timeout", kAnswersAfterInput,
              "Maximum `duration` to wait for the answers once standard input ends");
  flags::AddIPC(*proxy);
  mcp->AddCommand(std::move(proxy));

  auto tools = command::New("tools", "Inspects the tools an upstream MCP server offers",
                            "Inspects the tools an upstream MCP server offers, reached through the agent's "
                            "device-cert mutual-TLS connection to the MCP gateway.");
  auto list = command::New(
      "list", "Lists the tools available from a configured upstream",
      "List the tools a configured upstream MCP server exposes, reached through the Kestrilon agent. The agent "
      "daemon originates the mutual-TLS connection with the device certificate, so a successful listing also "
      "proves the device credential verifies against the tenant's trust roots and that the gateway and token "
      "broker are healthy.",
      command::WrapRunner([](Command& c, const std::vector<std::string>&) { return RunToolsList(c); },
                          {command::Trace}));
  auto& lf = list->Flags();
  lf.String("upstream", "", "The configured upstream `key` to list tools for");
  lf.Duration("timeout", std::chrono::seconds(30), "Maximum `duration` to wait for the MCP session");
  flags::AddIPC(*list);
  tools->AddCommand(std::move(list));
  mcp->AddCommand(std::move(tools));
  return mcp;
}

}  // namespace klev::mcpcmd
