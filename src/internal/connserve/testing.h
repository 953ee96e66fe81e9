// Test helpers for servers under a descriptor limit: the test binary runs
// itself again as the server, chosen by an environment variable, and the
// test drives it from outside; and what a server's benchmark reads of its
// own process.
//
//   const bool kChild = connserve::testing::ChildMain("MY_SERVER_CHILD", [](auto& ctx, auto& sock) {
//     return server.Listen(ctx, sock);
//   });
//   connserve::testing::LimitedServer s("MY_SERVER_CHILD", sockPath);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace klev::connserve::testing {

// CPU seconds used by this process, or by its children that were waited
// for.
double CPUSeconds(bool children = false);
// Seconds the threads of this process now alive have spent runnable
// without a CPU (from /proc): beside CPUSeconds it tells whether a run was
// short of CPUs.
double RunQueueSeconds();

// Whether a client can connect to the UNIX socket at sock within the bound.
// The socket file appears at bind, before the server listens, and a client
// that dials in between is refused: tests wait for this, not for the file.
bool WaitListening(const std::string& sock, std::chrono::milliseconds bound);

// The descriptor limit of the child.
inline constexpr int kChildDescriptors = 40;

// When the variable is set (to a socket path), this process is the child:
// with at most kChildDescriptors descriptors it runs serve on the path until
// its standard input ends, then exits 0 when serve returned the context's
// cancellation and 1 otherwise. Call from a static initialiser; returns
// false in the test process itself.
bool ChildMain(const char* variable,
               std::function<base::Error(const base::Context&, const std::string& sock)> serve);

// The child, started on sock; its standard error is kept for Finish.
class LimitedServer {
 public:
  LimitedServer(const char* variable, const std::string& sock);
  ~LimitedServer();
  // Whether the child listened on the socket within 5 s.
  bool Started() const;
  bool Running();
  // Reads the child's standard error until it has written text: false when
  // it did not within limit (a bound for a hang) or ended first.
  bool WaitLog(std::string_view text, std::chrono::seconds limit);
  // Ends its standard input and waits: whether it exited 0, and what it
  // wrote on standard error.
  bool Finish(std::string& logs);

 private:
  std::string sock_;
  pid_t pid_ = -1;
  int in_ = -1, err_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool listening_ = false;
  std::string logs_;  // read from standard error so far
};

}  // namespace klev::connserve::testing
