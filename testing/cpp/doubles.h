// The test doubles of the agent's peers (management service, CA with ACME,
// attestation CA, reload service) for GoogleTest suites: Start launches
// testing/doubles/suite.py with Debian's Python in a temporary folder and
// reads the one JSON line that describes the servers; Control sends one
// request to its control socket; Stop (or the destructor) ends it and
// removes the folder.
//
//   auto suite = doubles::Suite::Start({.only = {"mgmt", "ca"}});
//   std::string ca = (*suite)->Info()["ca"]["url"];
//   (*suite)->Control({{"op", "fault"}, {"server", "ca"}, {"name", "path:/sign"},
//                      {"value", {{"status", 503}}}});
//
// Control may be called from several threads at once (one connection per
// request); Start and Stop belong to one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace klev::doubles {

struct SuiteOptions {
  // Servers to start ("mgmt", "ca", "attca", "reloader"); empty starts all.
  std::vector<std::string> only;
  // PEM file of the software TPM's EK certificate CA, for the attestation CA.
  std::string ekRoots;
  // Seconds to wait for the suite to describe itself.
  int startTimeoutSeconds = 60;
};

class Suite {
 public:
  static base::Result<std::unique_ptr<Suite>> Start(const SuiteOptions& options);
  ~Suite();
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  // The suite's description: addresses, root files, fingerprints, the
  // bootstrap token and the control socket (also in Dir()/suite.json).
  const nlohmann::json& Info() const { return info_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Sends one control request; a refused request is an error with the
  // suite's reason. The answer carries "ok": true and the op's members.
  base::Result<nlohmann::json> Control(const nlohmann::json& request) const;

  // Ends the suite (closing its standard input, then SIGKILL after ten
  // seconds) and removes its folder. Safe to call twice.
  base::Error Stop();

 private:
  explicit Suite(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  nlohmann::json info_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace klev::doubles
