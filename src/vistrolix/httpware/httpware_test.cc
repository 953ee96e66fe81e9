#include "vistrolix/httpware/httpware.h"
#include "vistrolix/httpware/server.h"

#include <gtest/gtest.h>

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
    server_.Get("/big", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(3 << 20, 'b'), "application/octet-stream");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
      std::this_thread::sleep_for(300ms);
      w.set_content("late", "text/plain");
    });
    auto ln = base::Listen(base::Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    listener_ = *ln;
    base_ = "http://" + listener_->Addr().address;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    serve_ = std::thread(
        [this] { serve_err_ = Serve(ctx_, listener_, server_, {WithLogger(slog::Logger(log_))}); });
  }
  void TearDown() override {
    Stop();
    trace::SetTracerProvider(nullptr);
    trace::SetTextMapPropagator(nullptr);
  }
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
  std::thread serve_;
  base::Error serve_err_;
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
  auto rt = NewTransport({});
  struct Case {
    size_t max;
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

TEST_F(HttpwareTest, TransportErrorsAreRecorded) {
  auto rt = RoundTripper();
  Request r;
  r.url = "http://127.0.0.1:1/";
  auto resp = rt->RoundTrip(r);
  ASSERT_FALSE(resp.ok());
  auto s = ClientSpans().at(0);
  EXPECT_EQ(s.status.code, trace::StatusCode::Error);
  EXPECT_NE(Attr(s, "error.type"), "<none>");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto slow = rt->RoundTrip(Get("/slow", ctx));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(base::Is(slow.error(), base::DeadlineExceeded)) << slow.error().Message();
}

TEST_F(HttpwareTest, ServeShutsDownGracefully) {
  base::Result<Response> slow = base::New("not run");
  std::thread t([&] { slow = RoundTripper()->RoundTrip(Get("/slow")); });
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

TEST_F(HttpwareTest, ListenerClosedUnderServe) {
  listener_->Close();
  serve_.join();
  EXPECT_TRUE(base::Is(serve_err_, ErrClosedListener));
  EXPECT_EQ(log_->Entries().back().level, 8);
}

}  // namespace
}  // namespace klev::httpware
