// TPM services with the platform's calls: what TPM the machine has,
// contexts that submit raw TPM 2.0 commands, and the firmware's event log.
//
//   TBS_CONTEXT_PARAMS2 params{TPM_VERSION_20, TBS_CONTEXT_PARAMS2::kIncludeTPM20};
//   TBS_HCONTEXT ctx = 0;
//   if (Tbsi_Context_Create(&params, &ctx) != TBS_SUCCESS) ...
//   uint32_t size = sizeof response;
//   Tbsip_Submit_Command(ctx, TBS_COMMAND_LOCALITY_ZERO, TBS_COMMAND_PRIORITY_NORMAL,
//                        command, command_size, response, &size);
//   Tbsip_Context_Close(ctx);
//
// The process reaches one TPM, whatever a caller names: the device that
// SetDevice chose (a command's --tpm-device), else the setting
// KLEV_PLATFORM_TPM_DEVICE, both read when a context is made: a device
// ("/dev/tpmrm0" when neither names one), the UNIX socket of a software
// TPM, or a TCTI configuration ("swtpm:path=/run/x/sock").
//
// On the kernel's resource manager (a "tpmrm" device, or a TCTI that is
// neither a device nor a socket) every context is a connection of its own,
// and the kernel keeps the contexts' objects apart. On a TPM without one
// (a software TPM's socket, "/dev/tpm0") the process's contexts share one
// connection under a lock; each context records the transient objects and
// sessions that its commands created, drops those that it flushed or that
// ended, and flushes the rest when it is closed. That connection is opened
// for each batch of commands and closed after it, so other programs reach
// the TPM between operations. A Batch keeps the TPM for one operation's
// commands; a command outside a Batch is a batch of its own.
//
// Every call is safe from any thread. Calls on one context are serialised;
// on a shared TPM, all contexts' batches are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/tpm/tpm2/transport.h"

