// X.509 certificate templates: the template data, the template options
// that render a template into Options, the X.509 function map (the shared
// map plus the ASN.1 functions) and the built-in templates.
//
//   x509util::TemplateData data;
//   data.SetCommonName("host.example.com");
//   data.SetSANs({"host.example.com", "10.0.0.1"});
//   auto cr = x509util::NewCertificateRequest(signer,
//       {x509util::WithTemplate(std::string(x509util::DefaultLeafTemplate), data)});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/certificate_request.h"
#include "crypto/x509util/options.h"
#include "crypto/x509util/types.h"
#include "text/templatefuncs/templatefuncs.h"
#include "text/texttemplate/value.h"

namespace klev::x509util {

using texttemplate::Value;

// The map kind of X.509 template data (plain maps decoded from JSON have
// none).
extern const texttemplate::MapKind kTemplateDataKind;

// Template values of the models: records whose fields are named as in the
// models and whose JSON is the models' JSON.
Value SubjectValue(const Subject& s);
Value SANValue(const SubjectAlternativeName& san);
Value RequestValue(const CertificateRequest& cr);
// A public key as typeIs sees it: "*rsa.PublicKey", "*ecdsa.PublicKey",
// "ed25519.PublicKey".
Value PublicKeyValue(const keys::PublicKey& key);

// A handle to a string-keyed map of template values; copies share the map.
class TemplateData {
 public:
  TemplateData();
  explicit TemplateData(Value map);
  // Template data decoded from a JSON object: nested objects are plain maps.
  static base::Result<TemplateData> FromJSON(std::string_view json);

  const Value& value() const { return map_; }
  Value Get(std::string_view key) const { return map_.Get(key); }

  void Set(std::string key, Value v);
  void SetInsecure(std::string key, Value v);
  void SetSubject(const Subject& s);
  void SetCommonName(std::string name);
  void SetSANs(const std::vector<std::string>& sans);
  void SetSubjectAlternativeNames(const std::vector<SubjectAlternativeName>& sans);
  void SetToken(Value v);
  void SetUserData(Value v);
  void SetAuthorizationCertificate(Value v);
  void SetAuthorizationCertificateChain(Value v);
  void SetCertificateRequest(x509::CertificateRequest& cr);
  void SetWebhook(std::string name, Value v);

 private:
  Value map_;
};

// The error of a template that called fail with a message: its text is the
// message alone.
class TemplateError final : public base::ErrorValue {
 public:
  explicit TemplateError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The function map of X.509 templates: the shared map, asn1Enc,
// asn1Marshal, asn1Seq and asn1Set, and the X.509 registry's functions.
std::shared_ptr<const texttemplate::FuncMap> GetFuncMap();
// Extra functions of X.509 templates; names of the X.509 map are reserved.
templatefuncs::Registry& X509Registry();

// Renders the template with data (after storing the request under
// .Insecure.CR of data) into Options::CertBuffer. Errors: "error parsing
// template: ...", "error executing template: ...", or the TemplateError of
// fail. A failed rendering leaves CertBuffer as it was.
Option WithTemplate(std::string text, TemplateData data);
// The same with standard Base64 text ("error decoding template: ...").
Option WithTemplateBase64(std::string b64, TemplateData data);
// The same with the contents of a file ("error reading <path>: ...").
Option WithTemplateFile(std::string path, TemplateData data);

// The built-in templates.
inline constexpr std::string_view DefaultLeafTemplate = R"({
	"subject": {{ toJson .Subject }},
	"sans": {{ toJson .SANs }},
{{- if typeIs "*rsa.PublicKey" .Insecure.CR.PublicKey }}
	"keyUsage": ["keyEncipherment", "digitalSignature"],
{{- else }}
	"keyUsage": ["digitalSignature"],
{{- end }}
	"extKeyUsage": ["serverAuth", "clientAuth"]
})";

// For the cloud instance-identity provisioners.
inline constexpr std::string_view DefaultIIDLeafTemplate = R"({
	"subject": {"commonName": {{ toJson .Insecure.CR.Subject.CommonName }}},
{{- if .SANs }}
	"sans": {{ toJson .SANs }},
{{- else }}
	"dnsNames": {{ toJson .Insecure.CR.DNSNames }},
	"emailAddresses": {{ toJson .Insecure.CR.EmailAddresses }},
	"ipAddresses": {{ toJson .Insecure.CR.IPAddresses }},
	"uris": {{ toJson .Insecure.CR.URIs }},
{{- end }}
{{- if typeIs "*rsa.PublicKey" .Insecure.CR.PublicKey }}
	"keyUsage": ["keyEncipherment", "digitalSignature"],
{{- else }}
	"keyUsage": ["digitalSignature"],
{{- end }}
	"extKeyUsage": ["serverAuth", "clientAuth"]
})";

// Takes subject and names from the request.
inline constexpr std::string_view CertificateRequestTemplate = R"({
	"subject": {{ toJson .Insecure.CR.Subject }},
	"dnsNames": {{ toJson .Insecure.CR.DNSNames }},
	"emailAddresses": {{ toJson .Insecure.CR.EmailAddresses }},
	"ipAddresses": {{ toJson .Insecure.CR.IPAddresses }},
	"uris": {{ toJson .Insecure.CR.URIs }},
{{- if typeIs "*rsa.PublicKey" .Insecure.CR.PublicKey }}
	"keyUsage": ["keyEncipherment", "digitalSignature"],
{{- else }}
	"keyUsage": ["digitalSignature"],
{{- end }}
	"extKeyUsage": ["serverAuth", "clientAuth"]
})";

// The attesters' request: the subject, the endpoint extension when both
// "kind" and "endpointID" are set, and a permanentIdentifier SAN holding the
// common name.
inline constexpr std::string_view DefaultAttesterRequestTemplate = R"({
  "subject": {{ toJson .Subject }},
{{- if and .kind .endpointID }}
  "extensions": [{"id": "1.3.6.1.4.1.37476.9000.64.3", "value": {{ asn1Seq (asn1Enc (printf "int:%d" .kind)) (asn1Enc .endpointID) | toJson }}}],
{{- end }}
  "sans": {{ toJson (append .SANs (dict "type" "permanentIdentifier" "value" .Subject.CommonName)) }}
})";

}  // namespace klev::x509util
