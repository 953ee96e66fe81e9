/*
 * Drives one c-ares query at a time on the calling thread, with a poll loop that a context can
 * interrupt. Lookup first tries the host as a literal; otherwise it opens a channel, starts the
 * query and hands ready sockets and time-outs back to c-ares until OnAnswer marks the local
 * Pending done. A context that ends writes to an eventfd in the same poll set, so a wait with no
 * socket activity still stops. Lookups share just the test servers' string, under its mutex, and
 * the library's one set-up.
 */
#include "internal/resolver/resolver.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/net.h"
#include "base/format.h"

namespace klev::resolver {

namespace {

std::mutex g_servers_mu;
std::string g_servers;  // the tests' name servers; empty: resolv.conf's

// c-ares's process-wide set-up, once.
int LibraryInit() {
  // The static is initialised once even when threads race here, and a failed set-up stays failed
  // for later lookups.
  static int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// Lives on Lookup's stack, so the query must not outlive it: the early returns from the poll loop
// cancel the query first.
struct Pending {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;
};

// Runs on Lookup's own thread, from inside the c-ares calls it makes, so Pending needs no lock.
// The callback owns res and passes it on to Lookup to free.
void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* p = static_cast<Pending*>(arg);
  p->done = true;
  p->status = status;
  p->result = res;
}

// The canonical name: the end of the CNAME chain from the answer's name.
std::string Canonical(const std::string& host, const ares_addrinfo* ai) {
  std::string name = ai->name && *ai->name ? ai->name : host;
  bool moved = true;
  // Each hop rescans the list, as the records may come in any order, and 16 hops bound a chain
  // that loops. With one record from alias.example.test to host.example.test, the first pass moves
  // the name and the second finds no match and ends.
  for (int hops = 0; moved && hops < 16; ++hops) {
    moved = false;
    for (const ares_addrinfo_cname* c = ai->cnames; c; c = c->next)
      if (c->alias && c->name && ::strcasecmp(c->alias, name.c_str()) == 0 && name != c->name) {
        name = c->name;
        moved = true;
        break;
      }
  }
  if (name.ends_with('.')) name.pop_back();
  return name;
}

// Wakes the poll when the context ends.
class Wake {
 public:
  explicit Wake(const base::Context& ctx) : ctx_(ctx), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int f = fd_.get();
    if (f < 0) return;
    sub_ = ctx.Done().Subscribe([f] {
      uint64_t one = 1;
      (void)!::write(f, &one, sizeof one);
    });
  }
  ~Wake() {
    // Unsubscribing comes before the members are destroyed, so the callback's raw descriptor
    // number is still this eventfd's until then.
    if (fd_) ctx_.Done().Unsubscribe(sub_);
  }
  int fd() const { return fd_.get(); }

 private:
  base::Context ctx_;
  base::UniqueFd fd_;
  uint64_t sub_ = 0;
};

// A literal address, without asking anyone (getaddrinfo with
// AI_NUMERICHOST never leaves the process; c-ares 1.18 sends an IPv4
// literal to the name servers unless the family is AF_INET).
std::optional<Answer> Literal(const std::string& host, const std::string& port, const Query& query) {
  addrinfo hints{};
  hints.ai_family = query.family;
  hints.ai_socktype = query.socktype;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // Any failure, a port it can't resolve included, means "not a literal", and Lookup goes on to
  // c-ares.
  if (::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res) != 0) return std::nullopt;
  Answer answer;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    answer.addresses.push_back(a);
  }
  ::freeaddrinfo(res);
  if (answer.addresses.empty()) return std::nullopt;
  if (query.canonicalName) answer.canonicalName = host;
  return answer;
}

}  // namespace

void SetServersForTesting(const std::string& servers) {
  std::lock_guard lock(g_servers_mu);
  // Read when a lookup sets up its channel; one already past that point keeps its servers.
  g_servers = servers;
}

