/*
 * Exercises the client wrapper, the bare transport and Serve over real loopback sockets, with
 * finished spans and log entries kept in memory for the checks. The shared fixture runs Serve on
 * its own thread; tests send requests through RoundTripper, NewTransport or a raw socket, then
 * compare the reply, what the handler saw and the recorded spans. The span provider and propagator
 * are set globally, so they are installed before serving starts and cleared after it ends. Several
 * timing checks rest on the fixture's 2 s read time-out and its limit of four connections, and
 * must be recomputed if either changes.
 */
#include "vistrolix/httpware/httpware.h"
#include "vistrolix/httpware/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "trace/sdk.h"
#include "vistrolix/grpcware/testlog.h"
#include "vistrolix/requestid/requestid.h"

namespace klev::httpware {
namespace {

using namespace std::chrono_literals;
using grpcware::testing::Capture;

class HttpwareTest : public ::testing::Test {
 protected:
  // Tracing and the handlers are set up before the thread starts, so that the "serve" span reaches
  // rec_ and no request can arrive ahead of its handler. If listening fails, the fatal assertion
  // leaves serve_ unstarted and Stop then does nothing.
  void SetUp() override {
    trace::SetTracerProvider(provider_);
    trace::SetTextMapPropagator(trace::TraceContextPropagator());
    server_.Get("/ok", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu_);
      seen_id_ = r.get_header_value("X-Request-Id");
      seen_traceparent_ = r.get_header_value("traceparent");
      w.set_content("fine", "text/plain");
    });
    server_.Post("/ok", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(r.body, "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& w) { w.status = 404; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& w) {
      w.status = 302;
      w.set_header("Location", "/ok");
    });
    // 3 MiB is 3145728 bytes, under the default bound of 4194304, so the same path serves both the
    // explicit bounds and the default one.
    server_.Get("/big", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(3 << 20, 'b'), "application/octet-stream");
    });
    // The 300 ms must stay well above the 50 ms deadline and the 100 ms pause of the tests that
    // catch this handler while it is still running.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
      std::this_thread::sleep_for(300ms);
      w.set_content("late", "text/plain");
    });
    server_.set_read_timeout(2s);
    server_.set_max_connections(4);
    // Port 0 lets the system pick a free port, which is why base_ is built from the listener's own
    // address.
    auto ln = base::Listen(base::Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    listener_ = *ln;
    base_ = "http://" + listener_->Addr().address;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    serve_ = std::thread(
        [this] { serve_err_ = Serve(ctx_, listener_, server_, {WithLogger(slog::Logger(log_))}); });
  }
  void TearDown() override {
    // Serving ends before the globals are cleared, so the "serve" span is finished while its
    // provider is still installed.
    Stop();
    trace::SetTracerProvider(nullptr);
    trace::SetTextMapPropagator(nullptr);
  }
  // Ends Serve through its context and waits for it. The joinable check lets a test stop early, or
  // join serve_ itself, and still pass through TearDown.
  void Stop() {
    if (serve_.joinable()) {
      cancel_();
      serve_.join();
    }
  }
  Request Get(std::string path, base::Context ctx = base::Background()) {
    Request r;
    r.ctx = ctx;
    r.url = base_ + path;
    return r;
  }
  // Leaves out spans of other kinds, such as the server's own. Tests index the result by request,
  // which works because they send their requests one after another.
  std::vector<trace::SpanData> ClientSpans() {
    std::vector<trace::SpanData> out;
    for (auto& s : rec_->Ended())
      if (s.kind == trace::SpanKind::Client) out.push_back(s);
    return out;
  }
  static std::string Attr(const trace::SpanData& s, std::string_view k) {
    const auto* a = s.Attr(k);
    if (!a) return "<none>";
    if (auto* v = std::get_if<std::string>(&a->value)) return *v;
    return std::to_string(std::get<int64_t>(a->value));
  }

  std::shared_ptr<trace::SpanRecorder> rec_ = std::make_shared<trace::SpanRecorder>();
  std::shared_ptr<trace::SdkTracerProvider> provider_ = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{rec_});
  std::shared_ptr<Capture> log_ = std::make_shared<Capture>();
  Server server_;
  base::ListenerPtr listener_;
  std::string base_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Must be joined before the fixture is destroyed: destroying a joinable std::thread terminates
  // the process.
  std::thread serve_;
  // Written by the serving thread without a lock, so it may be read only after serve_ has been
  // joined.
  base::Error serve_err_;
  // Guards the two strings below, which the /ok handler writes on a server thread.
  std::mutex mu_;
  std::string seen_id_, seen_traceparent_;
};

