// The TPM handle: the one way the rest of the agent reaches the TPM. A
// handle never holds the TPM open between operations: each operation opens
// the device under the handle's lock, does its work and closes it again.
// (On the platform route the provider's context of the TPM services stays
// open between them; the TPM itself is reached for each operation.)
// An operation that calls another operation of the same handle hands it a
// context carrying the nested-call mark (internalCall), and the inner call
// then works on the device the outer one has open, without locking.
//
// The handle reaches the TPM in attestation-library mode (the attestation
// library's TPM, over the handle's command channel when there is one) or in
// raw device mode (a command stream to the device, for operations that
// send TPM commands themselves).
//
//   KLEV_ASSIGN_OR_RETURN(auto t, tpm::New({tpm::WithDeviceName(setting)}));
//   KLEV_ASSIGN_OR_RETURN(tpm::Info info, t->Info(ctx));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "attest/attest.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "crypto/tpm/ek.h"
#include "crypto/tpm/info.h"
#include "crypto/tpm/simulator/simulator.h"
#include "crypto/tpm/storage/storage.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpm {

class AK;
class Key;
class signer;
struct CreateAKConfig;
struct CreateKeyConfig;
struct AttestKeyConfig;

using Bytes = std::vector<uint8_t>;

// A caller-supplied TPM 2.0 transport with the platform's event log: the
// attestation library's command channel.
using CommandChannel = attest::CommandChannelTPM20;

// The key store's no-storage error, the same value.
inline const base::Error& ErrNoStorageConfigured = storage::ErrNoStorageConfigured;

// What the options fill.
struct Options {
  std::string deviceName;
  attest::OpenConfig attestConfig{.TPMVersion = attest::TPMVersion::k20};
  std::shared_ptr<simulator::Simulator> simulator;
  std::shared_ptr<CommandChannel> commandChannel;
  std::shared_ptr<storage::TPMStore> store = std::make_shared<storage::FeedthroughStore>(nullptr);
  DownloaderConfig downloader;
  std::optional<tpm::Capabilities> caps;
};

using NewTPMOption = std::function<base::Error(Options&)>;

// The device: a path ("/dev/tpmrm0", the default), the path of a software
// TPM's socket, or a TCTI configuration ("swtpm:path=/run/x/sock",
// "mssim:host=127.0.0.1,port=2321"). An empty name changes nothing.
NewTPMOption WithDeviceName(std::string name);
// The key store; none means a pass-through store with nothing behind it.
NewTPMOption WithStore(std::shared_ptr<storage::TPMStore> store);
NewTPMOption WithDisableDownload();
// The roots that EK certificate downloads trust; none means the system's.
NewTPMOption WithEKCertificateRoots(std::shared_ptr<const tlsutil::CertPool> roots);
NewTPMOption WithSimulator(std::shared_ptr<simulator::Simulator> sim);
// A channel is closed after every operation and must accept commands again
// after that.
NewTPMOption WithCommandChannel(std::shared_ptr<CommandChannel> channel);
NewTPMOption WithCapabilities(tpm::Capabilities caps);

// What an operation that opens the TPM gives back: its value, its error, or
// both. A value whose operation succeeded but whose closing of the TPM then
// failed comes together with the close error; an operation that failed
// gives only its own error. ok() is false whenever there is an error, so
// KLEV_ASSIGN_OR_RETURN treats a close error as a failure; a caller that
// can use the value all the same checks has_value().
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT
  Outcome(base::Error error) : error_(std::move(error)) {}  // NOLINT
  Outcome(T value, base::Error closeError)
      : value_(std::move(value)), error_(std::move(closeError)) {}
  Outcome(base::Result<T> r) {  // NOLINT
    if (r.ok())
      value_ = std::move(r).value();
    else
      error_ = r.error();
  }

  bool ok() const { return !error_; }
  bool has_value() const { return value_.has_value(); }
  const base::Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  base::Error error_;
};

// The nested-call mark.
base::Context internalCall(const base::Context& ctx);
bool isInternalCall(const base::Context& ctx);

class TPM : public std::enable_shared_from_this<TPM> {
 public:
  // Builds a handle; the TPM is not touched.
  static base::Result<std::shared_ptr<TPM>> New(const std::vector<NewTPMOption>& opts = {});
  ~TPM();
  TPM(const TPM&) = delete;
  TPM& operator=(const TPM&) = delete;

  // Information about the TPM; read once per handle.
  base::Result<tpm::Info> Info(const base::Context& ctx);
  // The algorithms the TPM implements; read once per handle.
  base::Result<tpm::Capabilities> GetCapabilities(const base::Context& ctx);
  // Exactly size random bytes from one TPM answer, or a
  // ShortRandomReadError.
  base::Result<Bytes> GenerateRandom(const base::Context& ctx, uint16_t size);
  // A reader of TPM random bytes that opens the TPM for every read.
  base::Result<std::unique_ptr<base::Reader>> RandomReader();
  // Whether the TPM information can be read.
  base::Error Available();
  // The TPM's endorsement keys, each with its certificate: the TPM's own,
  // else one downloaded from the vendor's service when the TPM names one
  // (unless downloads are disabled). Read once per handle; a failure
  // caches nothing. Downloads run after the TPM is closed.
  base::Result<std::vector<EK>> GetEKs(const base::Context& ctx);

