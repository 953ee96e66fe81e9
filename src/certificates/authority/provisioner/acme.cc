/*
 * Implements the ACME provisioner record: it checks the configuration, answers which challenges,
 * attestation formats and order identifiers are acceptable, and supplies the options for signing.
 * A record is filled from JSON and then passed through Init, which builds the root pool, the Wire
 * options and the controller that the other methods read. Order and certificate authorization go
 * through that controller and fail with an internal server error while it is unset. The challenge
 * and format checks need only the configured lists.
 */
#include "certificates/authority/provisioner/acme.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/fold.h"
#include "base/strings.h"
#include "certificates/acme/wire/wire.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/authority/provisioner/wire/wire.h"
#include "certificates/authority/provisioner/wire_oidc.h"
#include "certificates/errs/errors.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

constexpr std::array<std::string_view, 6> kChallenges = {
    "http-01", "dns-01", "tls-alpn-01", "device-attest-01", "wire-oidc-01", "wire-dpop-01"};
// Used when a record lists no challenges. The device and Wire challenges are not among them and
// must be listed by name.
constexpr std::array<std::string_view, 3> kDefaultChallenges = {"http-01", "dns-01",
                                                                "tls-alpn-01"};
// Serves both as the set of known formats and as the default when a record lists none.
constexpr std::array<std::string_view, 3> kFormats = {"apple", "klev", "tpm"};

template <size_t N>
bool Known(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Compares under case folding and does not trim or lower-case first, so "dns-01 " with a trailing
// space matches nothing.
template <class List>
bool AnyFold(const List& list, std::string_view v) {
  for (const auto& e : list)
    if (base::EqualFold(e, v)) return true;
  return false;
}

}  // namespace

std::string ACMEChallenge::String() const { return base::ToLowerASCII(value); }

// The error quotes the lower-cased value: "Foo-01" is reported as "foo-01".
base::Error ACMEChallenge::Validate() const {
  std::string v = String();
  if (!Known(kChallenges, v)) return base::Errorf("acme challenge %q is not supported", v);
  return {};
}

std::string ACMEAttestationFormat::String() const { return base::ToLowerASCII(value); }

base::Error ACMEAttestationFormat::Validate() const {
  std::string v = String();
  if (!Known(kFormats, v)) return base::Errorf("acme attestation format %q is not supported", v);
  return {};
}

// An explicit ID wins. Without one, the name "acme" gives "acme/acme".
std::string ACME::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string ACME::GetIDForToken() const { return "acme/" + Name; }

base::Result<std::string> ACME::GetTokenID(const std::string&) const {
  // Hands out the shared error object, so callers can compare against it and need not match the
  // text.
  return ErrTokenFlowNotSupported;
}

namespace {

// The Wire options from the record's options, validated and prepared.
base::Result<std::shared_ptr<provisionerwire::Options>> InitializeWireOptions(
    const std::optional<Options>& options) {
  // The causes are wrapped with %w at each level, so a caller can unwrap from the outer message
  // down to the original one, such as "no options available".
  auto wire = GetWireOptions(options ? &*options : nullptr);
  if (!wire.ok()) return base::Errorf("failed getting Wire options: %w", wire.error());
  auto parsed = provisionerwire::Options::FromJSON((*wire)->OIDC, (*wire)->DPOP);
  if (!parsed.ok()) return base::Errorf("failed getting Wire options: %w", parsed.error());
  if (auto err = (*parsed)->Validate())
    return base::Errorf("failed validating Wire options: %w", err);
  return *parsed;
}

}  // namespace

