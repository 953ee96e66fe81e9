/*
 * Builds named and discarding loggers, and carries a logger and a request id through a context
 * under two separate keys. The With functions return a new context holding the value, which the
 * From functions read back. A lookup that finds nothing is no error: it gives the caller's
 * fallback logger or an empty id.
 */
#include "vistrolix/internal/logconv/compat.h"

#include <random>

#include "slog/text_handler.h"
#include "slog/writer.h"
#include "trace/trace.h"

namespace klev::logconv {
namespace {

const base::ContextKey<slog::Logger> kLoggerKey{"logconv.logger"};
const base::ContextKey<std::string> kRequestIDKey{"logconv.request_id"};

}  // namespace

slog::Logger LibraryLogger(std::string_view name) {
  return slog::Logger(slog::NewTextHandler(slog::Stderr())).With("logger", std::string(name));
}

slog::Logger DiscardLogger() { return slog::Logger(slog::DiscardHandler()); }

slog::Attr ErrorAttr(const base::Error& err) {
  return slog::Attr("error", slog::Value::OfError(err));
}

base::Context ContextWithLogger(const base::Context& ctx, slog::Logger logger) {
  return base::WithValue(ctx, kLoggerKey, std::move(logger));
}

slog::Logger LoggerFromContext(const base::Context& ctx, const slog::Logger& fallback) {
  // A stored logger that tests false counts as none, so the fallback covers that case too.
  if (const slog::Logger* l = ctx.Value(kLoggerKey); l && *l) return *l;
  return fallback;
}

base::Context ContextWithRequestID(const base::Context& ctx, std::string id) {
  return base::WithValue(ctx, kRequestIDKey, std::move(id));
}

std::string RequestIDFromContext(const base::Context& ctx) {
  if (const std::string* id = ctx.Value(kRequestIDKey)) return *id;
  return {};
}

std::string NewRequestID() {
  // Each thread seeds and uses its own generator, so no lock is needed.
  static thread_local std::mt19937_64 gen(std::random_device{}());
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t r = gen();
    for (int j = 0; j < 8; j++) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // Sets the version and variant bits of the UUID: a b[6] of 0xa7 becomes 0x47, a b[8] of 0xff
  // becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = trace::HexString(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace klev::logconv
