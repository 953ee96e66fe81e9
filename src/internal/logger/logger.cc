/*
 * Builds the agent's logger out of several sinks and returns it with a function that winds them
 * down. The option functions write into one Options value in the order given, so a later one
 * replaces an earlier one, while handlers add up. New then brings up the console, the file and the
 * mirror in turn and widens the joined logger after each step, so a message reaches just the sinks
 * that exist by then. A log file that cannot be opened is reported and left out, and logging goes
 * on without it.
 */
#include "internal/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/liblog/liblog.h"
#include "internal/platform/syslog/syslog.h"
#include "vistrolix/internal/sloglvl/sloglvl.h"
#include "vistrolix/logware/logware.h"

namespace klev::logger {

namespace {

using namespace std::chrono_literals;

std::vector<slog::Attr> BuildInfoAttrs() {
  return {slog::String("version", buildinfo::Version()),
          slog::String("date", buildinfo::HumanReleasedAt()), slog::String("os", buildinfo::kOS),
          slog::String("arch", buildinfo::kArch)};
}

// Creates the folder and its missing parents, each 0700.
void MakeDirs(const std::string& dir) {
  // Each round creates one prefix, parents first: "/a/b" gives "/a", then "/a/b". Searching from
  // pos + 1 steps over the leading slash. The mkdir results are ignored because a folder that
  // already exists fails too and keeps its mode.
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (!partial.empty()) ::mkdir(partial.c_str(), 0700);
  }
}

struct FileLogger {
  slog::Logger logger;
  std::string path;
  std::shared_ptr<LogRotator> rotator;
};

// A line about the failure in a new temporary file, since the log file
// could not be opened.
void ReportInTempFile(const Options& o, const std::string& name, const slog::LevelerPtr& level,
                      const base::Error& cause) {
  std::string dir = o.temp_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
  }
  // mkstemp writes the unique suffix over the six X's, so it needs this modifiable string.
  std::string tmpl = dir + "/" + name + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  // Giving up silently loses little: New also reports the failure on the console.
  if (fd < 0) return;
  auto w = std::make_shared<slog::FdWriter>(fd, true);
  logware::Logger(logware::WithWriter(w), logware::WithFormat(logware::Format::Text),
                  logware::WithLevel(level), logware::WithoutColor())
      .Error("failed initializing filesystem logger", logware::Error(cause));
}

base::Result<FileLogger> MakeFileLogger(const base::Context& ctx, const Options& o,
                                        const slog::LevelerPtr& level,
                                        const std::vector<slog::Attr>& info,
                                        const slog::Logger& err_log) {
  MakeDirs(o.dir);
  // The header is rendered in memory with the file's own format and level, so a level above Info
  // leaves it empty. The rotator puts it at the top of the files that follow a rotation; New logs
  // the same line into the first one.
  auto header_buf = std::make_shared<slog::BufferWriter>();
  logware::Logger(logware::WithWriter(header_buf), logware::WithFormat(logware::Format::Text),
                  logware::WithLevel(level), logware::WithoutColor())
      .LogAttrs(base::Background(), slog::LevelInfo, "build info", info);
  std::string name = LogFileName(o.unit);
  std::string path = (std::filesystem::path(o.dir) / name).string();
  RotatorConfig rc = o.rotation;
  // Options::keep wins over the rotation's own value, so rotations and the clean-up at start go by
  // the same count.
  rc.keep = o.keep;
  auto rotator = LogRotator::Open(path, header_buf->String(), rc, err_log);
  if (!rotator.ok()) {
    ReportInTempFile(o, name, level, rotator.error());
    return rotator.error();
  }
  (*rotator)->Start(ctx);
  slog::Logger file =
      logware::Logger(logware::WithWriter(*rotator), logware::WithFormat(logware::Format::Text),
                      logware::WithLevel(level), logware::WithoutColor());
  return FileLogger{file, path, *rotator};
}

}  // namespace

Option WithLogDir(std::string dir) {
  return [d = std::move(dir)](Options& o) { o.dir = d; };
}
Option WithLogLevel(slog::Level level) {
  return [level](Options& o) { o.level = level; };
}
Option WithHandlers(std::vector<slog::HandlerPtr> handlers) {
  return [hs = std::move(handlers)](Options& o) {
    o.handlers.insert(o.handlers.end(), hs.begin(), hs.end());
  };
}
Option WithUnit(Unit unit) {
  return [unit](Options& o) { o.unit = unit; };
}
Option WithConsole(slog::WriterPtr writer) {
  return [w = std::move(writer)](Options& o) { o.console = w; };
}
Option WithTempDir(std::string dir) {
  return [d = std::move(dir)](Options& o) { o.temp_dir = d; };
}
Option WithRotation(RotatorConfig config) {
  return [config](Options& o) { o.rotation = config; };
}
// The pointer itself is stored, so the setting must still exist when New reads the options.
Option WithEventLog(eventlog::Config config, const getenv::Setting<bool>* ignore) {
  return [config, ignore](Options& o) {
    o.eventlog = config;
    o.ignore_platform_logger = ignore;
  };
}

