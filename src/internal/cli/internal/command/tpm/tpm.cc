/*
 * Implements the command that reports on a TPM and its endorsement keys. New creates one anchor
 * shared by the steps of a run: parseFlags fills its fields from the command line, and run reads
 * them, so that order has to hold. run collects a report under a time limit, picks the preferred
 * key and turns the result into a single text, which is a fingerprint, a certificate, JSON or a
 * table. A failure in any of these steps is returned as an error.
 */
#include "internal/cli/internal/command/tpm/tpm.h"

#include <stdlib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/cli/internal/report/report.h"
#include "internal/flags/flags.h"
#include "pkg/endorsementkey/endorsementkey.h"

namespace klev::tpmcmd {
namespace {

using command::Command;
using command::Runner;

struct anchor {
  bool fingerprint = false, certificate = false, json = false;
  std::string tpmDevice;

  void registerFlags(Command& cmd) {
    auto& f = cmd.Flags();
    f.Bool("fingerprint", false, "Return only the TPM EK public key URI fingerprint");
    f.Bool("certificate", false, "Print the (RSA) EK certificate in PEM format, if present");
    flags::AddTPMDevice(cmd);
    flags::AddTPMStorageDirectory(cmd);
    // Command lines that pass this flag still parse, but parseFlags does not read its value.
    f.MarkDeprecated("tpm-storage-directory",
                     "TPM information collection is read-only and does not use key storage");
    flags::AddJSON(cmd);
    // As at most one of the three can be set, the order of the branches in run does not matter;
    // with none set the table is printed.
    cmd.MarkFlagsMutuallyExclusive({"fingerprint", "certificate", "json"});
  }

  Runner parseFlags(Runner next) {
    // The closure holds a bare this. The anchor stays alive because the body wrapped inside next
    // holds the shared pointer captured in New.
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      fingerprint = cmd.Flags().GetBool("fingerprint");
      certificate = cmd.Flags().GetBool("certificate");
      tpmDevice = flags::TPMDevice(cmd);
      json = flags::JSON(cmd);
      return next(cmd, args);
    };
  }

  base::Result<tpminfo::Report> collect(const base::Context& parent) {
    std::vector<tpminfo::CollectOption> opts;
    // The limit is 15 seconds, raised to 30 with --certificate because the collection may then
    // download the certificate as well.
    auto limit = std::chrono::seconds(15);
    if (certificate) {
      opts.push_back(tpminfo::WithEKCertificateDownload());
      limit = std::chrono::seconds(30);
    }
    // Probing for a TPM that is not there is this command's normal case:
    // main keeps the TPM library's own error lines off for it (TSS2_LOG,
    // set before any thread starts) unless the user asks for them.
    auto [ctx, cancel] = base::WithTimeout(parent, limit);
    auto report = tpminfo::Collect(ctx, tpmDevice, opts);
    cancel();
    return report;
  }

  base::Error run(Command& cmd, const std::vector<std::string>&) {
    auto report = collect(cmd.Context());
    if (!report.ok()) {
      // Only the absence of a TPM is reworded, naming the configured device or else the sockets
      // that were probed; other errors pass through unchanged.
      if (!base::Is(report.error(), tpminfo::ErrNoTPM)) return report.error();
      if (!tpmDevice.empty())
        return base::Errorf("no TPM available: the configured TPM device %q could not be opened",
                            tpmDevice);
      return base::Errorf(
          "no TPM available: neither a hardware TPM nor a software TPM (swtpm) socket could be "
          "opened (probed sockets: %s)",
          base::JoinStrings(tpminfo::SoftwareTPMSockets(), ", "));
    }
    // This comes before the format is chosen, so a report without a usable key is an error for the
    // table and JSON too.
    auto ek = endorsementkey::GetPreferred(report->EKs);
    if (!ek) return base::New("no available endorsement key");

    std::string text;
    if (fingerprint) {
      auto uri = ek->FingerprintURI();
      if (!uri.ok()) return base::Errorf("failed retrieving EK URI fingerprint: %w", uri.error());
      text = uri->String();
    } else if (certificate) {
      auto pem = ek->PEM();
      if (!pem.ok()) return base::Errorf("failed retrieving EK certificate PEM: %w", pem.error());
      text = *pem;
    } else if (json) {
      auto raw = report->MarshalJSON();
      if (!raw.ok()) return base::Errorf("failed encoding JSON: %w", raw.error());
      // The false makes a parse failure give a discarded value instead of an exception, so it can
      // be returned as an error. ordered_json keeps the keys in the order MarshalJSON wrote them.
      auto parsed = nlohmann::ordered_json::parse(*raw, nullptr, false);
      if (parsed.is_discarded()) return base::New("failed encoding JSON: invalid report JSON");
      text = report::JSON(parsed);
    } else {
      KLEV_ASSIGN_OR_RETURN(text, Table(*report));
    }
    // Nothing is written before the whole text is ready.
    return command::WriteOut(cmd, text + "\n");
  }
};

constexpr const char* kExample =
    "  # Get TPM information:\n"
    "  klev-agent tpm\n"
    "\n"
    "  # Get TPM information for specific TPM device:\n"
    "  klev-agent tpm --tpm-device /var/run/klev-tpmsimulator.sock\n"
    "\n"
    "  # Get the TPM (RSA) EK public key URI fingerprint:\n"
    "  klev-agent tpm --fingerprint\n"
    "\n"
    "  # Get the TPM (RSA) EK certificate, if available:\n"
    "  klev-agent tpm --certificate\n"
    "\n"
    "  # Get TPM information in JSON format:\n"
    "  klev-agent tpm --json";

}  // namespace

base::Result<std::string> Table(const tpminfo::Report& r) {
  report::Table t({.style = report::Style::kASCII});
  // Without Info the table still shows the kind, followed by the key rows.
  if (r.Info) {
    const tpm::Info& info = *r.Info;
    t.Append({"Version", tpm::String(info.Version)});
    t.Append({"Interface", tpm::String(info.Interface)});
    t.Append({"Kind", r.KindString()});
    t.Append({"Manufacturer", info.Manufacturer.String()});
    t.Append({"Vendor Info", info.VendorInfo});
    t.Append({"Firmware Version", info.FirmwareVersion.String()});
  } else {
    t.Append({"Kind", r.KindString()});
  }
  for (const tpm::EK& ek : r.EKs) {
    auto uri = ek.FingerprintURI();
    // One key whose URI fails makes the whole table fail, rather than leaving out its row.
    if (!uri.ok()) return base::Errorf("failed retrieving EK URI fingerprint: %w", uri.error());
    t.Append({base::Sprintf("EK URI (%s)", ek.Type()), uri->String()});
  }
  std::string text = t.Render();
  // run adds a newline to whichever text it built, so the table's own is dropped here to avoid a
  // blank line at the end.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::unique_ptr<Command> New() {
  auto a = std::make_shared<anchor>();
  // parseFlags is listed first and so runs outside Trace: the span covers run but not the reading
  // of the flags.
  auto cmd = command::New(
      "tpm", "Retrieve TPM information and EK", "Retrieve TPM information and EK.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](Runner next) { return a->parseFlags(std::move(next)); }, command::Trace}));
  cmd->example = kExample;
  a->registerFlags(*cmd);
  return cmd;
}

}  // namespace klev::tpmcmd
