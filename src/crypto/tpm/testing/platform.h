// Points the platform layers at a software TPM and at a test's folders: the
// setting KLEV_PLATFORM_TPM_DEVICE at the TPM's socket, and ProgramData
// and LocalAppData (where the key and certificate stores live) at folders
// below dir. The previous values come back when the value goes.
//
//   auto tpm = tpmtest::Swtpm::Start({});
//   tpmtest::PlatformEnvironment env(**tpm, (*tpm)->Dir() / "platform");
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "crypto/tpm/testing/swtpm.h"

namespace klev::tpmtest {

class PlatformEnvironment {
 public:
  PlatformEnvironment(const Swtpm& tpm, const std::filesystem::path& dir);
  ~PlatformEnvironment();
  PlatformEnvironment(const PlatformEnvironment&) = delete;
  PlatformEnvironment& operator=(const PlatformEnvironment&) = delete;

  std::filesystem::path ProgramData() const { return dir_ / "programdata"; }
  std::filesystem::path LocalAppData() const { return dir_ / "localappdata"; }

 private:
  void Set(const char* name, const std::string& value);

  std::filesystem::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points the platform's TPM setting at a device that does not exist, so that
// a test sees a machine without a TPM whatever the machine has. The
// previous value comes back when the value goes.
class NoPlatformTPM {
 public:
  NoPlatformTPM();
  ~NoPlatformTPM();
  NoPlatformTPM(const NoPlatformTPM&) = delete;
  NoPlatformTPM& operator=(const NoPlatformTPM&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace klev::tpmtest