// Works on locals and stores them in the record only at the end, so an Init that fails leaves the
// pool, the Wire options and the controller as they were.
base::Error ACME::Init(const Config& config) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  // Stops at the first unknown entry, in list order, with challenges checked before formats.
  for (const auto& c : Challenges) KLEV_TRY(ACMEChallenge{c}.Validate());
  for (const auto& f : AttestationFormats) KLEV_TRY(ACMEAttestationFormat{f}.Validate());

  // Every block is a root, whatever its label says.
  std::vector<x509::Certificate> pool;
  if (!AttestationRoots.empty()) {
    std::string_view rest(reinterpret_cast<const char*>(AttestationRoots.data()),
                          AttestationRoots.size());
    while (true) {
      auto [block, next] = pemutil::Decode(rest);
      // Decode found no further block. Text left over after the last block is ignored, while input
      // without a block is refused below because the pool is still empty.
      if (!block) break;
      rest = next;
      auto cert = x509::ParseCertificate(block->bytes.span());
      // One bad block refuses the whole configuration, even when the blocks before it parsed.
      if (!cert.ok()) return base::New("error parsing attestationRoots: malformed certificate");
      pool.push_back(std::move(*cert));
    }
    if (pool.empty()) return base::New("error parsing attestationRoots: no certificates found");
  }

  std::shared_ptr<provisionerwire::Options> wire;
  // Only the exact lower-case names turn the Wire options on.
  if (std::any_of(Challenges.begin(), Challenges.end(), [](const std::string& c) {
        return c == "wire-oidc-01" || c == "wire-dpop-01";
      })) {
    // Options names the data member here, which hides the type of the same name; the helper above
    // is outside the class and sees the type.
    auto w = InitializeWireOptions(Options);
    if (!w.ok()) return base::Errorf("failed initializing Wire options: %w", w.error());
    wire = std::move(*w);
  }

  KLEV_ASSIGN_OR_RETURN(auto controller,
                        NewController(this, Claims, Options ? &*Options : nullptr, config));
  // Must come before the controller is moved into ctl, since the OIDC client is built from the
  // controller's HTTP client.
  if (wire && wire->OIDC) wire->OIDC->SetClient(NewWireOIDCClient(controller->GetHTTPClient()));
  attestationRootPool = std::move(pool);
  wireOptions = std::move(wire);
  ctl = std::move(controller);
  return {};
}

base::Error ACME::AuthorizeOrderIdentifier(const base::Context&,
                                           const ACMEIdentifier& identifier) const {
  if (!ctl) return errs::InternalServer("acme.AuthorizeOrderIdentifier; provisioner is not initialized");
  const auto& engine = ctl->GetPolicy();
  // Null when there is no policy engine or it has no X.509 part; both cases allow the identifier,
  // whatever its type or value.
  const auto& policy = engine ? engine->getX509() : nullptr;
  if (!policy) return {};
  if (identifier.Type == "ip") {
    // An unparsable value is no address: the policy judges the zero one.
    auto ip = x509::IP::Parse(identifier.Value);
    return policy->IsIPAllowed(ip ? *ip : x509::IP{});
  }
  if (identifier.Type == "dns") return policy->IsDNSAllowed(identifier.Value);
  if (identifier.Type == "wireapp-user") {
    // The value is a JSON document. Only the handle parsed from it is put to the policy, as a SAN;
    // the other fields have no say.
    auto user = acmewire::ParseUserID(identifier.Value);
    if (!user.ok()) return base::Errorf("failed parsing Wire SANs: %w", user.error());
    return policy->AreSANsAllowed({user->Handle});
  }
  if (identifier.Type == "wireapp-device") {
    auto device = acmewire::ParseDeviceID(identifier.Value);
    if (!device.ok()) return base::Errorf("failed parsing Wire SANs: %w", device.error());
    // For a device it is the client ID that the policy judges, not the handle.
    return policy->AreSANsAllowed({device->ClientID});
  }
  // Reached only with a policy in place. Types are compared exactly, so "DNS" ends up here too.
  return base::Errorf("invalid ACME identifier type '%s' provided", identifier.Type);
}

