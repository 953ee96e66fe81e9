// The agent's local view of its certificate authorities. Under the agent's
// base path each CA, named by the host of its address without port, has a
// folder "authorities/<name>" with its root ("certs/root_ca.crt") and its
// defaults ("config/defaults.json": address, root fingerprint, root path).
// The operations here install and check those files and run the CA calls
// the rest of the agent needs, each with a fresh CA client built from them.
//
// Init sets the base path once at process start, before any other call;
// afterwards every function is safe to call from any thread. Bootstrapping
// one authority from two tasks at once is not: both write the same files.
#pragma once

#include <string>

namespace klev::klevca {

// Sets the base path: KLEV_AGENT_PATH, else KLEVPATH, cleaned lexically,
// else the platform's state folder. Creates nothing on disk.
void Init();

// The base path set by Init; the platform's state folder before Init ran.
std::string BasePath();

}  // namespace klev::klevca
