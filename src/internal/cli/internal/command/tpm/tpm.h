// The tpm command: prints what the machine's TPM is (version, interface,
// kind, manufacturer, vendor text, firmware and the fingerprint URIs of its
// endorsement keys) as a table or JSON, or only the preferred endorsement
// key's fingerprint URI or certificate. It only reads the TPM.
//
// The namespace is tpmcmd: klev::tpm is the TPM handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "internal/cli/internal/command/command.h"
#include "pkg/tpminfo/tpminfo.h"

namespace klev::tpmcmd {

// The two-column table of the report, without a trailing line end.
base::Result<std::string> Table(const tpminfo::Report& report);

std::unique_ptr<command::Command> New();

}  // namespace klev::tpmcmd
