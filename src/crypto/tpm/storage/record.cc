// The record files' JSON: written byte for byte as every reader of the
// TPM storage folder expects (compact, fixed member order, HTML-safe
// escapes), read leniently (member names in any letter case, unknown
// members ignored) but with strict Base64.
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <cctype>

#include "base/base64.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/jsonescape.h"
#include "base/utf8.h"
#include "crypto/keys/keys.h"
#include "crypto/tpm/storage/storage.h"
#include "crypto/x509/timestamp.h"

namespace klev::storage {

namespace {

using json = nlohmann::ordered_json;

// The quotes are added by hand because Base64 text holds no quote or backslash and so needs no
// JSON escaping.
void AppendBytes(std::string& out, const Bytes& b) {
  if (b.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += base::Base64Encode(b);
  out += '"';
}

// On failure out keeps the opening bracket and the entries written so far, so a caller must drop
// the text when an error comes back, as Encode does.
base::Error AppendChain(std::string& out, const std::vector<Certificate>& chain) {
  if (chain.empty()) {
    out += "null";
    return {};
  }
  out += '[';
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!chain[i]) return base::New("chain holds an empty certificate");
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and returns its length; the buffer is
    // then owned here and goes back through OPENSSL_free once it is encoded.
    int n = i2d_X509(chain[i].get(), &der);
    if (n <= 0) return base::Errorf("encoding certificate: %s", keys::OpenSSLError());
    // The comma goes before every entry but the first, so two certificates give one comma and none
    // trails.
    if (i) out += ',';
    out += '"';
    out += base::Base64Encode(std::span<const uint8_t>(der, static_cast<size_t>(n)));
    out += '"';
    OPENSSL_free(der);
  }
  out += ']';
  return {};
}

std::string FormatCreatedAt(base::Time t) {
  // The clock's epoch stands for "no time", which the files spell as the
  // year 1.
  if (t == base::Time{}) return "0001-01-01T00:00:00Z";
  return x509::Time::From(t).FormatRFC3339Nano();
}

// The common form of both record kinds between JSON and the public structs. Chain holds raw DER
// and is filled only on reading; on writing, the certificates go to Encode separately. AttestedBy
// stays empty for an AK.
struct serialized {
  std::string Name;
  std::string Type;
  Bytes Data;
  std::string AttestedBy;
  std::vector<Bytes> Chain;
  base::Time CreatedAt{};
  bool MachineKey = false;
};

// Builds the text by hand, so the order of these appends is the member order in the file. A key
// named web with all else at its defaults gives
// {"name":"web","type":"KEY","data":null,"attestedBy":"","chain":null,"createdAt":"0001-01-01T00:00:00Z"}.
// For keys attestedBy is written even when empty, while machineKey appears only when true.
base::Result<std::string> Encode(const serialized& s, const std::vector<Certificate>& chain,
                                 bool key) {
  std::string out = "{\"name\":";
  AppendJSONString(out, s.Name);
  out += ",\"type\":";
  AppendJSONString(out, s.Type);
  out += ",\"data\":";
  AppendBytes(out, s.Data);
  if (key) {
    out += ",\"attestedBy\":";
    AppendJSONString(out, s.AttestedBy);
  }
  out += ",\"chain\":";
  KLEV_TRY(AppendChain(out, chain));
  out += ",\"createdAt\":";
  AppendJSONString(out, FormatCreatedAt(s.CreatedAt));
  if (s.MachineKey) out += ",\"machineKey\":true";
  out += '}';
  return out;
}

// A null leaves out as it was, whereas ReadBase64 clears it. This shows only when a record has two
// spellings of one member: after "name":"a","Name":null the name is still a, but after
// "data":"AQ==","Data":null the data is empty.
base::Error ReadString(const json& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Errorf("member %q is not a string", name);
  out = v.get<std::string>();
  return {};
}

base::Error ReadBase64(const json& v, std::string_view name, Bytes& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return base::Errorf("member %q is not a string", name);
  auto b = base::Base64Decode(v.get<std::string>());
  if (!b.ok()) return base::Errorf("member %q: %w", name, b.error());
  out = std::move(*b);
  return {};
}

// Parses a record's JSON; a text that is not JSON at all gives the parser's
// error alone, a JSON value of the wrong shape the wrapped one.
base::Error Decode(std::string_view text, serialized& s, bool key, std::string_view what) {
  json doc;
  try {
    // The parser reports bad text by throwing; the exception is turned into a base::Error here so
    // that none leaves this function.
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return base::New(base::JSONErrorText(e.what()));
  }
  auto fail = [&](const base::Error& err) {
    return base::Errorf("failed unmarshaling serialized %s: %w", what, err);
  };
  if (!doc.is_object())
    return fail(base::Errorf("cannot unmarshal %s into a record", doc.type_name()));
  // Members are taken in document order, so of two spellings such as "type" and "Type" the later
  // non-null one wins. On an error s may be partly filled, and DecodeTyped then discards it.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    base::Error err;
    if (base::EqualFoldASCII(k, "name")) {
      err = ReadString(v, "name", s.Name);
    } else if (base::EqualFoldASCII(k, "type")) {
      err = ReadString(v, "type", s.Type);
    } else if (base::EqualFoldASCII(k, "data")) {
      // For an AK the key flag is false, so an attestedBy member falls through all branches and is
      // ignored like any unknown member, whatever its type.
      err = ReadBase64(v, "data", s.Data);
    } else if (key && base::EqualFoldASCII(k, "attestedBy")) {
      err = ReadString(v, "attestedBy", s.AttestedBy);
    } else if (base::EqualFoldASCII(k, "chain")) {
      if (v.is_null()) {
        s.Chain.clear();
      } else if (!v.is_array()) {
        err = base::New("member \"chain\" is not an array");
      } else {
        s.Chain.clear();
        for (const json& entry : v) {
          Bytes der;
          // The break leaves only the inner loop; the check of err after the branches ends the
          // decoding. A null entry is no error here: it becomes an empty DER value, which
          // ParseChain then rejects.
          if ((err = ReadBase64(entry, "chain", der))) break;
          s.Chain.push_back(std::move(der));
        }
      }
    } else if (base::EqualFoldASCII(k, "createdAt")) {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        err = base::New("member \"createdAt\" is not a string");
      } else {
        auto t = x509::Time::ParseRFC3339(v.get<std::string>());
        if (!t.ok())
          err = t.error();
        else
          s.CreatedAt = t->IsZero() ? base::Time{} : t->ToBase();
      }
    } else if (base::EqualFoldASCII(k, "machineKey")) {
      if (v.is_null()) continue;
      if (!v.is_boolean())
        err = base::New("member \"machineKey\" is not a boolean");
      else
        s.MachineKey = v.get<bool>();
    }
    if (err) return fail(err);
  }
  return {};
}