TEST_F(HttpwareTest, StatusesSetTheClientSpan) {
  auto rt = RoundTripper();
  auto ok = rt->RoundTrip(Get("/ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "fine");
  auto missing = rt->RoundTrip(Get("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "404 Not Found");  // the line as the server sent it
  auto moved = rt->RoundTrip(Get("/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);  // not followed
  auto spans = ClientSpans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "HTTP GET");
  EXPECT_EQ(spans[0].status.code, trace::StatusCode::Unset);
  EXPECT_EQ(Attr(spans[0], "http.response.status_code"), "200");
  EXPECT_EQ(Attr(spans[0], "server.address"), "127.0.0.1");
  EXPECT_EQ(Attr(spans[0], "url.scheme"), "http");
  EXPECT_EQ(Attr(spans[0], "network.transport"), "tcp");
  EXPECT_EQ(Attr(spans[0], "network.peer.port"), base_.substr(base_.rfind(':') + 1));
  EXPECT_EQ(Attr(spans[0], "network.local.address"), "127.0.0.1");
  EXPECT_EQ(spans[1].status.code, trace::StatusCode::Error);
  EXPECT_EQ(spans[1].status.description, "404");
  EXPECT_EQ(Attr(spans[1], "http.response.status_code"), "404");
  EXPECT_EQ(spans[2].status.code, trace::StatusCode::Unset);
  std::lock_guard lock(mu_);
  // A traceparent is "00-", 32 hex digits of trace ID, then the span ID and flags, so the trace ID
  // starts at offset 3. Only GET /ok stores the header, hence the value still belongs to the first
  // request.
  EXPECT_EQ(seen_traceparent_.substr(3, 32), spans[0].context.TraceIDString());
}

TEST_F(HttpwareTest, RequestIDsTravelBothWaysWithoutChangingTheCallersRequest) {
  auto rt = RoundTripper();
  Request r = Get("/ok", requestid::NewContext(base::Background(), "ctx-id"));
  ASSERT_TRUE(rt->RoundTrip(r).ok());
  EXPECT_TRUE(r.headers.empty());  // the caller's request is as it was
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_id_, "ctx-id");
  }
  Request h = Get("/ok");
  // The lower-case key relies on CaseLess: the ware has to find it as X-Request-Id.
  h.headers["x-request-id"] = {"hdr-id"};
  ASSERT_TRUE(rt->RoundTrip(h).ok());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_id_, "hdr-id");
  }
  auto spans = ClientSpans();
  EXPECT_EQ(Attr(spans[0], "request.id"), "ctx-id");
  EXPECT_EQ(Attr(spans[1], "request.id"), "hdr-id");
  ASSERT_TRUE(rt->RoundTrip(Get("/ok")).ok());
  EXPECT_EQ(Attr(ClientSpans()[2], "request.id"), "");
}

TEST_F(HttpwareTest, NestedWrappersMakeOneSpanAndMethodsKeepTheirSpelling) {
  auto rt = RoundTripper(RoundTripper());
  Request p = Get("/ok");
  // The span name and the request line keep "post", while the http.request.method attribute is
  // folded to "POST".
  p.method = "post";
  p.body = "echo";
  auto resp = rt->RoundTrip(p);
  ASSERT_TRUE(resp.ok());
  EXPECT_GE(resp->status, 400);  // methods are case-sensitive: the server refuses "post"
  auto spans = ClientSpans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "HTTP post");
  EXPECT_EQ(Attr(spans[0], "http.request.method"), "POST");
}

