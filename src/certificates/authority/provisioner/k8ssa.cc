#include "certificates/authority/provisioner/k8ssa.h"

#include "certificates/authority/provisioner/kindjson.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

std::string K8sSA::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string K8sSA::GetIDForToken() const { return "k8ssa/k8sSA-default"; }

base::Result<std::string> K8sSA::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("k8ssa", "GetTokenID");
}
base::Error K8sSA::Init(const Config&) { return kindjson::NotImplemented("k8ssa", "Init"); }

base::Result<JSON> K8sSA::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBytes(j, "publicKeys", PubKeys, Empty::kOmit);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error K8sSA::UnmarshalJSON(const JSON& j) {
  K8sSA out;
  KLEV_TRY(kindjson::Reader(j, "K8sSA")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bytes("publicKeys", out.PubKeys)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
