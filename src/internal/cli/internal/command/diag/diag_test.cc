// diag --text through the klev-agent executable, with no agent listening,
// an unreachable system bus, and stub loginctl and nmcli programs on PATH.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cli/internal/command/diag/bundle.h"
#include "internal/cli/internal/command/diag/diag.h"
#include "internal/cli/internal/command/diag/service.h"
#include "internal/cli/internal/command/diag/report_testing.h"
#include "internal/testenv/shell.h"
#include "internal/ziparchive/testing/readzip.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/platform_testing.h"
#include "pkg/dbus/dbus.h"
#include "rpc/corvane/service.h"
#include "pkg/dbus/testing/systemd_double.h"
#include "pkg/svcmgr/svcmgr.h"
#include "internal/testenv/paths.h"

namespace diag_test {
namespace {

namespace fs = std::filesystem;

const std::string kAgent = KLEV_AGENT;

using klev::diagtest::kHeaders;
using klev::diagtest::Section;

// The -1 marks a result that no command has filled in. Commands started through Diag::Run send
// stderr to a file, so out then holds stdout alone.
struct Result {
  int rc = -1;
  std::string out;
};

Result Sh(const std::string& command) {
  auto r = klev::testenv::RunShell(command);
  return {r.code, std::move(r.out)};
}

// A file that cannot be opened gives an empty string, not an error. Searches in a missing stderr
// file therefore fail as ordinary expectations, and the process check further down relies on it
// for a /proc entry that is gone.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteScript(const fs::path& p, const std::string& body) {
  // The stream is a temporary, so the file is closed at the end of this statement. That matters
  // because Linux refuses to execute a file still open for writing. An earlier script of the same
  // name is replaced, which lets a test change a stub between runs.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// Gives each test a temporary folder of its own and points the command's data, configuration,
// socket, bus and TPM paths into it. By default nothing exists at the socket, bus and TPM paths,
// so a test that wants one of them puts it there or overrides the variable.
class Diag : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/klev-diag-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command in the folder work, with this test's folders, no agent, an
  // unreachable system bus and no TPM.
  // shell runs first in the same shell (limits, traps).
  Result Run(const std::string& args, const std::string& path_prefix,
             const std::string& env = "", const std::string& shell = "") {
    // The prefix comes first, so a stub loginctl or nmcli is found before an installed one, while
    // the shell tools that the stubs use remain reachable.
    std::string path = path_prefix.empty() ? "/usr/bin:/bin" : path_prefix + ":/usr/bin:/bin";
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "tmp");
    // The order of the pieces matters. shell runs before everything, so its limits and traps are
    // inherited by the command. env follows the default assignments, and since the last assignment
    // of a name wins, a test can replace the bus address there. It can also end in a launcher such
    // as "timeout 60", because env runs the first word that is not an assignment. Each run
    // overwrites the stderr file, so read it before the next run.
    return Sh(shell + "cd " + (dir_ / "work").string() + " && env -u KLEVPATH -u ProgramData -u SystemRoot" +
              " KLEV_AGENT_PATH=" + (dir_ / "base").string() +
              " KLEV_MACHINE_ENVIRONMENT_FILE=" + (dir_ / "environment").string() +
              " XDG_DATA_HOME=" + (dir_ / "user").string() +
              " XDG_CONFIG_DIRS=" + (dir_ / "machine").string() + " HOME=" + dir_.string() +
              " TMPDIR=" + (dir_ / "tmp").string() +
              " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "nobus").string() + " PATH=" + path +
              " " + env + " " + kAgent + " diag --ipc " + (dir_ / "none.sock").string() +
              " --tpm-device " + (dir_ / "notpm").string() + " " + args + " 2>" +
              (dir_ / "stderr").string());
  }
  Result Diagnose(const std::string& args, const std::string& path_prefix = "",
                  const std::string& env = "", const std::string& shell = "") {
    // Leaving out --text, as direct callers of Run do, produces the zip bundle instead.
    return Run("--text " + args, path_prefix, env, shell);
  }

  fs::path dir_;
};