// A body past the caller's bound ends the request with a clear error; one
// within it (or with no bound) comes whole.
TEST_F(HttpwareTest, BodiesPastTheBoundAreRefused) {
  // No RoundTripper here: the bound has to hold in the bare transport.
  auto rt = NewTransport({});
  struct Case {
    size_t max;
    // The bound is inclusive. The body is 3145728 bytes, so a maximum of 3145728 passes and
    // 3145727 fails; zero switches the bound off.
    bool ok;
  } cases[] = {{0, true}, {3 << 20, true}, {(3 << 20) - 1, false}, {1 << 20, false}, {1, false}};
  for (const auto& c : cases) {
    Request r = Get("/big");
    r.max_body = c.max;
    auto resp = rt->RoundTrip(r);
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->body.size(), size_t{3} << 20);
    } else {
      ASSERT_FALSE(resp.ok()) << c.max;
      EXPECT_EQ(resp.error().Message(),
                base::Sprintf("GET %q: response body larger than %d bytes", base_ + "/big", c.max));
    }
  }
}

// A server that answers every request with 256 MiB, made as it is sent,
// until the client hangs up.
class HugeAnswers {
 public:
  // Serves one connection at a time on its own thread, without parsing the request. The setup
  // check is an EXPECT because gtest's fatal assertions cannot be used in a constructor.
  HugeAnswers() {
    auto ln = base::Listen(base::Background(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    listener_ = *ln;
    thread_ = std::thread([this] {
      for (;;) {
        // A failed Accept is the only way out of this loop; the destructor brings it about by
        // closing the listener.
        auto c = listener_->Accept();
        if (!c.ok()) return;
        char buf[4096];
        (void)::recv(c->fd.get(), buf, sizeof buf, 0);
        // 268435456 is 256 << 20, the total the loop below counts up to in 4096 chunks of 64 KiB.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n";
        (void)::send(c->fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
        std::string chunk(64 << 10, 'h');
        // A client that hangs up makes send fail and ends this answer. MSG_NOSIGNAL turns the
        // broken pipe into an error return, where SIGPIPE would kill the test process.
        for (size_t sent = 0; sent < (size_t{256} << 20); sent += chunk.size())
          if (::send(c->fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      }
    });
  }
  // The close has to come before the join, or the thread would stay blocked in Accept.
  ~HugeAnswers() {
    listener_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Addr().address + "/sign"; }

 private:
  base::ListenerPtr listener_;
  std::thread thread_;
};

// Reads the resident set size from a line such as "VmRSS:   12345 kB": substr(6) drops the label,
// and stol skips the blanks and stops at the unit. Gives -1 if there is no such line.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Unless the caller raises it, a reply keeps at most kDefaultMaxBody bytes:
// a server that answers 256 MiB ends the request at once and the process
// holds none of it.
TEST_F(HttpwareTest, BodiesAreBoundedByDefault) {
  EXPECT_EQ(Request{}.max_body, size_t{4} << 20);
  HugeAnswers huge_server;
  auto rt = RoundTripper();
  long before = ResidentKiB();
  auto start = std::chrono::steady_clock::now();
  Request r;
  r.url = huge_server.URL();
  auto huge = rt->RoundTrip(r);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(),
            base::Sprintf("GET %q: response body larger than 4194304 bytes", r.url));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Both sides are in KiB, so the limit is 32 MiB: room for the 4 MiB that may be kept and for
  // buffers, yet far below the 262144 KiB of the whole answer.
  EXPECT_LT(ResidentKiB() - before, 32 << 10);
  auto big = rt->RoundTrip(Get("/big"));  // 3 MiB: within the default
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->body.size(), size_t{3} << 20);
}

TEST_F(HttpwareTest, TransportErrorsAreRecorded) {
  auto rt = RoundTripper();
  Request r;
  // Nothing is expected to listen on port 1, so the connection is refused without leaving the
  // machine.
  r.url = "http://127.0.0.1:1/";
  auto resp = rt->RoundTrip(r);
  ASSERT_FALSE(resp.ok());
  auto s = ClientSpans().at(0);
  EXPECT_EQ(s.status.code, trace::StatusCode::Error);
  EXPECT_NE(Attr(s, "error.type"), "<none>");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto slow = rt->RoundTrip(Get("/slow", ctx));
  ASSERT_FALSE(slow.ok());
  // The context's own error must be found in the result, so callers can tell their deadline from
  // other transport failures.
  EXPECT_TRUE(base::Is(slow.error(), base::DeadlineExceeded)) << slow.error().Message();
}

TEST_F(HttpwareTest, ServeShutsDownGracefully) {
  // Starts as an error, so the check below fails unless the thread stores a real reply.
  base::Result<Response> slow = base::New("not run");
  std::thread t([&] { slow = RoundTripper()->RoundTrip(Get("/slow")); });
  // Lets the request reach the handler, which sleeps 300 ms; the stop then falls in the middle of
  // it.
  std::this_thread::sleep_for(100ms);
  Stop();
  t.join();
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  EXPECT_EQ(slow->body, "late");
  EXPECT_FALSE(serve_err_);
  EXPECT_EQ(log_->Named("parent context invalidated; shutting down ...").size(), 1u);
  EXPECT_EQ(log_->Entries().back().message, "stopped serving");
  EXPECT_EQ(log_->Entries().back().level, 4);
  auto serve = rec_->Named("serve");
  ASSERT_EQ(serve.size(), 1u);
  EXPECT_EQ(serve[0].status.code, trace::StatusCode::Ok);
}

// A raw client of the server: connects, sends, tells whether the server
// has closed its end.
class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    auto fd = base::DialTCP(address);
    EXPECT_TRUE(fd.ok()) << fd.error().Message();
    if (fd.ok()) fd_ = std::move(*fd);
  }
  // A short write counts as failure too; a closed peer gives false and raises no signal.
  bool Send(std::string_view data) {
    return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Whether the server closed the connection within the time given
  // (whatever it answered before).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    // Polls in 20 ms slices, so the limit may be overrun by about one slice. What arrives
    // meanwhile is kept in got_, and both an orderly end (0) and a reset (-1) count as closed.
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  const std::string& got() const { return got_; }

 private:
  base::UniqueFd fd_;
  std::string got_;
};

// A client that sends a byte every 300 ms is cut at the read time-out
// (2 s here) counted from its request's first byte, however steadily it
// sends; so is one whose headers pass the bound, as soon as they do.
TEST_F(HttpwareTest, RequestsAreReadWithinTheTimeAndSizeBounds) {
  std::string address = listener_->Addr().address;
  RawClient slow(address);
  auto start = std::chrono::steady_clock::now();
  // These 91 bytes lack the final blank line and would take about 27 s at this pace, so only the
  // read time-out can end the connection in time.
  std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n" + std::string(64, 'X');
  bool closed = false;
  for (char ch : request) {
    // ClosedWithin also sets the pace, waiting 300 ms after each byte. The 2 s run out after about
    // the seventh byte.
    if (!slow.Send(std::string_view(&ch, 1)) || (closed = slow.ClosedWithin(300ms))) break;
  }
  EXPECT_TRUE(closed);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 1500ms);
  EXPECT_LT(took, 3500ms);

  RawClient big(address);
  start = std::chrono::steady_clock::now();
  // Many lines of 112 bytes carry the headers 64 KiB past the bound, without a closing blank line.
  // The result of the send is ignored because the server may hang up before it has taken
  // everything.
  std::string headers = "GET /ok HTTP/1.1\r\n";
  while (headers.size() < Server::kMaxHeaderBytes + (64 << 10)) headers += "X-Filler: " + std::string(100, 'f') + "\r\n";
  (void)big.Send(headers);
  // 1.5 s is below the 2 s read time-out, so a close in this span comes from the size bound.
  EXPECT_TRUE(big.ClosedWithin(1500ms));
  // One refusal, and the rest of what it sent is never read as requests.
  EXPECT_EQ(big.got().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << big.got();
  // Searching from offset 1 skips the first status line; another match would be a second response.
  EXPECT_EQ(big.got().find("HTTP/", 1), std::string::npos) << big.got();

  RawClient fine(address);  // a request within the bounds is still answered
  // "Connection: close" makes the server hang up after replying, so ClosedWithin collects the
  // whole reply.
  ASSERT_TRUE(fine.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(fine.ClosedWithin(2s));
  EXPECT_NE(fine.got().find("\r\n\r\nfine"), std::string::npos) << fine.got();
}

// A stop does not wait for a request that is still arriving: a client
// sending a byte every 300 ms holds Serve for no more than a moment.
TEST_F(HttpwareTest, ASlowClientDoesNotHoldTheStop) {
  RawClient slow(listener_->Addr().address);
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; !done && i < request.size(); ++i) {
      (void)slow.Send(request.substr(i, 1));
      std::this_thread::sleep_for(300ms);
    }
  });
  // By now about three of the 27 bytes are sent, so the stop meets a request whose headers are
  // incomplete.
  std::this_thread::sleep_for(700ms);
  auto start = std::chrono::steady_clock::now();
  Stop();
  // The read time-out would cut this client only about 1.3 s after the stop began, so staying
  // under 1 s shows that Serve did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(serve_err_);
  done = true;
  dribble.join();
}

