// Programs that TPM tests drive (swtpm, swtpm_setup, tpm2-tools, openssl),
// started without a shell.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace klev::tpmtest {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end; env entries are added to (or replace those
// of) this process's environment.
base::Result<ProcessResult> Run(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {});

// Starts a program in the background with its output in a log file.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::string& logFile);

}  // namespace klev::tpmtest
