/*
 * Tests Listen by what it leaves behind: the records in a capturing logger and the spans in a
 * recorder. The fixture hands both to Listen through Opts, so a case reads the same log_ and rec_
 * that the listener wrote to. A fresh folder for every case holds sockets and blocking files and
 * is removed afterwards. The cases run from a TCP bind and its two closes, through pipe binds that
 * succeed or are refused, to a cancelled context.
 */
#include "vistrolix/netware/netware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "trace/sdk.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::netware {
namespace {

using grpcware::testing::Capture;

class NetwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-netware-XXXXXX";
    // mkdtemp replaces the X's inside tmpl and returns that same buffer, so the name is copied
    // into dir_ before tmpl goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The second option sets the tracer provider field directly through a lambda that holds this, so
  // the options must not outlive the fixture.
  std::vector<ListenOption> Opts() {
    return {WithLogger(slog::Logger(log_)),
            {[this](ListenOptions& o) { o.tracerProvider = provider_; }}};
  }
  std::string Attr(const trace::SpanData& s, std::string_view k) {
    const auto* a = s.Attr(k);
    if (!a) return "<none>";
    if (auto* v = std::get_if<std::string>(&a->value)) return *v;
    return std::to_string(std::get<int64_t>(a->value));
  }

  // Must stay declared before provider_: members are initialised in declaration order, and the
  // provider's initialiser copies this pointer.
  std::shared_ptr<trace::SpanRecorder> rec_ = std::make_shared<trace::SpanRecorder>();
  std::shared_ptr<trace::SdkTracerProvider> provider_ = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{rec_});
  std::shared_ptr<Capture> log_ = std::make_shared<Capture>();
  std::string dir_;
};

TEST_F(NetwareTest, TCPBindLogsTheRealPortAndCloseLinksAnUnbindSpan) {
  // Port 0 lets the kernel pick a free port, so "binding ..." can only hold the requested text
  // while "bound" holds the address that resulted.
  auto ln = Listen(base::Background(), "tcp", "localhost:0", Opts());
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  std::string addr = (*ln)->Addr().address;
  auto binding = log_->Named("binding ...");
  ASSERT_EQ(binding.size(), 1u);
  EXPECT_EQ(binding[0].level, -4);
  EXPECT_EQ(binding[0].Get("addr"), "localhost:0");
  auto bound = log_->Named("bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].Get("addr"), addr);
  EXPECT_EQ(bound[0].Get("network"), "tcp");
  auto bind = rec_->Named("bind").at(0);
  // The port is what follows the last colon: an address ending in ":40123" gives "40123".
  EXPECT_EQ(Attr(bind, "network.local.port"), addr.substr(addr.rfind(':') + 1));
  EXPECT_EQ(Attr(bind, "network.local.address"), "127.0.0.1");
  EXPECT_EQ(bind.status.code, trace::StatusCode::Ok);

  ASSERT_FALSE((*ln)->Close());
  auto unbind = rec_->Named("unbind").at(0);
  // The unbind span is the root of a trace of its own; the link checked below is what ties it back
  // to the bind.
  EXPECT_NE(unbind.context.trace_id, bind.context.trace_id);
  EXPECT_FALSE(unbind.HasParent());
  ASSERT_EQ(unbind.links.size(), 1u);
  EXPECT_EQ(unbind.links[0].context.span_id, bind.context.span_id);
  EXPECT_EQ(log_->Named("unbinding ...").size(), 1u);
  EXPECT_EQ(log_->Named("unbound").size(), 1u);
  // A second close is the listener's own error, logged and returned.
  EXPECT_TRUE(base::Is((*ln)->Close(), base::ErrNetClosed));
  EXPECT_EQ(log_->Named("failed unbinding").size(), 1u);
  // The refused second close still opens and ends a span, which is why there is an unbind at index
  // 1.
  EXPECT_EQ(rec_->Named("unbind").at(1).status.code, trace::StatusCode::Error);
}

TEST_F(NetwareTest, PipeBindsASocketInTheSocketFolderWithItsMode) {
  // Neither run nor klev exists yet, so the bind has to create both levels.
  std::string sockdir = dir_ + "/run/klev";
  auto opts = Opts();
  opts.push_back(WithPipeConfig({sockdir, 0666}));
  auto ln = Listen(base::Background(), "pipe", "@agent", opts);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  EXPECT_EQ((*ln)->Addr().network, "pipe");
  EXPECT_EQ((*ln)->Addr().address, sockdir + "/agent");
  struct stat st {};
  ASSERT_EQ(stat(sockdir.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((sockdir + "/agent").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // A local connection completes once it is queued on the listening socket, so one thread can dial
  // first and accept afterwards.
  auto c = base::DialUnix(sockdir + "/agent");
  ASSERT_TRUE(c.ok());
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->cred);
  // Both ends are this process, so the peer's uid has to be its own.
  EXPECT_EQ(conn->cred->uid, getuid());
  auto bind = rec_->Named("bind").at(0);
  EXPECT_EQ(Attr(bind, "network.transport"), "pipe");
  EXPECT_EQ(Attr(bind, "network.local.port"), "<none>");
  (*ln)->Close();
}

TEST_F(NetwareTest, RefusedPipeBindIsLoggedAndTraced) {
  std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  auto opts = Opts();
  opts.push_back(WithPipeConfig({blocker, 0600}));  // a file where the folder should be
  auto ln = Listen(base::Background(), "pipe", "@agent", opts);
  ASSERT_FALSE(ln.ok());
  auto failed = log_->Named("failed binding");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 8);
  EXPECT_EQ(failed[0].Get("addr"), "@agent");
  auto bind = rec_->Named("bind").at(0);
  EXPECT_EQ(bind.status.code, trace::StatusCode::Error);
  EXPECT_EQ(Attr(bind, "network.transport"), "pipe");
  // The span names the resolved socket path although nothing was bound there, while the log record
  // above keeps the address as requested.
  EXPECT_EQ(Attr(bind, "network.local.address"), blocker + "/agent");
  EXPECT_EQ(Attr(bind, "network.local.port"), "<none>");

  EXPECT_FALSE(Listen(base::Background(), "pipe", "@../x", Opts()).ok());
  EXPECT_FALSE(Listen(base::Background(), "pipe", "@agent", Opts()).ok());  // no socket folder
}

TEST_F(NetwareTest, CancelledContextFailsTheBind) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Listen is called, so the bind fails without any race against the
  // cancellation.
  cancel();
  auto ln = Listen(ctx, "tcp", "localhost:0", Opts());
  ASSERT_FALSE(ln.ok());
  EXPECT_TRUE(base::Is(ln.error(), base::Canceled));
  EXPECT_EQ(log_->Named("failed binding").size(), 1u);
  // No logger at all is a logger that drops every record.
  auto quiet = Listen(base::Background(), "tcp", "localhost:0", {WithLogger(std::nullopt)});
  ASSERT_TRUE(quiet.ok());
  (*quiet)->Close();
}

}  // namespace
}  // namespace klev::netware
