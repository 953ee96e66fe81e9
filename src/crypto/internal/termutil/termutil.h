// A password or PIN prompt on the controlling terminal with echo switched
// off.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"

namespace klev::termutil {

// The context whose end ends a prompt still waiting for its line: the
// process's root context, which Ctrl-C cancels (the signal thread takes
// SIGINT, so the read itself would go on). Background until set.
void SetPromptContext(base::Context ctx);

// Asks on the controlling terminal ("/dev/tty") within the prompt context.
base::Result<base::SecretBytes> ReadPassword(std::string_view prompt);

// The same on the given terminal device: writes the prompt and a blank,
// reads one line with echo off (the line end is dropped), then erases the
// prompt line. The end of ctx ends the read with its error. The terminal's
// mode is restored on every path.
base::Result<base::SecretBytes> ReadPasswordFrom(std::string_view prompt,
                                                 const std::string& device,
                                                 const base::Context& ctx = base::Background());

}  // namespace klev::termutil
