/*
 * Turns certificates and signers into PKCS#11 objects with ids, labels and key identifiers, and
 * makes the slots that will hold them. An endpoint's objects share one base taken from its id and
 * differ in the low two bits, which resolveCollisions relies on when it moves them to another
 * base. The first step that fails ends the call with its error, so no partial set of objects is
 * returned.
 */
#include "pkg/pkcs11server/objects.h"

#include "base/error.h"
#include "crypto/x509util/utils.h"
#include "internal/buildinfo/buildinfo.h"
#include "pkg/pkcs11server/pkcs11server.h"

namespace klev::pkcs11server {
namespace {

// The low 64 bits of the serial's magnitude (0 for a zero serial).
uint64_t serialID(const x509::BigInt& serial) {
  const auto& mag = serial.Magnitude();
  uint64_t v = 0;
  // Starts at the eighth byte from the end: a 9-byte magnitude 01 00 00 00 00 00 00 00 05 is read
  // from index 1 and gives 5.
  size_t start = mag.size() > 8 ? mag.size() - 8 : 0;
  for (size_t i = start; i < mag.size(); ++i) v = v << 8 | mag[i];
  return v;
}

}  // namespace

base::Result<p11kit::Object> certificateObject(const x509::Certificate& cert) {
  KLEV_ASSIGN_OR_RETURN(p11kit::Object obj, p11kit::NewX509CertificateObject(cert));
  // A certificate without a serial gets id 0 and label "0" rather than an error.
  obj.SetID(cert.SerialNumber ? serialID(*cert.SerialNumber) : 0);
  obj.SetLabel(cert.SerialNumber ? cert.SerialNumber->String() : "0");
  return obj;
}

base::Result<std::vector<p11kit::Object>> identityObjects(const std::string& endpoint_id,
                                                          const std::string& label,
                                                          const x509::Certificate& leaf,
                                                          std::shared_ptr<keys::Signer> signer) {
  KLEV_ASSIGN_OR_RETURN(uint64_t base, EndpointBaseID(endpoint_id));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object cert, p11kit::NewX509CertificateObject(leaf));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object pub, p11kit::NewPublicKeyObject(signer->Public()));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object priv, p11kit::NewPrivateKeyObject(signer));
  // Every object of the key carries the certificate's CKA_ID, so that a
  // lookup by the id finds the public key too.
  KLEV_TRY(pub.SetCertificate(leaf));
  KLEV_TRY(priv.SetCertificate(leaf));
  // The low bits name the kind: 3 certificate, 1 public key, 2 private key. SSH endpoints use the
  // same 1 and 2.
  cert.SetID(base | 3);
  pub.SetID(base | 1);
  priv.SetID(base | 2);
  for (p11kit::Object* o : {&cert, &pub, &priv}) o->SetLabel(label);
  return std::vector<p11kit::Object>{cert, pub, priv};
}

base::Result<std::vector<p11kit::Object>> sshIdentityObjects(const std::string& endpoint_id,
                                                             const std::string& label,
                                                             std::shared_ptr<keys::Signer> signer) {
  KLEV_ASSIGN_OR_RETURN(uint64_t base, EndpointBaseID(endpoint_id));
  keys::PublicKey key = signer->Public();
  KLEV_ASSIGN_OR_RETURN(p11kit::Object pub, p11kit::NewPublicKeyObject(key));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object priv, p11kit::NewPrivateKeyObject(signer));
  // SHA-1 of the key bits (SHA-256 cut to 20 bytes under FIPS).
  KLEV_ASSIGN_OR_RETURN(auto keyID, x509util::GenerateSubjectKeyID(key));
  pub.SetID(base | 1);
  priv.SetID(base | 2);
  // With no certificate to take an identifier from, both halves get the one derived from the key,
  // so a client can pair them.
  for (p11kit::Object* o : {&pub, &priv}) {
    o->SetLabel(label);
    o->SetKeyIdentifier(keyID);
  }
  return std::vector<p11kit::Object>{pub, priv};
}

p11kit::Slot makeSlot(uint64_t id, std::string name, const std::string& serial) {
  p11kit::Slot s;
  s.ID = id;
  // Copied here first, because the next line moves name away.
  s.Description = name;
  s.Label = std::move(name);
  s.Manufacturer = "klev-agent";
  s.Model = buildinfo::Version();
  s.Serial = serial;
  s.HardwareVersion = {0, 1};
  s.FirmwareVersion = {0, 1};
  return s;
}

}  // namespace klev::pkcs11server
