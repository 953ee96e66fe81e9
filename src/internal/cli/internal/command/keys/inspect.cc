// keys inspect: the read-only report of the TPM key store.
#include <openssl/x509.h>

#include <map>
#include <sstream>

#include "base/format.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/tpm.h"
#include "crypto/x509/x509.h"
#include "internal/cli/internal/command/keys/keys.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/cli/internal/report/report.h"
#include "internal/flags/flags.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/keyscope/keyscope.h"

namespace klev::keyscmd {

namespace {

using command::Command;

// Describes the first certificate of a chain by encoding it to DER and parsing it again with the
// x509 package, whose fields are easier to print. An empty chain, a null entry or a certificate
// that cannot be encoded or parsed gives nullopt, so the report shows it as having none.
std::optional<CertSummary> Summarize(const std::vector<storage::Certificate>& chain) {
  if (chain.empty() || !chain.front()) return std::nullopt;
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and leaves it to the caller to release
  // with OPENSSL_free. The bytes are copied out first, so the parser does not depend on that
  // memory.
  int n = i2d_X509(chain.front().get(), &der);
  if (n <= 0) return std::nullopt;
  std::vector<uint8_t> bytes(der, der + n);
  OPENSSL_free(der);
  auto cert = x509::ParseCertificate(bytes);
  if (!cert.ok()) return std::nullopt;
  CertSummary s;
  s.subject = cert->Subject.String();
  s.issuer = cert->Issuer.String();
  s.serial = cert->SerialNumber ? cert->SerialNumber->String() : "<nil>";
  s.not_after = formatTime(cert->NotAfter);
  // Counts the whole chain, the summarized certificate included.
  s.chain_len = static_cast<int>(chain.size());
  return s;
}

// Store certificates linked by container "app-" + name; the machine store
// comes first, so its certificate wins.
void linkWindowsCerts(InspectReport& r) {
  // The values point into r.windows_certs, so that vector must not change while the links are
  // made.
  std::map<std::string, const CertInfo*> byContainer;
  for (const auto& c : r.windows_certs) {
    if (!c.prov_info || c.prov_info->container_name.empty()) continue;
    // emplace keeps an entry that is already there, which is what lets the first certificate for a
    // container win.
    byContainer.emplace(c.prov_info->container_name, &c);
  }
  for (auto& o : r.objects) {
    // AKs are passed over, and a certificate from the agent's own store takes precedence over a
    // linked one.
    if (o.kind != "key" || o.certificate) continue;
    // A key named "web" is looked up as container "app-web".
    auto it = byContainer.find("app-" + o.name);
    if (it == byContainer.end()) continue;
    const CertInfo& c = *it->second;
    o.windows_cert = LinkedCert{c.store_location + "\\" + c.store_name, c.prov_info->container_name,
                                c.subject, c.serial_number, c.thumbprint, c.not_after};
  }
}

// Adds a warning when the store records machine-scoped objects but the key files lie in root's own
// folder. Without a machine-scoped object the folders say nothing about a wrong scope, so it
// returns at once.
void inspectNotes(InspectReport& r) {
  bool machine = false;
  for (const auto& o : r.objects) machine = machine || o.machine_key;
  if (!machine) return;
  bool machineRoot = false, profileRoot = false;
  // The index tells which folder an entry stands for, so r.pcpksp must keep the order in which
  // pcpkspInventory built it.
  for (size_t i = 0; i < r.pcpksp.size(); ++i) {
    if (r.pcpksp[i].key_count <= 0) continue;
    machineRoot = machineRoot || isMachineRoot(i);
    profileRoot = profileRoot || isSystemProfileRoot(i);
  }
  if (!machineRoot && profileRoot)
    r.notes.push_back(
        "storage records machine-scoped objects, but the machine's key folder holds "
        "no keys while root's own does — keys may have been created in the "
        "wrong scope");
}

// Tries the recorded objects against the TPM and stores a VerifyResult in each. If the TPM cannot
// be opened, all objects get that same error; after that, a failure belongs to its object and the
// loop goes on. With no TPM device the results stay absent and a note explains why.
void runVerify(const base::Context& ctx, InspectReport& r, const std::string& device) {
  auto [resolved, kind] = platform::ResolveTPMDevice(device);
  if (kind == platform::TPMDeviceNone) {
    if (!r.objects.empty())
      r.notes.push_back(
          "no TPM available, so no key was opened or signed; the scope column still reflects how "
          "each object was persisted");
    return;
  }
  std::vector<tpm::NewTPMOption> opts{tpm::WithStore(storage::NewDirstore(r.storage_directory))};
  if (!resolved.empty()) opts.push_back(tpm::WithDeviceName(resolved));
  auto t = tpm::TPM::New(opts);
  if (!t.ok()) {
    for (auto& o : r.objects) o.verify = VerifyResult{.error = base::Sprintf("tpm.New: %v", t.error())};
    return;
  }
  for (auto& o : r.objects) {
    VerifyResult v;
    if (o.kind == "ak") {
      auto ak = (*t)->GetAK(ctx, o.name);
      if (!ak.ok()) {
        v.error = base::Sprintf("GetAK: %v", ak.error());
      } else if (auto params = (*ak)->AttestationParameters(ctx); !params.ok()) {
        v.error = base::Sprintf("AttestationParameters: %v", params.error());
      } else {
        // An AK is only opened: it never signs outside the attestation
        // protocol.
        v.opened = true;
        // An AK without a readable public key still counts as opened; its type and fingerprint are
        // simply left out.
        if (keys::PublicKey pub = (*ak)->Public()) {
          v.public_key_type = pubType(pub);
          v.public_key_fingerprint = pubFingerprint(pub);
        }
      }
    } else {
      auto s = (*t)->GetSigner(ctx, o.name);
      if (!s.ok()) {
        v.error = base::Sprintf("GetSigner: %v", s.error());
      } else {
        // Set before the signing test, so a key that opens but cannot sign has opened true
        // together with an error. verifyCell looks at the error first and shows FAIL.
        v.opened = true;
        keys::PublicKey pub = (*s)->Public();
        v.public_key_type = pubType(pub);
        v.public_key_fingerprint = pubFingerprint(pub);
        auto sig = signTestPayload(**s);
        if (sig.ok())
          v.sign_ok = true;
        else
          v.error = sig.error().Message();
      }
    }
    o.verify = std::move(v);
  }
}

// Prefers the certificate from the agent's store over a linked one and puts the serial on a second
// line, such as "CN=web" above "1234".
std::string certCell(const ObjectInfo& o) {
  std::string text, serial;
  if (o.certificate) {
    text = o.certificate->subject;
    serial = o.certificate->serial;
  } else if (o.windows_cert) {
    text = o.windows_cert->subject;
    serial = o.windows_cert->serial;
  } else {
    return "-";
  }
  if (!serial.empty()) text += "\n" + serial;
  return text;
}

// The cell wrapped to at most width columns, its own line breaks kept.
std::string Narrow(const std::string& text, int width) {
  std::string out;
  // Wrap returns the lines one by one; they are joined again with line breaks, because a table
  // cell is a single string.
  for (const std::string& line : report::Wrap(text, width)) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// The order of the tests matters: an error hides a successful opening, and a signature, which
// implies opening, is reported before it. A missing result shows as "-".
std::string verifyCell(const ObjectInfo& o) {
  if (!o.verify) return "-";
  if (!o.verify->error.empty()) return "FAIL: " + o.verify->error;
  if (o.verify->sign_ok) return "ok (signed)";
  if (o.verify->opened) return "ok (opened)";
  return "-";
}

// Holds the flag values between parseFlags and run. run builds one report and then either encodes
// it as JSON or renders it as text, so both forms show the same data.
struct inspectAnchor {
  std::string tpmDevice, tpmStorageDir;
  bool json = false;
  bool verify = false;

  base::Error parseFlags(Command& cmd) {
    tpmDevice = flags::TPMDevice(cmd);
    tpmStorageDir = flags::TPMStorageDirectory(cmd);
    json = flags::JSON(cmd);
    verify = flags::Bool(cmd, "verify");
    return {};
  }

  base::Error run(Command& cmd) {
    KLEV_ASSIGN_OR_RETURN(InspectReport r,
                          buildReport(cmd.Context(), tpmDevice, tpmStorageDir, verify));
    if (json) {
      std::ostringstream out;
      KLEV_TRY(encodeJSON(out, ToJSON(r)));
      return command::WriteOut(cmd, out.str());
    }
    return command::WriteOut(cmd, renderInspect(r, verify));
  }
};

}  // namespace

// Collects the report in steps that depend on each other: stored objects, key folders, store
// certificates, links between them, notes, and last the optional verification. A store that cannot
// be listed ends the whole report with an error, whereas problems with single objects during
// verification are kept inside it.
base::Result<InspectReport> buildReport(const base::Context& ctx, const std::string& device,
                                        const std::string& storageDir, bool verify) {
  InspectReport r;
  // The same default as the text output shows: without a directory flag the store is the "tpm"
  // folder under the agent's base path.
  r.storage_directory = storageDir.empty() ? flags::BasePath() + "/tpm" : storageDir;
  r.identity = CurrentIdentity();
  auto store = storage::NewDirstore(r.storage_directory);
  auto aks = store->ListAKs();
  if (!aks.ok())
    return base::Errorf("failed listing AKs from %q: %w", r.storage_directory, aks.error());
  auto keyRecords = store->ListKeys();
  if (!keyRecords.ok())
    return base::Errorf("failed listing keys from %q: %w", r.storage_directory,
                        keyRecords.error());
  // Gathers the names of AKs and keys together; both certificate searches below receive the set,
  // so it must be complete before they start.
  std::set<std::string> names;
  for (const auto& ak : *aks) {
    ObjectInfo o;
    o.name = ak.Name;
    o.kind = "ak";
    o.machine_key = ak.MachineKey;
    o.scope = ak.MachineKey ? "machine" : "user";
    o.created_at = formatTime(ak.CreatedAt);
    o.certificate = Summarize(ak.Chain);
    names.insert(o.name);
    r.objects.push_back(std::move(o));
  }
  for (const auto& k : *keyRecords) {
    ObjectInfo o;
    o.name = k.Name;
    o.kind = "key";
    o.machine_key = k.MachineKey;
    o.scope = k.MachineKey ? "machine" : "user";
    o.attested_by = k.AttestedBy;
    // Derived from the record alone: a key counts as attested when it names the AK that attested
    // it.
    o.was_attested = !k.AttestedBy.empty();
    o.created_at = formatTime(k.CreatedAt);
    o.certificate = Summarize(k.Chain);
    names.insert(o.name);
    r.objects.push_back(std::move(o));
  }
  r.pcpksp = pcpkspInventory();
  // The machine store must come before the user store, since linkWindowsCerts lets the first match
  // win.
  r.windows_certs =
      enumStoreCerts("machine", "My", certstore::CERT_SYSTEM_STORE_LOCAL_MACHINE, &names);
  auto user = enumStoreCerts("user", "My", certstore::CERT_SYSTEM_STORE_CURRENT_USER, &names);
  r.windows_certs.insert(r.windows_certs.end(), user.begin(), user.end());
  // Needs the objects and both sets of certificates in place. inspectNotes in turn relies on the
  // folder inventory read above.
  linkWindowsCerts(r);
  inspectNotes(r);
  if (verify) runVerify(ctx, r, device);
  return r;
}

// Builds the text form section by section and leaves out those with nothing to show, apart from
// the object list, which says so when it is empty. The verify argument adds the VERIFY column, so
// it should be the value that buildReport was given; otherwise the cells show "-" or the results
// stay hidden.
std::string renderInspect(const InspectReport& r, bool verify) {
  std::string out = "TPM storage: " + r.storage_directory + "\n";
  if (r.identity && !r.identity->username.empty()) {
    const Identity& id = *r.identity;
    out += "Identity:    " + keyscope::AccountText(id.username, id.uid);
    if (id.is_local_system) out += " [root]";
    out += base::Sprintf(" session=%d admin=%t\n", id.session_id, id.is_admin);
  }
  out += "\n";
  if (r.objects.empty()) {
    out += "No AKs or keys found in the TPM store.\n";
  } else {
    report::Table t({.style = report::Style::kASCII});
    std::vector<std::string> header{"KIND", "NAME", "SCOPE", "ATTESTED-BY", "CREATED", "CERT"};
    if (verify) header.push_back("VERIFY");
    t.SetHeader(header);
    for (const auto& o : r.objects) {
      // The cells must follow the order of the header, with the optional VERIFY cell last in both.
      std::vector<std::string> row{o.kind, o.name, o.scope, o.attested_by, o.created_at,
                                   Narrow(certCell(o), 40)};
      if (verify) row.push_back(verifyCell(o));
      t.Append(std::move(row));
    }
    out += t.Render();
  }
  if (!r.pcpksp.empty()) {
    out += "\nOn-disk Platform Crypto Provider key inventory:\n";
    report::Table t({.style = report::Style::kASCII});
    t.SetHeader({"KEYS", "ROOT"});
    for (const auto& root : r.pcpksp)
      if (root.exists) t.Append({std::to_string(root.key_count), root.path});
    out += t.Render();
  }
  if (!r.windows_certs.empty()) {
    out += "\nLinked certificates:\n";
    report::Table t({.style = report::Style::kASCII});
    t.SetHeader({"STORE", "SERIAL", "SUBJECT", "MACHINE-KEYSET", "CONTAINER"});
    for (const auto& c : r.windows_certs) {
      // The provider information is optional, so a certificate without it shows "false" and an
      // empty container.
      bool machine = c.prov_info && c.prov_info->has_machine_keyset;
      t.Append({c.store_location + "\\" + c.store_name, c.serial_number, Narrow(c.subject, 40),
                machine ? "true" : "false", c.prov_info ? c.prov_info->container_name : ""});
    }
    out += t.Render();
  }
  for (const auto& n : r.notes) out += "\n! " + n + "\n";
  return out;
}

// Lets other code print the text report to a stream. Nothing is written when the report cannot be
// built.
base::Error PrintInspect(const base::Context& ctx, std::ostream& out, const std::string& device,
                         const std::string& storageDir, bool verify) {
  KLEV_ASSIGN_OR_RETURN(InspectReport r, buildReport(ctx, device, storageDir, verify));
  out << renderInspect(r, verify);
  return {};
}

// Declares the flags that the parseFlags methods read, so it has to be called on a command before
// that command runs.
void addCommonFlags(Command& cmd) {
  flags::AddTPMDevice(cmd);
  flags::AddTPMStorageDirectory(cmd);
  flags::AddJSON(cmd);
}

// Joins the two halves of an anchor into one runner. The middleware calls parse first and passes
// control on only if that succeeded, so run can rely on the flag values. The callbacks are copied
// into the closures, so whatever they capture lives as long as the runner.
command::Runner anchorRunner(std::function<base::Error(Command&)> parse,
                             std::function<base::Error(Command&)> run) {
  command::Middleware readFlags = [parse](command::Runner next) -> command::Runner {
    return [parse, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      KLEV_TRY(parse(cmd));
      return next(cmd, args);
    };
  };
  return command::WrapRunner(
      [run](Command& cmd, const std::vector<std::string>&) { return run(cmd); },
      {readFlags, command::Trace});
}

// The runner of `keys inspect`, which `keys` shares; the anchor lives as
// long as the runner.
command::Runner inspectRunner() {
  // One anchor serves both lambdas; with two separate ones, run would not see the values that
  // parseFlags stored.
  auto a = std::make_shared<inspectAnchor>();
  return anchorRunner([a](Command& cmd) { return a->parseFlags(cmd); },
                      [a](Command& cmd) { return a->run(cmd); });
}

// Kept apart from newInspect so that another command sharing inspectRunner can declare the same
// flags.
void addInspectFlags(Command& cmd) {
  addCommonFlags(cmd);
  cmd.Flags().Bool("verify", false,
                   "Open and sign with each key to confirm it works under the current identity");
}

// The runner comes from the caller and should be one that reads the flags added here, as
// inspectRunner does.
std::unique_ptr<Command> newInspect(command::Runner run) {
  auto cmd = command::New(
      "inspect", "List the agent's TPM keys and their persisted scope",
      "List the agent's TPM keys and their persisted machine-vs-user scope, the certificate "
      "linked to each, and (with --verify) whether each re-opens and signs under the current "
      "identity.",
      std::move(run));
  addInspectFlags(*cmd);
  return cmd;
}

}  // namespace klev::keyscmd
