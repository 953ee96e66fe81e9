/*
 * Opens a TPM connection through the tpm2-tss loader and wraps it as a Transport. A device setting
 * goes through TCTIConfig to become a configuration string, which OpenTCTI hands to the loader;
 * the resulting context belongs to a TCTITransport, and Guard gets that transport before the
 * caller does.
 */
#include "crypto/tpm/tpm2/tcti.h"

#include <sys/stat.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>

#include "base/format.h"
#include "crypto/tpm/tpm2/leftovers.h"

namespace klev::tpm2 {

namespace {

// The largest response a TPM sends (TPM2_MAX_COMMAND_SIZE of tpm2-tss).
constexpr size_t kMaxResponse = 4096;

class TCTITransport final : public Transport {
 public:
  TCTITransport(std::string config, TSS2_TCTI_CONTEXT* ctx)
      : config_(std::move(config)), ctx_(ctx) {}
  ~TCTITransport() override { Close(); }

  // One command is a send followed by a blocking receive on the same context, so calls must not
  // overlap.
  base::Result<Bytes> Submit(std::span<const uint8_t> command) override {
    if (!ctx_) return base::Errorf("TCTI %q is closed", config_);
    TSS2_RC rc = Tss2_Tcti_Transmit(ctx_, command.size(), command.data());
    if (rc != TSS2_RC_SUCCESS)
      return base::Errorf("failed sending TPM command: %s", Tss2_RC_Decode(rc));
    Bytes response(kMaxResponse);
    // Goes in as the buffer's capacity and comes back as the response's length.
    size_t size = response.size();
    rc = Tss2_Tcti_Receive(ctx_, &size, response.data(), TSS2_TCTI_TIMEOUT_BLOCK);
    if (rc != TSS2_RC_SUCCESS)
      return base::Errorf("failed receiving TPM response: %s", Tss2_RC_Decode(rc));
    response.resize(size);
    return response;
  }

  base::Error Close() override {
    // Clearing the pointer makes a second Close, including the destructor's, do nothing, and makes
    // a later Submit return an error.
    if (ctx_) Tss2_TctiLdr_Finalize(&ctx_);
    ctx_ = nullptr;
    return {};
  }

 private:
  std::string config_;
  TSS2_TCTI_CONTEXT* ctx_;
};

// A path that stat cannot reach counts as no socket, so TCTIConfig treats it as a device.
bool IsSocketPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string TCTIConfig(std::string_view device) {
  // Must come first, since front() needs a non-empty string. An empty setting thus becomes
  // "device:/dev/tpmrm0", unless that path is a socket.
  if (device.empty()) device = kDefaultDevice;
  if (device.front() == '/' || device.starts_with("./")) {
    std::string path(device);
    if (IsSocketPath(path)) return "swtpm:path=" + path;
    return "device:" + path;
  }
  return std::string(device);
}

bool IsSocketTCTI(std::string_view config) {
  // Without a colon, find gives npos and the whole string is the name, so plain "swtpm" matches as
  // "swtpm:path=/run/x/sock" does.
  std::string_view name = config.substr(0, config.find(':'));
  return name == "swtpm" || name == "mssim" || name == "libtss2-tcti-swtpm.so.0" ||
         name == "libtss2-tcti-mssim.so.0";
}

base::Result<std::unique_ptr<Transport>> OpenTCTI(std::string_view config) {
  std::string conf(config);
  TSS2_TCTI_CONTEXT* ctx = nullptr;
  TSS2_RC rc = Tss2_TctiLdr_Initialize(conf.c_str(), &ctx);
  if (rc != TSS2_RC_SUCCESS || !ctx)
    return base::Errorf("failed opening TCTI %q: %s", conf, Tss2_RC_Decode(rc));
  return Guard(conf, std::unique_ptr<Transport>(new TCTITransport(conf, ctx)));
}

// The final 0 tells setenv to keep a value the user has already set.
void MuteLibraryLog() { ::setenv("TSS2_LOG", "all+NONE", 0); }

}  // namespace klev::tpm2
