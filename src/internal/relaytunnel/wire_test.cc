// Wire details of the CONNECT exchange, seen by the recording relay double.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/relaytunnel/relay_testing.h"
#include "internal/relaytunnel/relaytunnel.h"

namespace klev::relaytunnel {
namespace {

using json = nlohmann::json;
using relaytesting::RecordingRelay;
using relaytesting::TransportFor;

// Collects n bytes over as many reads as it takes, since one Read may return fewer. An error or
// the end of the stream stops it early, and the caller's comparison then fails on the short text.
std::string ReadN(Conn& conn, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(n);
  while (got.size() < n) {
    auto r = conn.Read(std::span(buf.data(), n - got.size()));
    if (!r.ok() || *r == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  return got;
}

// Parsing runs with exceptions off, so malformed text gives a discarded value that fails the array
// check instead of throwing.
json Records(RecordingRelay& relay) {
  auto got = json::parse(relay.Records(), nullptr, false);
  EXPECT_TRUE(got.is_array()) << got;
  return got;
}

TEST(RelayWire, HTTP2SendsOnlyMethodAndAuthorityAndEndsTheBodyOnClose) {
  RecordingRelay relay("h2", "echo");
  ASSERT_TRUE(relay.ready());
  auto client = Client::New(TransportFor(relay));
  ASSERT_TRUE(client.ok());
  auto conn = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()), "192.0.2.7:22");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::string ping = "ping";
  // Write returns an error value, so false means that the bytes were accepted.
  ASSERT_FALSE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())));
  EXPECT_EQ(ReadN(**conn, 4), "ping");
  (*conn)->CloseWrite();
  // The relay ends its side once the request body has ended.
  std::vector<uint8_t> buf(16);
  // Zero bytes without an error is the end of the stream, as distinct from a broken connection.
  auto end = (*conn)->Read(buf);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(*end, 0u);
  conn->reset();
  auto records = Records(relay);
  ASSERT_EQ(records.size(), 1u) << records;
  // The whole list is compared, so an additional pseudo-header such as :scheme or :path would fail
  // the test, as would a different order.
  EXPECT_EQ(records[0]["headers"], json::array({json::array({":method", "CONNECT"}), json::array({":authority", "192.0.2.7:22"})})) << records;
  EXPECT_EQ(records[0]["body"], "ping");
  EXPECT_TRUE(records[0]["ended"].get<bool>()) << records;
  EXPECT_FALSE(records[0]["reset"].get<bool>()) << records;
}

// An empty path and "/" both put the target in the request line. Any other path replaces it there,
// query included, and the target is then named only by the Host header.
TEST(RelayWire, HTTP1RequestLineNamesTheTargetOrTheURLPath) {
  struct Case {
    std::string path, line;
  } cases[] = {
      {"", "CONNECT 192.0.2.7:443 HTTP/1.1"},
      {"/", "CONNECT 192.0.2.7:443 HTTP/1.1"},
      {"/tunnel/a?x=1", "CONNECT /tunnel/a?x=1 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    RecordingRelay relay("http/1.1", "echo");
    ASSERT_TRUE(relay.ready());
    auto client = Client::New(TransportFor(relay));
    ASSERT_TRUE(client.ok());
    auto conn = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL(c.path)), "192.0.2.7:443");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::string hello = "hello";
    ASSERT_FALSE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
    EXPECT_EQ(ReadN(**conn, 5), "hello") << c.path;
    // Closing ends the request body: the relay sees the end of the stream.
    (*conn)->Close();
    conn->reset();
    // Gives the relay time to notice the close; read too early, the record might not yet show the
    // body as ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto records = Records(relay);
    ASSERT_EQ(records.size(), 1u) << records;
    EXPECT_EQ(records[0]["line"], c.line) << c.path;
    EXPECT_EQ(records[0]["headers"], json::array({json::array({"Host", "192.0.2.7:443"})})) << c.path << records;
    EXPECT_EQ(records[0]["body"], "hello") << c.path;
    EXPECT_TRUE(records[0]["ended"].get<bool>()) << c.path << records;
  }
}

// Runs both protocols through a refusal, which must fail Connect, and through an accepted tunnel
// whose answer is empty, which must connect and then read as ended.
TEST(RelayWire, RefusalsAndEmptyAnswers) {
  for (std::string proto : {"h2", "http/1.1"}) {
    {
      RecordingRelay relay(proto, "407");
      ASSERT_TRUE(relay.ready());
      auto client = Client::New(TransportFor(relay));
      ASSERT_TRUE(client.ok());
      auto conn = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()), "192.0.2.7:22");
      ASSERT_FALSE(conn.ok()) << proto;
      // HTTP/2 carries no reason phrase, so expecting the same words for both protocols checks
      // that they are filled in from the code.
      EXPECT_EQ(conn.error().Message(), "CONNECT failed with status: 407 Proxy Authentication Required") << proto;
      auto records = Records(relay);
      ASSERT_EQ(records.size(), 1u) << records;
      // A refused tunnel must not have sent payload.
      EXPECT_EQ(records[0]["body"], "") << proto;
    }
    {
      RecordingRelay relay(proto, "empty");
      ASSERT_TRUE(relay.ready());
      auto client = Client::New(TransportFor(relay));
      ASSERT_TRUE(client.ok());
      auto conn = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()), "192.0.2.7:22");
      ASSERT_TRUE(conn.ok()) << proto << ": " << conn.error().Message();
      std::vector<uint8_t> buf(16);
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.ok()) << proto << ": " << n.error().Message();
      EXPECT_EQ(*n, 0u) << proto << ": the answer's end ends the tunnel's reading side";
    }
  }
}

}  // namespace
}  // namespace klev::relaytunnel
