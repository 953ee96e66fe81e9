/*
 * Builds the diag command and writes its text report. New registers the flags and wraps the runner
 * in a parse step, which fills one shared Flags object before calling on to Run. Run then picks
 * one of three outputs: a bundle that receives WriteReport as a callback, a text report on stdout,
 * or a text report in a file. WriteReport goes through the sections in a fixed order, and a
 * section that fails prints its error as text and lets the next one start. STATUS and CONFIG share
 * one agent client. SplitTerse and ParseWLANProfileNames turn nmcli's output into the names that
 * the last section then queries.
 */
#include "internal/cli/internal/command/diag/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "base/jsonescape.h"
#include "base/regularfile.h"
#include "internal/cli/internal/command/config/config.h"
#include "internal/cli/internal/command/diag/bundle.h"
#include "internal/cli/internal/command/diag/program.h"
#include "internal/cli/internal/command/diag/service.h"
#include "internal/cli/internal/command/doctor/doctor.h"
#include "internal/cli/internal/command/env/env.h"
#include "internal/cli/internal/command/keys/keys.h"
#include "internal/cli/internal/command/status/status.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/platform/keyscope/keyscope.h"
#include "pkg/ipc/ipc.h"
#include "pkg/klev/klev.h"
#include "pkg/tpminfo/tpminfo.h"
#include "vistrolix/logware/logware.h"

namespace klev::diag {
namespace {

using command::Command;

struct Flags {
  std::string out;
  bool text = false;
  bool noEvents = false;
  std::string ipc, agentPath, tpmDevice, tpmStorageDirectory, pkcs11, module;
};

// The leading newline sets a section off from the text before it, and makes the whole report begin
// with an empty line. The tests look for this exact form, newline included.
void Header(std::ostream& w, std::string_view name) { w << "\n=== " << name << " ===\n"; }

void PrintTPMInfo(const base::Context& parent, std::ostream& w, const std::string& device) {
  // The TPM library's own error lines stay off for this command (main sets
  // TSS2_LOG before any thread starts).
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(15));
  auto report = tpminfo::Collect(ctx, device);
  // Called before the result is looked at, so the early return below also gives up the 15-second
  // timer.
  cancel();
  if (!report.ok()) {
    // A machine with no TPM is an ordinary finding and gets a plain sentence; other failures, the
    // timeout among them, keep their error text.
    if (base::Is(report.error(), tpminfo::ErrNoTPM))
      w << "no TPM available\n";
    else
      w << base::Sprintf("error: %v\n", report.error());
    return;
  }
  // The details can be missing although the collection succeeded; then the kind is the one
  // property printed before the algorithms.
  if (report->Info) {
    const tpm::Info& info = *report->Info;
    w << base::Sprintf("version: %s\nkind: %s\ninterface: %s\n", tpm::String(info.Version),
                       report->KindString(), tpm::String(info.Interface));
    w << base::Sprintf("manufacturer: %s\n", info.Manufacturer.String());
    w << base::Sprintf("vendor-info: %s\nfirmware-version: %s\n", info.VendorInfo,
                       info.FirmwareVersion.String());
  } else {
    w << base::Sprintf("kind: %s\n", report->KindString());
  }
  std::string algs;
  for (const auto& a : report->SupportedAlgorithms) algs += (algs.empty() ? "" : ", ") + a;
  w << base::Sprintf("algorithms: %s\n", algs);
  for (const tpm::EK& ek : report->EKs) {
    auto uri = ek.FingerprintURI();
    w << base::Sprintf("ek (%s): %s (certificate: %t)\n", ek.Type(),
                       uri.ok() ? uri->String() : std::string("unknown"),
                       ek.Certificate() != nullptr);
  }
}

// The machine-wide environment that pam_env gives every session; a setting
// so that tests read a file of their own.
std::string MachineEnvironmentFile() {
  // A variable that is set but empty counts as unset and falls back to the system file.
  const char* v = std::getenv("KLEV_MACHINE_ENVIRONMENT_FILE");
  return v && *v ? v : "/etc/environment";
}

void PrintMachineEnv(std::ostream& w, const std::string& path) {
  Header(w, "MACHINE ENV");
  std::ifstream in(path);
  if (!in) {
    w << base::Sprintf("error opening machine environment file: %v\n",
                       base::PathErr("open", path, errno));
    return;
  }
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // Blank lines, comments and, below, lines without an equals sign are skipped without a word,
    // so one odd line does not hide the settings after it.
    if (start == std::string::npos || line[start] == '#') continue;
    size_t eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    std::string name = line.substr(start, eq - start);
    std::string value = line.substr(eq + 1);
    // One pair of matching quotes is taken off, single or double. The size check keeps a value
    // that is a lone quote character from being treated as its own closing quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // A name assigned twice keeps its last value, since the map entry is overwritten.
    values[name] = value;
  }
  for (const char* name : {"KLEVPATH", "KLEV_AGENT_PATH"}) {
    auto it = values.find(name);
    if (it == values.end())
      w << base::Sprintf("%s: not set\n", name);
    else
      w << base::Sprintf("%s=%q\n", name, it->second);
  }
}