TEST_F(Diag, ReportIsCompleteWithoutAnAgent) {
  // The extra words check that positional arguments are accepted and have no effect.
  Result r = Diagnose("ignored positional");
  ASSERT_EQ(r.rc, 0) << r.out << ReadFile(dir_ / "stderr");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out[0], '\n');
  size_t at = 0;
  for (const auto& h : kHeaders) {
    size_t found = r.out.find("\n=== " + h + " ===\n", at);
    ASSERT_NE(found, std::string::npos) << h << " after " << at << ":\n" << r.out;
    // Each search starts just after the beginning of the previous header, so the loop checks the
    // order of the sections and not only their presence.
    at = found + 1;
  }
  EXPECT_NE(Section(r.out, "IDENTITY").find("executable: " + kAgent), std::string::npos);
  // The command runs under the test's own user, so the real and effective answers are expected to
  // agree.
  const std::string root = ::geteuid() == 0 ? "true" : "false";
  EXPECT_NE(Section(r.out, "IDENTITY").find("\nroot: " + root + "\neffective-root: " + root + "\n"),
            std::string::npos)
      << Section(r.out, "IDENTITY");
  EXPECT_NE(Section(r.out, "ENV").find("KLEVPATH=\"\"\n"), std::string::npos);
  EXPECT_NE(Section(r.out, "ENV").find("KLEV_AGENT_PATH=\"" + (dir_ / "base").string() + "\"\n"),
            std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the tests
  // below use the same form.
  EXPECT_EQ(Section(r.out, "STATUS").rfind("Status: ❌", 0), 0u) << Section(r.out, "STATUS");
  // With exceptions turned off, bad JSON gives a discarded value that is not an object, so the
  // expectation fails with the section's text instead of the test ending in an exception.
  auto doctor = nlohmann::json::parse(Section(r.out, "DOCTOR"), nullptr, false);
  EXPECT_TRUE(doctor.is_object()) << Section(r.out, "DOCTOR");
  EXPECT_EQ(Section(r.out, "CONFIG").rfind("error: ", 0), 0u) << Section(r.out, "CONFIG");
  // Nothing exists at the device path that Run passes, and the report must state that as a finding
  // rather than as an error.
  EXPECT_EQ(Section(r.out, "TPM"), "no TPM available\n");
  EXPECT_EQ(Section(r.out, "SERVICE STATE").rfind("error connecting to service manager: ", 0), 0u)
      << Section(r.out, "SERVICE STATE");
  // The advice to run as root is left out when the test already is root.
  EXPECT_EQ(Section(r.out, "SERVICE STATE").find("(run as root (sudo))\n") != std::string::npos,
            ::geteuid() != 0)
      << Section(r.out, "SERVICE STATE");
  EXPECT_EQ(Section(r.out, "SERVICE STATE").find("elevated"), std::string::npos);
  EXPECT_EQ(Section(r.out, "TPM STORAGE DIR"),
            "directory: " + (dir_ / "base/tpm").string() + "\nerror reading directory: open " +
                (dir_ / "base/tpm").string() + ": no such file or directory\n");
  EXPECT_EQ(Section(r.out, "WLAN PROFILES").rfind("error listing WLAN profiles: ", 0), 0u)
      << Section(r.out, "WLAN PROFILES");
  EXPECT_EQ(Section(r.out, "MACHINE ENV"),
            "error opening machine environment file: open " + (dir_ / "environment").string() +
                ": no such file or directory\n");

  fs::create_directories(dir_ / "base/tpm");
  // The file holds single backslashes inside double quotes. The command strips the quotes and
  // prints the value with %q, which doubles each backslash again. KLEV_AGENT_PATH is set in the
  // command's environment but not in this file, so the section must call it not set.
  std::ofstream(dir_ / "environment") << "# comment\nPATH=/usr/bin\n"
                                         "KLEVPATH=\"C:\\Program Files\\Klev\"\n";
  r = Diagnose("");
  EXPECT_EQ(Section(r.out, "TPM STORAGE DIR"),
            "directory: " + (dir_ / "base/tpm").string() + "\n(empty)\n");
  EXPECT_EQ(Section(r.out, "MACHINE ENV"),
            "KLEVPATH=\"C:\\\\Program Files\\\\Klev\"\nKLEV_AGENT_PATH: not set\n");
}

TEST_F(Diag, OutFile) {
  fs::path out = dir_ / "report.txt";
  // Existing content must be replaced completely, so no trace of this text may remain in the
  // report.
  std::ofstream(out) << "old content that is longer than nothing";
  Result r = Diagnose("--out " + out.string());
  ASSERT_EQ(r.rc, 0) << ReadFile(dir_ / "stderr");
  EXPECT_EQ(r.out, "Diagnostics written to " + out.string() + "\n");
  std::string report = ReadFile(out);
  EXPECT_EQ(report.rfind("\n=== IDENTITY ===\n", 0), 0u);
  EXPECT_NE(report.find("\n=== WLAN PROFILES ===\n"), std::string::npos);
  EXPECT_EQ(report.find("old content"), std::string::npos);

  // The file is removed first because the mode is applied only when the command creates it.
  fs::remove(out);
  r = Diagnose("--out " + out.string());
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A write that fails is an error, never "written to": here no file may
  // grow past 512 bytes (room for the error, not for the report).
  r = Diagnose("--out " + out.string(), "", "", "trap '' XFSZ; ulimit -f 1; ");
  // Growing past the limit raises XFSZ, which would kill the process by default. The trap ignores
  // it, and an ignored signal stays ignored across exec, so write returns an error that the
  // command can report.
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.out.find("Diagnostics written to"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(dir_ / "stderr").find("failed writing output file: write " + out.string() +
                                           ": file too large"),
            std::string::npos)
      << ReadFile(dir_ / "stderr");

  // The command does not create a missing parent folder for a text report.
  r = Diagnose("--out " + (dir_ / "missing/report.txt").string());
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(ReadFile(dir_ / "stderr").find("failed creating output file: "), std::string::npos);
}

// A report asked for in a folder that any user may write to: what a real
// user planted at the name is refused, and a root-owned file it points at
// stays as it was.
TEST_F(Diag, OutFileIsNeverOpenedThroughWhatAUserPlanted) {
  klev::platform::testing::TestUser user;
  fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  // mkdtemp makes the folder accessible to its owner alone. The other user has to be able to pass
  // through it to reach the shared folder.
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(shared, fs::perms(0777));
  fs::path target = dir_ / "root-owned";
  std::ofstream(target) << "root's own\n";
  ::chmod(target.c_str(), 0640);
  // The first link points at an existing file, which following it would truncate. The second
  // points at a name that does not exist, which following it would create. The third is a pipe,
  // which has no content to replace.
  struct Case {
    std::string plant;  // run as the user in the shared folder
    std::string said;
  } cases[] = {
      {"ln -s " + target.string() + " report.txt", "not a regular file (symbolic link)"},
      {"ln -s " + (dir_ / "new").string() + " report.txt", "not a regular file (symbolic link)"},
      {"mkfifo report.txt", "not a regular file (pipe)"},
  };
  fs::path out = shared / "report.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    // Removes what the previous case planted. remove acts on a link itself, so the target survives
    // for the checks below.
    fs::remove(out);
    // The plant is made through runuser so that it really belongs to the other user, as it would
    // in a shared folder.
    auto planted = klev::platform::testing::Run(
        {"runuser", "-u", user.name(), "--", "sh", "-c", "cd " + shared.string() + " && " + c.plant});
    ASSERT_TRUE(planted.Exited0());
    Result r = Diagnose("--out " + out.string());
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.find("Diagnostics written to"), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(dir_ / "stderr").find("failed creating output file: open " + out.string() +
                                             ": " + c.said),
              std::string::npos)
        << ReadFile(dir_ / "stderr");
    // Content, permission bits and the absent second target are checked separately: a refusal that
    // came only after truncating, changing the mode or creating a file would still print the
    // expected error.
    EXPECT_EQ(ReadFile(target), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(dir_ / "new"));
  }
}