base::Result<Answer> Lookup(const base::Context& ctx, const std::string& host,
                            const std::string& port, const Query& query) {
  if (auto err = ctx.Err()) return err;
  if (host.empty()) return base::New("lookup: no host");
  if (auto literal = Literal(host, port, query)) return std::move(*literal);
  if (int rc = LibraryInit(); rc != ARES_SUCCESS)
    return base::Errorf("lookup %s: %s", host, ares_strerror(rc));
  ares_channel channel = nullptr;
  ares_options options{};
  if (int rc = ares_init_options(&channel, &options, 0); rc != ARES_SUCCESS)
    return base::Errorf("lookup %s: %s", host, ares_strerror(rc));
  struct Destroy {
    ares_channel c;
    ~Destroy() { ares_destroy(c); }
  } destroy{channel};
  {
    std::lock_guard lock(g_servers_mu);
    if (!g_servers.empty())
      if (int rc = ares_set_servers_ports_csv(channel, g_servers.c_str()); rc != ARES_SUCCESS)
        return base::Errorf("lookup %s: %s", host, ares_strerror(rc));
  }
  Wake wake(ctx);
  if (wake.fd() < 0) return base::Errorf("lookup %s: eventfd: %s", host, std::strerror(errno));

  ares_addrinfo_hints hints{};
  hints.ai_family = query.family;
  hints.ai_socktype = query.socktype;
  hints.ai_flags = query.canonicalName ? ARES_AI_CANONNAME : 0;
  Pending pending;
  // The callback may run before this returns, and then the loop below is never entered.
  ares_getaddrinfo(channel, host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, OnAnswer,
                   &pending);
  while (!pending.done) {
    if (ctx.IsDone()) {
      ares_cancel(channel);  // answers with ARES_ECANCELLED at once
      if (pending.result) ares_freeaddrinfo(pending.result);
      return ctx.Err();
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({socks[i], events, 0});
    }
    fds.push_back({wake.fd(), POLLIN, 0});
    // Without a deadline the cap is 2147483 seconds, whose milliseconds still fit poll's int.
    timeval max{INT_MAX / 1000, 0}, tv{};
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(*dl - std::chrono::steady_clock::now());
      // A deadline already past gives a zero wait, not a negative one, which poll would take as
      // endless.
      left = std::max(left, std::chrono::microseconds(0));
      max.tv_sec = static_cast<time_t>(std::min<int64_t>(left.count() / 1000000, INT_MAX / 1000));
      max.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    }
    // Picks the shorter of the context's remaining time and c-ares's next retry time-out.
    timeval* t = ares_timeout(channel, &max, &tv);
    // Rounds up to whole milliseconds: 300 microseconds left become 1, not a 0 that would spin
    // until the time is up.
    int timeout = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      ares_cancel(channel);
      if (pending.result) ares_freeaddrinfo(pending.result);
      return base::Errorf("lookup %s: poll: %s", host, std::strerror(errno));
    }
    if (n == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the tries' time-outs
      continue;
    }
    // Leaves out the last entry, the eventfd: when that one fired, the check at the loop's top
    // ends the lookup.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // An error or hang-up counts as both readable and writable, so c-ares touches the socket and
      // sees the failure; ignored, it would make poll return at once again and again.
      bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  struct Free {
    ares_addrinfo* ai;
    ~Free() {
      if (ai) ares_freeaddrinfo(ai);
    }
  } free{pending.result};
  if (pending.status != ARES_SUCCESS) {
    // When both have failed, the context's error wins, so callers can still match a deadline or a
    // cancel.
    if (auto err = ctx.Err()) return err;
    return base::Errorf("lookup %s: %s", host, ares_strerror(pending.status));
  }
  Answer answer;
  for (const ares_addrinfo_node* n = pending.result ? pending.result->nodes : nullptr; n; n = n->ai_next) {
    if (!n->ai_addr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
    a.len = n->ai_addrlen;
    answer.addresses.push_back(a);
  }
  if (answer.addresses.empty()) return base::Errorf("lookup %s: no such host", host);
  if (query.canonicalName) answer.canonicalName = Canonical(host, pending.result);
  return answer;
}

}  // namespace klev::resolver
