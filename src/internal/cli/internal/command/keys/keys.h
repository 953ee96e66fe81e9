// The hidden `keys` commands: how the agent's TPM keys were persisted
// (machine or user scope) and whether they still work under the identity
// that runs the command.
//
//   keys [inspect]  the read-only report of the TPM key store, the key
//                   files of the TPM key provider and the certificates
//                   that point at the keys; --verify opens each object and
//                   signs with each key
//   keys roundtrip  creates a short-lived key through the TPM key manager,
//                   re-opens it by the name it returned, signs, deletes it
//   keys attest     a whole attestation cycle in one process: AK, credential
//                   activation, attested key, certification check
//   keys matrix     the round trip and the cycle over the fixed scopes, one
//                   JSON line per scenario
//
// The probes here (CurrentIdentity, AllStoreCerts, PrintInspect) also serve
// the diagnostic report. Nothing here fails a command but encoding or a
// store that cannot be listed: every other failure is written into the
// report. Scenarios delete what they made on every way out (unless asked to
// keep it) and report a failed deletion in the record.
//
// Everything runs on the calling thread; the TPM handle serialises its own
// access.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/timestamp.h"
#include "internal/cli/internal/command/command.h"

namespace klev::keyscmd {

using nlohmann::ordered_json;

// The running process's identity.
struct Identity {
  std::string username;  // the account name
  std::string sid;
  long uid = -1;                 // the real uid; -1 when not known
  bool is_local_system = false;  // uid 0
  bool is_admin = false;         // euid 0
  uint32_t session_id = 0;       // the numeric logind session, 0 when none
  std::string program_data, user_profile, local_app_data, app_data;
  std::string working_dir, executable_path;
};

// A certificate's key link.
struct ProvInfo {
  std::string container_name, provider_name;
  uint32_t provider_type = 0, flags = 0;
  bool has_machine_keyset = false;  // flags & 0x20
  uint32_t key_spec = 0;
};

// One certificate of a personal store.
struct CertInfo {
  std::string store_location;  // "machine" or "user"
  std::string store_name;      // "My"
  std::string thumbprint;      // upper-case hex SHA-1 of the DER
  std::string serial_number;   // upper-case hex, no leading zeros
  std::string subject, issuer;
  std::string not_after;
  std::optional<ProvInfo> prov_info;
};

struct CertSummary {
  std::string subject, issuer;
  std::string serial;  // decimal, "<nil>" without one
  std::string not_after;
  int chain_len = 0;
};

struct LinkedCert {
  std::string store, container, subject, serial, thumbprint, not_after;
};

struct VerifyResult {
  bool opened = false;
  std::string public_key_type, public_key_fingerprint;
  bool sign_ok = false;
  std::string error;
};

struct ObjectInfo {
  std::string name;
  std::string kind;  // "ak" or "key"
  std::string scope;
  bool machine_key = false;
  std::string attested_by;
  bool was_attested = false;
  std::string created_at;
  std::optional<CertSummary> certificate;
  std::optional<LinkedCert> windows_cert;
  std::optional<VerifyResult> verify;
};

struct PCPKSPRoot {
  std::string path;
  bool exists = false;
  int key_count = 0;
  std::vector<std::string> sample;  // the first five key files
};

struct InspectReport {
  std::string storage_directory;
  std::optional<Identity> identity;
  std::vector<ObjectInfo> objects;
  std::vector<PCPKSPRoot> pcpksp;
  std::vector<CertInfo> windows_certs;
  std::vector<std::string> notes;
};

// One test signature.
struct Signed {
  std::string hash_alg = "SHA-256";
  std::string payload_hex, signature_hex;
  bool verified_ok = false;
};

struct Input {
  std::string uri, provider, key_scope, store_location, algorithm;
};

struct PredictedFlag {
  bool ncrypt_machine_key = false;
  uint32_t raw = 0;
};

struct KeyOnDisk {
  std::string unique_name;
  std::vector<std::string> found_in;
  std::vector<std::string> probed;
  bool not_found = false;
};

struct Created {
  std::string returned_uri;
  bool returned_uri_has_machine_flag_in_uri = false;
  std::string unique_name;
  std::string public_key_type, public_key_fingerprint;
  std::optional<KeyOnDisk> on_disk;
};

struct Opened {
  std::string public_key_type, public_key_fingerprint;
};

struct Roundtrip {
  Created created;
  std::optional<Opened> opened_from_returned_uri;
  std::string open_error;
  std::optional<Signed> signed_from_returned_uri;
  std::string sign_error;
};

struct AttestResult {
  std::string ak_scope, key_scope;
  std::string ak_name;
  std::optional<KeyOnDisk> ak_on_disk;
  std::string ak_error;
  std::string ek_type, ek_error;
  bool credential_activation_ok = false;
  std::string credential_activation_error;
  bool secret_matched = false;
  std::string attested_key_name;
  std::optional<KeyOnDisk> attested_key_on_disk;
  std::string attested_key_error;
  bool certification_verify_ok = false;
  std::string certification_verify_error;
};

// One scenario of roundtrip, attest or matrix.
struct Result {
  std::string subcommand;
  std::string scenario;
  bool ok = false;
  std::string error;
  std::optional<Identity> identity;
  std::optional<Input> input;
  std::optional<PredictedFlag> predicted;
  std::optional<Roundtrip> roundtrip;
  std::optional<AttestResult> attest;
};

struct roundtripParams {
  std::string tpmDevice, storageDir, keyScope, storeLocation, algorithm;
  bool enableCNG = false;
  bool keep = false;
};

struct attestParams {
  std::string tpmDevice, storageDir, akScope, keyScope, algorithm;
  bool skipKey = false;
  bool keep = false;
};

ordered_json ToJSON(const Identity& v);
ordered_json ToJSON(const CertInfo& v);
ordered_json ToJSON(const InspectReport& v);
ordered_json ToJSON(const Signed& v);
ordered_json ToJSON(const KeyOnDisk& v);
ordered_json ToJSON(const Result& v);

// Tab-indented with "<", ">" and "&" escaped and a closing line break;
// written only when encoding worked, else "failed encoding JSON: %w".
base::Error encodeJSON(std::ostream& out, const ordered_json& value);
// Compact, the same escaping, one line.
base::Result<std::string> encodeJSONLine(const ordered_json& value);

// The probes.
Identity CurrentIdentity();
// Every certificate with a key link in the machine's "My", then the user's.
std::vector<CertInfo> AllStoreCerts();
// The report's text form, with the VERIFY column when verify is set; an
// empty directory means the agent's own.
base::Error PrintInspect(const base::Context& ctx, std::ostream& out, const std::string& device,
                         const std::string& storageDir, bool verify);

// The six roots of the TPM key provider's key files, in their fixed order:
// the machine folder, the user's LocalAppData and AppData folders, root's
// own folder, and the two service profiles, which have no counterpart here
// (empty paths that never exist).
std::vector<std::string> pcpkspRoots();
// Places 1 and 4 to 6 stand for the machine and the system-profile roots.
inline bool isMachineRoot(size_t index) { return index == 0; }
inline bool isSystemProfileRoot(size_t index) { return index >= 3 && index <= 5; }
bool isPCPKey(const std::string& name);
std::vector<PCPKSPRoot> pcpkspInventory();
std::set<std::string> snapshotPCPKSP();
std::vector<std::string> diffPCPKSP(const std::set<std::string>& before,
                                    const std::set<std::string>& after);

// The key-test functions.
std::string pubType(const keys::PublicKey& key);
std::string pubFingerprint(const keys::PublicKey& key);
// Signs the SHA-256 of "klev-agent keys diagnostic payload"; "Sign: %v".
base::Result<Signed> signTestPayload(keys::Signer& signer);
bool verifySignature(const keys::PublicKey& key, const std::vector<uint8_t>& digest,
                     const std::vector<uint8_t>& sig);

// Ten lower-case hex digits from the system's random source.
std::string randomKeyName();
// RFC 3339 in whole seconds; the zero time gives "".
std::string formatTime(base::Time t);
std::string formatTime(const x509::Time& t);

base::Result<InspectReport> buildReport(const base::Context& ctx, const std::string& device,
                                        const std::string& storageDir, bool verify);
std::string renderInspect(const InspectReport& report, bool verify);

Result doRoundtrip(const base::Context& ctx, const roundtripParams& p);
// The helpers the scenarios share: a fresh 0700 folder in the temporary
// directory from a pattern with one "*", its removal, where a new key's
// files appeared, and white space trimmed from both ends.
base::Result<std::string> makeTempDir(const std::string& pattern);
void removeTempDir(const std::string& dir);
KeyOnDisk keyOnDisk(const std::string& container, std::vector<std::string> found);
// "<unique name>.pcpkey" of the first key file among files that holds the
// container, read from the file as the provider wrote it; "" for none.
std::string keyFileUniqueName(const std::vector<std::string>& files, const std::string& container);
Result doAttest(const base::Context& ctx, const attestParams& p);

// One personal store's certificates with a key link; with names, only those
// whose container is named there or whose provider is the TPM key provider.
std::vector<CertInfo> enumStoreCerts(const std::string& location, const std::string& storeName,
                                     uint32_t locationFlag, const std::set<std::string>* names);

// The commands. Each runner reads its flags into its anchor, then runs
// inside the command's span.
command::Runner anchorRunner(std::function<base::Error(command::Command&)> parse,
                             std::function<base::Error(command::Command&)> run);
void addCommonFlags(command::Command& cmd);
void addInspectFlags(command::Command& cmd);
command::Runner inspectRunner();
std::unique_ptr<command::Command> newInspect(command::Runner run);
std::unique_ptr<command::Command> newRoundtrip();
std::unique_ptr<command::Command> newAttest();
std::unique_ptr<command::Command> newMatrix();
// The `keys` group.
std::unique_ptr<command::Command> New();

}  // namespace klev::keyscmd
