// For tests only: the build's version as a test needs it, so that a test of
// behaviour that differs between development and release builds passes in
// either build.
//
//   buildinfo::testing::ScopedVersion dev(buildinfo::kDevVersion);
//
// Version() returns the given version (normalised as a stamp is) until the
// object goes. Set it before the code under test runs, never while other
// threads read the version.
#pragma once

#include <string>
#include <string_view>

#include "internal/buildinfo/buildinfo.h"

namespace klev::buildinfo::testing {

class ScopedVersion {
 public:
  explicit ScopedVersion(std::string_view version);
  ~ScopedVersion();
  ScopedVersion(const ScopedVersion&) = delete;
  ScopedVersion& operator=(const ScopedVersion&) = delete;

 private:
  std::string old_;
};

}  // namespace klev::buildinfo::testing