// The output's folder a user replaced by a link to a root-owned folder:
// no component of the path is followed, so root's file there is neither
// rewritten (the report) nor joined by a new one (the bundle).
TEST_F(Diag, OutputThroughALinkedFolderIsRefused) {
  klev::platform::testing::TestUser user;
  fs::path shared = dir_ / "shared";
  fs::path rootdir = dir_ / "rootdir";
  fs::create_directories(shared);
  fs::create_directories(rootdir);
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(shared, fs::perms(0777));
  std::ofstream(rootdir / "diag.txt") << "root's own\n";
  auto planted = klev::platform::testing::Run(
      {"runuser", "-u", user.name(), "--", "sh", "-c",
       "cd " + shared.string() + " && ln -s " + rootdir.string() + " sub"});
  ASSERT_TRUE(planted.Exited0());
  const std::string link = (shared / "sub").string();
  // One pair for each writer. The text report aims at a file that exists behind the link, the
  // bundle at a name that does not, so both overwriting and creating are covered.
  for (const auto& [args, out] : std::vector<std::pair<std::string, fs::path>>{
           {"--text", shared / "sub" / "diag.txt"}, {"--no-events", shared / "sub" / "b.zip"}}) {
    SCOPED_TRACE(args);
    Result r = Run(args + " --out " + out.string(), "");
    std::string err = ReadFile(dir_ / "stderr");
    EXPECT_NE(r.rc, 0) << r.out << err;
    // The message names the linked folder, not the output file, so the user learns which part of
    // the path is the cause.
    EXPECT_NE(err.find("open " + out.string() + ": a folder of the path is a symbolic link (" +
                       link + ")"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(ReadFile(rootdir / "diag.txt"), "root's own\n");
  EXPECT_FALSE(fs::exists(rootdir / "b.zip"));
  // The same path without the link is written.
  fs::remove(shared / "sub");
  // The counterpart with a real folder in the link's place shows that the refusals above came from
  // the link and not from the folder's permissions or the path itself.
  fs::create_directories(shared / "sub");
  Result r = Diagnose("--out " + (shared / "sub" / "diag.txt").string());
  EXPECT_EQ(r.rc, 0) << ReadFile(dir_ / "stderr");
}

TEST_F(Diag, SessionAndWirelessPrograms) {
  fs::path bin = dir_ / "bin";
  // Echoing the arguments makes the section's content reveal how the program was called.
  WriteScript(bin / "loginctl", "echo \"sessions: $*\"\n");
  // Each argument on its own line, so the test sees how they were split.
  WriteScript(bin / "nmcli",
              "if [ \"$1\" = -t ]; then\n"
              "  printf 'Home Net:802-11-wireless\\nwired:802-3-ethernet\\nCafe\\\\:5G:802-11-wireless\\n'\n"
              "  exit 0\n"
              "fi\n"
              "for a in \"$@\"; do echo \"[$a]\"; done\n"
              "[ \"$4\" = 'Cafe:5G' ] && exit 3\n"
              "exit 0\n");
  // In the list call the stub sees -t first. For a profile its arguments are connection, show, id
  // and the name, so the fourth is the name. After C++, shell quoting and printf have each read
  // the text, the third line is Cafe\:5G:802-11-wireless.
  Result r = Diagnose("", bin.string());
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Section(r.out, "USER SESSIONS"), "sessions: list-sessions --no-pager\n");
  std::string wlan = Section(r.out, "WLAN PROFILES");
  // The name with a space arrives as one bracketed argument, so it went to the program directly
  // and was not split into words.
  EXPECT_NE(wlan.find("[connection]\n[show]\n[id]\n[Home Net]\n"), std::string::npos) << wlan;
  // The error carries the name with its escape undone. The stub compares against the same plain
  // form, so its exit status 3 also shows that the unescaped name was passed on.
  EXPECT_NE(wlan.find("error showing profile \"Cafe:5G\": exit status 3\n"), std::string::npos)
      << wlan;
  EXPECT_EQ(wlan.find("show-secrets"), std::string::npos);
  EXPECT_EQ(wlan.find("[wired]"), std::string::npos);

  // A program that fails with output shows the output; one that fails
  // without any gives the error line.
  WriteScript(bin / "loginctl", "echo 'No sessions.'\nexit 1\n");
  WriteScript(bin / "nmcli", "echo 'NetworkManager is not running.'\nexit 8\n");
  r = Diagnose("", bin.string());
  EXPECT_EQ(Section(r.out, "USER SESSIONS"), "No sessions.\n");
  // The blank line at the end is expected: the program's output already ends in a newline and the
  // error format adds another.
  EXPECT_EQ(Section(r.out, "WLAN PROFILES"),
            "error listing WLAN profiles: exit status 8\nNetworkManager is not running.\n\n");
  WriteScript(bin / "loginctl", "exit 1\n");
  r = Diagnose("", bin.string());
  EXPECT_EQ(Section(r.out, "USER SESSIONS"), "error querying user sessions: exit status 1\n");
}

// A failed read is recorded here but does not stop the caller, so a test that goes on to index the
// entries needs its own check first.
nlohmann::json Entries(const fs::path& zip) {
  auto entries = klev::ziptest::ReadEntries(zip.string());
  EXPECT_TRUE(entries.is_array()) << zip;
  return entries;
}

// Keeps the archive's order, which the callers compare as well as the names.
std::vector<std::string> Names(const nlohmann::json& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["name"]);
  return names;
}

void Touch(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

const char* const kJournal =
    "echo \"$*\"\n"
    "for a in \"$@\"; do [ \"$a\" = --unit=NetworkManager.service ] && "
    "{ echo 'Failed to open journal' >&2; exit 1; }; done\n"
    "exit 0\n";

TEST_F(Diag, BundleEntriesNotesAndNames) {
  fs::path bin = dir_ / "bin";
  WriteScript(bin / "journalctl", kJournal);
  // The user and machine folders both hold a klev-agent.log, which sets up a clash of entry names.
  // other.log lies in the same folder but does not fit the wanted names, so it must stay out.
  Touch(dir_ / "user/Kestrilon/logs/klev-agent.log", "user log\n");
  Touch(dir_ / "user/Kestrilon/logs/klev-agent-2.log", "user log 2\n");
  Touch(dir_ / "user/Kestrilon/logs/other.log", "not ours\n");
  Touch(dir_ / "machine/Kestrilon/logs/klev-agent.log", "machine log\n");
  // Windows installer and device-management logs mean nothing here: the
  // bundle takes none of them, wherever the Windows folders point.
  fs::path win = dir_ / "win";
  Touch(win / "Temp/MSI1.log", "msi one\n");
  Touch(dir_ / "tmp/MSI1.LOG", "msi one upper\n");
  Touch(dir_ / "pd/Microsoft/IntuneManagementExtension/Logs/a.log", "managed\n");
  std::string env = "SystemRoot=" + win.string() + " ProgramData=" + (dir_ / "pd").string();

  // The name is given without an extension; the message and the file are expected to have .zip
  // added.
  Result r = Run("--out " + (dir_ / "b").string(), bin.string(), env);
  std::string err = ReadFile(dir_ / "stderr");
  ASSERT_EQ(r.rc, 0) << r.out << err;
  EXPECT_EQ(r.out, "Support bundle written to " + (dir_ / "b.zip").string() + "\n");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "b.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto z = Entries(dir_ / "b.zip");
  ASSERT_TRUE(z.is_array());
  // The user's logs come first, in byte order: "-" sorts before ".", so klev-agent-2.log precedes
  // klev-agent.log. The machine's file of the same name gets the prefix 1- instead of replacing
  // the first. The failed NetworkManager journal has no entry. The indexes used below depend on
  // this order.
  EXPECT_EQ(Names(z), (std::vector<std::string>{
                          "logs/klev-agent-2.log", "logs/klev-agent.log", "logs/1-klev-agent.log",
                          "journal/system.journal", "journal/kestrilon-agent.journal",
                          "journal/wpa_supplicant.journal", "diagnostics.txt", ".build.info"}))
      << z.dump();
  // Each entry is dated (no DOS date zero, "1980-00-00") and keeps a mode:
  // a file's own, 0644 for what the bundle makes.
  auto dosDate = [](time_t t) {
    // Zip dates are in local time. Clearing the lowest bit rounds the seconds down to an even
    // number, so 37 becomes 36.
    struct tm tm;
    localtime_r(&t, &tm);
    // DOS times count two-second steps.
    return nlohmann::json::array({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec & ~1});
  };
  for (const auto& e : z) {
    EXPECT_EQ(e["method"], 8) << e["name"];
    EXPECT_GE(e["date"][0].get<int>(), 2020) << e["name"];
    EXPECT_GE(e["date"][1].get<int>(), 1) << e["name"];
    EXPECT_NE(e["mode"], 0) << e["name"];
  }
  struct stat log;
  ASSERT_EQ(::stat((dir_ / "machine/Kestrilon/logs/klev-agent.log").c_str(), &log), 0);
  // Entry 2 is the machine's log, and its date must come from the file and not from the moment of
  // bundling.
  EXPECT_EQ(z[2]["date"], dosDate(log.st_mtime));
  EXPECT_EQ(z[2]["mode"], log.st_mode);
  // Entry 7 is generated and has no file to copy a mode from, so it carries the regular-file type
  // with 0644.
  EXPECT_EQ(z[7]["mode"], 0100644);
  EXPECT_EQ(z[1]["data"], "user log\n");
  EXPECT_EQ(z[2]["data"], "machine log\n");
  EXPECT_EQ(z[3]["data"], "--no-pager --since=-7d -o export --system\n");
  EXPECT_EQ(z[4]["data"],
            "--no-pager --since=-7d -o export SYSLOG_IDENTIFIER=KestrilonAgent "
            "SYSLOG_IDENTIFIER=kestrilon-agent\n");
  EXPECT_EQ(z[5]["data"], "--no-pager --since=-7d -o export --unit=wpa_supplicant.service\n");
  // The ordered variant keeps the keys as written; the plain json type would sort them, and the
  // comparison of their order would mean nothing.
  auto info = nlohmann::ordered_json::parse(z[7]["data"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "date", "os", "arch"}));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_NE(z[7]["data"].get<std::string>().back(), '\n');

  // One note: the journal that could not be exported; the advice to run as
  // root only when the test is not root. No Windows-only note.
  const std::vector<std::string> notes = {
      std::string("journal \"NetworkManager.service\" not exported: exit status 1: Failed to open "
                  "journal") +
      (::geteuid() == 0 ? "" : " (if access was denied, run as root (sudo))")};
  std::string report = z[6]["data"];
  // Entry 6 is the same report that --text prints, with the notes added at its end. It comes after
  // the logs and journals, so their failures can be listed in it.
  EXPECT_EQ(report.rfind("\n=== IDENTITY ===\n", 0), 0u);
  std::string tail = "\n=== COLLECTION NOTES ===\n";
  std::string printed;
  for (const auto& n : notes) {
    tail += n + "\n";
    printed += "note: " + n + "\n";
  }
  // Checks that the report ends with exactly this text, which also rules out a further note after
  // the expected one. The size comparison comes first so that the subtraction cannot wrap around.
  EXPECT_TRUE(report.size() > tail.size() &&
              report.compare(report.size() - tail.size(), tail.size(), tail) == 0)
      << report.substr(report.size() > 1500 ? report.size() - 1500 : 0);
  EXPECT_NE(err.find(printed), std::string::npos) << err;
  // The staging folder is gone.
  for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
    EXPECT_EQ(e.path().filename().string().rfind("klev-agent-diag", 0), std::string::npos);

  // An existing output: the command fails after the notes, the file keeps
  // its content, the staging folder is gone.
  r = Run("--out " + (dir_ / "b.zip").string(), bin.string(), env);
  err = ReadFile(dir_ / "stderr");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(err.find("output file already exists: \"" + (dir_ / "b.zip").string() + "\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Intune"), std::string::npos) << err;
  // The same eight entries are still there, so the refused run neither replaced the archive nor
  // added to it.
  EXPECT_EQ(Names(Entries(dir_ / "b.zip")).size(), 8u);
  for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
    EXPECT_EQ(e.path().filename().string().rfind("klev-agent-diag", 0), std::string::npos);

  // Output names.
  fs::create_directories(dir_ / "a.b");
  // The extension test is case-sensitive, so x.ZIP still gets .zip added. A dot in a folder name
  // does not count as an extension, so a.b/c becomes a.b/c.zip.
  for (const auto& [given, written] : std::vector<std::pair<std::string, std::string>>{
           {"x.ZIP", "x.ZIP.zip"}, {"y.zip", "y.zip"}, {"a.b/c", "a.b/c.zip"}}) {
    r = Run("--no-events --out " + (dir_ / given).string(), bin.string(), env);
    EXPECT_EQ(r.rc, 0) << ReadFile(dir_ / "stderr");
    EXPECT_TRUE(fs::exists(dir_ / written)) << written;
  }
  EXPECT_EQ(ReadFile(dir_ / "stderr").find("Intune"), std::string::npos)
      << "no Windows-only note";
  r = Run("--no-events", bin.string());
  ASSERT_EQ(r.rc, 0) << ReadFile(dir_ / "stderr");
  const std::string prefix = "Support bundle written to kestrilon-agent-diag-";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // Without --out the printed name is relative to the folder the command ran in, which is why it
  // is looked up under work. The newline that ends the message is removed first.
  std::string name = r.out.substr(std::string("Support bundle written to ").size());
  name.pop_back();
  EXPECT_TRUE(fs::exists(dir_ / "work" / name)) << name;
}

TEST_F(Diag, BundleWithoutEventsAndWithAnUnreadableLog) {
  fs::path bin = dir_ / "bin";
  // The stub leaves a file behind when it is called, so the file's absence later shows that
  // --no-events starts no export at all, rather than discarding its result.
  WriteScript(bin / "journalctl", "echo called >> " + (dir_ / "journal-called").string() + "\n");
  Touch(dir_ / "user/Kestrilon/logs/klev-agent.log", "user log\n");
  Touch(dir_ / "user/Kestrilon/logs/klev-agent-secret.log", "secret\n");
  ::chmod((dir_ / "user/Kestrilon/logs/klev-agent-secret.log").c_str(), 0);
  fs::path out = dir_ / "out/n.zip";
  // Made before the ownership change below, which needs them to exist; the shell also changes into
  // work.
  for (const char* d : {"out", "work", "tmp"}) fs::create_directories(dir_ / d);
  std::string wrap;
  if (::geteuid() == 0) {
    // root reads any file: the command runs as nobody, who owns only the
    // folders it writes.
    for (const auto& p : {dir_, dir_ / "work", dir_ / "tmp", dir_ / "user",
                          dir_ / "user/Kestrilon", dir_ / "user/Kestrilon/logs", dir_ / "bin"})
      ::chmod(p.c_str(), 0755);
    ::chmod((dir_ / "user/Kestrilon/logs/klev-agent.log").c_str(), 0644);
    Sh("chown nobody " + (dir_ / "tmp").string() + " " + (dir_ / "out").string() + " " +
       (dir_ / "work").string());
    wrap = "setpriv --reuid=nobody --regid=nogroup --clear-groups";
  }
  // The command line is written out here because the setpriv wrapper has to stand in front of env,
  // where Run has no place for it. For an ordinary user the wrapper is empty and the rest is the
  // same.
  Result r = Sh("cd " + (dir_ / "work").string() + " && " + wrap + " env -u ProgramData" +
                " KLEV_MACHINE_ENVIRONMENT_FILE=/nonexistent XDG_DATA_HOME=" +
                (dir_ / "user").string() + " XDG_CONFIG_DIRS=" + (dir_ / "machine").string() +
                " HOME=" + dir_.string() + " TMPDIR=" + (dir_ / "tmp").string() +
                " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "nobus").string() +
                " PATH=" + bin.string() + ":/usr/bin:/bin " + kAgent + " diag --no-events --ipc " +
                (dir_ / "none.sock").string() + " --tpm-device " + (dir_ / "notpm").string() +
                " --out " + out.string() + " 2>" + (dir_ / "stderr").string());
  std::string err = ReadFile(dir_ / "stderr");
  ASSERT_EQ(r.rc, 0) << r.out << err;
  EXPECT_FALSE(fs::exists(dir_ / "journal-called"));
  auto z = Entries(out);
  EXPECT_EQ(Names(z),
            (std::vector<std::string>{"logs/klev-agent.log", "diagnostics.txt", ".build.info"}));
  std::string skip = "journal export skipped (--no-events)";
  // The text stops before the system's own reason, so the expectation does not depend on its
  // wording.
  std::string unreadable = "could not add logs/klev-agent-secret.log to bundle: opening \"" +
                           (dir_ / "user/Kestrilon/logs/klev-agent-secret.log").string() + "\": ";
  EXPECT_NE(err.find("note: " + skip + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("note: " + unreadable), std::string::npos) << err;
  // The count is checked before indexing, so an archive with other entries gives failed
  // expectations instead of an invalid access.
  std::string report = z.size() == 3 ? z[1]["data"].get<std::string>() : "";
  size_t notes = report.find("\n=== COLLECTION NOTES ===\n" + skip + "\n" + unreadable);
  EXPECT_NE(notes, std::string::npos) << report;
}

// Links and pipes planted in a log folder another user can write to: the
// bundle follows no link (a root-only file stays out of it) and opens no
// pipe (it would hang), each with one note; the real log is in it.
TEST_F(Diag, BundleSkipsPlantedLinksAndPipes) {
  fs::path bin = dir_ / "bin";
  fs::path logs = dir_ / "user/Kestrilon/logs";
  Touch(logs / "klev-agent.log", "user log\n");
  Touch(dir_ / "root-only", "root's secret\n");
  ::chmod((dir_ / "root-only").c_str(), 0600);
  // The link and the pipe both carry names that fit the wanted logs, so they are refused for what
  // they are and not passed over for their names.
  fs::create_symlink(dir_ / "root-only", logs / "klev-agent-secret.log");
  ASSERT_EQ(::mkfifo((logs / "klev-agent-fifo.log").c_str(), 0666), 0);
  fs::path out = dir_ / "planted.zip";
  // A pipe opened for reading would block: the run is bounded.
  Result r = Run("--no-events --out " + out.string(), bin.string(), "timeout 60");
  std::string err = ReadFile(dir_ / "stderr");
  ASSERT_EQ(r.rc, 0) << r.out << err;
  auto z = Entries(out);
  EXPECT_EQ(Names(z),
            (std::vector<std::string>{"logs/klev-agent.log", "diagnostics.txt", ".build.info"}));
  // The dump covers names and contents of all entries, so the text would be found wherever it had
  // ended up, the report included.
  EXPECT_EQ(z.dump().find("root's secret"), std::string::npos);
  std::string report = z.size() == 3 ? z[1]["data"].get<std::string>() : "";
  for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"klev-agent-fifo.log", "pipe"}, {"klev-agent-secret.log", "symbolic link"}}) {
    // The path appears twice in the note because the bundle's message and the inner open error
    // each name it.
    std::string path = (logs / name).string();
    std::string note = "could not add logs/" + name + " to bundle: opening \"" + path +
                       "\": open " + path + ": not a regular file (" + kind + ")";
    EXPECT_NE(err.find("note: " + note + "\n"), std::string::npos) << err;
    EXPECT_NE(report.find("\n" + note + "\n"), std::string::npos) << report;
  }
}

