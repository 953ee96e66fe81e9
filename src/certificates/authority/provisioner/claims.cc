/*
 * Converts claims to and from JSON and works out a provisioner's effective values from its own
 * claims and the global ones. Two tables pair each JSON key with its struct member, and both JSON
 * functions and NewClaimer loop over them. NewClaimer refuses global claims with a gap, which is
 * what allows the getters to dereference a global member without checking it. Validate is a
 * separate step that the caller must run, as NewClaimer does not compare any values.
 */
#include "certificates/authority/provisioner/claims.h"

#include "base/format.h"

namespace klev::provisioner {

namespace {

namespace jsonutil = x509util::jsonutil;

// Pairs a JSON key with a pointer to member, so one loop can serve all durations through
// c.*m.field.
struct DurationMember {
  const char* key;
  std::optional<Duration> Claims::*field;
};
struct FlagMember {
  const char* key;
  std::optional<bool> Claims::*field;
};

// A duration added to Claims needs a row here. Without one it is neither read nor written, and
// NewClaimer would not notice that the global value is missing, so a getter could dereference an
// empty optional. The order also decides which missing claim is reported first.
constexpr DurationMember kDurations[] = {
    {"minTLSCertDuration", &Claims::MinTLSDur},
    {"maxTLSCertDuration", &Claims::MaxTLSDur},
    {"defaultTLSCertDuration", &Claims::DefaultTLSDur},
    {"minUserSSHCertDuration", &Claims::MinUserSSHDur},
    {"maxUserSSHCertDuration", &Claims::MaxUserSSHDur},
    {"defaultUserSSHCertDuration", &Claims::DefaultUserSSHDur},
    {"minHostSSHCertDuration", &Claims::MinHostSSHDur},
    {"maxHostSSHCertDuration", &Claims::MaxHostSSHDur},
    {"defaultHostSSHCertDuration", &Claims::DefaultHostSSHDur},
};
// The same rule holds for flags, which have their own table because their values are plain
// booleans.
constexpr FlagMember kFlags[] = {
    {"enableSSHCA", &Claims::EnableSSHCA},
    {"disableRenewal", &Claims::DisableRenewal},
    {"allowRenewalAfterExpiry", &Claims::AllowRenewalAfterExpiry},
    {"disableKestrilonExtensions", &Claims::DisableKestrilonExtensions},
};

}  // namespace

JSON MarshalJSON(const Claims& c) {
  JSON j = JSON::object();
  for (const auto& m : kDurations)
    if (const auto& d = c.*m.field) j[m.key] = MarshalJSON(*d);
  // The condition tests whether the flag is present, not its value, so a flag set to false is
  // still written.
  for (const auto& m : kFlags)
    if (const auto& f = c.*m.field) j[m.key] = *f;
  return j;
}

// Merges the JSON into c: a key that is missing keeps the member's present value, while an
// explicit null clears it. A null document changes nothing.
base::Error UnmarshalJSON(const JSON& j, Claims& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.Claims");
  // Work goes on in a copy, so an error at a later key leaves c as it was.
  Claims out = c;
  for (const auto& m : kDurations) {
    const JSON* v = jsonutil::Field(j, m.key);
    if (!v) continue;
    if (v->is_null()) {
      (out.*m.field).reset();
      continue;
    }
    Duration d;
    KLEV_TRY(UnmarshalJSON(*v, &d));
    out.*m.field = d;
  }
  for (const auto& m : kFlags) {
    const JSON* v = jsonutil::Field(j, m.key);
    if (!v) continue;
    if (v->is_null()) {
      (out.*m.field).reset();
      continue;
    }
    // No conversion is tried: a string such as "yes" is an error and does not count as true.
    if (!v->is_boolean()) return jsonutil::FieldTypeError(*v, "Claims", m.key, "bool");
    out.*m.field = v->get<bool>();
  }
  c = std::move(out);
  return {};
}

// Checks that every global claim is present before building the Claimer. Own claims may be absent,
// since each getter can then fall back to the global value.
base::Result<Claimer> NewClaimer(const std::optional<Claims>& claims, const Claims& global) {
  for (const auto& m : kDurations)
    if (!(global.*m.field)) return base::Errorf("claims: the global claims do not set %s", m.key);
  for (const auto& m : kFlags)
    if (!(global.*m.field)) return base::Errorf("claims: the global claims do not set %s", m.key);
  return Claimer(claims, global);
}

// Each getter reads the provisioner's own claim when set, else the global
// one, which NewClaimer has checked to be present.
#define KLEV_OWN_OR_GLOBAL(field) \
  (claims_ && claims_->field ? *claims_->field : *global_.field)

// A default is returned as set, without clamping it to the bounds. The bounds move to include it
// instead, or Validate reports the conflict.
base::Duration Claimer::DefaultTLSCertDuration() const {
  return KLEV_OWN_OR_GLOBAL(DefaultTLSDur).value;
}
base::Duration Claimer::DefaultUserSSHCertDuration() const {
  return KLEV_OWN_OR_GLOBAL(DefaultUserSSHDur).value;
}
base::Duration Claimer::DefaultHostSSHCertDuration() const {
  return KLEV_OWN_OR_GLOBAL(DefaultHostSSHDur).value;
}

// The minimum is the provisioner's own; else its default when that is below
// the global minimum; else the global minimum. The maximum mirrors it.
#define KLEV_MIN(min, def)                                           \
  do {                                                               \
    if (claims_ && claims_->min) return claims_->min->value;         \
    if (claims_ && claims_->def && claims_->def->value < global_.min->value) \
      return claims_->def->value;                                    \
    return global_.min->value;                                       \
  } while (0)
// Example: with a global maximum of 24h and an own default of 48h but no own maximum, the result
// is 48h. An own maximum of 36h would be returned as it is, and Validate would then refuse the
// default. The macro returns from the function that uses it.
#define KLEV_MAX(max, def)                                           \
  do {                                                               \
    if (claims_ && claims_->max) return claims_->max->value;         \
    if (claims_ && claims_->def && claims_->def->value > global_.max->value) \
      return claims_->def->value;                                    \
    return global_.max->value;                                       \
  } while (0)

// With a global minimum of 5m, an own default of 1m gives a minimum of 1m, and an own default of
// 10m leaves it at 5m.
base::Duration Claimer::MinTLSCertDuration() const { KLEV_MIN(MinTLSDur, DefaultTLSDur); }
base::Duration Claimer::MaxTLSCertDuration() const { KLEV_MAX(MaxTLSDur, DefaultTLSDur); }
base::Duration Claimer::MinUserSSHCertDuration() const {
  KLEV_MIN(MinUserSSHDur, DefaultUserSSHDur);
}
base::Duration Claimer::MaxUserSSHCertDuration() const {
  KLEV_MAX(MaxUserSSHDur, DefaultUserSSHDur);
}
base::Duration Claimer::MinHostSSHCertDuration() const {
  KLEV_MIN(MinHostSSHDur, DefaultHostSSHDur);
}
base::Duration Claimer::MaxHostSSHCertDuration() const {
  KLEV_MAX(MaxHostSSHDur, DefaultHostSSHDur);
}

// An own flag set to false overrides a global true, because the macro asks whether the optional
// holds a value.
bool Claimer::IsDisableRenewal() const { return KLEV_OWN_OR_GLOBAL(DisableRenewal); }
bool Claimer::AllowRenewalAfterExpiry() const {
  return KLEV_OWN_OR_GLOBAL(AllowRenewalAfterExpiry);
}
bool Claimer::IsDisableKestrilonExtensions() const {
  return KLEV_OWN_OR_GLOBAL(DisableKestrilonExtensions);
}
bool Claimer::IsSSHCAEnabled() const { return KLEV_OWN_OR_GLOBAL(EnableSSHCA); }

#undef KLEV_OWN_OR_GLOBAL
#undef KLEV_MIN
#undef KLEV_MAX

base::Result<base::Duration> Claimer::DefaultSSHCertDuration(uint32_t certType) const {
  switch (certType) {
    case kSSHUserCert:
      return DefaultUserSSHCertDuration();
    case kSSHHostCert:
      return DefaultHostSSHCertDuration();
    // Zero is the value of a type that was never filled in, so it gets its own message, apart from
    // unknown numbers.
    case 0:
      return base::New("ssh certificate type has not been set");
  }
  return base::Errorf("ssh certificate has an unknown type: %d", certType);
}

provisioner::Claims Claimer::Claims() const {
  // The namespace is needed: inside this method the plain name Claims means the method, not the
  // struct.
  provisioner::Claims c;
  // Goes through the getters, so stretched bounds are included. As every member is set, the result
  // could itself serve as the global claims of NewClaimer.
  c.MinTLSDur = Duration(MinTLSCertDuration());
  c.MaxTLSDur = Duration(MaxTLSCertDuration());
  c.DefaultTLSDur = Duration(DefaultTLSCertDuration());
  c.MinUserSSHDur = Duration(MinUserSSHCertDuration());
  c.MaxUserSSHDur = Duration(MaxUserSSHCertDuration());
  c.DefaultUserSSHDur = Duration(DefaultUserSSHCertDuration());
  c.MinHostSSHDur = Duration(MinHostSSHCertDuration());
  c.MaxHostSSHDur = Duration(MaxHostSSHCertDuration());
  c.DefaultHostSSHDur = Duration(DefaultHostSSHCertDuration());
  c.EnableSSHCA = IsSSHCAEnabled();
  c.DisableRenewal = IsDisableRenewal();
  c.AllowRenewalAfterExpiry = AllowRenewalAfterExpiry();
  c.DisableKestrilonExtensions = IsDisableKestrilonExtensions();
  return c;
}

base::Error Claimer::Validate() const {
  base::Duration min = MinTLSCertDuration(), max = MaxTLSCertDuration(),
                 def = DefaultTLSCertDuration();
  // Signs are checked before the comparisons, so a zero or negative value is named as such and not
  // reported as a bound out of order.
  if (min.count() <= 0) return base::New("claims: MinTLSCertDuration must be greater than 0");
  if (max.count() <= 0) return base::New("claims: MaxTLSCertDuration must be greater than 0");
  if (def.count() <= 0) return base::New("claims: DefaultTLSCertDuration must be greater than 0");
  if (max < min)
    return base::Errorf(
        "claims: MaxCertDuration cannot be less than MinCertDuration: MaxCertDuration - %v, "
        "MinCertDuration - %v",
        max, min);
  // An own default can fail here only beside an own minimum, for example 9m against 10m; otherwise
  // the minimum has already moved down to it. Equal values pass.
  if (def < min)
    return base::Errorf(
        "claims: DefaultCertDuration cannot be less than MinCertDuration: DefaultCertDuration - "
        "%v, MinCertDuration - %v",
        def, min);
  if (max < def)
    return base::Errorf(
        "claims: MaxCertDuration cannot be less than DefaultCertDuration: MaxCertDuration - %v, "
        "DefaultCertDuration - %v",
        max, def);
  return {};
}

}  // namespace klev::provisioner
