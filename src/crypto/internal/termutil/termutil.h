// A password or PIN prompt on the controlling terminal with echo switched
// off.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace klev::termutil {

// Asks on the controlling terminal ("/dev/tty").
base::Result<base::SecretBytes> ReadPassword(std::string_view prompt);

// The same on the given terminal device: writes the prompt and a blank,
// reads one line with echo off (the line end is dropped), then erases the
// prompt line.
base::Result<base::SecretBytes> ReadPasswordFrom(std::string_view prompt,
                                                 const std::string& device);

}  // namespace klev::termutil
