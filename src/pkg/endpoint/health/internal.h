// Helpers shared by the checker and its probes.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/result.h"
#include "base/time.h"
#include "corvane/admin.pb.h"

namespace klev::health {

// The expiry rule: due when at most a third of the lifetime is left, in
// integer nanoseconds saturated at the largest duration.
bool Due(base::Time notBefore, base::Time notAfter, base::Time now);
// RFC 3339 with whole seconds: UTC, or the machine's zone.
std::string FormatReasonTime(base::Time t, bool local);
// Whole seconds since the epoch as a time, clamped to what a time holds
// (certificates may run to the year 9999).
base::Time TimeFromSeconds(int64_t seconds);
// A descriptor that turns readable when the context ends, so that poll
// also ends on cancellation.
class Waker {
 public:
  explicit Waker(const base::Context& ctx);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_.get(); }

 private:
  base::Context ctx_;
  base::UniqueFd fd_;
  uint64_t sub_ = 0;
};
// Waits until fd is ready for the events; the context's error when it
// ends or its deadline passes first.
base::Error WaitFd(const base::Context& ctx, int fd, short events, int wakeFd);
// A non-blocking TCP connection to host:port, ended by the context.
base::Result<base::UniqueFd> ConnectTCP(const base::Context& ctx, const std::string& host,
                                        const std::string& port, int wakeFd);

// A probe's report as it starts: OK, created now (whole seconds).
::corvane::EndpointHealth StartReport(const std::string& id, ::corvane::Protocol p, base::Time now);
// The report with status ERROR and the reason.
::corvane::EndpointHealth Fail(::corvane::EndpointHealth h, std::string reason);

// The error the given one wraps, or itself when it wraps none.
base::Error UnwrapOnce(const base::Error& err);

}  // namespace klev::health
