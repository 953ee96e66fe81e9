#include "internal/cli/internal/command/diag/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "base/regularfile.h"
#include "base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/diag/program.h"
#include "internal/platform/platform.h"
#include "internal/ziparchive/ziparchive.h"

namespace klev::diag {
namespace {

std::string Getenv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR", "/tmp");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The entries of dir whose names match pattern (case-sensitively), in name
// order; an error when the folder cannot be read.
base::Result<std::vector<std::string>> Glob(const std::string& dir, const char* pattern) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::PathErr("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (::fnmatch(pattern, e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(Join(dir, n));
  return paths;
}

void ExportEvents(const base::Context& ctx, const std::string& staging, Collected& c) {
  const bool root = ::geteuid() == 0;
  for (const Journal& j : Journals()) {
    std::string target = Join(staging, j.file);
    base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      c.notes.push_back(JournalNotExported(j.name, base::PathErr("open", target, errno), "", root));
      continue;
    }
    std::vector<std::string> argv = {"journalctl", "--no-pager", "--since=-7d", "-o", "export"};
    argv.insert(argv.end(), j.selector.begin(), j.selector.end());
    ProgramResult r = RunProgram(ctx, argv, fd.get());
    fd.Reset();
    if (r.err) {
      c.notes.push_back(
          JournalNotExported(j.name, r.err, std::string(base::TrimSpace(r.output)), root));
      continue;
    }
    c.artifacts.push_back({std::string("journal/") + j.file, target});
  }
}

// Opens a file for the archive; the entry reads it when the archive is
// written, as long as it was when opened. A log folder may be writable by
// others: a link planted at a log's name is not followed (it could name a
// root-only file) and a pipe or device is not read (it could hang the
// bundle); either is a note of its own.
base::Error AddFile(ziparchive::Writer& zw, const std::string& name, const std::string& path) {
  auto opened = base::OpenRegularFile(path, O_RDONLY);
  if (!opened.ok()) return base::Errorf("opening %q: %w", path, opened.error());
  base::UniqueFd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return base::Errorf("opening %q: %w", path, base::PathErr("fstat", path, errno));
  // Dated and moded as the file is, so that the unpacked file tells when it
  // was last written and who could read it.
  if (base::Error err = zw.AddFile({.name = name, .mtime = st.st_mtime, .mode = st.st_mode},
                                   std::move(fd), static_cast<uint64_t>(st.st_size)))
    return base::Errorf("creating zip entry %q: %w", name, err);
  return {};
}

}  // namespace

std::string RunAsRootAdvice(bool root) { return root ? "" : "run as root (sudo)"; }

std::string ServiceManagerError(const base::Error& err, bool root) {
  std::string advice = RunAsRootAdvice(root);
  return base::Sprintf("error connecting to service manager: %v", err) +
         (advice.empty() ? "" : " (" + advice + ")");
}

std::string NoCertificatesMessage(bool root) {
  return std::string("no certificates found in the user's or the machine's certificate store") +
         (root ? "" : " (" + RunAsRootAdvice(root) + " for the machine store)");
}

std::string JournalNotExported(const std::string& journal, const base::Error& err,
                               const std::string& output, bool root) {
  std::string advice = RunAsRootAdvice(root);
  return base::Sprintf("journal %q not exported: %v: %s", journal, err, output) +
         (advice.empty() ? "" : " (if access was denied, " + advice + ")");
}

// The journal exports, in the export format, named after what they hold.
const std::vector<Journal>& Journals() {
  static const std::vector<Journal> journals = {
      {"system", "system.journal", {"--system"}},
      {"kestrilon-agent",
       "kestrilon-agent.journal",
       {"SYSLOG_IDENTIFIER=KestrilonAgent", "SYSLOG_IDENTIFIER=kestrilon-agent"}},
      {"wpa_supplicant.service", "wpa_supplicant.journal", {"--unit=wpa_supplicant.service"}},
      {"NetworkManager.service", "NetworkManager.journal", {"--unit=NetworkManager.service"}},
  };
  return journals;
}

Collected CollectPlatformArtifacts(const base::Context& ctx, const std::string& staging,
                                   bool skip) {
  Collected c;
  if (skip) {
    c.notes.push_back(kJournalsSkipped);
    return c;
  }
  ExportEvents(ctx, staging, c);
  return c;
}

