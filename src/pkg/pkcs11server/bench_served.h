// The provider of the benchmark, behind a header that names no p11kit type
// (the benchmark's client includes pkcs11.h, which spells the PKCS#11
// constants differently).
#pragma once

#include <memory>
#include <string>

namespace klev::pkcs11server {

// A provider on a socket in a temporary folder, serving n X.509 endpoints
// that share one software P-256 key; the first is labelled "bench".
class Served {
 public:
  static std::unique_ptr<Served> Start(int endpoints);  // null on failure
  ~Served();
  std::string address() const;     // for P11_KIT_SERVER_ADDRESS
  std::string socketPath() const;
  // Builds the slots as a connection of the agent's own uid would.
  bool BuildSlots() const;

 private:
  Served() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace klev::pkcs11server
