/*
 * Gathers the agent's log files from one or more folders into a single zip archive, stored
 * uncompressed, and adds a small JSON entry describing the build. The command's parse step fills
 * in the folders and output name, then Run walks the folders in order and hands each matching file
 * to CompressFile. The archive is created when the first file has been opened, so a run that finds
 * nothing leaves no output and succeeds. From then on the descriptor and zip writer are shared
 * state that must end in either Close, which finishes the archive, or Abandon, which deletes it.
 */
#include "internal/cli/internal/command/logs/logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "base/regularfile.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/platform/platform.h"
#include "internal/ziparchive/ziparchive.h"
#include "slog/logger.h"
#include "vistrolix/logware/logware.h"

namespace klev::logscmd {
namespace {

using command::Command;

// The public fields must be set before Run. One object serves one run: seen_ is not cleared at the
// end.
class Anchor {
 public:
  std::vector<std::string> log_dirs;
  // True when the user named the folder: a missing or unusable one is then an error, while a
  // default folder is skipped with a log record.
  bool log_dir_required = false;
  std::string output;

  base::Error Run(Command& cmd);

 private:
  base::Error CollectFromDir(const std::string& dir);
  base::Error CompressFile(const std::string& path);
  void AddBuildInfo();
  base::Error Close();
  void Abandon();