// A signal cancels the command: the program it waits for is killed at once,
// and the report ends without waiting for it.
TEST_F(Diag, CancelEndsTheProgramItRuns) {
  fs::path bin = dir_ / "bin";
  fs::path started = dir_ / "started";
  // The script records its process number and then replaces itself with sleep, so the number goes
  // on naming the program the command waits for. It prints nothing, so the section has to show the
  // error.
  WriteScript(bin / "loginctl", "echo $$ > " + started.string() + "\nexec sleep 600\n");
  auto begin = std::chrono::steady_clock::now();
  // The command runs in the background so that the same shell can signal it. The loop waits until
  // the stub has written its number, at most 1200 steps of 0.1 s, or about two minutes; a signal
  // sent earlier could arrive before the program was started.
  Result r = Sh("KLEV_AGENT_PATH=" + (dir_ / "base").string() +
                " KLEV_MACHINE_ENVIRONMENT_FILE=/nonexistent DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                (dir_ / "nobus").string() + " PATH=" + bin.string() + ":/usr/bin:/bin " + kAgent +
                " diag --text --ipc " + (dir_ / "none.sock").string() + " --tpm-device " +
                (dir_ / "notpm").string() + " >" + (dir_ / "report").string() +
                " 2>&1 & pid=$!; i=0; while [ ! -s " + started.string() +
                " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; kill -TERM $pid;"
                " wait $pid; echo finished");
  EXPECT_EQ(r.out, "finished\n");
  // The bound is half of the 600 seconds the stub sleeps, so waiting for the stub to end would
  // exceed it even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(300));
  pid_t child = std::atoi(ReadFile(started).c_str());
  // atoi gives 0 for an empty file, and kill with 0 addresses the test's own process group, so the
  // number is checked before it is used.
  ASSERT_GT(child, 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_NE(::kill(child, 0), 0) << "the session program still runs";
  if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
  std::string report = ReadFile(dir_ / "report");
  EXPECT_NE(Section(report, "USER SESSIONS").find("context canceled"), std::string::npos)
      << report;
}

// An agent's IPC service with a configuration and a status, and a software
// TPM with its EK certificates.
class FakeAgent final : public klev::corvane::UnimplementedAgentIPCServer {
 public:
  grpc::Status GetConfiguration(grpc::ServerContext*, const corvane::GetConfigurationRequest*,
                                corvane::Configuration* out) override {
    out->set_id("cfg-1");
    // The characters <, & and > are the ones that HTML-aware JSON encoders escape; the CONFIG
    // section must still parse with them in the configuration.
    out->set_team_id("team <a&b>");
    return grpc::Status::OK;
  }
  grpc::Status GetDefaultPath(grpc::ServerContext*, const corvane::GetDefaultPathRequest*,
                              corvane::GetDefaultPathResponse* out) override {
    out->set_path("/var/lib/Kestrilon/endpoints");
    return grpc::Status::OK;
  }
  grpc::Status GetAgentStatus(grpc::ServerContext*, const corvane::GetAgentStatusRequest*,
                              corvane::AgentStatus* out) override {
    out->set_is_running(true);
    out->mutable_config()->set_id("cfg-1");
    return grpc::Status::OK;
  }
};

TEST_F(Diag, ReportAgainstAnAgentAndATPM) {
  FakeAgent agent;
  grpc::ServerBuilder builder;
  // The service listens on the socket path that Run already passes with --ipc, and the software
  // TPM below takes the device path, so the usual command line now finds both.
  builder.AddListeningPort("unix:" + (dir_ / "none.sock").string(),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&agent);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto tpm = klev::tpmtest::Swtpm::Start({.socketPath = (dir_ / "notpm").string()});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();

  Result r = Diagnose("");
  ASSERT_EQ(r.rc, 0) << ReadFile(dir_ / "stderr");
  size_t at = 0;
  for (const auto& h : kHeaders) {
    size_t found = r.out.find("\n=== " + h + " ===\n", at);
    ASSERT_NE(found, std::string::npos) << h << ":\n" << r.out;
    at = found + 1;
  }
  EXPECT_EQ(Section(r.out, "STATUS").find("Status: ❌"), std::string::npos)
      << Section(r.out, "STATUS");
  auto config = nlohmann::json::parse(Section(r.out, "CONFIG"), nullptr, false);
  ASSERT_TRUE(config.is_object()) << Section(r.out, "CONFIG");
  EXPECT_EQ(config.dump().find("cfg-1") != std::string::npos, true) << config.dump();
  EXPECT_TRUE(nlohmann::json::parse(Section(r.out, "DOCTOR"), nullptr, false).is_object());
  std::string tpm_section = Section(r.out, "TPM");
  EXPECT_EQ(tpm_section.rfind("version: TPM 2.0\nkind: software\n", 0), 0u) << tpm_section;
  size_t eks = 0;
  // Walks through the lines that begin with "ek (", resuming one character past each match. The
  // text is cut at the line's end, so a certificate on one line cannot satisfy the check for
  // another.
  for (size_t p = tpm_section.find("\nek ("); p != std::string::npos;
       p = tpm_section.find("\nek (", p + 1)) {
    size_t end = tpm_section.find('\n', p + 1);
    EXPECT_NE(tpm_section.substr(p, end - p).find("(certificate: true)"), std::string::npos)
        << tpm_section;
    ++eks;
  }
  // Without this count a section with no EK lines would pass, because the loop would have checked
  // nothing.
  EXPECT_GE(eks, 1u) << tpm_section;

  // The agent stopped: the report is still whole.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // The server has to be completely down before the next run, or that run could still reach it and
  // the expected connection error would not appear.
  server->Wait();
  server.reset();
  r = Diagnose("");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Section(r.out, "STATUS").rfind("Status: ❌", 0), 0u);
  EXPECT_EQ(Section(r.out, "CONFIG").rfind("error: ", 0), 0u);
  EXPECT_NE(r.out.find("\n=== WLAN PROFILES ===\n"), std::string::npos);
}

