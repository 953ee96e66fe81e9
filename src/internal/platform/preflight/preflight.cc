/*
 * Finds out whether the machine can run the agent, by its kernel version and by using its TPM.
 * Check runs both tests as tasks of one group, and each adds a CheckResult to a shared list under
 * a mutex. A failed test is told in its result, not as an error of its task. The TPM test resolves
 * the device, connects with a key store in a throwaway folder, and then makes and deletes a plain
 * key, an attestation key and a key attested by it.
 */
#include "internal/platform/preflight/preflight.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/format.h"
#include "base/task.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/keymanager.h"

namespace klev::preflight {

namespace fs = std::filesystem;

namespace {

// The messages in checkVersion and Check spell this version out, so they must be changed along
// with it.
constexpr Version kMinimum{5, 10, 0};

// A folder of the temporary directory, removed with everything in it when
// the value goes.
class ephemeralDir {
 public:
  static base::Result<std::unique_ptr<ephemeralDir>> Make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return base::Errorf("%s", ec.message());
    std::string tmpl = (base / "klev-preflight-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so from here on tmpl is the path of the
    // new folder.
    if (!::mkdtemp(tmpl.data())) return base::Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno));
    return std::unique_ptr<ephemeralDir>(new ephemeralDir(tmpl));
  }
  ~ephemeralDir() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do; what cannot be removed stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ephemeralDir(const ephemeralDir&) = delete;
  ephemeralDir& operator=(const ephemeralDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit ephemeralDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct keyAttempt {
  std::string algorithm;
  int size;
};
// RSA keys below 2048 bits are refused by the TPM layer, so the fallback
// is the smallest size it takes.
const keyAttempt kAttempts[] = {{"ECDSA", 256}, {"RSA", 2048}};

// A key made by the first attempt the TPM takes. name is set whenever a
// key exists, also one whose creation reported an error after the TPM made
// it (it must be deleted all the same); err is the last attempt's error
// when no attempt succeeded.
struct madeKey {
  std::string name;
  base::Error err;
};

madeKey createFirstAccepted(
    const std::function<tpm::Outcome<std::shared_ptr<tpm::Key>>(const keyAttempt&)>& create) {
  madeKey made;
  for (const keyAttempt& a : kAttempts) {
    auto key = create(a);
    // An outcome can hold a key and an error together, so the name is taken before the error is
    // looked at.
    if (key.has_value() && *key) made.name = (*key)->Name();
    if (key.ok()) {
      made.err = {};
      return made;
    }
    made.err = key.error();
    // A key exists despite the error. Another attempt could overwrite its name, and the caller
    // could then no longer delete it.
    if (!made.name.empty()) return made;
  }
  return made;
}

std::string tpmDescription(const std::string& device, platform::TPMDeviceKind kind) {
  // Asked first, because a software TPM has a path too and would otherwise be described as a
  // device.
  if (kind == platform::TPMDeviceSoftware)
    return base::Sprintf("using software TPM (swtpm) at %s", device);
  if (device.empty()) return "using hardware TPM";
  return base::Sprintf("using TPM device %s", device);
}

}  // namespace

base::Error checkTPMKeyCreateAndDelete(const base::Context& ctx, tpm::TPM& t) {
  madeKey made = createFirstAccepted([&](const keyAttempt& a) {
    return t.CreateKey(ctx, "", {.Algorithm = a.algorithm, .Size = a.size});
  });
  // Without a name no attempt left a key behind, so there is nothing to delete.
  if (made.name.empty()) return base::Errorf("failed creating ephemeral TPM key: %w", made.err);
  // Deletes before looking at made.err, so that a key whose creation reported an error is removed
  // too. If the deletion fails as well, its error is the one returned.
  base::Error del = t.DeleteKey(ctx, made.name);
  if (del) return base::Errorf("failed deleting ephemeral TPM key: %w", del);
  if (made.err) return base::Errorf("failed creating ephemeral TPM key: %w", made.err);
  return {};
}

// Once the attestation key exists, errors are collected instead of returned at once, so that both
// deletions are tried whatever failed before. The attested key goes first, then the key that
// attested it.
base::Error checkTPMAKCreateAndDelete(const base::Context& ctx, tpm::TPM& t) {
  auto ak = t.CreateAKWithConfig(ctx, "", {});
  std::string akName;
  if (ak.has_value() && *ak) akName = (*ak)->Name();
  if (!ak.ok()) {
    base::Error err = base::Errorf("failed creating ephemeral TPM attestation key: %w", ak.error());
    // Made but not closed cleanly: still removed.
    if (!akName.empty()) (void)t.DeleteAK(ctx, akName);
    return err;
  }
  madeKey made = createFirstAccepted([&](const keyAttempt& a) {
    return t.AttestKey(ctx, akName, "", {.Algorithm = a.algorithm, .Size = a.size});
  });
  base::Error err;
  if (made.err) err = base::Errorf("failed creating ephemeral attested TPM key: %w", made.err);
  if (!made.name.empty()) {
    base::Error del = t.DeleteKey(ctx, made.name);
    if (del) err = base::Join(err, base::Errorf("failed deleting ephemeral attested TPM key: %w", del));
  }
  base::Error del = t.DeleteAK(ctx, akName);
  if (del)
    err = base::Join(err, base::Errorf("failed deleting ephemeral TPM attestation key: %w", del));
  return err;
}

Option WithTPMDevice(std::string device) {
  return [device = std::move(device)](options& o) { o.tpmDevice = device; };
}

// The first part that differs decides: 6.1.0 passes against 5.10.0 although 1 is less than 10, and
// 5.9.200 fails at the minor number. Equal versions pass.
bool AtLeast(const Version& v, const Version& m) {
  if (v.major != m.major) return v.major > m.major;
  if (v.minor != m.minor) return v.minor > m.minor;
  return v.patch >= m.patch;
}

// Reads up to three numbers separated by dots and stops at the first other character; parts not
// reached stay 0. "5.15.0-91-generic" gives 5.15.0, "6.1" gives 6.1.0, and a text that starts with
// no digit gives 0.0.0.
Version ParseRelease(std::string_view release) {
  unsigned parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    unsigned value = 0;
    bool digits = false;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      // A number too large for the field is taken as the largest one.
      unsigned d = static_cast<unsigned>(release[i] - '0');
      // The test comes before the multiplication, which would wrap around. With value 429496729
      // the digit 5 still fits and gives 4294967295, while 6 gives the largest value, which
      // further digits leave unchanged.
      value = value > (0xFFFFFFFFu - d) / 10 ? 0xFFFFFFFFu : value * 10 + d;
      digits = true;
      ++i;
    }
    if (!digits) break;
    parts[n] = value;
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return {parts[0], parts[1], parts[2]};
}

