// The YubiKey key manager is not part of this program: its constructor
// always fails.
#pragma once

namespace klev::yubikey {

// Registers under "yubikey" a constructor that fails with
// "unsupported kms type 'yubikey': <program> is built without YubiKey support".
void Register();

}  // namespace klev::yubikey
