// The key-scope guard, the advice a reset's error gets when objects were
// left behind because of their scope, and the AK scope migration.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/tpm/storage/dirstore.h"
#include "internal/cli/internal/command/reset/reset.h"
#include "internal/platform/platform.h"
#include "internal/platform/tpmdelete.h"
#include "vistrolix/logware/logware.h"

namespace klev::reset {

namespace {

// Puts a newline after each entry, the last one too, so an empty entry is how the callers make a
// blank line: {"a", "", "b"} gives "a\n\nb\n". An empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The account with "not root" added: inside the account text's own
// parentheses when it ends with its uid ("nobody (uid 65534, not root)"),
// so that the line has one pair of them.
std::string notRootText(std::string_view account) {
  // The search runs from the end, so a name that itself holds this text does not shift the split.
  // Six characters are skipped for the marker and one for the closing parenthesis: "nobody (uid
  // 65534)" is 18 long with the marker at 6, so the digits are the 5 characters from position 12.
  size_t open = account.rfind(" (uid ");
  if (open != std::string_view::npos && account.ends_with(')')) {
    std::string_view digits = account.substr(open + 6, account.size() - open - 7);
    // Empty or non-numeric text between the marker and the parenthesis is not a uid, and the
    // account then takes the plain suffix: "web (uid x)" becomes "web (uid x) (not root)".
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
      return std::string(account.substr(0, account.size() - 1)) + ", not root)";
  }
  return std::string(account) + " (not root)";
}

}  // namespace

// Reads the caller's identity once and hands it on as plain values, so check and
// administratorMessage work from the survey and can be run with made-up ones.
scopeSurvey surveyScopes() {
  keyscope::Identity id = keyscope::CurrentIdentity();
  std::string account = keyscope::AccountText(id.Username, id.UID);
  // The SID stands in when the account has no text. If that is empty too, administratorMessage
  // leaves out its "Running as" line.
  return {.elevated = id.IsElevated,
          .localSystem = id.IsLocalSystem,
          .account = account.empty() ? id.SID : account};
}

// Builds the refusal text: why an unprivileged run would mislead, who is running, and the command
// to use instead. commandLine is printed as it is, so it must already be quoted for a shell, as
// resetCommandLine returns it.
std::string administratorMessage(const scopeSurvey& s, std::string_view commandLine) {
  const platform::Folders& f = platform::Folders::Process();
  std::vector<std::string> lines = {
      "The agent stores hardware-attested keys and their certificates in the machine",
      base::Sprintf("scope, and keeps its state under %s. A process not run as root",
                    f.program_data()),
      "can neither enumerate nor delete either, and resolves the state",
      base::Sprintf("directory to your own %s instead, so this run would report success",
                    f.local_app_data()),
      "having cleaned almost nothing.",
  };
  if (!s.account.empty()) {
    lines.push_back("");
    lines.push_back("Running as: " + notRootText(s.account));
  }
  lines.push_back("");
  lines.push_back("Re-run with sudo:");
  lines.push_back("");
  lines.push_back(base::Sprintf("    sudo %s", commandLine));
  return joinLines(lines);
}

// Lets the run go on when either flag of the survey is set. Otherwise the error opens with the
// text of errRequiresAdministrator and also wraps it, so callers can still match that error with
// base::Is while the user reads the long explanation.
base::Error check(const scopeSurvey& s, std::string_view commandLine) {
  if (s.elevated || s.localSystem) return {};
  return base::MakeError<base::WrapError>(
      errRequiresAdministrator.Message() + "\n\n" + administratorMessage(s, commandLine),
      std::vector<base::Error>{errRequiresAdministrator});
}

// Text without a newline comes back whole, and text that starts with one gives an empty string.
// The newline itself is dropped: "a\nb" gives "a".
std::string firstLine(std::string_view text) {
  size_t at = text.find('\n');
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

// A word a POSIX shell reads back as arg itself: left alone when it holds
// only characters no shell treats specially anywhere in a word, else in
// single quotes, inside which only a quote needs care ('\'' ends the
// quoting, adds a quote and starts it again). Key-manager addresses hold
// ";", and a "$(...)" must never run.
std::string quoteArg(std::string_view arg) {
  static constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_";
  // An empty argument must not take this path: unquoted it would vanish from the command line and
  // shift the arguments after it. It falls through and becomes ''.
  if (!arg.empty() && arg.find_first_not_of(kPlain) == std::string_view::npos)
    return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    // For example, it's becomes 'it'\''s': two quoted pieces with an escaped quote between them,
    // which the shell joins into one word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string escapeInnerQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Quotes each word by itself and joins them with single spaces, so the shell splits the line back
// into the same arguments. "/opt/my app/klev-agent" with {"reset", "a;b"} gives '/opt/my
// app/klev-agent' reset 'a;b'. An empty executable falls back to the bare command name.
std::string resetCommandLine(std::string executable, const std::vector<std::string>& args) {
  if (executable.empty()) executable = "klev-agent";
  std::string out = quoteArg(executable);
  for (const auto& a : args) out += " " + quoteArg(a);
  return out;
}

// Rebuilds the running process's own command line for the advice texts. The program comes from the
// /proc/self/exe link and not from the first argument, which may be a bare or relative name that
// another shell would not resolve in the same way.
std::string resetCommandLine() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // An unreadable link leaves the name empty, which makes the other overload use its default name.
  if (ec) exe.clear();
  // The arguments as given, NUL-separated, the program name first.
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  // getline keeps an empty argument as an empty string, and the NUL that ends the last argument
  // adds no extra entry. If the file cannot be opened the loop does not run, and the result is the
  // program name alone.
  while (std::getline(in, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  return resetCommandLine(exe, args);
}

// Gives one parenthesised line on what root's profile shows about the first case of the advice.
// Anything found there wins, then comes the note on what could not be read. The result is empty
// when both counts are known to be zero, and the caller then adds no line.
std::string evidenceLine(const userScopeAdvice& a) {
  const keyscope::LocalSystemProfile& p = a.profile;
  std::vector<std::string> parts;
  if (p.KeyCount > 0)
    parts.push_back(base::Sprintf("%d key container(s) under %s", p.KeyCount, p.KeyDirectory));
  if (p.CertificateCount > 0)
    parts.push_back(base::Sprintf("%d certificate(s) in %s", p.CertificateCount, p.Store));
  // With 3 containers and 2 certificates this reads "holds 3 key container(s) under ... and 2
  // certificate(s) in ...". One positive count is enough, even when the other could not be read.
  if (!parts.empty())
    return "(root's own profile holds " + base::JoinStrings(parts, " and ") +
           ", consistent with this.)";
  // A zero count proves nothing unless its Known flag is set, so an unread place is reported as
  // open and not as empty. A place without a name is left out, as there would be nothing to print.
  std::vector<std::string> unread;
  if (!p.KeyCountKnown && !p.KeyDirectory.empty()) unread.push_back(p.KeyDirectory);
  if (!p.CertificateCountKnown && !p.Store.empty()) unread.push_back(p.Store);
  if (!unread.empty())
    return "(root's own profile could not be read (" + base::JoinStrings(unread, ", ") +
           "), so this is neither confirmed nor ruled out.)";
  return "";
}

// Collects what the advice needs from the live process. The inspected flag and the profile are not
// set here, so adviseUserScopedFailures looks at root's profile itself when it gets that far.
adviceSources defaultAdviceSources() {
  return {.localSystem = keyscope::CurrentIdentity().IsLocalSystem,
          .commandLine = resetCommandLine(),
          .stateDir = platform::StateDir()};
}

// Explains TPM objects left behind because they are recorded in user scope. Returns an empty
// string when err holds no TPMDeleteError or when that error names no user-scoped object.
std::string adviseUserScopedFailures(const base::Error& err, const adviceSources& src) {
  if (!err) return "";
  const auto* e = base::As<platform::TPMDeleteError>(err);
  // A run already under the local system identity gets no advice, because the first remedy is to
  // re-run as exactly that account.
  if (!e || e->UserScoped.empty() || src.localSystem) return "";
  // The profile is inspected after the early returns above, so an unrelated error does not cost
  // that work. A caller that sets src.inspected supplies the profile itself.
  userScopeAdvice a{.userScoped = e->UserScoped,
                    .orphaned = e->Orphaned,
                    .profile = src.inspected ? src.profile : keyscope::InspectLocalSystemProfile()};
  std::vector<std::string> lines = {
      base::Sprintf("%d TPM object(s) that could not be deleted are recorded in user scope, not",
                    a.userScoped.size()),
      "machine scope. The key store resolves a user-scoped key container against the CALLING",
      "profile, so this is as likely to be about which profile is running as about the",
      "keys themselves: being root does not change it.",
      "",
      "Left behind: " + platform::SampleNames(a.userScoped, 8),
      "",
      "Two things produce this:",
      "",
      "  1. The keys predate machine-scope storage. Agent versions before it created",
      "     these from the service, which runs as root, so their containers are",
      "     in root's own profile and only root can delete them.",
  };
  if (std::string ev = evidenceLine(a); !ev.empty()) lines.push_back("     " + ev);
  for (const char* l : {
           "  2. This shell runs as root, a different account than the user whose session",
           "     the agent's reloader runs in, putting that user's containers out of reach.",
           "",
           "The storage records naming these objects have been preserved, so a re-run in the",
           "right context can still finish the job.",
       })
    lines.push_back(l);
  // Orphaned objects have no storage record left to name them, so the promise above that a re-run
  // can finish the job does not hold for them and the text says so.
  if (a.orphaned > 0) {
    lines.push_back("");
    lines.push_back(base::Sprintf(
        "%d of them had their storage record removed regardless and can no longer be",
        a.orphaned));
    lines.push_back("named; only clearing the TPM reclaims those.");
  }
  // The service's account is root: sudo reaches it, and so does a
  // transient systemd unit.
  lines.push_back("");
  lines.push_back("For case 1, re-run as root with sudo:");
  lines.push_back("");
  lines.push_back("    sudo " + src.commandLine);
  lines.push_back("");
  lines.push_back("or as a one-shot root systemd unit, from a root shell:");
  lines.push_back("");
  // The command line as one more quoted word: inside double quotes the
  // pasting shell would still expand "$" and backquotes.
  lines.push_back("    systemd-run --unit=klev-agent-reset --uid=root --no-block /bin/sh -c " +
                  quoteArg(src.commandLine));
  // With --no-block systemd-run returns without waiting for the reset, so its output has to be
  // read from the journal.
  lines.push_back("    journalctl -u klev-agent-reset");
  // A failed transient unit stays loaded under its name until it is reset, which would block a
  // second run with the same --unit.
  lines.push_back("    systemctl reset-failed klev-agent-reset");
  lines.push_back("");
  lines.push_back("For case 2, re-run with sudo in the logged-in user's own session.");
  return joinLines(lines);
}

// Collects the software-key errors from the whole tree of wrapped errors. One base::As call yields
// a single match, while a joined error can hold several, so each node is asked in turn.
std::vector<platform::SoftwareKeyDeleteError> unreachableSoftwareKeys(const base::Error& err) {
  std::vector<platform::SoftwareKeyDeleteError> keys;
  std::set<std::string> seen;
  // Depth first, each node's own key before those of what it wraps.
  std::vector<base::Error> stack;
  if (err) stack.push_back(err);
  while (!stack.empty()) {
    base::Error node = stack.back();
    stack.pop_back();
    // The same key can turn up at more than one node, for instance at a wrapper and at what it
    // wraps. The set lets a container name through once, and the result keeps the order of first
    // sight.
    if (const auto* k = base::As<platform::SoftwareKeyDeleteError>(node);
        k && seen.insert(k->Container).second)
      keys.push_back(*k);
    // The stack hands out the last entry first, so children go on in reverse to be visited in
    // their own order: for {A, B}, B is pushed first and A is popped first. Empty errors are left
    // out.
    std::vector<base::Error> children = node.Unwrap();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (*it) stack.push_back(*it);
  }
  return keys;
}

// The counterpart of adviseUserScopedFailures for keys of another user's profile. It does not look
// at src.localSystem, since root cannot reach these keys either.
std::string adviseUnreachableSoftwareKeys(const base::Error& err, const adviceSources& src) {
  if (!err) return "";
  auto keys = unreachableSoftwareKeys(err);
  if (keys.empty()) return "";
  std::vector<std::string> lines = {
      base::Sprintf("%d software key(s) could not be deleted: they are in the key store of a",
                    keys.size()),
      "different user profile. A profile's key container is resolved against the",
      "CALLING profile, so no amount of privilege reaches one from here -- not sudo,",
      "and not root.",
      "",
  };
  for (const auto& k : keys)
    lines.push_back(k.Owner.empty() ? base::Sprintf("    %s (owner not recorded)", k.Endpoint)
                                    : base::Sprintf("    %s (owner %s)", k.Endpoint, k.Owner));
  for (const char* l : {
           "",
           "Re-run this command with sudo, while signed in as the account that owns the",
           "key. Nothing was deleted for these endpoints: a container name is unique only",
           "within a profile, so acting on them from here would delete this account's own",
           "keys of the same names and leave the recorded ones untouched.",
           "",
           "If the owning account no longer exists, its keys went with its profile. The",
           "record can then be removed by hand:",
           "",
       })
    lines.push_back(l);
  lines.push_back("    " + (std::filesystem::path(src.stateDir) / "software-keys.json").string());
  return joinLines(lines);
}

// Adds both advice texts to a failed reset's error, the user-scoped one first. Without advice err
// goes back unchanged, an empty one included. Otherwise the new error wraps err, so tests with
// base::Is and base::As still reach the cause.
base::Error explainScopeFailures(const base::Context& ctx, const slog::Logger& logger,
                                 const base::Error& err, const adviceSources& src) {
  std::string a = adviseUserScopedFailures(err, src);
  std::string b = adviseUnreachableSoftwareKeys(err, src);
  std::string advice = a;
  if (!b.empty()) advice = a + (a.empty() ? "" : "\n\n") + b;
  if (advice.empty()) return err;
  logger.WarnContext(ctx, "some TPM objects were left behind; a differently scoped re-run may "
                          "delete them");
  return base::MakeError<base::WrapError>(err.Message() + "\n\n" + advice,
                                          std::vector<base::Error>{err});
}

// Matches by prefix, so "klev-agent" and "klev-agent-2" both count. The length test keeps shorter
// names out.
bool isAgentAK(std::string_view name) {
  return name.size() >= 10 && name.substr(0, 10) == "klev-agent";
}

// Looks without changing anything. An empty or absent directory means there is nothing to migrate
// and is no error. One agent AK without the machine flag is enough for true.
base::Result<bool> hasUserScopedAgentAK(const std::string& dir) {
  if (dir.empty() || !platform::IsDirectory(dir)) return false;
  auto store = storage::NewDirstore(dir, {storage::WithCacheSize(0)});
  KLEV_ASSIGN_OR_RETURN(auto aks, store->ListAKs());
  for (const auto& ak : aks)
    if (isAgentAK(ak.Name) && !ak.MachineKey) return true;
  return false;
}

// Renames each user-scoped agent AK to kLegacyPrefix plus its name and points its keys at the new
// name. It works on storage records alone. The returned names are those finished so far, also when
// an error comes with them.
std::pair<std::vector<std::string>, base::Error> retireLegacyAgentAKWithStore(
    storage::TPMStore& store) {
  std::vector<std::string> retired;
  auto aks = store.ListAKs();
  if (!aks.ok()) return {retired, base::Errorf("failed listing AKs: %w", aks.error())};
  for (const storage::AK& ak : *aks) {
    if (!isAgentAK(ak.Name) || ak.MachineKey) continue;
    const std::string& n = ak.Name;
    std::string r = std::string(kLegacyPrefix) + n;
    auto existing = store.GetAK(r);
    bool exists = existing.ok();
    // ErrNotFound is the expected answer here. Any other failure leaves it open whether the target
    // name is taken, so the work stops before a record is changed.
    if (!exists && !base::Is(existing.error(), storage::ErrNotFound))
      return {retired, base::Errorf("failed checking for retired AK %q: %w", r, existing.error())};
    // A record already there with equal data is the same AK, as after a run that stopped between
    // the copy and the delete, and the work goes on without a second copy.
    if (exists && existing->Data != ak.Data)
      return {retired,
              base::Errorf("retired AK %q already exists with different key data than source AK "
                           "%q; refusing to delete the source to avoid orphaning its TPM key",
                           r, n)};
    auto keys = store.ListKeys();
    if (!keys.ok()) return {retired, base::Errorf("failed listing keys: %w", keys.error())};
    // The loop variable is a copy, so the change counts once UpdateKey stores it. Keys that
    // already name the new record fail the test below and are skipped, which lets the step be
    // repeated.
    for (storage::Key key : *keys) {
      if (key.AttestedBy != n) continue;
      key.AttestedBy = r;
      if (base::Error err = store.UpdateKey(key))
        return {retired, base::Errorf("failed re-pointing key %q: %w", key.Name, err)};
    }
    if (!exists) {
      storage::AK copy = ak;
      copy.Name = r;
      if (base::Error err = store.AddAK(copy))
        return {retired, base::Errorf("failed writing retired AK %q: %w", r, err)};
    }
    // The old record goes last, once the copy exists. In the opposite order a failed AddAK would
    // lose the AK's data.
    if (base::Error err = store.DeleteAK(n))
      return {retired, base::Errorf("failed removing AK record %q: %w", n, err)};
    retired.push_back(n);
  }
  // Runs once, after the last AK, and not at all when nothing was retired.
  if (!retired.empty())
    if (base::Error err = store.Persist())
      return {retired, base::Errorf("failed persisting TPM storage: %w", err)};
  return {retired, {}};
}

std::pair<std::vector<std::string>, base::Error> retireLegacyAgentAK(const std::string& dir) {
  if (dir.empty() || !platform::IsDirectory(dir)) return {{}, {}};
  auto store = storage::NewDirstore(dir, {storage::WithCacheSize(0)});
  return retireLegacyAgentAKWithStore(*store);
}

// Runs the migration in three steps: look, stop if there is nothing to do or this is a dry run,
// then retire. Failures are both logged and returned.
base::Error runScopeMigration(const slog::Logger& logger, const std::string& dir, bool dryRun) {
  auto found = hasUserScopedAgentAK(dir);
  if (!found.ok()) {
    logger.Error("failed inspecting TPM storage for key scope", logware::Error(found.error()));
    return base::Errorf("failed inspecting TPM storage: %w", found.error());
  }
  if (!*found) {
    logger.Info("no user-scoped agent AK found; key-scope migration not needed");
    return {};
  }
  // The test comes after the inspection, so a dry run still reports storage that cannot be read,
  // and it logs the skip when there is something to retire.
  if (dryRun) {
    logger.Info("skipped retiring the user-scoped agent AK", "storageDirectory", dir);
    return {};
  }
  logger.Info(
      "user-scoped agent AK found; retiring it so a machine-scoped AK is created on next start",
      "storageDirectory", dir);
  auto [retired, err] = retireLegacyAgentAK(dir);
  // The names logged here are the AKs retired before the failure, which shows how far the run got.
  if (err) {
    logger.Error("failed retiring user-scoped agent AK", "retired", base::JoinStrings(retired, ","),
                 logware::Error(err));
    return base::Errorf("failed retiring user-scoped agent AK: %w", err);
  }
  logger.Info("retired user-scoped agent AK", "retired", base::JoinStrings(retired, ","), "prefix",
              std::string(kLegacyPrefix));
  return {};
}

}  // namespace klev::reset