slog::Logger Join(const std::vector<slog::Logger>& loggers) {
  std::vector<slog::HandlerPtr> hs;
  for (const auto& l : loggers) {
    if (!l || logware::IsDiscard(l)) continue;
    // Taking over the members keeps the result flat when New joins twice: console and file first,
    // then that pair with the mirror.
    if (auto* fan = dynamic_cast<const slog::FanoutHandler*>(l.handler().get()))
      hs.insert(hs.end(), fan->members().begin(), fan->members().end());
    else
      hs.push_back(l.handler());
  }
  if (hs.empty()) return logware::Discard();
  if (hs.size() == 1) return slog::Logger(hs[0]);
  return slog::Logger(slog::Fanout(std::move(hs)));
}

std::pair<slog::Logger, CloseFunc> New(const base::Context& ctx,
                                       const std::vector<Option>& options) {
  Options o;
  for (const auto& opt : options)
    if (opt) opt(o);
  // Null means no level was given: the console is then built without a level option, and the
  // environment's level is filled in afterwards for the file and the mirror.
  slog::LevelerPtr level = o.level ? slog::LevelerFor(*o.level) : nullptr;

  // The console: standard error (or the given stream), LOG_FORMAT, colour
  // as the stream allows, the extra handlers as pipes, no name.
  std::vector<std::unique_ptr<logware::Option>> opts;
  opts.push_back(std::make_unique<logware::FuncOption>(logware::WithPipes(o.handlers)));
  if (level) opts.push_back(std::make_unique<logware::LevelOption>(logware::WithLevel(level)));
  if (o.console)
    opts.push_back(std::make_unique<logware::FuncOption>(logware::WithWriter(o.console)));
  // These pointers borrow from opts, which has to stay alive until LoggerFrom returns.
  std::vector<const logware::Option*> raw;
  for (const auto& p : opts) raw.push_back(p.get());
  slog::Logger console = logware::LoggerFrom(raw);
  if (!level) level = slog::LevelerFor(sloglvl::FromEnv());

  std::vector<slog::Attr> info = BuildInfoAttrs();
  console.LogAttrs(ctx, slog::LevelInfo, "build info", info);
  console.InfoContext(ctx, "agent is booting ...", "pid", static_cast<int64_t>(::getpid()));

  slog::Logger joined = console;
  std::shared_ptr<LogRotator> rotator;
  if (!o.dir.empty()) {
    console.DebugContext(ctx, "initializing filesystem logger ...");
    auto file = MakeFileLogger(ctx, o, level, info, console);
    if (!file.ok()) {
      console.ErrorContext(ctx, "failed initializing filesystem logger",
                           logware::Error(file.error()));
    } else {
      // Goes to the file alone, as the console already has this line.
      file->logger.LogAttrs(ctx, slog::LevelInfo, "build info", info);
      rotator = file->rotator;
      joined = Join({console, file->logger});
      joined.InfoContext(ctx, "initialized filesystem logger", "path", file->path);
    }
  }

  joined.DebugContext(ctx, "initializing system logger ...");
  syslog::Options so{.eventlog = o.eventlog, .ignore = o.ignore_platform_logger};
  // The mirror gets the level's value at this moment, not the leveler that the file logger holds.
  auto [mirror, mirror_close] = syslog::Logger(level->GetLevel(), so);
  joined = Join({joined, mirror});
  joined.InfoContext(ctx, "initialized system logger");

  // Depends on the folder option, not on the file having opened, so a failed clean-up is reported
  // through the mirror as well.
  if (!o.dir.empty()) {
    joined.InfoContext(ctx, "cleaning old log files...");
    if (base::Error err = Cleanup(o.dir, o.keep))
      joined.ErrorContext(ctx, "error cleaning old log files", logware::Error(err));
  }

  // protobuf's and gRPC's own lines, until the close: they would go to
  // standard error in a format of their own, past every level and budget.
  auto library = std::make_shared<liblog::Route>(joined);

  base::Context base_ctx = ctx;
  CloseFunc close = [base_ctx, rotator, mirror_close = mirror_close, library]() mutable {
    // The library route writes to the joined logger, so it is let go before the sinks close. Each
    // copy of the close function holds a reference of its own.
    library.reset();
    auto [dctx, cancel] = base::WithTimeout(base_ctx, 2s);
    // The mirror closes on its own thread while the rotator writes out its queue, so neither waits
    // for the other to begin. The two seconds apply to the mirror; the rotator's Close takes no
    // deadline.
    std::thread mirror_task([&, dctx = dctx] { mirror_close(dctx); });
    if (rotator) (void)rotator->Close();
    // The thread uses mirror_close by reference, and destroying an unjoined thread would end the
    // process.
    mirror_task.join();
    cancel();
  };
  return {joined, close};
}

}  // namespace klev::logger
