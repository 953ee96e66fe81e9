// The start parameters of the agent: where its configuration comes from
// (a file, or a login to the management service with a bootstrap token),
// the cache it boots from when the service cannot be reached, and the
// device identity it logs in with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "pkg/attester/attester.h"
#include "pkg/client/client.h"

namespace klev::agent {

struct Config {
  // A configuration file to run from instead of the management service.
  std::string ConfigFile;
  // The configuration cache to boot from while the service is unreachable.
  std::string CacheFile;
  // A bootstrap token, or a file holding one (white space around it is
  // trimmed); at most one of the two.
  std::string Token;
  std::string TokenFile;
  // Mints a fresh bootstrap token for each login attempt.
  client::TokenGenerator TokenGenerator;
  // Send a registration with the login.
  bool Register = false;
  // The identifier a registration names; the attester's when empty.
  std::string PermanentIdentifier;
  // ACME account contacts.
  std::vector<std::string> Contacts;
  // The device identity key and its attestation.
  std::shared_ptr<attester::Attester> Attester;
  // Whether the device still holds an unexpired identity certificate of an
  // earlier enrolment. Such a device boots from its cache when the service
  // does not know the bootstrap token (a token spent by that enrolment),
  // as when the service is unreachable, and keeps retrying the login.
  std::function<bool(const base::Context&)> HoldsIdentity;
};

}  // namespace klev::agent