  // The open/close protocol for this package's operations: opens the TPM in
  // attestation-library mode with the key scope, runs fn with a context
  // that carries the nested-call mark, and closes it on every way out. The
  // result is fn's error, else the close error. An open failure reads
  // "failed opening TPM: ...".
  base::Error RunAttest(const base::Context& ctx, bool machineKey,
                        const std::function<base::Error(const base::Context&, attest::TPM&)>& fn);
  // The same in raw device mode, with the command stream.
  base::Error RunRaw(const base::Context& ctx, bool machineKey,
                     const std::function<base::Error(const base::Context&, tpm2::Transport&)>& fn);

  // Attestation keys (ak.cc). Errors of this package: ErrNotFound,
  // ErrExists, PartialDeleteError (ak.h).
  Outcome<std::shared_ptr<AK>> CreateAK(const base::Context& ctx, const std::string& name);
  Outcome<std::shared_ptr<AK>> CreateAKWithConfig(const base::Context& ctx,
                                                  const std::string& name,
                                                  const CreateAKConfig& config);
  Outcome<std::shared_ptr<AK>> GetAK(const base::Context& ctx, const std::string& name);
  Outcome<std::shared_ptr<AK>> GetAKByPermanentIdentifier(const base::Context& ctx,
                                                          const std::string& permanentID);
  Outcome<std::vector<std::shared_ptr<AK>>> ListAKs(const base::Context& ctx);
  base::Error DeleteAK(const base::Context& ctx, const std::string& name);

  // Application keys (key.cc).
  Outcome<std::shared_ptr<Key>> CreateKey(const base::Context& ctx, const std::string& name,
                                          const CreateKeyConfig& config);
  Outcome<std::shared_ptr<Key>> AttestKey(const base::Context& ctx, const std::string& akName,
                                          const std::string& name, const AttestKeyConfig& config);
  Outcome<std::shared_ptr<Key>> GetKey(const base::Context& ctx, const std::string& name);
  Outcome<std::vector<std::shared_ptr<Key>>> ListKeys(const base::Context& ctx);
  Outcome<std::vector<std::shared_ptr<Key>>> GetKeysAttestedBy(const base::Context& ctx,
                                                               const std::string& akName);
  base::Error DeleteKey(const base::Context& ctx, const std::string& name);

  // A signer for a recorded key (signer.cc); it opens the TPM for every
  // signature.
  Outcome<std::shared_ptr<signer>> GetSigner(const base::Context& ctx, const std::string& name);

  // Whether attestation-library mode reaches the TPM through the command
  // backend (a socket TPM, a caller's channel or a simulator) rather than
  // the platform backend; known once the TPM was first opened.
  bool usesCommandBackend() const { return attestConfig_.CommandChannel != nullptr; }

  storage::TPMStore& store() const { return *store_; }
  const std::string& deviceName() const { return deviceName_; }
  const DownloaderConfig& downloader() const { return downloader_; }

  // The Intel service wants no bare "=" in the last path element; other
  // URLs are returned as parsed. Reads Info nested in the open operation.
  base::Result<x509::URL> prepareEKCertificateURL(const base::Context& ctx,
                                                  const std::string& url);
  // The steps of GetEKs inside the open operation: the count limit, then
  // the URL of each EK that needs a download.
  base::Result<std::vector<preparedEK>> prepareEKs(const base::Context& ctx,
                                                   const std::vector<attest::EK>& eks);
  // The steps after the TPM is closed: the downloads.
  base::Result<std::vector<EK>> fetchEKs(const base::Context& ctx,
                                         const std::vector<preparedEK>& eks);

 private:
  explicit TPM(Options options);
  base::Error open(const base::Context& ctx, bool machineKey, bool raw, bool& nested);
  base::Error close(bool nested);
  base::Error initializeCommandChannel();
  base::Error run(const base::Context& ctx, bool machineKey, bool raw,
                  const std::function<base::Error(const base::Context&)>& fn);

  std::string deviceName_;
  attest::OpenConfig attestConfig_;
  std::unique_ptr<attest::TPM> attestTPM_;
  std::shared_ptr<tpm2::Transport> rwc_;
  // On the platform route, a TPM-services context held from open to close;
  // attestTPM_ stays open between operations there, for the key scope of
  // platformMachineKey_, unless an operation failed (platformFailed_).
  std::unique_ptr<tpm2::Transport> platformHold_;
  bool platformMachineKey_ = false;
  bool platformFailed_ = false;
  // Held from a successful open to the matching close; owner_ names the
  // thread that holds it, so that a nested call is recognised and a call
  // that would wait for its own operation is refused.
  std::mutex lock_;
  std::atomic<std::thread::id> owner_{};
  std::shared_ptr<storage::TPMStore> store_;
  std::shared_ptr<simulator::Simulator> simulator_;
  std::shared_ptr<CommandChannel> commandChannel_;
  DownloaderConfig downloader_;
  Options options_;
  // Whether the command-channel set-up has found the handle's route; until
  // then every open runs it again.
  bool channelReady_ = false;
  // The TCTI configuration of the socket found, for raw device mode.
  std::string socketConfig_;
  // The caches are read before the handle's lock is taken, so they have a
  // lock of their own.
  std::mutex cacheMu_;
  std::optional<tpm::Info> info_;
  std::optional<tpm::Capabilities> caps_;
  std::optional<std::vector<EK>> eks_;
  std::shared_ptr<EKCertificateDownloader> ekDownloader_;
};

}  // namespace klev::tpm