TEST(ServiceSection, Texts) {
  using namespace std::chrono_literals;
  using klev::diag::FormatDuration;
  // From one second up, the larger units are followed by all smaller ones, zeros included, so two
  // hours is 2h0m0s. Below a second a single unit is used, with a fraction where needed: 1500
  // microseconds is 1.5ms. A negative value carries one sign in front.
  for (const auto& [d, text] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {0s, "0s"}, {5s, "5s"}, {60s, "1m0s"}, {90s, "1m30s"}, {2h, "2h0m0s"},
           {1500ms, "1.5s"}, {61500ms, "1m1.5s"}, {500ms, "500ms"}, {1500us, "1.5ms"},
           {2us, "2µs"}, {7ns, "7ns"}, {-90s, "-1m30s"}})
    EXPECT_EQ(FormatDuration(d), text);
  // The largest 32-bit value means no reset and is not formatted as a number of seconds, while 0
  // is an ordinary period.
  EXPECT_EQ(klev::diag::FormatResetPeriod(0xFFFFFFFFu), "never");
  EXPECT_EQ(klev::diag::FormatResetPeriod(0), "0s");
  EXPECT_EQ(klev::diag::FormatResetPeriod(60), "1m0s");
  // A state or action without a name is printed with its number, so the report keeps the
  // information.
  EXPECT_EQ(klev::diag::SvcStateString(9), "unknown(9)");
  EXPECT_EQ(klev::diag::SvcStateString(7), "paused");
  EXPECT_EQ(klev::diag::FormatRecoveryAction({5, 2s}), "action(5) after 2s");
  EXPECT_EQ(klev::diag::FormatRecoveryActions({}), "none");
  // The last action carries a plus sign because it also applies to the failures after it: here the
  // first failure restarts and the second and later ones run a command.
  EXPECT_EQ(klev::diag::FormatRecoveryActions({{1, 60s}, {3, 0s}}),
            "#1: restart after 1m0s; #2+: run command after 0s");
}

