/*
 * Fills in defaults for tracers and meters, closes spans with a status, and turns thrown values
 * into span events. A handler's exception first becomes a Fault, which keeps the message and type;
 * RecordExceptionEvent then writes it to a span, taking a fresh stack trace when the fault has
 * none. Nothing here ends the span after an exception event: that stays with EndSpan or the
 * caller.
 */
#include "vistrolix/otelware/otelware.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/demangle.h"
#include "vistrolix/internal/exceptionconv/exceptionconv.h"

namespace klev::otelware {

std::string DetermineName(std::string_view name) {
  if (!name.empty()) return std::string(name);
  return kModulePath;
}

trace::TracerPtr Tracer(trace::TracerProviderPtr provider, std::string_view name,
                        std::string_view version) {
  if (!provider) provider = trace::NoopTracerProvider();
  return provider->GetTracer(DetermineName(name), {std::string(version), ""});
}

trace::MeterPtr Meter(trace::MeterProviderPtr provider, std::string_view name,
                      std::string_view version) {
  if (!provider) provider = trace::NoopMeterProvider();
  return provider->GetMeter(DetermineName(name), {std::string(version), ""});
}

void EndSpan(const trace::SpanPtr& span, const base::Error* slot) {
  if (!span) return;
  if (!slot) {
    span->SetStatus(trace::StatusCode::Unset, "");
  } else if (*slot) {
    span->SetStatus(trace::StatusCode::Error, slot->Message());
  } else {
    span->SetStatus(trace::StatusCode::Ok, "");
  }
  span->End();
}

Fault Fault::FromException(const std::exception_ptr& e) {
  Fault f;
  if (!e) return f;
  try {
    std::rethrow_exception(e);
  } catch (const base::Error& err) {
    // The first matching handler wins; trying base::Error first keeps the error value itself in
    // the fault, not just its text.
    return FromError(err);
  } catch (const std::exception& ex) {
    f.message = ex.what();
    f.type = &typeid(ex);
  } catch (const char* s) {
    f.message = s ? s : "";
    f.type = &typeid(const char*);
  } catch (const std::string& s) {
    f.message = s;
    f.type = &typeid(std::string);
  } catch (...) {
    // This lookup works only while the exception is being handled, and it can yield null for one
    // not thrown by C++ code.
    f.type = abi::__cxa_current_exception_type();
    f.message =
        f.type ? "exception of type " + exceptionconv::TypeName(*f.type) : "unknown exception";
  }
  return f;
}

Fault Fault::FromError(const base::Error& err) {
  Fault f;
  if (!err) return f;
  f.message = err.Message();
  const auto& value = *err.Value();
  // Applied to a reference, typeid gives the dynamic type of a polymorphic object.
  f.type = &typeid(value);
  f.error = err;
  return f;
}

std::string StackTrace() {
  // Grow the frame buffer while the trace fills it.
  std::vector<void*> frames(64);
  int n;
  while (true) {
    n = backtrace(frames.data(), static_cast<int>(frames.size()));
    // A full buffer may mean a cut trace: 64 frames out of 64 prompt another try with 128.
    if (n < static_cast<int>(frames.size())) break;
    frames.resize(frames.size() * 2);
  }
  std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames.data(), n), std::free);
  std::string out;
  for (int i = 0; i < n; i++) {
    std::string line = syms ? syms.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": demangle the function name.
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "app(_Z3foov+0x1f)" open is 3 and plus is 11, so 7 characters are demangled; "app(+0x1f)"
    // has no name between them and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      line = line.substr(0, open + 1) + base::Demangle(mangled.c_str()) + line.substr(plus);
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string RecordExceptionEvent(const trace::SpanPtr& span, bool escaped, const Fault& fault) {
  // Taken even without a span, because the caller gets the stack back either way.
  std::string stack = fault.stack.empty() ? StackTrace() : fault.stack;
  if (span) {
    span->AddEvent(
        "exception",
        {trace::String("exception.message", fault.message), exceptionconv::Type(fault.type),
         trace::Bool("exception.escaped", escaped), trace::String("exception.stacktrace", stack)});
  }
  return stack;
}

}  // namespace klev::otelware
