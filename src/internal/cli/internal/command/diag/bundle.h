// The support bundle: one zip archive with the agent's logs, the journal's
// recent entries, the diagnostic report and the build information. Collection is best effort: what cannot be collected becomes
// a note, printed on standard error and appended to the report.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace klev::diag {

// A file to copy into the archive.
struct Artifact {
  std::string zipPath;
  std::string srcPath;
};

struct Collected {
  std::vector<Artifact> artifacts;
  std::vector<std::string> notes;
};

// The advice "run as root (sudo)", or nothing for a process that already
// is root (root: whether it is).
std::string RunAsRootAdvice(bool root);

// The messages that advise running as root, in Linux words, each with the
// advice left out when the process already is root.
std::string ServiceManagerError(const base::Error& err, bool root);
std::string NoCertificatesMessage(bool root);
std::string JournalNotExported(const std::string& journal, const base::Error& err,
                               const std::string& output, bool root);

// The journal exports of the bundle: the name in notes, the entry's file
// name under "journal/", and journalctl's selector.
struct Journal {
  const char* name;
  const char* file;
  std::vector<std::string> selector;
};
const std::vector<Journal>& Journals();

// The note of a bundle made with --no-events.
inline constexpr const char* kJournalsSkipped = "journal export skipped (--no-events)";

// The journal's last seven days by channel, staged in staging; with skip
// nothing but the note above.
Collected CollectPlatformArtifacts(const base::Context& ctx, const std::string& staging,
                                   bool skip);

// Writes the archive at output, created exclusively (0600): the agent logs
// of log_dirs, the artifacts, "diagnostics.txt" (the report, then the
// notes) and ".build.info". Returns the notes of its own (files that could
// not be added); a failure deletes the output unless it existed before.
base::Result<std::vector<std::string>> CreateBundle(
    const std::string& output, const std::function<void(std::ostream&)>& report,
    const std::vector<std::string>& log_dirs, const std::vector<Artifact>& artifacts,
    const std::vector<std::string>& notes, const std::string& build_info);

// The bundle mode of diag: out empty names the bundle by the time.
base::Error WriteBundle(const base::Context& ctx, std::ostream& out, std::ostream& err,
                        const std::string& out_name, bool no_events,
                        const std::function<void(std::ostream&)>& report);

}  // namespace klev::diag
