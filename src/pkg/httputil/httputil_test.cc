/*
 * Checks the request id and user agent both on the built requests and as a real local server
 * receives them. The fixture serves /echo on a thread of its own and records two headers of each
 * request; the tests send through the wrapped transport and then compare the records. Rejected
 * methods and URLs are tested without the fixture, as nothing is sent.
 */
#include "pkg/httputil/httputil.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/net.h"
#include "internal/buildinfo/buildinfo.h"
#include "vistrolix/httpware/server.h"

namespace klev::httputil {
namespace {

// Lower-case hex with the version digit 4 in the third group and a variant digit of 8, 9, a or b
// in the fourth.
const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A local cpp-httplib server that records the headers of every request.
class HttputilTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the base URL can be built only after Listen. The
  // socket is bound before the thread starts, so a test need not wait for Serve.
  void SetUp() override {
    server_.Get("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu_);
      ids_.push_back(r.get_header_value("X-Request-Id"));
      agents_.push_back(r.get_header_value("User-Agent"));
      w.set_content("ok", "text/plain");
    });
    auto ln = base::Listen(base::Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    listener_ = *ln;
    base_ = "http://" + listener_->Addr().address;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    serve_ = std::thread([this] { (void)httpware::Serve(ctx_, listener_, server_); });
  }
  // The context is cancelled before the join so that Serve can return. The user agent is
  // process-wide, so it goes back to the default that UserAgentAtBuildTime expects at its start.
  void TearDown() override {
    cancel_();
    serve_.join();
    SetUserAgent(std::string(kDefaultUserAgent));
  }

  httpware::Server server_;
  base::ListenerPtr listener_;
  std::string base_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread serve_;
  // Guards ids_ and agents_, which the handler fills while the test runs on another thread.
  std::mutex mu_;
  std::vector<std::string> ids_, agents_;
};

TEST_F(HttputilTest, RequestIDKeptOrFresh) {
  auto transport = httputil::RoundTripper(httpware::DefaultTransport());

  // Kept through New and through the wrapped transport.
  auto kept = New(base::Background(), "GET", base_ + "/echo");
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  // Replaces the random id New has already set, to show that the transport keeps it.
  kept->headers["X-Request-Id"] = {"caller-chosen"};
  ASSERT_TRUE(transport->RoundTrip(*kept).ok());

  // From the context when it carries one.
  auto from_ctx = New(WithRequestID(base::Background(), "from-context"), "GET", base_ + "/echo");
  ASSERT_TRUE(from_ctx.ok());
  EXPECT_EQ(from_ctx->Header("X-Request-Id"), "from-context");
  ASSERT_TRUE(transport->RoundTrip(*from_ctx).ok());

  // Fresh ones on a request without any, built without New.
  for (int i = 0; i < 2; ++i) {
    httpware::Request bare;
    bare.url = base_ + "/echo";
    bare.headers["X-Request-Id"] = {""};  // empty counts as missing
    auto r = transport->RoundTrip(bare);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(bare.Header("X-Request-Id"), "") << "the caller's request is not changed";
  }

  std::lock_guard lock(mu_);
  // One kept, one from the context and two fresh; each RoundTrip ends before the next begins, so
  // the order is fixed.
  ASSERT_EQ(ids_.size(), 4u);
  EXPECT_EQ(ids_[0], "caller-chosen");
  EXPECT_EQ(ids_[1], "from-context");
  EXPECT_TRUE(std::regex_match(ids_[2], kUUIDv4)) << ids_[2];
  EXPECT_TRUE(std::regex_match(ids_[3], kUUIDv4)) << ids_[3];
  EXPECT_NE(ids_[2], ids_[3]);
}

TEST_F(HttputilTest, UserAgentAtBuildTime) {
  EXPECT_EQ(UserAgent(), "klev-agent-plugin");
  // Built before SetUserAgent, so it must keep the short name: New copies the user agent at build
  // time.
  auto before = New(base::Background(), "GET", base_ + "/echo");
  ASSERT_TRUE(before.ok());
  SetUserAgent(BuildUserAgent());
  auto after = New(base::Background(), "GET", base_ + "/echo");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(before->Header("User-Agent"), "klev-agent-plugin");
  std::string want = "klev-agent-plugin/" + buildinfo::Version() + " (linux/" +
                     std::string(buildinfo::kArch) + ")";
  EXPECT_EQ(after->Header("User-Agent"), want);
  EXPECT_TRUE(std::regex_match(before->Header("X-Request-Id"), kUUIDv4));

  auto transport = httputil::RoundTripper(httpware::DefaultTransport());
  ASSERT_TRUE(transport->RoundTrip(*after).ok());
  std::lock_guard lock(mu_);
  ASSERT_EQ(agents_.size(), 1u);
  EXPECT_EQ(agents_[0], want);
}

// A space is not a token character, an empty method has no characters, and %zz is not a valid
// percent escape.
TEST(HttputilNewTest, BadMethodOrURL) {
  auto m = New(base::Background(), "GE T", "http://example.test/");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "invalid HTTP method \"GE T\"");
  EXPECT_FALSE(New(base::Background(), "", "http://example.test/").ok());
  EXPECT_FALSE(New(base::Background(), "GET", "http://example.test/%zz").ok());
  EXPECT_TRUE(New(base::Background(), "PATCH", "https://example.test/a?b=c").ok());
}

}  // namespace
}  // namespace klev::httputil
