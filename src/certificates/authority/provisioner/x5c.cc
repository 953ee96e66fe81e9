#include "certificates/authority/provisioner/x5c.h"

#include "certificates/authority/provisioner/kindjson.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

std::string X5C::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string X5C::GetIDForToken() const { return "x5c/" + Name; }

base::Result<std::string> X5C::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("x5c", "GetTokenID");
}
base::Error X5C::Init(const Config&) { return kindjson::NotImplemented("x5c", "Init"); }

base::Result<JSON> X5C::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBytes(j, "roots", Roots, Empty::kWrite);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error X5C::UnmarshalJSON(const JSON& j) {
  X5C out;
  KLEV_TRY(kindjson::Reader(j, "X5C")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bytes("roots", out.Roots)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
