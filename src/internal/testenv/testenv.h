// Environment variables for one test: set or cleared by the value, put
// back as they were when it goes.
//
//   testenv::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:3128");
//   testenv::ScopedEnv none("NO_PROXY", std::nullopt);
//
// The environment is the process's: tests that use it run one at a time.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace klev::testenv {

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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace klev::testenv
