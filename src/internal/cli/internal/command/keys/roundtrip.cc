// keys roundtrip: a short-lived key through the TPM key manager, re-opened
// by the name the manager returned.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/kms.h"
#include "crypto/kms/uri/uri.h"
#include "internal/cli/internal/command/keys/keys.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"

namespace klev::keyscmd {

// Returns the new folder's path, or the system's error text. The pattern must end in a star:
// without one rfind gives npos and replace throws std::out_of_range, and mkdtemp wants its six X's
// at the very end. It writes the chosen name into tmpl itself, so tmpl is the result.
base::Result<std::string> makeTempDir(const std::string& pattern) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / pattern).string();
  // The pattern's star becomes mkdtemp's random part; the folder is 0700.
  tmpl.replace(tmpl.rfind('*'), 1, "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return base::Errorf("%s", std::strerror(errno));
  return tmpl;
}

// Best effort: the error code is dropped, so a folder that can't be removed does not change the
// reported result.
void removeTempDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace {

using command::Command;

// bits is the RSA key size; the ECDSA choices leave it 0 and differ by alg alone.
struct algorithmChoice {
  apiv1::SignatureAlgorithm alg;
  int bits;
};

// Case is ignored and empty text means ecdsa-p256, so "RSA-2048" gives kSHA256WithRSA with 2048
// bits. The error quotes the text as it was typed, which is why the lowered form is a separate
// copy.
base::Result<algorithmChoice> parseAlgorithm(const std::string& text) {
  std::string lower = text;
  lower = base::ToLowerASCII(lower);
  using SA = apiv1::SignatureAlgorithm;
  if (lower.empty() || lower == "ecdsa-p256") return algorithmChoice{SA::kECDSAWithSHA256, 0};
  if (lower == "ecdsa-p384") return algorithmChoice{SA::kECDSAWithSHA384, 0};
  if (lower == "ecdsa-p521") return algorithmChoice{SA::kECDSAWithSHA512, 0};
  if (lower == "rsa-2048") return algorithmChoice{SA::kSHA256WithRSA, 2048};
  return base::Errorf("unknown algorithm %q", text);
}

// Builds the URI that opens the key manager, not the one that names a key. Empty settings are left
// out rather than sent as empty values. The store location goes in here only together with
// enable-cng, whereas doRoundtrip puts it in the key's URI whenever it is set.
std::string buildTPMKMSURI(const roundtripParams& p, const std::string& dir) {
  uri::ValueMap v;
  if (p.enableCNG) {
    v["enable-cng"] = {"true"};
    if (!p.storeLocation.empty()) v["store-location"] = {p.storeLocation};
  }
  if (!dir.empty()) v["storage-directory"] = {dir};
  if (!p.tpmDevice.empty()) v["device"] = {p.tpmDevice};
  return uri::New("tpmkms", std::move(v)).String();
}

// A key held as another alternative of the variant comes back as a default-constructed PublicKey,
// not as an error.
keys::PublicKey standardKey(const apiv1::PublicKey& pub) {
  const auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

// Carries the flag values from parseFlags to run, so parseFlags has to come first.
struct roundtripAnchor {
  roundtripParams p;

  base::Error parseFlags(Command& cmd) {
    p.tpmDevice = flags::TPMDevice(cmd);
    p.storageDir = flags::TPMStorageDirectory(cmd);
    p.keyScope = flags::String(cmd, "key-scope");
    p.storeLocation = flags::String(cmd, "store-location");
    p.algorithm = flags::String(cmd, "algorithm");
    p.enableCNG = flags::Bool(cmd, "enable-cng");
    p.keep = flags::Bool(cmd, "keep");
    return {};
  }

  // A round trip that fails is still printed: its error travels inside the JSON. The error
  // returned here comes from encoding or writing the output.
  base::Error run(Command& cmd) {
    Result r = doRoundtrip(cmd.Context(), p);
    std::ostringstream out;
    KLEV_TRY(encodeJSON(out, ToJSON(r)));
    return command::WriteOut(cmd, out.str());
  }
};

}  // namespace

// found holds the key files that appeared during creation and may be empty. Both the name lookup
// and not_found read it, so they must come before it is moved into found_in.
KeyOnDisk keyOnDisk(const std::string& container, std::vector<std::string> found) {
  KeyOnDisk d;
  // The name the provider filed the key under, read from its key file;
  // without one the container's own name.
  d.unique_name = keyFileUniqueName(found, container);
  if (d.unique_name.empty()) d.unique_name = container + ".PCPKEY";
  d.not_found = found.empty();
  d.found_in = std::move(found);
  d.probed = pcpkspRoots();
  return d;
}

// Failures are recorded in the Result instead of being returned, and whatever was filled in before
// the failure stays in the report.
Result doRoundtrip(const base::Context& ctx, const roundtripParams& p) {
  Result r;
  r.subcommand = "roundtrip";
  r.identity = CurrentIdentity();
  // An explicit key scope wins, then a store location of "machine", then "user". This scope feeds
  // the prediction alone; the URIs below carry the flags as given, so an empty key scope really
  // reaches the key manager as absent.
  std::string scope = !p.keyScope.empty()          ? p.keyScope
                      : p.storeLocation == "machine" ? std::string("machine")
                                                     : std::string("user");
  bool machine = scope == "machine";
  // Filled before the first step that can fail, so even a failed mkdtemp reports what was asked
  // for. The URI follows once the storage folder is known.
  r.input = Input{.provider = "tpmkms",
                  .key_scope = p.keyScope,
                  .store_location = p.storeLocation,
                  .algorithm = p.algorithm};
  r.predicted = PredictedFlag{machine, machine ? 32u : 0u};

  std::string dir = p.storageDir;
  bool tempDir = false;
  if (dir.empty()) {
    auto made = makeTempDir("klev-agent-keys-roundtrip-*");
    if (!made.ok()) {
      r.error = base::Sprintf("mkdtemp: %v", made.error());
      return r;
    }
    dir = *made;
    tempDir = true;
  }
  r.input->uri = buildTPMKMSURI(p, dir);

  // Run as a lambda so that each early return still reaches the cleanup of the temporary folder
  // below. It also ends the key manager's use of that folder before the folder is removed.
  [&] {
    auto km = kms::New(ctx, {.Type = apiv1::kTPMKMS, .URI = r.input->uri});
    if (!km.ok()) {
      r.error = base::Sprintf("kms.New: %v", km.error());
      return;
    }
    std::shared_ptr<apiv1::KeyManager> manager = *km;
    // Declared after manager and before the signer, so on leaving the scope the signer goes first,
    // then Close runs, and the manager pointer is released last.
    struct closer {
      std::shared_ptr<apiv1::KeyManager>& m;
      ~closer() { (void)m->Close(); }
    } closeAtEnd{manager};

    auto alg = parseAlgorithm(p.algorithm);
    if (!alg.ok()) {
      r.error = alg.error().Message();
      return;
    }
    std::string name = randomKeyName();
    uri::ValueMap v{{"name", {name}}};
    if (!p.keyScope.empty()) v["key-scope"] = {p.keyScope};
    if (!p.storeLocation.empty()) v["store-location"] = {p.storeLocation};
    std::string keyURI = uri::New("tpmkms", std::move(v)).String();

    // The key's files are found by difference, so this snapshot must be taken before CreateKey. A
    // file that another process adds to the same folders in between would be counted too.
    std::set<std::string> before = snapshotPCPKSP();
    auto created = manager->CreateKey(
        {.Name = keyURI, .SignatureAlgorithm = alg->alg, .Bits = alg->bits});
    if (!created.ok()) {
      r.error = base::Sprintf("CreateKey: %v", created.error());
      return;
    }
    std::vector<std::string> appeared = diffPCPKSP(before, snapshotPCPKSP());

    Roundtrip& rt = r.roundtrip.emplace();
    rt.created.returned_uri = created->Name;
    // The flag and name are read from the URI the manager returned, not from the one requested. If
    // it doesn't parse, both fields keep their defaults and the run goes on.
    if (auto u = uri::ParseWithScheme("tpmkms", created->Name); u.ok()) {
      rt.created.returned_uri_has_machine_flag_in_uri = u->Get("key-scope") == "machine";
      rt.created.unique_name = u->Get("name");
    }
    keys::PublicKey pub = standardKey(created->PublicKey);
    rt.created.public_key_type = pubType(pub);
    rt.created.public_key_fingerprint = pubFingerprint(pub);
    rt.created.on_disk = keyOnDisk("app-" + name, std::move(appeared));

    // Opening by the returned name is the point of the command; using keyURI here would not test
    // it. A failure is recorded without returning, so the key is still deleted below.
    auto signer = manager->CreateSigner({.SigningKey = created->Name});
    if (!signer.ok()) {
      rt.open_error = base::Sprintf("CreateSigner via returned URI: %v", signer.error());
    } else {
      keys::PublicKey opened = (*signer)->Public();
      rt.opened_from_returned_uri = Opened{pubType(opened), pubFingerprint(opened)};
      auto sig = signTestPayload(**signer);
      if (sig.ok())
        rt.signed_from_returned_uri = std::move(*sig);
      else
        rt.sign_error = sig.error().Message();
    }
    if (!p.keep) {
      if (auto* deleter = dynamic_cast<apiv1::KeyDeleter*>(manager.get())) {
        // A delete failure joins any signing error and so makes r.ok false. With no signing error,
        // "\ndelete: busy" is trimmed to "delete: busy"; otherwise it follows on a new line.
        if (base::Error err = deleter->DeleteKey({.Name = created->Name}))
          rt.sign_error =
              std::string(base::TrimSpace(rt.sign_error + "\ndelete: " + err.Message()));
      }
    }
    r.ok = rt.open_error.empty() && rt.sign_error.empty();
  }();

  // A folder named by the user is never removed, and a kept key keeps its temporary folder, since
  // its storage is there.
  if (tempDir && !p.keep) removeTempDir(dir);
  return r;
}

// Both closures share the anchor through a shared_ptr, which keeps the parsed flags alive after
// this function returns.
std::unique_ptr<Command> newRoundtrip() {
  auto a = std::make_shared<roundtripAnchor>();
  auto cmd = command::New(
      "roundtrip", "Create, re-open and sign with an ephemeral TPM key to characterize a scope",
      "Create an ephemeral tpmkms key at the requested scope, report where its PCP key landed on "
      "disk, re-open it via the URI returned by CreateKey, sign with it, and delete it. "
      "Reproduces the production code path that the machine-vs-user scope bug affected.",
      anchorRunner([a](Command& cmd) { return a->parseFlags(cmd); },
                   [a](Command& cmd) { return a->run(cmd); }));
  addCommonFlags(*cmd);
  auto& f = cmd->Flags();
  f.String("key-scope", "", "machine|user|<empty> — empty exercises the back-compat default");
  f.String("store-location", "", "machine|user|<empty> — only relevant with --enable-cng");
  f.String("algorithm", "ecdsa-p256", "ecdsa-p256 | ecdsa-p384 | rsa-2048");
  f.Bool("enable-cng", false, "set tpmkms enable-cng=true (certificate-store integration)");
  f.Bool("keep", false, "do not delete the created key (and temp storage) on success");
  return cmd;
}

}  // namespace klev::keyscmd