namespace klev::tbs {

using TBS_RESULT = uint32_t;
using TBS_HCONTEXT = uintptr_t;

inline constexpr TBS_RESULT TBS_SUCCESS = 0;
inline constexpr TBS_RESULT TBS_E_INTERNAL_ERROR = 0x80284001;
inline constexpr TBS_RESULT TBS_E_BAD_PARAMETER = 0x80284002;
inline constexpr TBS_RESULT TBS_E_INVALID_OUTPUT_POINTER = 0x80284003;
inline constexpr TBS_RESULT TBS_E_INVALID_CONTEXT = 0x80284004;
inline constexpr TBS_RESULT TBS_E_INSUFFICIENT_BUFFER = 0x80284005;
inline constexpr TBS_RESULT TBS_E_IOERROR = 0x80284006;
inline constexpr TBS_RESULT TBS_E_INVALID_CONTEXT_PARAM = 0x80284007;
inline constexpr TBS_RESULT TBS_E_BUFFER_TOO_LARGE = 0x8028400E;
inline constexpr TBS_RESULT TBS_E_TPM_NOT_FOUND = 0x8028400F;
inline constexpr TBS_RESULT TBS_E_NO_EVENT_LOG = 0x80284011;
inline constexpr TBS_RESULT TBS_E_ACCESS_DENIED = 0x80284012;

inline constexpr uint32_t TPM_VERSION_12 = 1;
inline constexpr uint32_t TPM_VERSION_20 = 2;

// Interface types of the device information.
inline constexpr uint32_t TPM_IFTYPE_UNKNOWN = 0;
inline constexpr uint32_t TPM_IFTYPE_HW = 3;        // a device of the kernel
inline constexpr uint32_t TPM_IFTYPE_EMULATOR = 4;  // a software TPM

inline constexpr uint32_t TBS_COMMAND_LOCALITY_ZERO = 0;
inline constexpr uint32_t TBS_COMMAND_PRIORITY_LOW = 100;
inline constexpr uint32_t TBS_COMMAND_PRIORITY_NORMAL = 200;
inline constexpr uint32_t TBS_COMMAND_PRIORITY_HIGH = 300;
inline constexpr uint32_t TBS_COMMAND_PRIORITY_SYSTEM = 400;

// The largest command or response.
inline constexpr uint32_t kMaxCommandSize = 4096;

struct TPM_DEVICE_INFO {
  uint32_t structVersion;  // 1
  uint32_t tpmVersion;     // TPM_VERSION_20
  uint32_t tpmInterfaceType;
  uint32_t tpmImpRevision;  // 0: not known here
};

// Version 1 asks for a TPM 1.2 only; version 2 says with its flags which
// TPM versions the caller speaks.
struct TBS_CONTEXT_PARAMS {
  uint32_t version;
};
struct TBS_CONTEXT_PARAMS2 {
  static constexpr uint32_t kRequestRaw = 0x1;
  static constexpr uint32_t kIncludeTPM12 = 0x2;
  static constexpr uint32_t kIncludeTPM20 = 0x4;
  uint32_t version;
  uint32_t flags;
};

// The machine's TPM. TBS_E_TPM_NOT_FOUND when there is none, when it cannot
// be reached, or when the kernel reports a TPM 1.2 (which nothing here
// speaks). A size smaller than the record: TBS_E_BAD_PARAMETER.
TBS_RESULT Tbsi_GetDeviceInfo(uint32_t size, void* info);

// params points to a TBS_CONTEXT_PARAMS or TBS_CONTEXT_PARAMS2, told apart
// by its version. The TPM must be reachable now: TBS_E_TPM_NOT_FOUND.
TBS_RESULT Tbsi_Context_Create(const TBS_CONTEXT_PARAMS* params, TBS_HCONTEXT* context);
// Flushes what the context left in a shared TPM, then frees it.
TBS_RESULT Tbsip_Context_Close(TBS_HCONTEXT context);

// Sends one command and waits for its response. A response longer than
// *result_size answers TBS_E_INSUFFICIENT_BUFFER and is lost; a TPM that
// does not answer, TBS_E_IOERROR.
TBS_RESULT Tbsip_Submit_Command(TBS_HCONTEXT context, uint32_t locality, uint32_t priority,
                                const uint8_t* command, uint32_t command_size, uint8_t* result,
                                uint32_t* result_size);

// The TCG event log the firmware left (binary_bios_measurements in
// securityfs), in the two-call protocol: no buffer gives its size; a
// smaller one answers TBS_E_INSUFFICIENT_BUFFER with the size. No log (a
// software TPM has none): TBS_E_NO_EVENT_LOG.
TBS_RESULT Tbsi_Get_TCG_Log(TBS_HCONTEXT context, uint8_t* output, uint32_t* output_size);

// Keeps the TPM of a context for the commands of one operation (see
// above); batches nest. A context that is not open makes it do nothing.
class Batch {
 public:
  explicit Batch(TBS_HCONTEXT context);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  std::shared_ptr<void> held_;
};

// The command layer's transport over a context: Submit is
// Tbsip_Submit_Command at normal priority; Close does nothing (the context
// belongs to whoever made it).
class ContextTransport final : public tpm2::Transport {
 public:
  explicit ContextTransport(TBS_HCONTEXT context) : context_(context) {}
  base::Result<tpm2::Bytes> Submit(std::span<const uint8_t> command) override;
  base::Error Close() override { return {}; }

 private:
  TBS_HCONTEXT context_;
};

// Names the process's TPM over KLEV_PLATFORM_TPM_DEVICE, so that the TPM a
// command was told to use is the one of every layer; empty gives the choice
// back to the setting. Contexts already made keep their TPM. Returns the
// choice it replaced.
std::string SetDevice(std::string device);
// The TPM that a context made now would reach, as named ("/dev/tpmrm0"
// when nothing names one).
std::string DeviceName();

// The text of a TBS_E code ("TBS_E_TPM_NOT_FOUND"), or "0x%08X".
std::string ResultName(TBS_RESULT result);

// Where the kernel's files are read; tests point them at folders of their
// own. Defaults "/sys" and "/sys/kernel/security".
void SetSystemRoots(std::string sysfs, std::string securityfs);

}  // namespace klev::tbs
