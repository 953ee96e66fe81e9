/*
 * Builds the reset command, which clears the agent's local state through platform::Reset, or with
 * --scope-migration hands over to runScopeMigration instead. One shared object carries the parsed
 * flags through a chain of runners: flags are read first, then the privileges guard, the service
 * check, the single-instance lock and tracing surround the run itself. The order matters, since
 * the guard reads what flag parsing stored, and the service check reads whether the guard was
 * overridden. Each runner either returns an error, which ends the command, or calls the next one.
 */
#include "internal/cli/internal/command/reset/reset.h"

#include "base/format.h"
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "internal/cli/internal/command/config_file.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/platform/keymanager.h"
#include "pkg/attester/attester.h"
#include "pkg/environment/sysinfo.h"
#include "pkg/svcmgr/svcmgr.h"
#include "vistrolix/logware/logware.h"

namespace klev::reset {
namespace {

using command::Command;
using command::Runner;

// The device facts for building the attester address: cloud metadata,
// cloud identity and system information, no TPM report.
environment::Environment gatherEnvironment() {
  return environment::Gather(false, false, false, "");
}

// State of one reset command, filled by parseFlags and read by the later runners. The runners
// capture a raw pointer to it, so it must outlive the command's run function; New sees to that
// with a shared pointer.
struct anchor {
  // True only when --force and --danger are both given; it reaches the platform through
  // WithAttester.
  bool reset = false;
  bool scopeMigration = false;
  bool skipScopeCheck = false;
  bool dryRun = false;
  // The privileges guard refused and the run went on (--skip-scope-check or
  // --dry-run): the session resets what it can reach, its own state.
  bool unprivileged = false;
  flags::AttesterURI kmsURIFlag;
  // Collected in two stages: parseFlags adds what the flags decide, and run adds the attester, KMS
  // and TPM once they are open.
  std::vector<platform::ResetOption> opts;
  slog::Logger logger = logware::Discard();
  std::string tpmStorageDirectory;

  static void addForceFlag(Command& c) {
    c.Flags().Bool("force", false, "Forces the reset operation on all keys");
  }
  static bool force(const Command& c) { return c.Flags().GetBool("force"); }
  // Looked at only when --force is set; --danger alone leaves the reset flag false.
  static void addDangerFlag(Command& c) {
    c.Flags().Bool("danger", false, "Enables the force flag");
  }
  static bool danger(const Command& c) { return c.Flags().GetBool("danger"); }
  static void addKeepFlags(Command& c) {
    c.Flags().Bool("keep-config", false, "Preserve the configuration directory during reset");
    c.Flags().Bool("keep-logs", false,
                   "Preserve the state directory, including logs, during reset");
  }
  static void addScopeMigrationFlag(Command& c) {
    c.Flags().Bool("scope-migration", false,
                   "One-time migration: retire a user-scoped agent TPM identity so it is "
                   "re-created in machine scope");
    c.Flags().MarkHidden("scope-migration");
  }
  static void addSkipScopeCheckFlag(Command& c) {
    c.Flags().Bool("skip-scope-check", false,
                   "Reset even when the current security context cannot delete every "
                   "key, leaving the ones it cannot reach permanently orphaned");
  }

  void registerFlags(Command& c) {
    flags::AddDryRun(c);
    addForceFlag(c);
    addDangerFlag(c);
    addKeepFlags(c);
    addScopeMigrationFlag(c);
    addSkipScopeCheckFlag(c);
    flags::AddLogLevel(c);
    flags::AddKMS(c);
    flags::AddAttester(c);
    flags::AddTPMDevice(c);
    flags::AddTPMStorageDirectory(c);
    flags::AddAttestationCAURL(c);
    flags::AddAttestationCASlug(c);
    flags::AddConfig(c);
  }

