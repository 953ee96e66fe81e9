/*
 * Turns JWT claims into JSON and back, and checks them against what a caller expects. ParseClaims
 * parses the payload, insists on an object and has from_json fill the fields, so JSON exceptions
 * end there as errors. Validate is a separate step that the caller runs on the result.
 */
#include "base/format.h"
#include "base/json.h"
#include "base/jsonescape.h"
#include "crypto/jose/jose.h"

namespace klev::jose {

namespace {

using Clock = std::chrono::system_clock;

void PutTime(nlohmann::json& j, const char* name, const std::optional<Clock::time_point>& t) {
  // The cast drops fractions of a second, so 1.9 s after the epoch is written as 1.
  if (t) j[name] = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

void GetTime(const nlohmann::json& j, const char* name, std::optional<Clock::time_point>& t) {
  // Leaves t as it was; from_json has already reset it, so a missing or null time reads as unset.
  if (!j.contains(name) || j[name].is_null()) return;
  if (!j[name].is_number())
    throw nlohmann::json::type_error::create(302, std::string(name) + " must be a number", &j);
  // NumericDate may carry a fraction; one past the clock's range is no date.
  double secs = j[name].get<double>();
  constexpr double kMaxSeconds = 9.2e9;  // about the year 2262, where nanoseconds end
  // Written as a negation so that NaN is refused too. Without the bound, the cast to the clock's
  // integer ticks could overflow.
  if (!(secs > -kMaxSeconds && secs < kMaxSeconds))
    throw nlohmann::json::type_error::create(302, std::string(name) + " is out of range", &j);
  t = Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs)));
}

}  // namespace

void to_json(nlohmann::json& j, const Claims& c) {
  j = nlohmann::json::object();
  if (!c.issuer.empty()) j["iss"] = c.issuer;
  if (!c.subject.empty()) j["sub"] = c.subject;
  if (c.audience.size() == 1)
    j["aud"] = c.audience.front();
  else if (!c.audience.empty())
    j["aud"] = c.audience;
  PutTime(j, "exp", c.expiry);
  PutTime(j, "nbf", c.not_before);
  PutTime(j, "iat", c.issued_at);
  if (!c.id.empty()) j["jti"] = c.id;
}

void from_json(const nlohmann::json& j, Claims& c) {
  c = Claims{};
  // The default covers only a missing member: null or another type throws, unlike aud and the
  // times, where null counts as absent.
  c.issuer = j.value("iss", "");
  c.subject = j.value("sub", "");
  c.id = j.value("jti", "");
  // The audience is one text or a list of texts.
  if (j.contains("aud")) {
    // On a const object, operator[] needs the key to exist, hence the contains check.
    const auto& aud = j["aud"];
    if (aud.is_string())
      c.audience = {aud.get<std::string>()};
    else if (aud.is_array())
      c.audience = aud.get<std::vector<std::string>>();
    else if (!aud.is_null())
      throw nlohmann::json::type_error::create(302, "aud must be a string or a list", &j);
  }
  GetTime(j, "exp", c.expiry);
  GetTime(j, "nbf", c.not_before);
  GetTime(j, "iat", c.issued_at);
}

base::Result<Claims> ParseClaims(std::string_view payload) {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(payload, {.invalid = "jwt: payload is not a JSON object"}));
  if (!j.is_object()) return base::New("jwt: payload is not a JSON object");
  try {
    return j.get<Claims>();
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("jwt: invalid claims: %s", base::JSONErrorText(e.what()));
  }
}

// The first mismatch decides the error, and empty expectations are skipped.
base::Error Validate(const Claims& c, const Expected& e, std::chrono::seconds leeway) {
  if (!e.issuer.empty() && e.issuer != c.issuer) return ErrInvalidIssuer;
  if (!e.subject.empty() && e.subject != c.subject) return ErrInvalidSubject;
  if (!e.id.empty() && e.id != c.id) return ErrInvalidID;
  if (!e.any_audience.empty()) {
    bool found = false;
    for (const auto& want : e.any_audience)
      for (const auto& have : c.audience) found = found || want == have;
    if (!found) return ErrInvalidAudience;
  }
  // The epoch itself stands for "use the current time".
  Clock::time_point now = e.time == Clock::time_point{} ? Clock::now() : e.time;
  if (c.not_before && now + leeway < *c.not_before) return ErrNotValidYet;
  // Leeway widens both ends, limits included: with exp 1000 and 60 s leeway, 1060 still passes and
  // 1061 fails.
  if (c.expiry && now - leeway > *c.expiry) return ErrExpired;
  if (c.issued_at && now + leeway < *c.issued_at) return ErrIssuedInTheFuture;
  return {};
}

}  // namespace klev::jose
