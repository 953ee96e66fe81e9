// JSON plumbing of the provisioner kind records (this package only).
//
// A record is written member by member in its own order; each writer says
// whether an empty value is left out. A record is read from an object whose
// keys match without regard to letter case; unknown keys are ignored, null
// leaves a member as it is, and a member of the wrong type fails with the
// decoder's error naming the record and key.
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certificates/authority/provisioner/claims.h"
#include "certificates/authority/provisioner/duration.h"
#include "certificates/authority/provisioner/options.h"

namespace klev::provisioner::kindjson {

using Bytes = std::vector<uint8_t>;

// --- writing ---------------------------------------------------------------

enum class Empty { kWrite, kOmit };

void PutString(JSON& j, const char* key, const std::string& v, Empty e);
void PutBool(JSON& j, const char* key, bool v, Empty e);
void PutOptBool(JSON& j, const char* key, const std::optional<bool>& v);  // omitted when absent
void PutInt(JSON& j, const char* key, int64_t v, Empty e);
// An empty list is null when written.
void PutStrings(JSON& j, const char* key, const std::vector<std::string>& v, Empty e);
// Padded standard base64; empty bytes are null when written.
void PutBytes(JSON& j, const char* key, const Bytes& v, Empty e);
void PutDuration(JSON& j, const char* key, const Duration& d);  // always written
void PutClaims(JSON& j, const std::optional<provisioner::Claims>& c);  // "claims", omitted when absent
// "options", omitted when absent.
base::Error PutOptions(JSON& j, const std::optional<provisioner::Options>& o);

// --- reading ---------------------------------------------------------------

// Reads the members of one record; the first failure is kept and returned by
// Done, later reads are skipped.
class Reader {
 public:
  // j must be an object (Check fails otherwise).
  Reader(const JSON& j, std::string_view record) : j_(j), record_(record) {}

  // The object check: "cannot decode JSON <kind> into a value of type
  // provisioner.<record>".
  Reader& Check();
  Reader& String(const char* key, std::string& out);
  Reader& Bool(const char* key, bool& out);
  Reader& OptBool(const char* key, std::optional<bool>& out);
  Reader& Int(const char* key, int64_t& out);
  Reader& Strings(const char* key, std::vector<std::string>& out);
  Reader& Bytes(const char* key, kindjson::Bytes& out);
  Reader& Duration(const char* key, provisioner::Duration& out);
  Reader& Claims(std::optional<provisioner::Claims>& out);
  Reader& Options(std::optional<provisioner::Options>& out);  // "options"
  // The member's JSON value as it is (null leaves it absent).
  Reader& Raw(const char* key, std::optional<JSON>& out);
  // Runs a reader of the member's value when it is present and not null.
  template <typename F>
  Reader& Custom(const char* key, F&& read) {
    if (err_) return *this;
    if (const JSON* v = Find(key); v && !v->is_null()) err_ = read(*v);
    return *this;
  }

  base::Error Done() const { return err_; }

 private:
  const JSON* Find(const char* key) const;

  const JSON& j_;
  std::string record_;
  base::Error err_;
};

// The answer of an operation that only the CA side of a kind performs and
// that the agent's records do not carry: "<kind>.<operation> not
// implemented".
base::Error NotImplemented(std::string_view kind, std::string_view operation);

}  // namespace klev::provisioner::kindjson
