/*
 * Replaces a missing or discarding context logger with a default one before adding the name, so a
 * component's records still have an output.
 */
#include "internal/logctx/logctx.h"

#include "vistrolix/logware/logware.h"

namespace klev::logctx {

slog::Logger FromContext(const base::Context& ctx, std::string_view name) {
  slog::Logger stored = logware::LoggerInContext(ctx);
  slog::Logger base = (!stored || logware::IsDiscard(stored)) ? logware::Logger() : stored;
  return base.With(slog::String("logger", name));
}

}  // namespace klev::logctx
