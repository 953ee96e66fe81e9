// The macOS key manager exists only by name: its constructor always fails.
#pragma once

namespace klev::mackms {

// Registers under "mackms" a constructor that fails with
// "unsupported kms type 'mackms': \"<program>\" is not running on a macOS".
void Register();

}  // namespace klev::mackms
