/*
 * Serves a few diagnostic pages about the running process over HTTP. StartProfiling creates an
 * object that registers the routes and then listens and serves on a thread of its own, until the
 * object is destroyed. The pages are built anew for each request from /proc/self and the
 * allocator's report. A failure to listen or serve reaches the caller only as a log record.
 */
#include "internal/cli/internal/boot/pprof.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "vistrolix/httpware/httpware.h"
#include "vistrolix/httpware/server.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/netware/netware.h"

namespace klev::boot {
namespace {

// A slow client may take this long to send its request line and headers.
constexpr std::chrono::seconds kReadHeaderTimeout{15};

// Reads to the end of the stream, since files in /proc report no useful size. A file that cannot
// be opened gives an empty string, which happens when a thread ends between being listed and being
// read.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The thread uses server_ through this, so the routes are set before it starts and the destructor
// joins it before any member goes away.
class HTTPProfiler final : public Profiler {
 public:
  HTTPProfiler(const slog::Logger& log, const std::string& address) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    server_.set_read_timeout(kReadHeaderTimeout);
    server_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(ProfilingIndex(), "text/html; charset=utf-8");
    });
    server_.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(ThreadsPage(), "text/plain; charset=utf-8");
    });
    server_.Get("/debug/pprof/memory", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(MemoryPage(), "text/plain; charset=utf-8");
    });
    // log and address are copied, because the constructor's references may be gone while the
    // thread still runs.
    thread_ = std::thread([this, ctx = ctx, log, address] {
      auto listener =
          netware::Listen(ctx, "tcp", address, {netware::WithLogger(logware::Discard())});
      base::Error err = listener.ok() ? httpware::Serve(ctx, *listener, server_,
                                                        {httpware::WithLogger(logware::Discard())})
                                      : listener.error();
      // Once the destructor has cancelled the context, an error is just the result of stopping and
      // is logged at debug level. An error before that, such as a port already in use, is a real
      // failure.
      if (err && !ctx.IsDone())
        log.Error("pprof server exited", "error", err.Message());
      else
        log.Debug("pprof server exited");
    });
  }
  ~HTTPProfiler() override {
    // The cancel has to come first: Serve returns when the context ends, and the join would
    // otherwise wait for a server nobody stops.
    cancel_();
    thread_.join();
  }

 private:
  httpware::Server server_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

// Returns before the port is bound. The caller must keep the result for as long as the pages
// should be served.
std::unique_ptr<Profiler> StartProfiling(const slog::Logger& log, const std::string& address) {
  return std::make_unique<HTTPProfiler>(log, address);
}

// The links are relative and rely on the trailing slash of the index path: "threads" resolves to
// /debug/pprof/threads.
std::string ProfilingIndex() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>Profiles of this process:</p>\n"
         "<ul>\n"
         "<li><a href=\"threads\">threads</a>: every thread with its name and state</li>\n"
         "<li><a href=\"memory\">memory</a>: the process's memory and the allocator's "
         "report</li>\n"
         "</ul>\n</body></html>\n";
}

std::string ThreadsPage() {
  std::vector<std::pair<long, std::string>> lines;
  std::error_code ec;
  // With the error code passed, a folder that cannot be opened gives an empty range and the page
  // reads "threads: 0".
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string tid = e.path().filename().string();
    std::string name = ReadFile(e.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // The state is the field after the parenthesised name, which may
    // itself hold spaces and parentheses.
    std::string stat = ReadFile(e.path() / "stat");
    std::string state = "?";
    // Searching from the right finds the end of the name even if it holds a parenthesis: in "42
    // (a) b) S 1" the last one is at index 8, so the state is the "S" at index 10.
    if (size_t close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size())
      state = stat.substr(close + 2, 1);
    long id = 0;
    try {
      id = std::stol(tid);
    } catch (...) {
      continue;
    }
    // The numeric id comes first so that the sort puts 9 before 10; sorted as text they would be
    // the other way round.
    lines.emplace_back(id, tid + "\t" + name + "\t" + state + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string out = "threads: " + std::to_string(lines.size()) + "\n";
  for (const auto& [id, line] : lines) out += line;
  return out;
}

std::string MemoryPage() {
  std::string out;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0)
      out += line + "\n";
  out += "\n";
  char* buf = nullptr;
  size_t size = 0;
  if (FILE* f = ::open_memstream(&buf, &size)) {
    ::malloc_info(0, f);
    // The stream has to be closed before buf and size are read, as only a flush or close makes
    // them current. The buffer then belongs to this function, which frees it.
    std::fclose(f);
    out.append(buf, size);
    std::free(buf);
  }
  return out;
}

}  // namespace klev::boot
