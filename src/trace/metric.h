// The metrics interface: meters and their providers, 64-bit integer
// up-down counters and histograms, and the process-wide meter provider.
// Nothing installs a meter provider in this process, so the default one
// records nothing; tests install a recording one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "trace/trace.h"

namespace klev::trace {

struct InstrumentOptions {
  std::string description;
  std::string unit;
  // Explicit bucket boundaries of a histogram; empty means the default ones.
  std::vector<double> boundaries;
};

class Int64UpDownCounter {
 public:
  virtual ~Int64UpDownCounter() = default;
  virtual void Add(const base::Context& ctx, int64_t delta,
                   const std::vector<Attribute>& attrs = {}) = 0;
};

class Int64Histogram {
 public:
  virtual ~Int64Histogram() = default;
  virtual void Record(const base::Context& ctx, int64_t value,
                      const std::vector<Attribute>& attrs = {}) = 0;
};

using Int64UpDownCounterPtr = std::shared_ptr<Int64UpDownCounter>;
using Int64HistogramPtr = std::shared_ptr<Int64Histogram>;

class Meter {
 public:
  virtual ~Meter() = default;
  virtual base::Result<Int64UpDownCounterPtr> NewInt64UpDownCounter(
      std::string_view name, const InstrumentOptions& options) = 0;
  virtual base::Result<Int64HistogramPtr> NewInt64Histogram(std::string_view name,
                                                            const InstrumentOptions& options) = 0;
};

using MeterPtr = std::shared_ptr<Meter>;

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual MeterPtr GetMeter(std::string_view name, const TracerOptions& options = {}) = 0;
};

using MeterProviderPtr = std::shared_ptr<MeterProvider>;

MeterProviderPtr NoopMeterProvider();
MeterProviderPtr GetMeterProvider();
void SetMeterProvider(MeterProviderPtr provider);

}  // namespace klev::trace
