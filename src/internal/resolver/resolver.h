// Name lookups that end with the caller's context. getaddrinfo holds its
// caller for as long as the system's resolver takes, and a name server
// that never answers holds it past any deadline and any stop; these
// lookups go through c-ares (resolv.conf, /etc/hosts, the name servers)
// and return the context's error as soon as it ends.
//
//   auto answer = resolver::Lookup(ctx, "ca.example.com", "443");
//   if (!answer.ok()) return answer.error();      // "lookup ca.example.com: ..."
//   for (const auto& a : answer->addresses) ::connect(fd, a.sa(), a.len);
//
// Thread-safe: every lookup has a channel of its own.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace klev::resolver {

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

struct Query {
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  // Fill Answer::canonicalName.
  bool canonicalName = false;
};

struct Answer {
  // In the order to try them (RFC 6724, as getaddrinfo sorts).
  std::vector<Address> addresses;
  // The host's canonical name, without a trailing "."; empty unless asked.
  std::string canonicalName;
};

// Resolves host (a name or a literal address) and port (a number or a
// service name; may be empty). Errors read "lookup <host>: <reason>";
// when ctx ends first, its error.
base::Result<Answer> Lookup(const base::Context& ctx, const std::string& host,
                            const std::string& port, const Query& query = {});

// Tests: the name servers every later lookup asks ("127.0.0.1:5353",
// comma-separated) instead of resolv.conf's; empty goes back to them.
void SetServersForTesting(const std::string& servers);

}  // namespace klev::resolver
