// Small shared pieces: sorting SAN strings into name lists or typed
// entries, the ASCII form of DNS names, serial numbers, subject key
// identifiers and the empty-subject test.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/types.h"

namespace klev::x509util {

// DNS names, IP addresses, e-mail addresses and URIs, each in input order:
// an IP literal is an IP address, a URI reference with a scheme is a URI,
// a text without "@" is a DNS name, anything else an e-mail address; empty
// strings are skipped.
std::tuple<std::vector<std::string>, std::vector<x509::IP>, std::vector<std::string>,
           std::vector<x509::URL>>
SplitSANs(const std::vector<std::string>& sans);

// Typed entries of SplitSANs, grouped: dns, ip, email, uri.
std::vector<SubjectAlternativeName> CreateSANs(const std::vector<std::string>& sans);

// The IDNA lookup (UTS #46) ASCII form of a DNS name, lower case.
// Errors: "empty server name", "server name contains invalid character".
base::Result<std::string> SanitizeName(std::string_view domain);

// A uniformly random integer in [0, 2^128).
base::Result<x509::BigInt> generateSerialNumber();

// SHA-1 of the key bits of the SubjectPublicKeyInfo (the first 20 bytes of
// SHA-256 when OpenSSL runs in FIPS mode).
base::Result<Bytes> GenerateSubjectKeyID(const keys::PublicKey& pub);

// True when the name's RDN sequence encodes as the empty SEQUENCE.
bool subjectIsEmpty(const x509::Name& name);

}  // namespace klev::x509util
