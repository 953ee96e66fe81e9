/*
 * Checks Lookup against a name server run inside the test process, which either stays silent or
 * answers A queries through a CNAME. The silent one shows that deadlines and cancels end a wait,
 * and its query count shows whether a lookup reached the network. Each NameServer must be
 * constructed before the lookups it is to serve, since its constructor redirects them.
 */
#include "internal/resolver/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "internal/resolver/testing.h"

namespace klev::resolver {
namespace {

using namespace std::chrono_literals;
using testing::NameServer;

TEST(Lookup, ANameServerThatNeverAnswersHoldsNoLongerThanTheContext) {
  NameServer server(false);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto r = Lookup(ctx, "never.example.test", "443");
    // The bound leaves 700 ms of slack over the 300 ms deadline for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  }
  {
    // A stop: the context is cancelled while the lookup waits.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread stop([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = Lookup(ctx, "never.example.test", "", {.canonicalName = true});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Joined before the ASSERT below, which returns on failure: destroying a thread still joinable
    // would terminate the process.
    stop.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().Message();
  }
  EXPECT_GT(server.queries(), 0) << "the lookups never asked the test's name server";
}

TEST(Lookup, AnswersAddressesAndTheCanonicalName) {
  NameServer server(true);
  auto r = Lookup(base::Background(), "alias.example.test", "443",
                  {.family = AF_INET, .canonicalName = true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Must be fatal, since the next line reads the first address.
  ASSERT_EQ(r->addresses.size(), 1u);
  const auto* in = reinterpret_cast<const sockaddr_in*>(r->addresses[0].sa());
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text), "192.0.2.7");
  EXPECT_EQ(ntohs(in->sin_port), 443);
  EXPECT_EQ(r->canonicalName, "host.example.test");
}

TEST(Lookup, LiteralsAndTheHostsFileNeedNoNameServer) {
  NameServer server(false);
  // The first two are parsed as literals; "localhost" is not one and goes through c-ares, which
  // has to resolve it locally.
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
    auto r = Lookup(ctx, host, "80");
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().Message();
    EXPECT_FALSE(r->addresses.empty()) << host;
  }
  EXPECT_EQ(server.queries(), 0);
  auto bad = Lookup(base::Background(), "", "80");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace klev::resolver
