#include "internal/cli/internal/command/logs/logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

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
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/platform/platform.h"
#include "slog/logger.h"
#include "vistrolix/logware/logware.h"

namespace klev::logscmd {
namespace {

using command::Command;

// The archive's file, written by libzip through this descriptor: libzip
// would otherwise write a temporary file and rename it over the target,
// which an exclusive create cannot guard.
struct OutFile {
  int fd = -1;
  zip_error_t error;
};

zip_int64_t OutCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* out = static_cast<OutFile*>(state);
  auto fail = [&](int ze) -> zip_int64_t {
    zip_error_set(&out->error, ze, errno);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS,
          -1);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
      return 0;
    case ZIP_SOURCE_READ:
      return 0;  // the archive starts empty
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&out->error, data, len);
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::ftruncate(out->fd, 0) != 0 || ::lseek(out->fd, 0, SEEK_SET) != 0)
        return fail(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* p = static_cast<const char*>(data);
      zip_uint64_t left = len;
      while (left > 0) {
        ssize_t n = ::write(out->fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(ZIP_ER_WRITE);
        }
        p += n;
        left -= static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out->error);
      if (!args) return -1;
      if (::lseek(out->fd, args->offset, args->whence) < 0) return fail(ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      off_t at = ::lseek(out->fd, 0, SEEK_CUR);
      if (at < 0) return fail(ZIP_ER_TELL);
      return at;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      if (::fsync(out->fd) != 0 && errno != EINVAL) return fail(ZIP_ER_WRITE);
      return 0;
    default:
      zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One log file, opened when it is examined and read when the archive is
// written, at most the size it had then. A read failure ends the entry
// short rather than losing the archive.
struct InFile {
  int fd = -1;
  zip_uint64_t size = 0;
  zip_uint64_t done = 0;
  time_t mtime = 0;
  zip_error_t error;
};

zip_int64_t InCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* in = static_cast<InFile*>(state);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      in->done = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t want = std::min(len, in->size - in->done);
      if (want == 0) return 0;
      ssize_t n;
      do {
        n = ::pread(in->fd, data, want, static_cast<off_t>(in->done));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return 0;
      in->done += static_cast<zip_uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->mtime = in->mtime;
      st->valid |= ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&in->error, data, len);
    case ZIP_SOURCE_FREE:
      if (in->fd >= 0) ::close(in->fd);
      zip_error_fini(&in->error);
      delete in;
      return 0;
    default:
      zip_error_set(&in->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class Anchor {
 public:
  std::vector<std::string> log_dirs;
  bool log_dir_required = false;
  std::string output;

  base::Error Run(Command& cmd);

 private:
  base::Error CollectFromDir(const std::string& dir);
  base::Error CompressFile(const std::string& path, const struct stat& st);
  void AddBuildInfo();
  base::Error Close();
  void Abandon();

  slog::Logger log_;
  OutFile out_;
  zip_t* zip_ = nullptr;
  std::map<std::string, int> seen_;
};

base::Error ZipError(std::string_view what, zip_t* za) {
  return base::Errorf("%s: %s", what, zip_strerror(za));
}

base::Error Anchor::Run(Command& cmd) {
  (void)cmd;
  zip_error_init(&out_.error);
  log_ = logware::Logger().With(slog::String("output-file", output));
  for (const auto& dir : log_dirs) {
    if (base::Error err = CollectFromDir(dir)) {
      Abandon();
      return err;
    }
  }
  if (!zip_) {
    log_.Warn("no log files were found");
    return {};
  }
  AddBuildInfo();
  log_.Info("archive successfully created");
  return Close();
}

base::Error Anchor::CollectFromDir(const std::string& dir) {
  slog::Logger log = log_.With(slog::String("log-directory", dir));
  struct stat st;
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
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat fst;
    if (::stat(path.c_str(), &fst) != 0) {
      if (errno == ENOENT) continue;
      log_.Warn("failed accessing path info", slog::String("path", path),
                logware::Error(base::PathErr("stat", path, errno)));
      continue;
    }
    if (S_ISDIR(fst.st_mode)) continue;
    if (base::Error err = CompressFile(path, fst)) return err;
  }
  return {};
}

base::Error Anchor::CompressFile(const std::string& path, const struct stat& examined) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::PathErr("open", path, errno);
    log_.Error("failed opening log file", logware::Error(err));
    return err;
  }
  if (!zip_) {
    // The archive holds log lines: readable by its owner only.
    out_.fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out_.fd < 0) {
      int e = errno;
      ::close(fd);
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
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_function_create(OutCallback, &out_, &zerr);
    if (src) zip_ = zip_open_from_source(src, ZIP_TRUNCATE, &zerr);
    if (!zip_) {
      if (src) zip_source_free(src);
      base::Error err = base::Errorf("error creating output file: %s", zip_error_strerror(&zerr));
      zip_error_fini(&zerr);
      ::close(fd);
      log_.Error("error creating output file", logware::Error(err));
      return err;
    }
  }
  // The same base name from two folders would lose one on extraction.
  std::string name = path.substr(path.rfind('/') + 1);
  int earlier = seen_[name]++;
  if (earlier > 0) name = base::Sprintf("%d-", earlier) + name;

  auto* in = new InFile;
  in->fd = fd;
  in->size = static_cast<zip_uint64_t>(examined.st_size);
  in->mtime = examined.st_mtime;
  zip_error_init(&in->error);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_function_create(InCallback, in, &zerr);
  if (!src) {
    ::close(fd);
    delete in;
    base::Error err = base::Errorf("%s", zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    log_.Error("failed creating zip entry", logware::Error(err));
    return err;
  }
  zip_int64_t idx = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    base::Error err = ZipError("failed creating zip entry", zip_);
    log_.Error("failed creating zip entry", logware::Error(err));
    return err;
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(zip_, i, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_mtime(zip_, i, examined.st_mtime, 0) != 0 ||
      zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(examined.st_mode) << 16) != 0) {
    base::Error err = ZipError("failed creating zip entry", zip_);
    log_.Error("failed creating zip entry", logware::Error(err));
    return err;
  }
  return {};
}