  slog::Logger log_;
  // -1 means no output file has been created by this run, which is what decides whether Abandon
  // may delete the file at output.
  int out_fd_ = -1;
  std::unique_ptr<ziparchive::Writer> zip_;
  // How many files with each base name have been added so far, across all folders.
  std::map<std::string, int> seen_;
};

base::Error Anchor::Run(Command& cmd) {
  (void)cmd;
  log_ = logware::Logger().With(slog::String("output-file", output));
  for (const auto& dir : log_dirs) {
    // One failing folder ends the whole run, and what was already gathered from earlier folders is
    // dropped with it.
    if (base::Error err = CollectFromDir(dir)) {
      Abandon();
      return err;
    }
  }
  // No writer means no file was accepted. An existing file at the output path has not been touched
  // at this point.
  if (!zip_) {
    log_.Warn("no log files were found");
    return {};
  }
  // Must come after the folders and before Close. Its failure is logged but doesn't cost the user
  // the logs.
  AddBuildInfo();
  log_.Info("archive successfully created");
  return Close();
}

base::Error Anchor::CollectFromDir(const std::string& dir) {
  slog::Logger log = log_.With(slog::String("log-directory", dir));
  struct stat st;
  // stat follows links, so the log folder itself may be a link to a folder.
  if (::stat(dir.c_str(), &st) != 0) {
    base::Error err = base::PathErr("stat", dir, errno);
    if (errno == ENOENT) {
      if (log_dir_required) {
        log.Error("directory doesn't exists");
        return err;
      }
      log.Info("no log directory at path, skipping");
      return {};
    }
    if (log_dir_required) {
      log.Error("failed accessing log directory", logware::Error(err));
      return err;
    }
    log.Warn("failed accessing log directory, skipping", logware::Error(err));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    if (log_dir_required) {
      log.Error("not a valid directory");
      return base::Errorf("%q is not a valid directory", dir);
    }
    log.Warn("path is not a directory, skipping");
    return {};
  }
  DIR* d = ::opendir(dir.c_str());
  // Unlike the checks above, this fails the run for default folders too: the folder exists but
  // can't be listed.
  if (!d) {
    base::Error err = base::Errorf("failed matching log files: %w", base::PathErr("open", dir, errno));
    log.Error("failed matching log files", logware::Error(err));
    return err;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // A plain name match: pattern characters in the folder's own name
    // cannot change what is matched.
    if (::fnmatch("klev-agent*.log", e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes the order of the entries the same from run to run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    // The entry itself, not what a link there names: the folder may be
    // writable by others.
    struct stat fst;
    if (::lstat(path.c_str(), &fst) != 0) {
      // The file went away after it was listed, as can happen while logs are in use.
      if (errno == ENOENT) continue;
      log_.Warn("failed accessing path info", slog::String("path", path),
                logware::Error(base::PathErr("stat", path, errno)));
      continue;
    }
    // A link to a folder is not a folder to lstat, so it goes on to CompressFile, which skips it
    // with a warning.
    if (S_ISDIR(fst.st_mode)) continue;
    if (base::Error err = CompressFile(path)) return err;
  }
  return {};
}

// Opens the log before creating the archive, so a file that is skipped never causes an output file
// to appear. Returning no error means added or skipped; an error ends the run through Abandon.
base::Error Anchor::CompressFile(const std::string& path) {
  // Only a regular file, opened without following a link or blocking on
  // a pipe: a link planted in a shared log folder could name a root-only
  // file, and a pipe would hang the collection. Anything else is skipped
  // with one line.
  auto opened = base::OpenRegularFile(path, O_RDONLY);
  if (!opened.ok()) {
    if (base::Is(opened.error(), base::ErrNotRegular)) {
      log_.Warn("skipped a log file that is not a regular file", slog::String("path", path),
                logware::Error(opened.error()));
      return {};
    }
    if (base::Is(opened.error(), base::ErrNotExist)) return {};
    log_.Error("failed opening log file", logware::Error(opened.error()));
    return opened.error();
  }
  base::UniqueFd in = std::move(*opened);
  struct stat examined;
  // Asks the open descriptor, not the path, so size, time and mode belong to the file that will be
  // read even if the name is replaced meanwhile.
  if (::fstat(in.get(), &examined) != 0) {
    base::Error err = base::PathErr("stat", path, errno);
    log_.Error("failed opening log file", logware::Error(err));
    return err;
  }
  if (!zip_) {
    // The archive holds log lines: readable by its owner only.
    out_fd_ = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out_fd_ < 0) {
      // Saved at once, because the logging calls below may change errno.
      int e = errno;
      if (e == EEXIST) {
        log_.Error("output file already exists");
        return base::Errorf("output file already exists: %q", output);
      }
      base::Error err = base::Errorf("error creating output file: %w",
                                     base::PathErr("open", output, e));
      log_.Error("error creating output file", logware::Error(err));
      return err;
    }
    log_.Info("generating log archive ...");
    auto zw = ziparchive::Writer::New(out_fd_);
    if (!zw.ok()) {
      base::Error err = base::Errorf("error creating output file: %w", zw.error());
      log_.Error("error creating output file", logware::Error(err));
      // out_fd_ stays open with no writer here; Abandon closes and deletes the file.
      return err;
    }
    zip_ = std::move(*zw);
  }
  // The same base name from two folders would lose one on extraction.
  std::string name = path.substr(path.rfind('/') + 1);
  // The first file of a name gets 0 and keeps its name, the second becomes "1-klev-agent.log", the
  // third "2-klev-agent.log". The new names can't clash with a real log, since the match requires
  // names to begin with "klev-agent".
  int earlier = seen_[name]++;
  if (earlier > 0) name = base::Sprintf("%d-", earlier) + name;
  // Read when the archive is written, at most the size examined now.
  if (base::Error err = zip_->AddFile({.name = name,
                                       .deflate = false,
                                       .mtime = examined.st_mtime,
                                       .mode = examined.st_mode},
                                      std::move(in), static_cast<uint64_t>(examined.st_size))) {
    err = base::Errorf("failed creating zip entry: %w", err);
    log_.Error("failed creating zip entry", logware::Error(err));
    return err;
  }
  return {};
}

void Anchor::AddBuildInfo() {
  // The ordered type keeps the keys as inserted: version, date, os, arch.
  nlohmann::ordered_json info;
  info["version"] = buildinfo::Version();
  info["date"] = buildinfo::HumanReleasedAt();
  info["os"] = std::string(buildinfo::kOS);
  info["arch"] = std::string(buildinfo::kArch);
  std::string text = info.dump() + "\n";
  if (base::Error err = zip_->AddBytes(
          {.name = ".build.info", .mtime = std::time(nullptr), .mode = 0100644}, text))
    log_.Warn("failed to add agent build info",
              logware::Error(base::Errorf("failed creating zip entry: %w", err)));
}

// Finishes the writer before closing the descriptor it writes to. The first error is the one
// returned, and any error deletes the file.
base::Error Anchor::Close() {
  base::Error err;
  if (zip_) {
    if (base::Error e = zip_->Close()) err = base::Errorf("failed writing zip entry: %w", e);
  }
  zip_.reset();
  // close stands before the !err test so that the descriptor is closed even when the writer has
  // already failed.
  if (out_fd_ >= 0 && ::close(out_fd_) != 0 && !err) err = base::PathErr("close", output, errno);
  out_fd_ = -1;
  if (err) {
    log_.Error("failed writing zip entry", logware::Error(err));
    ::unlink(output.c_str());
  }
  return err;
}

// A failed run leaves no half-written archive behind.
void Anchor::Abandon() {
  // Judged by the descriptor, not by zip_, so a file whose writer could not be made is deleted as
  // well. When the open failed because the output existed, this is false and that file survives.
  bool created = out_fd_ >= 0;
  zip_.reset();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  if (created) ::unlink(output.c_str());
}

}  // namespace

std::unique_ptr<Command> New() {
  auto logs = command::New("logs", "Manages the agent logs", "Manages the agent logs.");
  auto anchor = std::make_shared<Anchor>();
  // Fills the anchor and then calls the next runner; an error returned here means the next one
  // isn't called.
  auto parse = [anchor](command::Runner next) -> command::Runner {
    return [anchor, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      // Changed tells "--log-dir=" from no flag at all: the first is an error, the second selects
      // the platform's folders.
      if (cmd.Flags().Changed("log-dir")) {
        std::string dir = cmd.Flags().GetString("log-dir");
        if (dir.empty())
          return base::Error(std::make_shared<flags::RequiredError>("log-dir"));
        anchor->log_dirs = {dir};
        anchor->log_dir_required = true;
      } else {
        anchor->log_dirs = platform::LogDirs();
        anchor->log_dir_required = false;
      }
      // The default name ends in the Unix time in seconds, so two runs within one second get the
      // same name and the second finds its output already there.
      anchor->output = args.empty()
                           ? base::Sprintf("kestrilon-agent-logs-%d.zip",
                                          static_cast<long long>(std::time(nullptr)))
                           : args[0];
      anchor->output = ziparchive::WithZipExtension(anchor->output);
      return next(cmd, args);
    };
  };
  auto collect = command::New(
      "collect [flags] [OUTPUT_FILE]", "Collect logs produced by agent into a compressed file",
      "Collect logs produced by agent into a compressed file",
      command::WrapRunner(
          [anchor](Command& cmd, const std::vector<std::string>&) { return anchor->Run(cmd); },
          {parse, command::Trace}));
  collect->args = command::MaximumNArgs(1);
  flags::AddLogDir(*collect);
  logs->AddCommand(std::move(collect));
  return logs;
}

}  // namespace klev::logscmd
