// The two metric instruments the wares use. Their names are constants, so
// a meter that refuses one is a programming fault that ends the process.
#pragma once

#include <string_view>

#include "trace/metric.h"

namespace klev::instrument {

trace::Int64UpDownCounterPtr Int64UpDownCounter(const trace::MeterPtr& meter, std::string_view name,
                                                const trace::InstrumentOptions& options);
trace::Int64HistogramPtr Int64Histogram(const trace::MeterPtr& meter, std::string_view name,
                                        const trace::InstrumentOptions& options);

}  // namespace klev::instrument