void Anchor::AddBuildInfo() {
  nlohmann::ordered_json info;
  info["version"] = buildinfo::Version();
  info["date"] = buildinfo::HumanReleasedAt();
  info["os"] = std::string(buildinfo::kOS);
  info["arch"] = std::string(buildinfo::kArch);
  std::string text = info.dump() + "\n";
  // libzip reads the buffer at close; the archive keeps its own copy.
  zip_source_t* src = nullptr;
  zip_error_t zerr;
  zip_error_init(&zerr);
  void* copy = ::malloc(text.size());
  if (copy) {
    std::memcpy(copy, text.data(), text.size());
    src = zip_source_buffer_create(copy, text.size(), 1, &zerr);
    if (!src) ::free(copy);
  }
  zip_error_fini(&zerr);
  zip_int64_t idx = src ? zip_file_add(zip_, ".build.info", src, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    if (src) zip_source_free(src);
    log_.Warn("failed to add agent build info",
              logware::Error(ZipError("failed creating zip entry", zip_)));
    return;
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(zip_, i, std::time(nullptr), 0) != 0 ||
      zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
    log_.Warn("failed to encode agent build info",
              logware::Error(ZipError("failed writing zip entry", zip_)));
}

base::Error Anchor::Close() {
  base::Error err;
  if (zip_ && zip_close(zip_) != 0) {
    err = ZipError("failed writing zip entry", zip_);
    zip_discard(zip_);
  }
  zip_ = nullptr;
  if (out_.fd >= 0 && ::close(out_.fd) != 0 && !err) err = base::PathErr("close", output, errno);
  out_.fd = -1;
  zip_error_fini(&out_.error);
  if (err) {
    log_.Error("failed writing zip entry", logware::Error(err));
    ::unlink(output.c_str());
  }
  return err;
}

// A failed run leaves no half-written archive behind.
void Anchor::Abandon() {
  bool created = out_.fd >= 0;
  if (zip_) zip_discard(zip_);
  zip_ = nullptr;
  if (out_.fd >= 0) ::close(out_.fd);
  out_.fd = -1;
  zip_error_fini(&out_.error);
  if (created) ::unlink(output.c_str());
}

// ".zip" unless the name's own extension is exactly that.
std::string WithZipExtension(std::string path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  bool has = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
             path.substr(dot) == ".zip";
  if (!has) path += ".zip";
  return path;
}

}  // namespace

std::unique_ptr<Command> New() {
  auto logs = command::New("logs", "Manages the agent logs", "Manages the agent logs.");
  auto anchor = std::make_shared<Anchor>();
  auto parse = [anchor](command::Runner next) -> command::Runner {
    return [anchor, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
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
      anchor->output = args.empty()
                           ? base::Sprintf("kestrilon-agent-logs-%d.zip",
                                          static_cast<long long>(std::time(nullptr)))
                           : args[0];
      anchor->output = WithZipExtension(anchor->output);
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