// Formats in UTC whatever the machine's time zone, so 0 gives 1970-01-01T00:00:00Z. That is 20
// characters and a terminator, well within the 32 bytes.
std::string UTCTime(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void PrintTPMStorageDir(std::ostream& w) {
  Header(w, "TPM STORAGE DIR");
  std::string dir = klevca::BasePath() + "/tpm";
  w << base::Sprintf("directory: %s\n", dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    w << base::Sprintf("error reading directory: %v\n", base::PathErr("open", dir, errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir returns names in no promised order; sorting makes two reports of the same folder
  // comparable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st;
    std::string p = dir + "/" + n;
    // lstat describes a link itself, not its target. A name that cannot be examined, for instance
    // because it vanished after the listing, gets its own error line and the rest are still
    // listed.
    if (::lstat(p.c_str(), &st) != 0)
      w << base::Sprintf("%s (error: %v)\n", n, base::PathErr("lstat", p, errno));
    else
      w << base::Sprintf("%s  %d bytes  %s\n", n, static_cast<long long>(st.st_size),
                         UTCTime(st.st_mtime));
  }
  if (names.empty()) w << "(empty)\n";
}

void PrintCertStore(std::ostream& w) {
  Header(w, "CERT STORE");
  auto certs = keyscmd::AllStoreCerts();
  if (certs.empty()) {
    w << NoCertificatesMessage(::geteuid() == 0) << "\n";
    return;
  }
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : certs) arr.push_back(keyscmd::ToJSON(c));
  // dump throws when a string is not valid UTF-8. Caught here, that costs this section its list
  // but not the report its remaining sections.
  try {
    // HTML-sensitive characters escaped, as the JSON encoder of the other
    // reports does.
    w << base::EscapeJSONText(arr.dump(2)) << "\n";
  } catch (const std::exception& e) {
    w << base::Sprintf("error encoding certificates: %s\n", base::JSONErrorText(e.what()));
  }
}

void PrintUserSessions(const base::Context& ctx, std::ostream& w) {
  Header(w, "USER SESSIONS");
  ProgramResult r = RunProgram(ctx, {"loginctl", "list-sessions", "--no-pager"});
  // Output wins over the exit status: a loginctl that prints "No sessions." and exits with 1 is
  // shown as it spoke. The error line is for a failure that printed nothing.
  if (!r.err || !r.output.empty())
    w << r.output;
  else
    w << base::Sprintf("error querying user sessions: %v\n", r.err);
}

void PrintWLANProfiles(const base::Context& ctx, std::ostream& w) {
  Header(w, "WLAN PROFILES");
  ProgramResult r = RunProgram(ctx, {"nmcli", "-t", "-f", "NAME,TYPE", "connection", "show"});
  if (r.err) {
    // Unlike the sessions section, a failure shows both the error and the output, because the
    // output is then a message and not a list to parse.
    w << base::Sprintf("error listing WLAN profiles: %v\n%s\n", r.err, r.output);
    return;
  }
  w << r.output;
  for (const auto& name : ParseWLANProfileNames(r.output)) {
    // Never --show-secrets: the report must not carry a network's key.
    ProgramResult p = RunProgram(ctx, {"nmcli", "connection", "show", "id", name});
    if (p.err)
      w << base::Sprintf("error showing profile %q: %v\n", name, p.err);
    else
      w << p.output;
  }
}

void WriteReport(const base::Context& ctx, std::ostream& w, const Flags& f) {
  // Created once for STATUS and CONFIG. A failure is kept in the result and printed by each of
  // them, so the sections that need no agent are written all the same.
  auto client = ipc::NewClient(f.ipc);

  Header(w, "IDENTITY");
  keyscmd::Identity id = keyscmd::CurrentIdentity();
  w << base::Sprintf("user: %s\n", keyscope::AccountText(id.username, id.uid));
  w << base::Sprintf("root: %t\neffective-root: %t\nsession: %d\n", id.is_local_system,
                     id.is_admin, id.session_id);
  w << base::Sprintf("executable: %s\n", id.executable_path);

  Header(w, "ENV");
  auto var = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  w << base::Sprintf("KLEVPATH=%q\n", var("KLEVPATH"));
  w << base::Sprintf("KLEV_AGENT_PATH=%q\n", var("KLEV_AGENT_PATH"));
  env::Print(w);

  Header(w, "STATUS");
  if (!client.ok())
    w << base::Sprintf("error connecting to agent: %v\n", client.error());
  else
    status::PrintStatusWithOptions(ctx, w, **client, false);

  Header(w, "DOCTOR");
  doctor::RunDiagnostics(ctx, w, f.ipc, f.agentPath, f.tpmDevice, f.tpmStorageDirectory,
                         f.pkcs11, f.module);

  Header(w, "CONFIG");
  if (!client.ok()) {
    w << base::Sprintf("error connecting to agent: %v\n", client.error());
  } else if (base::Error err = configcmd::PrintConfig(ctx, w, **client)) {
    w << base::Sprintf("error: %v\n", err);
  }

  Header(w, "TPM");
  PrintTPMInfo(ctx, w, f.tpmDevice);

  Header(w, "TPM KEYS");
  if (base::Error err =
          keyscmd::PrintInspect(ctx, w, f.tpmDevice, f.tpmStorageDirectory, true))
    w << base::Sprintf("error: %v\n", err);

  PrintServiceSection(w);
  PrintMachineEnv(w, MachineEnvironmentFile());
  PrintTPMStorageDir(w);
  PrintCertStore(w);
  PrintUserSessions(ctx, w);
  PrintWLANProfiles(ctx, w);
}

// Without --text the bundle writer decides when to call the report lambda. The lambda captures by
// reference, so it must not be kept after WriteBundle returns.
base::Error Run(Command& cmd, const Flags& f) {
  if (!f.text)
    return WriteBundle(cmd.Context(), cmd.OutOrStdout(), cmd.ErrOrStderr(), f.out, f.noEvents,
                       [&](std::ostream& w) { WriteReport(cmd.Context(), w, f); });
  if (f.out.empty()) {
    std::ostringstream report;
    WriteReport(cmd.Context(), report, f);
    return command::WriteOut(cmd, report.str());
  }
  // The report holds identity and configuration: readable by its owner. It
  // may be asked for in a folder others can write to: a link or a pipe
  // planted at the name, or a link on any folder of the path, is refused,
  // never written or truncated through.
  auto opened = base::OpenRegularFileNoLinks(f.out, O_RDWR | O_CREAT | O_TRUNC, 0600);
  // Opening comes before collecting, so a path that cannot be used fails at once instead of after
  // all the sections have run.
  if (!opened.ok()) return base::Errorf("failed creating output file: %w", opened.error());
  // Release hands the descriptor to this function, so from here on every way out has to pass the
  // close below.
  int fd = opened->file.Release();
  std::ostringstream report;
  WriteReport(cmd.Context(), report, f);
  std::string text = report.str();
  const char* p = text.data();
  size_t left = text.size();
  base::Error err;
  while (left > 0) {
    // write may take only part of the text, so the pointer and the remaining count advance by what
    // was accepted. With a file limit of 512 bytes the first call takes 512 and the next one
    // fails, which ends the loop with the error.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("failed writing output file: %w", base::PathErr("write", f.out, errno));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Closes after a failed write too, and reports its own failure only when there is no earlier
  // one, so the first cause is kept. A close error counts because some file systems report a lost
  // write only then.
  if (::close(fd) != 0 && !err)
    err = base::Errorf("failed writing output file: %w", base::PathErr("close", f.out, errno));
  if (err) return err;
  return command::WriteOut(cmd, base::Sprintf("Diagnostics written to %s\n", f.out));
}

}  // namespace

std::vector<std::string> SplitTerse(const std::string& line) {
  // Starts with one empty word so that back() is valid from the first character; an empty line
  // therefore gives one empty word, and "a:" gives "a" and an empty word.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A backslash takes the next character literally, colon included: Cafe\:5G:802-11-wireless
    // becomes "Cafe:5G" and "802-11-wireless". A backslash at the very end has nothing to escape
    // and is kept.
    if (c == '\\' && i + 1 < line.size()) {
      words.back() += line[++i];
    } else if (c == ':') {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  return words;
}

std::vector<std::string> ParseWLANProfileNames(const std::string& output) {
  std::vector<std::string> names;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto words = SplitTerse(line);
    // Exactly two words are required, so a line with an extra unescaped colon is dropped rather
    // than misread. An empty name is dropped because it could not be queried.
    if (words.size() == 2 && words[1] == "802-11-wireless" && !words[0].empty())
      names.push_back(words[0]);
  }
  return names;
}

std::unique_ptr<Command> New() {
  // Shared ownership, because the parse step and the runner both outlive this function and must
  // see the same object.
  auto flags = std::make_shared<Flags>();
  auto parse = [flags](command::Runner next) -> command::Runner {
    return [flags, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      // The values are read when the command runs, not when it is built, and all are set before
      // next is called. A new flag needs its registration below as well as a line here.
      flags->out = flags::String(cmd, "out");
      flags->text = flags::Bool(cmd, "text");
      flags->noEvents = flags::Bool(cmd, "no-events");
      flags->ipc = flags::IPC(cmd);
      flags->agentPath = flags::AgentPath(cmd);
      flags->tpmDevice = flags::TPMDevice(cmd);
      flags->tpmStorageDirectory = flags::TPMStorageDirectory(cmd);
      flags->pkcs11 = flags::PKCS11(cmd);
      flags->module = flags::Module(cmd);
      return next(cmd, args);
    };
  };
  auto cmd = command::New(
      "diag", "Collect diagnostic information for support",
      "Collects diagnostic information and writes it to stdout or a file.",
      command::WrapRunner(
          [flags](Command& c, const std::vector<std::string>&) { return Run(c, *flags); },
          {parse, command::Trace}));
  cmd->hidden = true;
  cmd->Flags().String("out", "", "Write the bundle (or, with --text, the report) to `file`.");
  cmd->Flags().Bool("text", false,
                    "Print the text report to stdout instead of writing a bundle zip.");
  cmd->Flags().Bool("no-events", false, "Skip collecting journal exports.");
  flags::AddIPC(*cmd);
  flags::AddAgentPath(*cmd);
  flags::AddTPMDevice(*cmd);
  flags::AddTPMStorageDirectory(*cmd);
  flags::AddPKCS11(*cmd);
  flags::AddModule(*cmd);
  return cmd;
}

}  // namespace klev::diag
