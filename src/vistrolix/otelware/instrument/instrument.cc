/*
 * Creates a named instrument on the given meter and hands it back without an error to check, since
 * a refusal goes to Fatal, which prints the name and the reason and aborts.
 */
#include "vistrolix/otelware/instrument/instrument.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace klev::instrument {
namespace {

[[noreturn]] void Fatal(std::string_view name, const base::Error& err) {
  // The %s conversion needs a terminating zero, which a string_view does not promise, hence the
  // copy.
  std::fprintf(stderr, "failed creating instrument %s: %s\n", std::string(name).c_str(),
               err.Message().c_str());
  std::abort();
}

}  // namespace

trace::Int64UpDownCounterPtr Int64UpDownCounter(const trace::MeterPtr& meter, std::string_view name,
                                                const trace::InstrumentOptions& options) {
  auto r = meter->NewInt64UpDownCounter(name, options);
  if (!r.ok()) Fatal(name, r.error());
  return *r;
}

trace::Int64HistogramPtr Int64Histogram(const trace::MeterPtr& meter, std::string_view name,
                                        const trace::InstrumentOptions& options) {
  auto r = meter->NewInt64Histogram(name, options);
  if (!r.ok()) Fatal(name, r.error());
  return *r;
}

}  // namespace klev::instrument
