/*
 * Shortens errors to their innermost reason and builds the library's messages for missing flags
 * and failed file operations.
 */
#include "cli-utils/errs/errs.h"

#include "base/file.h"
#include "base/oserror.h"

namespace klev::cliutils::errs {

namespace {

// Follows single causes down and stops at an error with no cause, a null one or several, where no
// one root can be chosen.
base::Error RootCause(base::Error err) {
  while (true) {
    auto causes = err.Unwrap();
    if (causes.size() != 1 || !causes[0]) return err;
    err = causes[0];
  }
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

base::Error BaseError(const base::Error& err) {
  if (!err) return {};
  const std::string msg = err.Message();
  // The result is a new error holding just the text, so base::Is no longer matches the original
  // through it.
  if (auto colon = msg.rfind(':'); colon != std::string::npos)
    return base::New(std::string(Trim(std::string_view(msg).substr(colon + 1))));
  return RootCause(err);
}

base::Error RequiredFlag(const cli::Context& ctx, std::string_view flag) {
  const std::string command = ctx.command() ? ctx.command()->name : "";
  return base::Errorf("'%s %s' requires the '--%s' flag", ctx.app().HelpName(), command, flag);
}

base::Error FileError(const base::Error& err, std::string_view filename) {
  if (!err) return {};
  // As also finds an error wrapped deeper, and the text around it is dropped. Path errors are
  // tried first, so a system-call error inside one doesn't hide the path.
  if (const auto* e = base::As<base::PathError>(err)) {
    auto causes = e->Unwrap();
    return base::Errorf("%s %s failed: %w", e->op(), e->path(),
                        causes.empty() ? base::Error() : causes[0]);
  }
  if (const auto* e = base::As<base::LinkError>(err))
    return base::Errorf("%s %s %s failed: %w", e->op(), e->old_path(), e->new_path(), e->cause());
  if (const auto* e = base::As<base::SyscallError>(err))
    return base::Errorf("%s failed: %w", e->syscall(), e->cause());
  return errs::Wrap(err, "unexpected error on %s", filename);
}

}  // namespace klev::cliutils::errs
