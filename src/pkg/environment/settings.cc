/*
 * Holds one process-wide Settings value behind a mutex. Reads hand out a copy and writes replace
 * the whole value, so changing one field takes a get, an edit and a set.
 */
#include "pkg/environment/settings.h"

#include <mutex>

#include "certificates/authority/provisioner/cloud.h"

namespace klev::environment {

namespace {

struct Store {
  std::mutex mu;
  Settings settings;
};

Store& TheStore() {
  static Store s;
  return s;
}

}  // namespace

Settings::Settings()
    : AWSCertificates(std::string(provisioner::AWSInstanceIdentityCertificates())) {}

Settings GetSettings() {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  return s.settings;
}

void SetSettings(Settings settings) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.settings = std::move(settings);
}

}  // namespace klev::environment
