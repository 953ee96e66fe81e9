/*
 * Redirects the platform layers through environment variables for the lifetime of an object. Set
 * saves each old value before overwriting it, and the destructors put the values back, so nested
 * objects must go in reverse order of creation. The environment belongs to the whole process, so
 * other threads should not read or change it meanwhile.
 */
#include "crypto/tpm/testing/platform.h"

#include <cstdlib>

namespace klev::tpmtest {

PlatformEnvironment::PlatformEnvironment(const Swtpm& tpm, const std::filesystem::path& dir)
    : dir_(dir) {
  std::filesystem::create_directories(ProgramData());
  std::filesystem::create_directories(LocalAppData());
  Set("KLEV_PLATFORM_TPM_DEVICE", tpm.SocketPath().string());
  Set("PROGRAMDATA", ProgramData().string());
  Set("LOCALAPPDATA", LocalAppData().string());
}

PlatformEnvironment::~PlatformEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void PlatformEnvironment::Set(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  // nullopt records a variable that was not set, so it is unset again rather than left empty.
  // emplace keeps the first value saved if a name is set twice.
  saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name, value.c_str(), 1);
}

NoPlatformTPM::NoPlatformTPM() {
  if (const char* old = std::getenv("KLEV_PLATFORM_TPM_DEVICE")) saved_ = old;
  ::setenv("KLEV_PLATFORM_TPM_DEVICE", "/nonexistent/tpmrm0", 1);
}

NoPlatformTPM::~NoPlatformTPM() {
  if (saved_)
    ::setenv("KLEV_PLATFORM_TPM_DEVICE", saved_->c_str(), 1);
  else
    ::unsetenv("KLEV_PLATFORM_TPM_DEVICE");
}

}  // namespace klev::tpmtest