// The unit the service layer writes, read back through a systemd double on
// a private system bus.
// A program that leaves a child holding its output: the section ends when
// the program does, and the child goes with it.
TEST_F(Diag, AChildLeftRunningDoesNotHoldTheReport) {
  fs::path bin = dir_ / "bin";
  fs::path left = dir_ / "left";
  // The background sleep inherits the script's output and keeps it open after the script ends. A
  // reader that waited for the end of the output would stay for 600 seconds, beyond the limit
  // checked below.
  WriteScript(bin / "loginctl", "sleep 600 &\necho $! > " + left.string() +
                                    "\necho 'No sessions.'\n");
  auto begin = std::chrono::steady_clock::now();
  Result r = Diagnose("", bin.string());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(300));
  EXPECT_EQ(Section(r.out, "USER SESSIONS"), "No sessions.\n");
  pid_t child = std::atoi(ReadFile(left).c_str());
  ASSERT_GT(child, 0);
  // Killed, it is reaped by whoever inherited it, if at all: a zombie
  // counts as gone.
  auto running = [child] {
    std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    // In /proc stat the state letter follows the program name in parentheses. The name may itself
    // contain spaces or parentheses, so the search is for the last closing one, and the letter is
    // two characters on. A missing file reads as empty and counts as not running.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  // Allows up to 100 waits of 50 ms, about five seconds, for the kill to take effect.
  for (int i = 0; i < 100 && running(); ++i) ::usleep(50000);
  EXPECT_FALSE(running()) << "the left child still runs";
  if (running()) ::kill(child, SIGKILL);
}

