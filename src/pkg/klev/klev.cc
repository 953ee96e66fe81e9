#include "pkg/klev/klev.h"

#include <cstdlib>
#include <mutex>

#include "base/pathclean.h"
#include "internal/platform/platform.h"

namespace klev::klevca {
namespace {

std::mutex base_path_mutex;
std::string base_path_value;  // guarded by base_path_mutex; "" before Init

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

void Init() {
  std::string path = EnvValue("KLEV_AGENT_PATH");
  if (path.empty()) path = EnvValue("KLEVPATH");
  path = path.empty() ? platform::StateDir() : base::CleanPath(path);
  std::lock_guard lock(base_path_mutex);
  base_path_value = std::move(path);
}

std::string BasePath() {
  {
    std::lock_guard lock(base_path_mutex);
    if (!base_path_value.empty()) return base_path_value;
  }
  return platform::StateDir();
}

}  // namespace klev::klevca
