/*
 * Works out the project's source and build folders from the running program and joins relative
 * paths to them as absolute C strings. Find climbs the folders above /proc/self/exe once, Get
 * keeps its answer for later calls, and Intern owns the joined texts. A failed search aborts the
 * program, so callers get no error to check.
 */
#include "internal/testenv/paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace klev::testenv {
namespace {

struct Trees {
  std::string source;
  std::string binary;
};

// A program that cannot find its trees cannot run a single test that needs
// them: it says where it looked and stops.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "test paths: %s\n", what.c_str());
  std::abort();
}

Trees Find() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Fail("cannot read /proc/self/exe: " + ec.message());
  for (auto dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    auto cache = dir / "CMakeCache.txt";
    if (std::filesystem::is_regular_file(cache, ec)) {
      std::ifstream in(cache);
      std::string line;
      const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      while (std::getline(in, line)) {
        if (line.starts_with(key)) return Trees{line.substr(key.size()), dir.string()};
      }
      Fail(cache.string() + " names no source tree");
    }
    // The parent of the root is the root itself, so without this stop the climb would never end.
    if (dir == dir.root_path()) break;
  }
  Fail("no build tree (CMakeCache.txt) above " + self.string());
}

const Trees& Get() {
  static const Trees trees = Find();
  return trees;
}

const char* Intern(std::string path) {
  static std::mutex mutex;
  static std::set<std::string> paths;
  std::lock_guard lock(mutex);
  // A set's nodes never move, so the pointer stays good through later inserts; a path asked for
  // twice gives the same pointer.
  return paths.insert(std::move(path)).first->c_str();
}

}  // namespace

const char* SourceDir() { return Get().source.c_str(); }
const char* BinaryDir() { return Get().binary.c_str(); }

const char* InSourceDir(std::string_view relative) {
  return Intern(Get().source + "/" + std::string(relative));
}

const char* InBinaryDir(std::string_view relative) {
  return Intern(Get().binary + "/" + std::string(relative));
}

}  // namespace klev::testenv