TEST_F(Diag, ServiceStateFromTheUnit) {
  fs::create_directories(dir_ / "units");
  auto systemd = klev::dbustest::SystemdDouble::Start((dir_ / "units").string());
  // Passed as env, this replaces the unreachable bus address that Run sets by default.
  std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=" + systemd->address();

  Result r = Diagnose("", "", bus);
  // The bus answers but has no such unit, so the message differs from the connection error of the
  // tests that run without a bus.
  EXPECT_EQ(Section(r.out, "SERVICE STATE"),
            "error opening service \"Kestrilon Agent\": service not found\n");

  auto unit = klev::svcmgr::UnitFile("Kestrilon Agent",
                                     {"/opt/klev/klev-agent", {"start", "managed", "--log-dir",
                                                              "/var/log/Kestrilon Agent"}});
  ASSERT_TRUE(unit.ok());
  std::ofstream(dir_ / "units/kestrilon-agent.service") << *unit;
  {
    auto m = klev::dbus::SystemdManager::Connect();
    ASSERT_TRUE(m.ok());
    // The unit file was written behind the manager's back; the reload makes it known before it is
    // enabled, and the start type is then expected to be automatic.
    ASSERT_FALSE((*m)->Reload());
    ASSERT_FALSE((*m)->EnableUnitFiles({"kestrilon-agent.service"}));
  }
  systemd->SetUnit("kestrilon-agent.service", {{"ActiveState", "active"}, {"SubState", "running"}});
  r = Diagnose("", "", bus);
  // The argument with a space is shown in quotes so that the command line can be read back
  // unambiguously.
  EXPECT_EQ(Section(r.out, "SERVICE STATE"),
            "name: Kestrilon Agent\n"
            "state: running\n"
            "start-type: automatic\n"
            "binary: /opt/klev/klev-agent start managed --log-dir \"/var/log/Kestrilon Agent\"\n"
            "failure-actions: #1: restart after 1m0s; #2: restart after 1m0s; #3+: restart "
            "after 1m0s\n"
            "failure-reset-period: 5m0s\n"
            "failure-actions-on-non-crash-exit: true\n"
            "triggers:\n"
            "  - start on ip-address-availability (first IP address arrival)\n");

  // No restarts, no trigger, a frozen unit that cannot be started.
  systemd->SetUnit("kestrilon-agent.service", {{"Restart", "no"},
                                              {"Wants", ""},
                                              {"FreezerState", "frozen"},
                                              {"UnitFileState", "masked"}});
  r = Diagnose("", "", bus);
  std::string section = Section(r.out, "SERVICE STATE");
  EXPECT_NE(section.find("state: paused\nstart-type: disabled\n"), std::string::npos) << section;
  EXPECT_NE(section.find("failure-actions: none\n"
                         "failure-reset-period: n/a (no failure actions)\n"
                         "failure-actions-on-non-crash-exit: false\n"
                         "triggers: none\n"),
            std::string::npos)
      << section;

  // Restarts on abnormal ends only, then a reboot; no reset.
  systemd->SetUnit("kestrilon-agent.service", {{"Restart", "on-abnormal"},
                                              {"RestartUSec", "1500000"},
                                              {"StartLimitBurst", "2"},
                                              {"StartLimitIntervalUSec", "18446744073709551615"},
                                              {"StartLimitAction", "reboot-force"},
                                              {"RebootArgument", "agent failed"},
                                              {"ActiveState", "activating"},
                                              {"UnitFileState", "disabled"}});
  r = Diagnose("", "", bus);
  // 1500000 microseconds appear as 1.5s, and the largest 64-bit interval appears as never.
  section = Section(r.out, "SERVICE STATE");
  EXPECT_NE(section.find("state: start-pending\nstart-type: manual\n"), std::string::npos)
      << section;
  // A burst of two is the first start and one restart.
  EXPECT_NE(section.find("failure-actions: #1: restart after 1.5s; #2+: reboot after 0s\n"
                         "failure-reset-period: never\n"
                         "failure-actions-on-non-crash-exit: false\n"
                         "failure-reboot-message: agent failed\n"
                         "triggers: none\n"),
            std::string::npos)
      << section;
  EXPECT_EQ(section.find("failure-run-command"), std::string::npos);

  // The manager gone from the bus: the unit cannot be opened.
  systemd->StopManager();
  r = Diagnose("", "", bus);
  // The bus itself is still there, so the connection succeeds and the failure belongs to opening
  // the service.
  EXPECT_EQ(Section(r.out, "SERVICE STATE").rfind("error opening service \"Kestrilon Agent\": ", 0),
            0u)
      << Section(r.out, "SERVICE STATE");
}

