// Whether this machine can run the agent: a short list of named checks (the
// kernel is recent enough; a TPM answers and can really create, attest and
// delete keys), each with a description and, when it failed, its error. The
// `doctor` command prints the failures and the TPM check's description.
//
//   for (const auto& r : preflight::Check(ctx, {preflight::WithTPMDevice(dev)}))
//     if (r.Error()) lines.push_back(r.Error().Message());
//
// The checks leave nothing behind: every key they make is deleted again and
// their key records live in a fresh folder of the temporary directory
// ($TMPDIR), removed when the check ends. Check is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/tpm/tpm.h"

namespace klev::preflight {

inline constexpr std::string_view kOSVersionCheck = "OS Version";
inline constexpr std::string_view kTPMCheck = "Trusted Platform Module";

class CheckResult {
 public:
  CheckResult(std::string name, std::string description, base::Error err)
      : name_(std::move(name)), description_(std::move(description)), err_(std::move(err)) {}
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  // None when the check passed.
  const base::Error& Error() const { return err_; }

 private:
  std::string name_;
  std::string description_;
  base::Error err_;
};

struct options {
  std::string tpmDevice;
};
using Option = std::function<void(options&)>;

// The TPM device to check; empty lets the check look for one.
Option WithTPMDevice(std::string device);

// Runs every check at once, each as a task of its own, and returns one
// result per check in the order the checks finished. Never fails as a
// whole; it returns when every check has ended.
std::vector<CheckResult> Check(const base::Context& ctx, const std::vector<Option>& opts = {});

// A kernel release (major, minor, patch) and whether it meets a minimum.
struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};
bool AtLeast(const Version& v, const Version& minimum);
// The numbers at the start of a `uname` release ("6.1.0-18-amd64" gives
// 6, 1, 0); missing numbers are 0.
Version ParseRelease(std::string_view release);
// The version check for a given release: none when it is 5.10 or later.
base::Error checkVersion(const Version& v);
// The TPM check on a device (empty: look for one); sets *description.
base::Error checkTPM(const base::Context& ctx, const std::string& device, std::string* description);
// Its two tests on an open handle: a plain key, then an AK with a key it
// attests; everything made is deleted again.
base::Error checkTPMKeyCreateAndDelete(const base::Context& ctx, tpm::TPM& t);
base::Error checkTPMAKCreateAndDelete(const base::Context& ctx, tpm::TPM& t);

}  // namespace klev::preflight