base::Error checkVersion(const Version& v) {
  if (AtLeast(v, kMinimum)) return {};
  return base::Errorf("Linux version %d.%d.%d is not supported; minimum required is 5.10.0", v.major,
                      v.minor, v.patch);
}

// Sets description only once a device is found; until then the caller's text stands.
base::Error checkTPM(const base::Context& ctx, const std::string& device, std::string* description) {
  auto [resolved, kind] = platform::ResolveTPMDevice(device);
  if (kind == platform::TPMDeviceNone) {
    // A configured device is named in the error; without one, the error lists the sockets that
    // were probed.
    if (!device.empty())
      return base::Errorf("no TPM available: the configured TPM device %q could not be opened",
                          device);
    std::string probed;
    for (const std::string& p : platform::SwtpmSocketPaths())
      probed += (probed.empty() ? "" : ", ") + p;
    return base::Errorf(
        "no TPM available: neither a hardware TPM nor a software TPM (swtpm) socket could be "
        "opened (probed sockets: %s)",
        probed);
  }
  *description = tpmDescription(resolved, kind);

  // Declared before the TPM, so it is destroyed after it: the store's folder is still there while
  // the connection closes.
  auto dir = ephemeralDir::Make();
  if (!dir.ok()) return base::Errorf("failed creating ephemeral directory: %w", dir.error());

  auto t = tpm::TPM::New({tpm::WithDeviceName(resolved),
                          tpm::WithStore(storage::NewDirstore((*dir)->path()))});
  if (!t.ok())
    return base::Errorf("failed initializing TPM connection (device %q): %w", resolved, t.error());
  // Makes the TPM answer once before any key is made, so that a dead connection is reported as
  // such and not as a failed key creation.
  if (auto info = (*t)->Info(base::Background()); !info.ok())
    return base::Errorf("failed initializing TPM connection (device %q): %w", resolved,
                        info.error());

  base::Error keyErr = checkTPMKeyCreateAndDelete(ctx, **t);
  // Runs even if the plain key failed, so one result can tell both errors.
  base::Error akErr = checkTPMAKCreateAndDelete(ctx, **t);
  return base::Join(keyErr, akErr);
}

std::vector<CheckResult> Check(const base::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);

  // The tasks hold the mutex and the list by reference, so both are declared outside the block in
  // which the group lives and is waited for.
  std::mutex mu;
  std::vector<CheckResult> results;
  // The tasks add their results as they finish, so the order of the list can change from run to
  // run.
  auto add = [&](CheckResult r) {
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
  };

  {
    base::TaskGroup group(ctx);
    group.Go([&](const base::Context&) -> base::Error {
      struct utsname u {};
      Version v;
      if (::uname(&u) == 0) v = ParseRelease(u.release);
      add(CheckResult(std::string(kOSVersionCheck), "Linux 5.10 or later is required",
                      checkVersion(v)));
      return {};
    });
    group.Go([&](const base::Context&) -> base::Error {
      std::string description = "The Trusted Platform Module is used to protect cryptographic keys";
      base::Error err = checkTPM(ctx, o.tpmDevice, &description);
      add(CheckResult(std::string(kTPMCheck), description, err));
      return {};
    });
    (void)group.Wait();
  }
  std::lock_guard lock(mu);
  return results;
}

}  // namespace klev::preflight