TEST(ParseWLANProfileNames, TerseEscapes) {
  // The first line has an escaped backslash and a carriage return before its newline: the name
  // becomes a\b, and the type still matches because the carriage return is removed. The line with
  // an empty name and the vpn line are left out.
  EXPECT_EQ(klev::diag::ParseWLANProfileNames(
                "a\\\\b:802-11-wireless\r\n:802-11-wireless\nx:vpn\nplain:802-11-wireless\n"),
            (std::vector<std::string>{"a\\b", "plain"}));
}

// The messages that advise running as root, in Linux words: the advice
// only for a process that is not root, and no Windows-only word.
TEST(DiagMessages, LinuxWordsAndTheAdviceOnlyWhenNotRoot) {
  using namespace klev::diag;
  const klev::base::Error err = klev::base::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {ServiceManagerError(err, false), "error connecting to service manager: boom (run as root (sudo))"},
      {ServiceManagerError(err, true), "error connecting to service manager: boom"},
      {NoCertificatesMessage(false),
       "no certificates found in the user's or the machine's certificate store (run as root "
       "(sudo) for the machine store)"},
      {NoCertificatesMessage(true),
       "no certificates found in the user's or the machine's certificate store"},
      {JournalNotExported("system", err, "denied", false),
       "journal \"system\" not exported: boom: denied (if access was denied, run as root (sudo))"},
      {JournalNotExported("system", err, "denied", true),
       "journal \"system\" not exported: boom: denied"},
      {RunAsRootAdvice(false), "run as root (sudo)"},
      {RunAsRootAdvice(true), ""},
      {kJournalsSkipped, "journal export skipped (--no-events)"},
  };
  // Each text is compared in full and then searched for the foreign words, so a wrong expectation
  // in the table that contained one of them would be noticed too.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    for (const char* word : {"elevated", "My store", "evtx", "LocalSystem", "Windows", "PowerShell",
                             "Intune", "MSI"})
      EXPECT_EQ(c.got.find(word), std::string::npos) << c.got;
  }
  // The names are compared in order, because the journals' entries appear in the bundle in this
  // order.
  std::vector<std::string> files;
  for (const auto& j : Journals()) files.push_back(j.file);
  EXPECT_EQ(files, (std::vector<std::string>{"system.journal", "kestrilon-agent.journal",
                                             "wpa_supplicant.journal", "NetworkManager.journal"}));
}

}  // namespace
}  // namespace diag_test
