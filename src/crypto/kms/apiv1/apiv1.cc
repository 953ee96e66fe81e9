/*
 * Holds the parts that key managers share: type names, option handling, a context value and the
 * registry of constructors. A type comes from the options directly or from the scheme of their
 * URI, and the constructor registered under that name is then looked up. Names are lower-cased on
 * both registration and lookup, so case does not matter. Options travel as JSON driven by one
 * field table, with a masked form for display.
 */
#include "crypto/kms/apiv1/apiv1.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "crypto/kms/uri/uri.h"

namespace klev::apiv1 {

namespace {

// Keys are lower-case type names. Hold mu exclusively to change the map and shared to read it.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, KeyManagerNewFunc> constructors;
};

// A function-local static is built on first use, so Register also works from static initializers
// in other source files, whatever their order.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Expects lower-case input. The empty name counts as known, so options without a type pass
// validation.
bool IsKnownType(const std::string& lower) {
  static const char* const kKnown[] = {"",        "kms",      "capi",     "pkcs11",
                                       "tpmkms",  "awskms",   "mackms",   "softkms",
                                       "yubikey", "azurekms", "cloudkms", "sshagentkms"};
  return std::any_of(std::begin(kKnown), std::end(kKnown),
                     [&](const char* k) { return lower == k; });
}

// Being local to this file, the key can be used only through the two attest-signer functions
// below.
const base::ContextKey<std::shared_ptr<keys::Signer>> kAttestSignerKey{"attest-signer"};

}  // namespace

base::Error Type::Validate() const {
  std::string lower = base::ToLowerASCII(name_);
  // A built-in name passes even with no constructor registered, so success here does not promise
  // that LoadKeyManagerNewFunc finds one.
  if (IsKnownType(lower) || LoadKeyManagerNewFunc(lower)) return {};
  return base::Errorf("unsupported kms type %s", name_);
}

// The scheme is lower-cased before it is stored, so "AWSKMS" and "awskms" give equal names, and an
// unsupported scheme is an error.
base::Result<Type> TypeOf(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::Parse(text));
  Type t(base::ToLowerASCII(u.Scheme()));
  KLEV_TRY(t.Validate());
  return t;
}

std::string String(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::kUnspecified:
      return "unspecified";
    case SignatureAlgorithm::kSHA256WithRSA:
      return "SHA256-RSA";
    case SignatureAlgorithm::kSHA384WithRSA:
      return "SHA384-RSA";
    case SignatureAlgorithm::kSHA512WithRSA:
      return "SHA512-RSA";
    case SignatureAlgorithm::kSHA256WithRSAPSS:
      return "SHA256-RSAPSS";
    case SignatureAlgorithm::kSHA384WithRSAPSS:
      return "SHA384-RSAPSS";
    case SignatureAlgorithm::kSHA512WithRSAPSS:
      return "SHA512-RSAPSS";
    case SignatureAlgorithm::kECDSAWithSHA256:
      return "ECDSA-SHA256";
    case SignatureAlgorithm::kECDSAWithSHA384:
      return "ECDSA-SHA384";
    case SignatureAlgorithm::kECDSAWithSHA512:
      return "ECDSA-SHA512";
    case SignatureAlgorithm::kPureEd25519:
      return "Ed25519";
    // Reached by numbers with no case above, such as one cast from an integer: 99 prints as
    // "unknown(99)".
    default:
      return base::Sprintf("unknown(%d)", static_cast<int>(a));
  }
}

void FormatValue(std::string& out, const base::FormatSpec& spec, SignatureAlgorithm a) {
  base::fmtimpl::FormatString(out, spec, String(a));
}

std::string String(ProtectionLevel p) {
  switch (p) {
    case ProtectionLevel::kUnspecified:
      return "unspecified";
    case ProtectionLevel::kSoftware:
      return "software";
    case ProtectionLevel::kHSM:
      return "hsm";
    default:
      return base::Sprintf("unknown(%d)", static_cast<int>(p));
  }
}

void FormatValue(std::string& out, const base::FormatSpec& spec, ProtectionLevel p) {
  base::fmtimpl::FormatString(out, spec, String(p));
}

