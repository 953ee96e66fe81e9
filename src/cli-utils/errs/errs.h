// Error helpers of the CLI library.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "cli-utils/cli/cli.h"

namespace klev::cliutils::errs {

// The error Wrap puts behind its message: the text after the last colon of
// err's message (trimmed) when there is one, so that "read foo: connection
// reset" gives "connection reset"; else err's root cause.
base::Error BaseError(const base::Error& err);

// "<message>: <base error>", wrapping the base error; no error for none.
// Call it as errs::Wrap: unqualified, a call without format arguments would
// find base::Wrap by argument-dependent lookup.
template <class... Args>
base::Error Wrap(const base::Error& err, std::string_view format, const Args&... args) {
  if (!err) return {};
  return base::Errorf("%s: %w", base::Sprintf(format, args...), BaseError(err));
}

// "'<app> <command>' requires the '--<flag>' flag".
base::Error RequiredFlag(const cli::Context& ctx, std::string_view flag);

// Describes a failed file operation: "<op> <path> failed: <cause>" for a
// path error, "<op> <old> <new> failed: <cause>" for a two-path error,
// "<syscall> failed: <cause>" for a system-call error; anything else is
// wrapped as "unexpected error on <file>". No error for none.
base::Error FileError(const base::Error& err, std::string_view filename);

}  // namespace klev::cliutils::errs
