// Damaged software key files. A key file that no longer reads as a key
// would hold its container's name for good (every creation answering
// NTE_EXISTS); the software provider moves it aside when that container is
// created again and tells the handler set here, so that its owner can say
// so in the event log.
#pragma once

#include <functional>
#include <string>

namespace klev::ncrypt {

// The scope, the file's name and the name it is kept under (owner-only,
// "<file>.damaged-<UTC time>"), both in the scope's key folder. Called on
// the creating thread.
using DamagedKeyHandler =
    std::function<void(bool machine, const std::string& file, const std::string& aside)>;
void SetDamagedKeyHandler(DamagedKeyHandler handler);

}  // namespace klev::ncrypt