// Ignores the prompt text and fails at once, so code that needs a password gets an error instead
// of waiting for input.
base::Result<base::SecretBytes> RefusingPasswordPrompter(std::string_view) {
  return ErrNonInteractivePasswordPrompt;
}

base::Error Options::Validate() const { return Type.Validate(); }

// An explicit type wins even when the URI has a different scheme, and it is returned without
// validation. Only the URI branch can fail.
base::Result<apiv1::Type> Options::GetType() const {
  if (!Type.empty()) return Type;
  if (!URI.empty()) return TypeOf(URI);
  return kSoftKMS;
}

namespace {

// Ties a JSON key to the Options member it fills, so writing and reading share one list.
struct Field {
  const char* key;
  std::string Options::*member;
};

// A new string option needs a row here to be both written and read. If it is secret,
// Options::String must mask it as well.
constexpr Field kStringFields[] = {
    {"credentialsFile", &Options::CredentialsFile}, {"uri", &Options::URI},
    {"pin", &Options::Pin},
    {"managementKey", &Options::ManagementKey},     {"region", &Options::Region},
    {"profile", &Options::Profile},                 {"storageDirectory", &Options::StorageDirectory},
};

// The ordered type keeps insertion order: "type" comes first and is written even when empty, then
// the non-empty fields in table order.
nlohmann::ordered_json ToJSON(const Options& o) {
  nlohmann::ordered_json j;
  j["type"] = o.Type.String();
  for (const auto& f : kStringFields)
    if (!(o.*f.member).empty()) j[f.key] = o.*f.member;
  return j;
}

}  // namespace

std::string Options::MarshalJSON() const {
  // The replace handler substitutes invalid UTF-8, where the default would throw. Pin and
  // management key are written in clear.
  return ToJSON(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<Options> Options::UnmarshalJSON(std::string_view json) {
  // With exceptions off, malformed input comes back as a discarded value instead of a throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::New("invalid key-manager options: malformed JSON");
  if (!j.is_object()) return base::New("invalid key-manager options: not a JSON object");
  // A missing or null key leaves out as it was, and any other non-string is an error. Keys outside
  // the table are ignored.
  auto read = [&](const char* key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string())
      return base::Errorf("invalid key-manager options: %q must be a string", key);
    out = it->get<std::string>();
    return {};
  };
  Options o;
  std::string type;
  KLEV_TRY(read("type", type));
  o.Type = apiv1::Type(std::move(type));
  for (const auto& f : kStringFields) KLEV_TRY(read(f.key, o.*f.member));
  return o;
}

// Masks a copy, leaving the options untouched. An empty secret stays empty and is left out of the
// output. Don't parse the result back: the PIN would become "REDACTED".
std::string Options::String() const {
  Options masked = *this;
  if (!masked.Pin.empty()) masked.Pin = "REDACTED";
  if (!masked.ManagementKey.empty()) masked.ManagementKey = "REDACTED";
  masked.URI = uri::Redact(masked.URI);
  return masked.MarshalJSON();
}

base::Context NewAttestSignerContext(const base::Context& ctx,
                                     std::shared_ptr<keys::Signer> signer) {
  return base::WithValue(ctx, kAttestSignerKey, std::move(signer));
}

std::shared_ptr<keys::Signer> AttestSignerFromContext(const base::Context& ctx) {
  const auto* s = ctx.Value(kAttestSignerKey);
  // Value gives null when the context has no such entry, which becomes a null signer for the
  // caller to check.
  return s ? *s : nullptr;
}

void Register(const Type& type, KeyManagerNewFunc fn) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // Registering a type again replaces its constructor.
  r.constructors[base::ToLowerASCII(type.String())] = std::move(fn);
}

std::optional<KeyManagerNewFunc> LoadKeyManagerNewFunc(const Type& type) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.constructors.find(base::ToLowerASCII(type.String()));
  // An empty function counts as not registered.
  if (it == r.constructors.end() || !it->second) return std::nullopt;
  // Returns a copy made under the lock, so the caller runs the constructor after the lock is
  // released and it may use the registry itself.
  return it->second;
}

}  // namespace klev::apiv1
