/*
 * Supplies meters and instruments that discard what they are given, and keeps the process-wide
 * provider behind a mutex, starting with the discarding one.
 */
#include "trace/metric.h"

#include <mutex>

namespace klev::trace {
namespace {

class NoopCounter final : public Int64UpDownCounter {
 public:
  void Add(const base::Context&, int64_t, const std::vector<Attribute>&) override {}
};

class NoopHistogram final : public Int64Histogram {
 public:
  void Record(const base::Context&, int64_t, const std::vector<Attribute>&) override {}
};

class NoopMeter final : public Meter {
 public:
  // Cannot fail, and ignores the name and options.
  base::Result<Int64UpDownCounterPtr> NewInt64UpDownCounter(std::string_view,
                                                            const InstrumentOptions&) override {
    return Int64UpDownCounterPtr(std::make_shared<NoopCounter>());
  }
  base::Result<Int64HistogramPtr> NewInt64Histogram(std::string_view,
                                                    const InstrumentOptions&) override {
    return Int64HistogramPtr(std::make_shared<NoopHistogram>());
  }
};

class NoopProvider final : public MeterProvider {
 public:
  MeterPtr GetMeter(std::string_view, const TracerOptions&) override { return meter_; }

 private:
  MeterPtr meter_ = std::make_shared<NoopMeter>();
};

// Guards the provider returned by Global(); hold it for as long as that reference is used.
std::mutex g_mu;
MeterProviderPtr& Global() {
  static MeterProviderPtr p = NoopMeterProvider();
  return p;
}

}  // namespace

// Must not lock g_mu, since SetMeterProvider calls it with the lock held.
MeterProviderPtr NoopMeterProvider() {
  static MeterProviderPtr p = std::make_shared<NoopProvider>();
  return p;
}

// Returns a shared copy, so a caller's provider stays alive after being replaced.
MeterProviderPtr GetMeterProvider() {
  std::lock_guard lock(g_mu);
  return Global();
}

void SetMeterProvider(MeterProviderPtr provider) {
  std::lock_guard lock(g_mu);
  // Null restores the discarding provider, so GetMeterProvider never returns null.
  Global() = provider ? std::move(provider) : NoopMeterProvider();
}

}  // namespace klev::trace