// Turns each DER value into a certificate, in the same order. One bad entry fails the whole chain,
// while an empty list gives an empty chain.
base::Result<std::vector<Certificate>> ParseChain(const std::vector<Bytes>& ders) {
  std::vector<Certificate> chain;
  for (const Bytes& der : ders) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past the bytes it used. If a certificate takes 300 bytes of a 302-byte
    // entry, p stops 2 short of the end and the entry is refused, so each entry must hold exactly
    // one certificate.
    if (!cert || p != der.data() + der.size()) {
      X509_free(cert);
      return base::Errorf("failed parsing certificate: %w",
                          base::New(cert ? "trailing data" : keys::OpenSSLError()));
    }
    // X509_free becomes the deleter, so the certificate is released with its last shared owner.
    chain.emplace_back(cert, X509_free);
  }
  return chain;
}

// The type is compared only after the whole record has decoded, so a malformed member is reported
// before a wrong kind. The match is exact in letter case, unlike that of member names, and a
// record without a type fails with an empty one.
base::Result<serialized> DecodeTyped(std::string_view text, bool key) {
  serialized s;
  KLEV_TRY(Decode(text, s, key, key ? "key" : "AK"));
  std::string_view want = key ? "KEY" : "AK";
  if (s.Type != want) return base::Errorf("unexpected serialized data type %q", s.Type);
  return s;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Turns off the short escapes for backspace and form feed, since the files must match byte for
  // byte.
  base::AppendJSONString(out, s, {.short_backspace_formfeed = false});
}
void AppendJSONBytes(std::string& out, const Bytes& b) { AppendBytes(out, b); }
base::Error AppendJSONChain(std::string& out, const std::vector<Certificate>& chain) {
  return AppendChain(out, chain);
}

base::Result<std::string> MarshalKey(const Key& key) {
  serialized s{.Name = key.Name,
               .Type = "KEY",
               .Data = key.Data,
               .AttestedBy = key.AttestedBy,
               .CreatedAt = key.CreatedAt,
               .MachineKey = key.MachineKey};
  // The true flag makes Encode write attestedBy; MarshalAK passes false, as an AK has no such
  // field.
  return Encode(s, key.Chain, true);
}

base::Result<std::string> MarshalAK(const AK& ak) {
  serialized s{
      .Name = ak.Name, .Type = "AK", .Data = ak.Data, .CreatedAt = ak.CreatedAt,
      .MachineKey = ak.MachineKey};
  return Encode(s, ak.Chain, false);
}

// Both steps must succeed: a record whose JSON is sound but whose chain does not parse yields an
// error, not a key without its chain.
base::Result<Key> UnmarshalKey(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(serialized s, DecodeTyped(text, true));
  KLEV_ASSIGN_OR_RETURN(auto chain, ParseChain(s.Chain));
  return Key{.Name = std::move(s.Name),
             .Data = std::move(s.Data),
             .AttestedBy = std::move(s.AttestedBy),
             .Chain = std::move(chain),
             .CreatedAt = s.CreatedAt,
             .MachineKey = s.MachineKey};
}

base::Result<AK> UnmarshalAK(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(serialized s, DecodeTyped(text, false));
  KLEV_ASSIGN_OR_RETURN(auto chain, ParseChain(s.Chain));
  return AK{.Name = std::move(s.Name),
            .Data = std::move(s.Data),
            .Chain = std::move(chain),
            .CreatedAt = s.CreatedAt,
            .MachineKey = s.MachineKey};
}

}  // namespace klev::storage
