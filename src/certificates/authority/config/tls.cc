/*
 * Turns configured version numbers and suite names into protocol numbers, and those into a
 * tlsutil::Config. Two fixed tables drive the lookups: the Validate methods report a miss as an
 * error, while the Value methods turn it into 0. TLSConfig builds on Value alone, so it works on
 * options that were never validated and notes each dropped suite or raised version. The JSON
 * methods move the same options to and from configuration text without consulting the tables.
 */
#include "certificates/authority/config/tls.h"

#include <cmath>
#include <utility>

#include "base/format.h"

namespace klev::caconfig {

namespace {

struct Version {
  double value;
  uint16_t number;
};
// The entry for 0 shares its number with 1.3, so an unset version is valid and behaves as TLS 1.3.
constexpr Version kVersions[] = {
    {0, 0x0304}, {1.0, 0x0301}, {1.1, 0x0302}, {1.2, 0x0303}, {1.3, 0x0304},
};

struct Suite {
  const char* name;
  uint16_t number;
};
constexpr Suite kSuites[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9},
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    // Short aliases of the two CHACHA20-POLY1305 suites above.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xcca9},
};

// Exact comparison of doubles works because a parsed 1.2 and the literal 1.2 are the same double.
// A computed value may miss: 1.1 + 0.1 gives 1.2000000000000002 and finds nothing.
const Version* FindVersion(double v) {
  for (const auto& e : kVersions)
    if (e.value == v) return &e;
  return nullptr;
}

const Suite* FindSuite(const std::string& name) {
  for (const auto& s : kSuites)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace

base::Error TLSVersion::Validate() const {
  if (FindVersion(v)) return {};
  return base::Errorf("%f is not a valid tls version", v);
}

uint16_t TLSVersion::Value() const {
  const Version* e = FindVersion(v);
  // 0 is free to mean "not found" because no table entry has that number.
  return e ? e->number : 0;
}

// Goes by protocol number, so an unset version prints as "1.3", not "0".
std::string TLSVersion::String() const {
  switch (Value()) {
    case 0x0301: return "1.0";
    case 0x0302: return "1.1";
    case 0x0303: return "1.2";
    case 0x0304: return "1.3";
    default: return base::Sprintf("unexpected value: %f", v);
  }
}

base::Error CipherSuites::Validate() const {
  for (const auto& n : names)
    if (!FindSuite(n)) return base::Errorf("%s is not a valid cipher suite", n);
  return {};
}

// Keeps one number per name, in the same position, even for unknown names; TLSConfig pairs the two
// lists by index.
std::vector<uint16_t> CipherSuites::Value() const {
  std::vector<uint16_t> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    const Suite* s = FindSuite(n);
    out.push_back(s ? s->number : 0);
  }
  return out;
}

JSON TLSOptions::MarshalJSON() const {
  JSON j = JSON::object();
  // An empty list is written as null, not [], and UnmarshalJSON reads both as no suites.
  j["cipherSuites"] = CipherSuites.names.empty() ? JSON(nullptr) : JSON(CipherSuites.names);
  j["minVersion"] = MinVersion.v;
  j["maxVersion"] = MaxVersion.v;
  j["renegotiation"] = Renegotiation;
  return j;
}

// Fills a fresh record and replaces this one only at the end. A failure therefore changes nothing,
// but on success an absent or null member returns to its default instead of keeping the old value.
// Suite names and versions are not checked against the tables here.
base::Error TLSOptions::UnmarshalJSON(const JSON& j) {
  if (!j.is_object()) return base::New("tls options: not a JSON object");
  TLSOptions o;
  if (auto it = j.find("cipherSuites"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::New("tls options: cipherSuites is not a list");
    for (const auto& n : *it) {
      if (!n.is_string()) return base::New("tls options: cipherSuites holds a non-text");
      o.CipherSuites.names.push_back(n.get<std::string>());
    }
  }
  for (auto [key, target] : {std::pair{"minVersion", &o.MinVersion},
                             std::pair{"maxVersion", &o.MaxVersion}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // Whole numbers pass too: 1 is read as 1.0.
    if (!it->is_number()) return base::Errorf("tls options: %s is not a number", key);
    target->v = it->get<double>();
  }
  if (auto it = j.find("renegotiation"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::New("tls options: renegotiation is not a boolean");
    o.Renegotiation = it->get<bool>();
  }
  *this = std::move(o);
  return {};
}

namespace {

// Suites with RC4 or 3DES: broken ciphers that no configuration may enable.
bool InsecureSuite(uint16_t id) {
  // These are the numbers of the RC4 and 3DES rows in kSuites; a further such row there needs its
  // number here as well.
  switch (id) {
    case 0x0005:
    case 0x000a:
    case 0xc007:
    case 0xc011:
    case 0xc012: return true;
    default: return false;
  }
}

// Compares protocol numbers: 1.1 is 0x0302, below 0x0303, so it is raised and reported. An unset
// version is already 0x0304 and stays as it is.
uint16_t AtLeastTLS12(const TLSVersion& v, const char* which, std::vector<std::string>& changes) {
  uint16_t n = v.Value();
  if (n != 0 && n < tlsutil::kVersionTLS12) {
    changes.push_back(
        base::Sprintf("raised %s TLS version from %s to 1.2", which, v.String()));
    return tlsutil::kVersionTLS12;
  }
  return n;
}

}  // namespace

TLSConfigResult TLSOptions::TLSConfig() const {
  TLSConfigResult r;
  r.config = std::make_shared<tlsutil::Config>();
  std::vector<uint16_t> numbers = CipherSuites.Value();
  for (size_t i = 0; i < numbers.size(); ++i) {
    const std::string& name = CipherSuites.names[i];
    if (numbers[i] == 0) {
      r.changes.push_back(base::Sprintf("dropped unknown cipher suite %s", name));
    } else if (InsecureSuite(numbers[i])) {
      r.changes.push_back(base::Sprintf("dropped insecure cipher suite %s", name));
    } else {
      r.config->cipher_suites.push_back(numbers[i]);
    }
  }
  // Tells a configured list that lost every suite from one that was empty to begin with; the
  // latter stays empty and gets no placeholder.
  if (!numbers.empty() && r.config->cipher_suites.empty()) r.config->cipher_suites = {0x0000};
  // The minimum goes before the maximum, and both after the suites, which fixes the order of the
  // lines in changes.
  r.config->min_version = AtLeastTLS12(MinVersion, "minimum", r.changes);
  r.config->max_version = AtLeastTLS12(MaxVersion, "maximum", r.changes);
  r.config->renegotiation =
      Renegotiation ? tlsutil::Renegotiation::kFreelyAsClient : tlsutil::Renegotiation::kNever;
  return r;
}

TLSOptions DefaultTLSOptions() {
  TLSOptions o;
  // Order matters: a server built from these options picks the first suite that the client also
  // offers under TLS 1.2.
  o.CipherSuites.names = {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                          "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"};
  o.MinVersion.v = 1.2;
  o.MaxVersion.v = 1.3;
  o.Renegotiation = false;
  return o;
}

}  // namespace klev::caconfig
