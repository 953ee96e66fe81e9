#include "pkg/klev/klev.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/platform/platform.h"

namespace klev::klevca {
namespace {

// Sets or clears an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InitTest, BasePathFromEnvironment) {
  struct Case {
    std::optional<std::string> agent_path, klevpath;
    std::string want;  // "" for the platform state folder
  };
  const Case cases[] = {
      {"/tmp/agent", "/tmp/other", "/tmp/agent"},
      {std::nullopt, "/tmp/other", "/tmp/other"},
      {"", "/tmp/other", "/tmp/other"},
      {"/tmp/a//b/./c/../", std::nullopt, "/tmp/a/b"},
      {std::nullopt, "/tmp/x/", "/tmp/x"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv agent("KLEV_AGENT_PATH", c.agent_path);
    ScopedEnv klevpath("KLEVPATH", c.klevpath);
    Init();
    EXPECT_EQ(BasePath(), c.want.empty() ? platform::StateDir() : c.want)
        << c.agent_path.value_or("<unset>") << " " << c.klevpath.value_or("<unset>");
  }
}

TEST(InitTest, CreatesNothing) {
  auto dir = std::filesystem::temp_directory_path() /
             ("klevca-init-" + std::to_string(getpid()));
  auto base = dir / "agent";
  ScopedEnv agent("KLEV_AGENT_PATH", base.string());
  Init();
  EXPECT_EQ(BasePath(), base.string());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace klev::klevca
