#include "crypto/tpm/tpm.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "crypto/tpm/internal/open/open.h"
#include "crypto/tpm/internal/socket/socket.h"
#include "crypto/tpm/tpm2/tcti.h"

namespace klev::tpm {

namespace {

const base::ContextKey<bool> kInternalCall{"tpm.internalCall"};

// A path outside /dev that names nothing: no device of the platform's.
bool namesMissingPath(const std::string& device) {
  if (!device.starts_with("/") && !device.starts_with("./")) return false;
  if (device.starts_with("/dev/")) return false;
  struct stat st {};
  return ::lstat(device.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

base::Context internalCall(const base::Context& ctx) {
  return base::WithValue(ctx, kInternalCall, true);
}

bool isInternalCall(const base::Context& ctx) {
  const bool* v = ctx.Value(kInternalCall);
  return v && *v;
}

NewTPMOption WithDeviceName(std::string name) {
  return [name = std::move(name)](Options& o) -> base::Error {
    if (!name.empty()) o.deviceName = name;
    return {};
  };
}

NewTPMOption WithStore(std::shared_ptr<storage::TPMStore> store) {
  return [store = std::move(store)](Options& o) -> base::Error {
    o.store = store ? store : storage::BlackHole();
    return {};
  };
}

NewTPMOption WithDisableDownload() {
  return [](Options& o) -> base::Error {
    o.downloader.enabled = false;
    return {};
  };
}

NewTPMOption WithEKCertificateRoots(std::shared_ptr<const tlsutil::CertPool> roots) {
  return [roots = std::move(roots)](Options& o) -> base::Error {
    o.downloader.roots = roots;
    return {};
  };
}

NewTPMOption WithSimulator(std::shared_ptr<simulator::Simulator> sim) {
  return [sim = std::move(sim)](Options& o) -> base::Error {
    o.simulator = sim;
    return {};
  };
}

NewTPMOption WithCommandChannel(std::shared_ptr<CommandChannel> channel) {
  return [channel = std::move(channel)](Options& o) -> base::Error {
    o.commandChannel = channel;
    return {};
  };
}

NewTPMOption WithCapabilities(tpm::Capabilities caps) {
  return [caps = std::move(caps)](Options& o) -> base::Error {
    o.caps = caps;
    return {};
  };
}

base::Result<std::shared_ptr<TPM>> TPM::New(const std::vector<NewTPMOption>& opts) {
  Options options;
  for (const NewTPMOption& opt : opts) KLEV_TRY(opt(options));
  if (options.simulator && options.commandChannel)
    return base::Errorf(
        "invalid TPM options provided: %w",
        base::New("WithSimulator and WithCommandChannel options are mutually exclusive"));
  return std::shared_ptr<TPM>(new TPM(std::move(options)));
}

TPM::TPM(Options options)
    : deviceName_(options.deviceName),
      attestConfig_(options.attestConfig),
      store_(options.store),
      simulator_(options.simulator),
      commandChannel_(options.commandChannel),
      downloader_(options.downloader),
      options_(std::move(options)),
      caps_(options_.caps) {}

TPM::~TPM() = default;

base::Error TPM::initializeCommandChannel() {
  if (!commandChannel_) {
    if (simulator_) commandChannel_ = simulator_;
    if (options_.commandChannel) commandChannel_ = options_.commandChannel;
  }
  if (!commandChannel_) {
    auto socket = tpmsocket::New(deviceName_);
    if (socket.ok()) {
      commandChannel_ = std::make_shared<tpmsocket::CommandChannelWithoutMeasurementLog>(*socket);
      socketConfig_ = tpm2::TCTIConfig(deviceName_);
    } else if (!base::Is(socket.error(), tpmsocket::ErrNotAvailable) &&
               !base::Is(socket.error(), tpmsocket::ErrNotSupported)) {
      return socket.error();
    } else if (namesMissingPath(deviceName_)) {
      // Most likely a software TPM's socket that is not there yet; the
      // machine's TPM, which the platform route would reach, is not it.
      return base::Errorf("TPM device %q does not exist", deviceName_);
    }
  }
  // Only a route that reaches the configured TPM is kept; without one the
  // next open looks again, so that a software TPM that comes up later is
  // used by every operation rather than by the raw ones alone.
  channelReady_ = commandChannel_ != nullptr;
  attestConfig_ = attest::OpenConfig{.TPMVersion = options_.attestConfig.TPMVersion,
                                     .CommandChannel = commandChannel_,
                                     .MachineKey = false};
  return {};
}

base::Error TPM::open(const base::Context& ctx, bool machineKey, bool raw, bool& nested) {
  nested = false;
  const bool holder = owner_.load() == std::this_thread::get_id();
  if (holder) {
    if (isInternalCall(ctx)) {
      nested = true;
      return {};
    }
    // Waiting for the lock would wait for this very operation.
    return base::New("the TPM handle is already open in this operation");
  }
  // A mark on a call from another task, or with nothing open, means
  // nothing: the call opens the TPM itself.
  lock_.lock();
  owner_ = std::this_thread::get_id();
  auto fail = [this](base::Error err) {
    owner_ = std::thread::id{};
    lock_.unlock();
    return err;
  };

  if (base::Error err = store_->Load())
    return fail(base::Errorf("failed loading from TPM storage: %w", err));

  if (!channelReady_) {
    if (base::Error err = initializeCommandChannel())
      return fail(base::Errorf("failed initializing command channel: %w", err));
  }

  attestConfig_.MachineKey = machineKey;
  if (simulator_) {
    if (!attestTPM_) {
      auto t = attest::OpenTPM(&attestConfig_);
      if (!t.ok()) return fail(base::Errorf("failed opening attest.TPM: %w", t.error()));
      attestTPM_ = std::move(*t);
    }
    rwc_ = simulator_;
    return {};
  }
  if (raw) {
    // Once the handle has found its socket TPM, raw commands go there too,
    // even while the socket's path is briefly gone (a restarting swtpm).
    auto stream =
        !socketConfig_.empty() ? tpm2::OpenTCTI(socketConfig_) : tpmopen::TPM(deviceName_);
    if (!stream.ok()) return fail(base::Errorf("failed opening TPM: %w", stream.error()));
    rwc_ = std::move(*stream);
    return {};
  }
  if (!attestConfig_.CommandChannel) {
    // The platform backend reaches the TPM through several contexts of the
    // TPM services (probe, provider, key handles); one held for the whole
    // operation keeps a software TPM's single connection open across them
    // instead of dialling it for every batch. Without a TPM the library's
    // own open reports it.
    auto hold = tpmopen::TPM(deviceName_);
    if (hold.ok()) platformHold_ = std::move(*hold);
    // The provider of the last operation stays open for the next one in the
    // same key scope: probing and opening it again is most of an operation.
    if (attestTPM_ && platformMachineKey_ == machineKey) return {};
    if (attestTPM_) {
      (void)attestTPM_->Close();
      attestTPM_.reset();
    }
    platformMachineKey_ = machineKey;
  }
  auto t = attest::OpenTPM(&attestConfig_);
  if (!t.ok()) {
    platformHold_.reset();
    return fail(base::Errorf("failed opening TPM: %w", t.error()));
  }
  attestTPM_ = std::move(*t);
  return {};
}

base::Error TPM::close(bool nested) {
  if (nested) return {};
  auto unlock = [this] {
    owner_ = std::thread::id{};
    lock_.unlock();
  };
  if (simulator_) {
    unlock();
    return {};
  }
  base::Error err;
  // A failed operation may have left the provider's context in any state:
  // closing it flushes what it holds, and the next operation opens afresh.
  const bool keepProvider = attestTPM_ && !attestConfig_.CommandChannel && !platformFailed_;
  platformFailed_ = false;
  if (attestTPM_ && !keepProvider) {
    base::Error closeErr = attestTPM_->Close();
    attestTPM_.reset();
    if (closeErr) err = base::Errorf("failed closing attest.TPM: %w", closeErr);
  }
  if (platformHold_) {
    (void)platformHold_->Close();
    platformHold_.reset();
  }
  if (rwc_) {
    std::shared_ptr<tpm2::Transport> rwc = std::move(rwc_);
    rwc_.reset();
    if (!err) {
      if (base::Error closeErr = rwc->Close())
        err = base::Errorf("failed closing rwc: %w", closeErr);
    }
  }
  unlock();
  return err;
}

base::Error TPM::run(const base::Context& ctx, bool machineKey, bool raw,
                     const std::function<base::Error(const base::Context&)>& fn) {
  bool nested = false;
  if (base::Error err = open(ctx, machineKey, raw, nested))
    return base::Errorf("failed opening TPM: %w", err);
  // Closes on every way out, an escaping exception included.
  struct Closer {
    TPM* t;
    bool nested;
    bool done = false;
    base::Error Close() {
      done = true;
      return t->close(nested);
    }
    ~Closer() {
      if (!done) t->close(nested);
    }
  } closer{this, nested};
  base::Error result = fn(internalCall(ctx));
  if (result && !nested) platformFailed_ = true;
  base::Error closeErr = closer.Close();
  return result ? result : closeErr;
}

base::Error TPM::RunAttest(
    const base::Context& ctx, bool machineKey,
    const std::function<base::Error(const base::Context&, attest::TPM&)>& fn) {
  return run(ctx, machineKey, false, [&](const base::Context& inner) -> base::Error {
    if (!attestTPM_ || (rwc_ && !simulator_))
      return base::New("the outer operation has the TPM open in raw device mode");
    return fn(inner, *attestTPM_);
  });
}

base::Error TPM::RunRaw(
    const base::Context& ctx, bool machineKey,
    const std::function<base::Error(const base::Context&, tpm2::Transport&)>& fn) {
  return run(ctx, machineKey, true, [&](const base::Context& inner) -> base::Error {
    if (!rwc_) return base::New("the outer operation has the TPM open in attestation-library mode");
    return fn(inner, *rwc_);
  });
}

base::Error TPM::Available() { return Info(base::Background()).error(); }

}  // namespace klev::tpm
