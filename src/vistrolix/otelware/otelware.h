// The shared lower layer of the wares: tracers and meters from providers,
// ending a span with the status of an error, and recording a fault caught
// during a request as an "exception" span event.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/error.h"
#include "trace/metric.h"
#include "trace/trace.h"

namespace klev::otelware {

// The version every ware reports for its instrumentation.
inline constexpr const char* kVersion = "5.0.0";
// The paths the wares name their tracers and meters after.
inline constexpr const char* kModulePath = "klev-agent";
inline constexpr const char* kPackagePath = "klev-agent/vistrolix/otelware";

// An empty name becomes the program's module path.
std::string DetermineName(std::string_view name);

// A missing provider means the no-op one.
trace::TracerPtr Tracer(trace::TracerProviderPtr provider, std::string_view name,
                        std::string_view version = {});
trace::MeterPtr Meter(trace::MeterProviderPtr provider, std::string_view name,
                      std::string_view version = {});

// Sets the span's status from the error the slot refers to (no slot:
// Unset; an error: Error with its message; no error: Ok) and ends it.
//
//   base::Error err;
//   base::Defer end([&] { otelware::EndSpan(span, &err); });
void EndSpan(const trace::SpanPtr& span, const base::Error* slot);

// A fault value: what a handler threw, or an error.
struct Fault {
  std::string message;
  const std::type_info* type = nullptr;  // none for no value
  base::Error error;                     // set when the fault is an error
  std::string stack;                     // where it was raised, when known

  // Reads the exception (std::exception, a text, a base::Error, or any
  // other thrown type by its name).
  static Fault FromException(const std::exception_ptr& e);
  static Fault FromError(const base::Error& err);
};

// The stack of the calling thread, one frame a line.
std::string StackTrace();

// Adds the "exception" event with "exception.message", "exception.type",
// "exception.escaped" and "exception.stacktrace"; returns the stack trace:
// the fault's own when it has one, else the calling thread's.
std::string RecordExceptionEvent(const trace::SpanPtr& span, bool escaped, const Fault& fault);

}  // namespace klev::otelware
