// The base path of the command-line configuration: KLEVPATH, else the home
// folder (HOME, else the account's) joined with ".klev". The CA client keeps
// its root certificate below it ("certs/root_ca.crt") and the CA
// provisioners resolve template file names against it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klev::cliutils {

struct BasePaths {
  std::string home;   // cleaned; empty when unknown
  std::string base;   // cleaned; empty when unknown
  base::Error error;  // why they are empty
};

using GetenvFunc = std::function<std::optional<std::string>(std::string_view)>;
// The home folder of the account the process runs as; "" when it has none.
using HomeLookupFunc = std::function<std::string()>;

// The computation behind Path, with its sources as parameters.
BasePaths ComputeBasePaths(const GetenvFunc& getenv, const HomeLookupFunc& home);
// The computation behind Abs; cwd is "" when the working folder is unknown.
std::string AbsFrom(const BasePaths& paths, std::string_view path, std::string_view cwd);

// The process's environment and password database.
std::optional<std::string> Getenv(std::string_view name);
std::string AccountHome();

// Computes the paths once for the life of the process and returns the
// error of that computation (on every call).
base::Error Init();
// The base path; "" when no home folder is known.
std::string Path();
// The home path the base path derives from.
std::string HomePath();
// Path joined with "identity".
std::string IdentityPath();
// Path joined with "config" and "identity.json".
std::string IdentityFile();
// Makes a configuration path absolute: absolute paths stay; with "\" read
// as "/", "~/..." goes below the home path, "./..." and "../..." below the
// working folder, and anything else below Path. Never fails.
std::string Abs(std::string_view path);

}  // namespace klev::cliutils