  // Turns flags and arguments into the members the later steps use, and stops before any of them
  // on bad input.
  Runner parseFlags(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      // Cleared first because options are appended below; a second run of the same command object
      // would otherwise inherit the first run's options and force setting.
      opts.clear();
      reset = false;
      scopeMigration = cmd.Flags().GetBool("scope-migration");
      skipScopeCheck = cmd.Flags().GetBool("skip-scope-check");
      // A normal reset needs exactly one argument, so both "reset" and "reset a b" fail here. With
      // --scope-migration the count is not checked and arguments go unused.
      if (!scopeMigration && args.size() != 1)
        return base::New("you must provide a team; use --help for more information");
      dryRun = flags::DryRun(cmd);
      if (dryRun) opts.push_back(platform::WithDryRun());
      logger = logware::Logger(logware::WithName("reset"),
                               logware::WithLevel(flags::LogLevel(cmd)));
      // --force without --danger is an error, not a weaker reset, so one mistyped flag cannot
      // force the operation on all keys.
      if (force(cmd)) {
        if (!danger(cmd)) return flags::Required("danger");
        reset = true;
      }
      if (cmd.Flags().GetBool("keep-config")) opts.push_back(platform::WithKeepConfigDirectory());
      if (cmd.Flags().GetBool("keep-logs")) opts.push_back(platform::WithKeepStateDirectory());
      tpmStorageDirectory = flags::TPMStorageDirectory(cmd);
      opts.push_back(platform::WithTPMStorageDirectory(tpmStorageDirectory));
      kmsURIFlag = {};
      kmsURIFlag.TPMDevice = flags::TPMDevice(cmd);
      kmsURIFlag.TPMStorageDirectory = tpmStorageDirectory;
      // A migration may come with no arguments, so args[0] may be read only under this condition.
      if (!scopeMigration) {
        kmsURIFlag.attestationURL.AttestationCAURL = flags::AttestationCAURL(cmd);
        kmsURIFlag.attestationURL.AttestationCASlug = flags::AttestationCASlug(cmd);
        kmsURIFlag.attestationURL.Team = args[0];
      }
      return next(cmd, args);
    };
  }

  // Refuses a reset that this session lacks the privileges for, unless --skip-scope-check or
  // --dry-run is given. In those two cases it records the fact in unprivileged, logs the first
  // line of the reason and continues. With both flags the --skip-scope-check warning is the one
  // logged. A scope migration bypasses the guard.
  Runner checkKeyScope(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      if (scopeMigration) return next(cmd, args);
      base::Error err = check(surveyScopes(), resetCommandLine());
      if (err) {
        unprivileged = true;
        if (skipScopeCheck) {
          logger.Warn("proceeding without the privileges a reset needs; state this session "
                      "cannot reach will be left behind",
                      "reason", firstLine(err.Message()));
        } else if (dryRun) {
          logger.Warn("this session lacks the privileges a reset needs; a real run would "
                      "refuse, and the directories previewed below are this account's own, "
                      "not the ones a run as root would delete",
                      "reason", firstLine(err.Message()));
        } else {
          return err;
        }
      }
      return next(cmd, args);
    };
  }

