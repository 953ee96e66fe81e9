// The reset command: removes the agent's local identity and state through
// the platform reset, after refusing an unprivileged run (the key-scope
// guard), a run while the agent service is active, and a second instance.
// A reset that leaves objects behind because of their key scope gets advice
// appended to its error. With --scope-migration nothing is reset: a
// user-scoped agent attestation key is retired to a "legacy-" record so that
// the agent makes a machine-scoped one at its next start.
//
//   root->AddCommand(reset::New());
//
// The guard, the advice and the migration below are exposed for their
// tests; the command runs them on its own thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/tpm/storage/storage.h"
#include "internal/cli/internal/command/command.h"
#include "internal/platform/keyscope/keyscope.h"
#include "internal/platform/reset.h"

namespace klev::reset {

inline const base::Error errRequiresAdministrator =
    base::New("reset requires administrator privileges");

// The prefix of a retired agent attestation key's record.
inline constexpr std::string_view kLegacyPrefix = "legacy-";

struct scopeSurvey {
  bool elevated = false;
  bool localSystem = false;
  std::string account;  // the user name, else the SID
};

scopeSurvey surveyScopes();
// None when elevated or LocalSystem, else the guard error wrapping
// errRequiresAdministrator. The command line and folders are the advice's.
base::Error check(const scopeSurvey& s, std::string_view commandLine);
std::string administratorMessage(const scopeSurvey& s, std::string_view commandLine);

std::string firstLine(std::string_view text);
// The executable and the arguments after the program name, each through
// quoteArg, for advice texts: never run by us, but pasted into a shell by
// people, which must then run exactly these arguments. quoteArg quotes
// for a POSIX shell (single quotes) whatever the shell would change.
std::string resetCommandLine();
std::string resetCommandLine(std::string executable, const std::vector<std::string>& args);
std::string quoteArg(std::string_view arg);
std::string escapeInnerQuotes(std::string_view text);

// What the user-scope advice is made of.
struct userScopeAdvice {
  std::vector<std::string> userScoped;
  int orphaned = 0;
  keyscope::LocalSystemProfile profile;
};
std::string evidenceLine(const userScopeAdvice& a);

// The facts the advice reads, replaceable in tests.
struct adviceSources {
  bool localSystem = false;
  keyscope::LocalSystemProfile profile;  // read only when needed, when inspect is empty
  bool inspected = false;
  std::string commandLine;
  std::string stateDir;
};
adviceSources defaultAdviceSources();

std::string adviseUserScopedFailures(const base::Error& err, const adviceSources& src);
std::string adviseUnreachableSoftwareKeys(const base::Error& err, const adviceSources& src);
std::vector<platform::SoftwareKeyDeleteError> unreachableSoftwareKeys(const base::Error& err);
// The reset's error with the advice appended; unchanged without advice.
base::Error explainScopeFailures(const base::Context& ctx, const slog::Logger& logger,
                                 const base::Error& err, const adviceSources& src);

// An agent AK's record name: at least 10 characters, "klev-agent" first.
bool isAgentAK(std::string_view name);
base::Result<bool> hasUserScopedAgentAK(const std::string& dir);
std::pair<std::vector<std::string>, base::Error> retireLegacyAgentAK(const std::string& dir);
std::pair<std::vector<std::string>, base::Error> retireLegacyAgentAKWithStore(
    storage::TPMStore& store);
// The migration of the folder; a dry run only logs.
base::Error runScopeMigration(const slog::Logger& logger, const std::string& dir, bool dryRun);

std::unique_ptr<command::Command> New();

}  // namespace klev::reset
