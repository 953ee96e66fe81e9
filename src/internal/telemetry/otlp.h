// Conversion of ended spans into the OTLP export request.
#pragma once

#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "trace/sdk.h"

namespace klev::telemetry {

// Groups the spans by resource and by instrumentation scope, keeping their
// order within each group.
opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest ToExportRequest(
    const std::vector<trace::SpanData>& spans);

}  // namespace klev::telemetry