  // Lets the run continue only if the agent service is stopped, absent or not enabled, or if its
  // state is unreadable and the session is unprivileged. Migrations and dry runs are held to this
  // too.
  Runner checkService(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      logger.Info("checking agent service status...");
      // An unprivileged session that went on past the guard resets its own
      // state, which the system service does not hold: where the service's
      // state cannot be read (no system bus, no systemd), it says so and
      // goes on.
      auto unread = [&](std::string_view what, const base::Error& err) -> base::Error {
        // An empty error tells the caller to carry on, which is why both call sites return only
        // when the result is set.
        if (unprivileged) {
          logger.Warn("cannot read the agent service's state; going on without it",
                      logware::Error(err));
          return {};
        }
        logger.Error(std::string(what), logware::Error(err));
        return base::Errorf("%s: %w", what, err);
      };
      auto mgr = svcmgr::NewServiceManager(logger);
      if (!mgr.ok()) {
        if (base::Error err = unread("failed initializing service manager", mgr.error()))
          return err;
        return next(cmd, args);
      }
      // The lookup result is kept and the manager closed before the result is examined, so each
      // return below leaves it closed.
      auto svc = (*mgr)->GetByName(cmd.Context(), svcmgr::GetPlatformServiceName());
      (*mgr)->Close(cmd.Context());
      if (!svc.ok()) {
        // A service that is not found or not enabled counts as nothing to stop and falls through
        // to the next runner; other lookup errors go to unread.
        if (!base::Is(svc.error(), svcmgr::ErrServiceNotFound) &&
            !base::Is(svc.error(), svcmgr::ErrServiceNotEnabled))
          if (base::Error err = unread("failed to lookup agent service", svc.error())) return err;
      } else if (svc->State() != svcmgr::kStopped) {
        // Any state other than kStopped refuses the reset, not just a running one.
        constexpr const char* kMsg =
            "the agent service must be stopped before running reset command, try `svc stop`";
        logger.Info(kMsg);
        return base::New(kMsg);
      }
      return next(cmd, args);
    };
  }

  // Opens the attester, then the KMS and, if available, the TPM, and passes them to
  // platform::Reset as options. A migration returns before any of these is opened.
  base::Error run(Command& cmd, const std::vector<std::string>&) {
    if (scopeMigration) return runScopeMigration(logger, tpmStorageDirectory, dryRun);
    std::string att = flags::Attester(cmd);
    std::string kmsFlag = flags::KMS(cmd);
    // An explicit attester flag wins; the device facts are gathered and the address built from
    // kmsURIFlag only without one.
    if (att.empty()) {
      environment::Environment env = gatherEnvironment();
      auto built = command::AttesterURI(cmd.Context(), logger, &env, kmsURIFlag, {});
      if (!built.ok()) {
        logger.Error("failed constructing the attester KMS URI", logware::Error(built.error()));
        return base::Errorf("failed constructing the attester KMS URI: %w", built.error());
      }
      att = *built;
    }
    auto a = attester::New(att, {attester::WithLogger(logger), attester::WithSkipAttestation()});
    if (!a.ok()) {
      logger.Error("failed creating attester", logware::Error(a.error()));
      return base::Errorf("failed creating attester: %w", a.error());
    }
    std::shared_ptr<attester::Attester> att_ = *a;
    // The work sits in a lambda so that its early returns still reach the attester's Close below.
    base::Error err = [&]() -> base::Error {
      opts.push_back(platform::WithAttester(att_, reset));
      // Without a KMS flag, the attester's address serves for the key store as well.
      auto store = platform::KMS(cmd.Context(), kmsFlag.empty() ? att : kmsFlag);
      if (!store.ok()) {
        logger.Error("failed creating KMS", logware::Error(store.error()));
        return base::Errorf("failed creating KMS: %w", store.error());
      }
      std::shared_ptr<platformkms::KMS> km = *store;
      opts.push_back(platform::WithKMS(km));
      // A TPM that cannot be opened is not an error here: the reset goes ahead without the TPM
      // option.
      if (auto t = platform::TPM(flags::TPMDevice(cmd), tpmStorageDirectory); t.ok())
        opts.push_back(platform::WithTPM(*t));
      base::Error resetErr = platform::Reset(cmd.Context(), logger, opts);
      // The reset's error passes through explainScopeFailures while the KMS is still open, and
      // what that returns becomes the command's result.
      base::Error out = explainScopeFailures(cmd.Context(), logger, resetErr,
                                             defaultAdviceSources());
      km->Close();
      return out;
    }();
    att_->Close();
    return err;
  }
};

}  // namespace

// Each lambda holds its own copy of the shared pointer, which keeps the state alive after this
// function returns. The wrappers are listed in the order their steps depend on one another, so a
// new one that reads flags belongs after parseFlags.
std::unique_ptr<command::Command> New() {
  auto a = std::make_shared<anchor>();
  auto cmd = command::New(
      "reset <team>", "Resets local state", "Resets local state.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](Runner next) { return a->parseFlags(std::move(next)); },
           [a](Runner next) { return a->checkKeyScope(std::move(next)); },
           [a](Runner next) { return a->checkService(std::move(next)); },
           command::AcquireSingleInstanceLock("klev-agent.lock"), command::Trace}));
  cmd->preRun = command::BindConfig;
  a->registerFlags(*cmd);
  return cmd;
}

}  // namespace klev::reset