// Past the bound a connection is closed as soon as it is accepted; the
// ones admitted are served, and a place that frees lets the next one in.
TEST_F(HttpwareTest, ConnectionsPastTheBoundAreClosed) {
  std::string address = listener_->Addr().address;
  std::vector<std::unique_ptr<RawClient>> idle;
  // Four idle clients fill the fixture's set_max_connections(4) without sending a byte.
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(address));
  std::this_thread::sleep_for(200ms);  // all four accepted and admitted
  for (int i = 0; i < 8; ++i) {
    RawClient extra(address);
    EXPECT_TRUE(extra.ClosedWithin(1s)) << i;
    // Empty: the surplus connection is closed without any HTTP reply.
    EXPECT_EQ(extra.got(), "");
  }
  ASSERT_TRUE(idle[0]->Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(idle[0]->ClosedWithin(2s));
  EXPECT_NE(idle[0]->got().find("fine"), std::string::npos);
  // The client may see the close slightly before the server gives the place back.
  std::this_thread::sleep_for(100ms);
  auto resp = RoundTripper()->RoundTrip(Get("/ok"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "fine");
  EXPECT_FALSE(log_->Named("refusing connection: too many connections").empty());
}

// A handler that does not return, even once its socket is cut, holds Serve
// only for the two limits of the stop; the server it runs on waits for it
// when destroyed, so what the handler uses stays until it returns.
TEST(HttpwareServe, AHandlerThatDoesNotReturnHoldsServeOnlyForItsLimits) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, returned = false;
  // Held by pointer so the test chooses when the destructor runs. It is declared after the mutex,
  // condition variable and flags, so they outlive the handler that uses them.
  auto server = std::make_unique<Server>();
  server->Get("/stuck", [&](const httplib::Request&, httplib::Response& w) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting releases mu, which lets the test take it to see entered and later to set released.
    cv.wait(lock, [&] { return released; });
    w.set_content("late", "text/plain");
    returned = true;
  });
  auto ln = base::Listen(base::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto log = std::make_shared<Capture>();
  std::atomic<bool> served{false};
  base::Error err;
  // The thread gets its own copies of the listener and context. served is atomic because it is
  // polled while Serve runs; err is plain and is read only after the join.
  std::thread serve([&, l = *ln, c = ctx] {
    err = Serve(c, l, *server, {WithLogger(slog::Logger(log)), WithShutdownTimeout(200ms)});
    served = true;
  });
  RawClient client((*ln)->Addr().address);
  ASSERT_TRUE(client.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    // Cancelling before the handler has been entered would test an ordinary stop instead.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  const auto start = std::chrono::steady_clock::now();
  cancel();
  // Polls for up to about 5 s instead of joining, so a Serve that hangs shows up as a failed check
  // before the handler is released. The two limits of 200 ms should end it after roughly 400 ms.
  for (int i = 0; i < 500 && !served; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served) << "Serve still waits for the handler";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  {
    std::lock_guard lock(mu);
    // Set under mu, so the change cannot slip between the handler's test of the flag and its wait.
    released = true;
  }
  cv.notify_all();
  serve.join();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_EQ(log->Named("connections still running after their sockets were cut").size(), 1u);
  // mu must not be held here: the handler needs it to leave its wait, and the destructor waits for
  // the handler.
  server.reset();  // waits for the handler's thread
  std::lock_guard lock(mu);
  EXPECT_TRUE(returned);
}

TEST_F(HttpwareTest, ListenerClosedUnderServe) {
  listener_->Close();
  // Joined without cancelling, because the closed listener alone must end Serve; TearDown's Stop
  // then finds nothing to join.
  serve_.join();
  EXPECT_TRUE(base::Is(serve_err_, ErrClosedListener));
  EXPECT_EQ(log_->Entries().back().level, 8);
}

}  // namespace
}  // namespace klev::httpware