std::vector<SignOptionPtr> protocolSignOptions(std::shared_ptr<Interface> self,
                                               const Controller& ctl, provisioner::Type type,
                                               const std::string& name, bool forceCN,
                                               SignOptionPtr keyValidator) {
  auto extension = newProvisionerExtensionOption(type, name, "");
  // Done before the list is built, so that the extension option already carries the controller's
  // settings when it is handed out.
  extension->WithControllerOptions(ctl);
  const auto& engine = ctl.GetPolicy();
  // The order is fixed and callers may index into it: the record comes first, the extension second
  // and force-CN third.
  return {
      std::move(self),
      extension,
      newForceCNOption(forceCN),
      std::make_shared<profileDefaultDuration>(ctl.Claimer->DefaultTLSCertDuration()),
      std::move(keyValidator),
      newValidityValidator(ctl.Claimer->MinTLSCertDuration(), ctl.Claimer->MaxTLSCertDuration()),
      newX509NamePolicyValidator(engine ? engine->getX509() : nullptr),
      newWebhookController(ctl, nullptr, kWebhookX509),
  };
}

base::Result<std::vector<SignOptionPtr>> ACME::AuthorizeSign(const base::Context&,
                                                             const std::string&) {
  if (!ctl) return errs::InternalServer("acme.AuthorizeSign; provisioner is not initialized");
  // The record itself becomes the first option, as a shared pointer, so it has to be owned by a
  // shared_ptr when this is called.
  std::vector<SignOptionPtr> out =
      protocolSignOptions(selfOption(this), *ctl, provisioner::Type::ACME, Name, ForceCN,
                          std::make_shared<defaultPublicKeyValidator>());
  return out;
}

base::Error ACME::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("acme.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

base::Error ACME::AuthorizeRevoke(const base::Context&, const std::string&) { return {}; }

bool ACME::IsChallengeEnabled(const base::Context&, const ACMEChallenge& challenge) const {
  // A configured list replaces the defaults and does not add to them: with only "dns-01" listed,
  // "http-01" is off.
  if (Challenges.empty()) return AnyFold(kDefaultChallenges, challenge.value);
  return AnyFold(Challenges, challenge.value);
}

bool ACME::IsAttestationFormatEnabled(const base::Context&,
                                      const ACMEAttestationFormat& format) const {
  if (AttestationFormats.empty()) return AnyFold(kFormats, format.value);
  return AnyFold(AttestationFormats, format.value);
}

std::pair<const std::vector<x509::Certificate>*, bool> ACME::GetAttestationRoots() const {
  // The pointer refers to the record's own pool, so it is good only while the record lives and is
  // not initialised or decoded again.
  if (attestationRootPool.empty()) return {nullptr, false};
  return {&attestationRootPool, true};
}

base::Duration ACME::DefaultTLSCertDuration() const {
  // Zero until Init has set the controller.
  return ctl ? ctl->Claimer->DefaultTLSCertDuration() : base::Duration{};
}

base::Result<JSON> ACME::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBool(j, "forceCN", ForceCN, Empty::kOmit);
  kindjson::PutString(j, "termsOfService", TermsOfService, Empty::kOmit);
  kindjson::PutString(j, "website", Website, Empty::kOmit);
  kindjson::PutStrings(j, "caaIdentities", CaaIdentities, Empty::kOmit);
  kindjson::PutBool(j, "requireEAB", RequireEAB, Empty::kOmit);
  kindjson::PutStrings(j, "challenges", Challenges, Empty::kOmit);
  kindjson::PutStrings(j, "attestationFormats", AttestationFormats, Empty::kOmit);
  kindjson::PutBytes(j, "attestationRoots", AttestationRoots, Empty::kOmit);
  kindjson::PutClaims(j, Claims);
  // The only step here that can fail; its error is returned in place of the partly built object.
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error ACME::UnmarshalJSON(const JSON& j) {
  // Decodes into a fresh record, so a failed decode leaves this one untouched and keys missing
  // from the JSON fall back to their defaults instead of keeping old values.
  ACME out;
  KLEV_TRY(kindjson::Reader(j, "ACME")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bool("forceCN", out.ForceCN)
               .String("termsOfService", out.TermsOfService)
               .String("website", out.Website)
               .Strings("caaIdentities", out.CaaIdentities)
               .Bool("requireEAB", out.RequireEAB)
               .Strings("challenges", out.Challenges)
               .Strings("attestationFormats", out.AttestationFormats)
               .Bytes("attestationRoots", out.AttestationRoots)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  // ID and the controller do not come from JSON and are carried over. The root pool and the Wire
  // options are not, so they are empty until Init runs again.
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