base::Result<std::vector<std::string>> CreateBundle(
    const std::string& output, const std::function<void(std::ostream&)>& report,
    const std::vector<std::string>& log_dirs, const std::vector<Artifact>& artifacts,
    const std::vector<std::string>& notes, const std::string& build_info) {
  // The bundle holds identity, configuration and log lines: its owner's.
  // No link is followed on any folder of the path, and a failure removes
  // the file through the folder it was made in.
  auto created = base::OpenRegularFileNoLinks(output, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!created.ok()) {
    if (base::Is(created.error(), base::ErrExist))
      return base::Errorf("output file already exists: %q", output);
    return base::Errorf("creating output file: %w", created.error());
  }
  const int fd = created->file.Release();
  const base::UniqueFd folder = std::move(created->folder);
  const std::string leaf = created->name;
  std::vector<std::string> own;
  auto finish = [&](base::Error err, std::unique_ptr<ziparchive::Writer> zw)
      -> base::Result<std::vector<std::string>> {
    if (zw) {
      if (err)
        zw->Discard();
      else if (base::Error e = zw->Close())
        err = base::Errorf("writing %s: %w", output, e);
    }
    if (::close(fd) != 0 && !err) err = base::PathErr("close", output, errno);
    if (err) {
      ::unlinkat(folder.get(), leaf.c_str(), 0);
      return err;
    }
    return own;
  };
  auto opened = ziparchive::Writer::New(fd, true);
  if (!opened.ok()) return finish(base::Errorf("creating output file: %w", opened.error()), {});
  std::unique_ptr<ziparchive::Writer> zw = std::move(*opened);

  // The same base name from two folders would lose one on extraction.
  std::map<std::string, int> names;
  for (const auto& dir : log_dirs) {
    auto found = Glob(dir, "klev-agent*.log");
    if (!found.ok()) continue;
    for (const auto& p : *found) {
      std::string name = Base(p);
      int earlier = names[name]++;
      if (earlier > 0) name = base::Sprintf("%d-", earlier) + name;
      if (base::Error err = AddFile(*zw, "logs/" + name, p))
        own.push_back(base::Sprintf("could not add logs/%s to bundle: %v", name, err));
    }
  }
  for (const auto& a : artifacts) {
    if (base::Error err = AddFile(*zw, a.zipPath, a.srcPath))
      own.push_back(base::Sprintf("could not add %s to bundle: %v", a.zipPath, err));
  }

  std::ostringstream text;
  report(text);
  // Made when the archive is written, after every file was read, so that a
  // file cut short by a read error is noted too.
  std::string report_text = text.str();
  auto* w = zw.get();
  auto notes_in = notes;
  size_t own_at_add = own.size();
  std::vector<std::string>* own_ptr = &own;
  // The entries made here are dated when the bundle is made.
  const time_t made = std::time(nullptr);
  if (base::Error err = zw->AddLater({.name = "diagnostics.txt", .mtime = made, .mode = 0100644}, [=]() {
        std::string out = report_text;
        std::vector<std::string> all = notes_in;
        all.insert(all.end(), own_ptr->begin(), own_ptr->begin() + static_cast<long>(own_at_add));
        for (const auto& f : w->ReadFailures())
          all.push_back(base::Sprintf("could not add %s to bundle: %v", f.name,
                                      base::Errorf("writing zip entry %q: %w", f.name, f.err)));
        if (!all.empty()) {
          out += "\n=== COLLECTION NOTES ===\n";
          for (const auto& n : all) out += n + "\n";
        }
        return out;
      }))
    return finish(base::Errorf("creating diagnostics.txt entry: %w", err), std::move(zw));
  if (base::Error err =
          zw->AddBytes({.name = ".build.info", .mtime = made, .mode = 0100644}, build_info))
    return finish(base::Errorf("creating .build.info entry: %w", err), std::move(zw));
  if (base::Error err = zw->Close()) {
    err = base::Errorf("writing %s: %w", output, err);
    return finish(err, nullptr);
  }
  for (const auto& f : zw->ReadFailures())
    own.push_back(base::Sprintf("could not add %s to bundle: %v", f.name,
                                base::Errorf("writing zip entry %q: %w", f.name, f.err)));
  return finish({}, nullptr);
}

base::Error WriteBundle(const base::Context& ctx, std::ostream& out, std::ostream& err,
                        const std::string& out_name, bool no_events,
                        const std::function<void(std::ostream&)>& report) {
  std::string name = out_name.empty() ? base::Sprintf("kestrilon-agent-diag-%d.zip",
                                                      static_cast<long long>(std::time(nullptr)))
                                      : out_name;
  name = ziparchive::WithZipExtension(name);
  std::string tmpl = Join(TempDir(), "klev-agent-diagXXXXXX");
  if (!::mkdtemp(tmpl.data()))
    return base::Errorf("creating staging directory: %w", base::PathErr("mkdtemp", tmpl, errno));
  const std::string staging = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  };
  Collected c = CollectPlatformArtifacts(ctx, staging, no_events);
  for (const auto& n : c.notes) err << "note: " << n << "\n";
  err.flush();
  nlohmann::ordered_json info;
  info["version"] = buildinfo::Version();
  info["date"] = buildinfo::HumanReleasedAt();
  info["os"] = std::string(buildinfo::kOS);
  info["arch"] = std::string(buildinfo::kArch);
  auto own = CreateBundle(name, report, platform::LogDirs(), c.artifacts, c.notes, info.dump());
  if (!own.ok()) {
    cleanup();
    return own.error();
  }
  for (const auto& n : *own) err << "note: " << n << "\n";
  err.flush();
  out << base::Sprintf("Support bundle written to %s\n", name);
  out.flush();
  cleanup();
  return {};
}

}  // namespace klev::diag
