// The subject-alternative-name parser of the attestation library: the
// directory names and permanent identifiers (RFC 4043) of a SAN extension,
// as AK and EK certificates carry them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace klev::attestx509 {

using Bytes = std::vector<uint8_t>;

// One attribute of a distinguished name; Type is the dotted object
// identifier.
struct AttributeTypeAndValue {
  std::string Type;
  std::string Value;
};

// A distinguished name with the usual named attributes and the full list of
// attributes in the order they appear.
struct Name {
  std::vector<std::string> Country;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> Locality;
  std::vector<std::string> Province;
  std::vector<std::string> StreetAddress;
  std::vector<std::string> PostalCode;
  std::string SerialNumber;
  std::string CommonName;
  std::vector<AttributeTypeAndValue> Names;
};

inline constexpr char kOIDPermanentIdentifier[] = "1.3.6.1.5.5.7.8.3";

struct PermanentIdentifier {
  std::string IdentifierValue;  // empty when absent
  std::string Assigner;         // dotted object identifier, empty when absent
};

struct SubjectAltName {
  std::vector<Name> DirectoryNames;
  std::vector<PermanentIdentifier> PermanentIdentifiers;
  // The URI names as written (AK certificates name the EK URI this way).
  std::vector<std::string> URIs;
};

// A certificate extension; Id is the dotted object identifier.
struct Extension {
  std::string Id;
  bool Critical = false;
  Bytes Value;
};

// Reads the extension's value; DNS names, e-mail addresses and IP
// addresses make the parse fail. URIs are kept: an attestation CA names
// the EK URI both as a URI and as a permanent identifier.
base::Result<SubjectAltName> ParseSubjectAltName(const Extension& ext);

}  // namespace klev::attestx509
