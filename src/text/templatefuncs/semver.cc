// Semantic versions and version constraints.
#include <re2/re2.h>

#include "base/jsonescape.h"
#include "text/templatefuncs/internal.h"

namespace klev::templatefuncs::internal {

namespace {

// Parses versions and constraints, decides whether a version satisfies a constraint, and adds the
// template functions semver and semverCompare to a map. A version string goes through ParseVersion
// into a Version, which semver wraps in a read-only record and semverCompare hands to Satisfies.
// Satisfies splits the constraint into terms, ParseCmp turns a term into a Cmp, and Check tests it
// using Compare and the bounds from Bump. Failures travel back as error results. The only shared
// state is the static regular expressions, built on first use and constant afterwards.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, meta, original;
};

const char* kInvalid = "Invalid Semantic Version";

// Minor and patch may be left out and stay 0, so "v1.2" parses as 1.2.0. A string that does not
// match and a number too large for 64 bits give the same error.
base::Result<Version> ParseVersion(std::string_view s) {
  static const RE2 re(
      R"(^v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?(?:-([0-9A-Za-z\-]+(?:\.[0-9A-Za-z\-]+)*))?(?:\+([0-9A-Za-z\-]+(?:\.[0-9A-Za-z\-]+)*))?$)");
  std::string a, b, c, pre, meta;
  if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re, &a, &b, &c, &pre, &meta))
    return base::New(kInvalid);
  auto num = [](const std::string& t, uint64_t& out) {
    if (t.empty()) return true;
    // strtoull reports overflow only through errno and never resets it, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(t.c_str(), &end, 10);
    return errno != ERANGE && *end == '\0';
  };
  Version v;
  v.original = std::string(s);
  // The groups for minor and patch include their leading dot, which substr(1) drops; an absent
  // group is empty and must not be cut.
  if (!num(a, v.major) || !num(b.empty() ? b : b.substr(1), v.minor) ||
      !num(c.empty() ? c : c.substr(1), v.patch))
    return base::New(kInvalid);
  v.pre = pre;
  v.meta = meta;
  return v;
}

// Orders prerelease texts by their dot-separated identifiers, returning -1, 0 or 1. An empty text
// ranks highest because a release comes after its prereleases: 1.0.0-rc.1 is below 1.0.0.
int ComparePre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
      size_t i = s.find('.', pos);
      out.push_back(s.substr(pos, i - pos));
      if (i == std::string::npos) break;
      pos = i + 1;
    }
    return out;
  };
  auto pa = split(a), pb = split(b);
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // With all earlier identifiers equal, the shorter list is lower: "alpha" comes before
    // "alpha.1".
    if (i >= pa.size()) return -1;
    if (i >= pb.size()) return 1;
    const auto &x = pa[i], &y = pb[i];
    if (x == y) continue;
    bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Comparing digit strings by length first gives numeric order without converting, so no
      // identifier can overflow: "9" is below "10", though plain text order says otherwise.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
    if (nx) return -1;
    if (ny) return 1;
    return x < y ? -1 : 1;
  }
  return 0;
}

// Build metadata takes no part, so 1.0.0+a and 1.0.0+b compare equal.
int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePre(a.pre, b.pre);
}

// One comparison of a constraint: an operator and a version that may end
// in wildcards (x, X or *), which widen it to a range.
struct Cmp {
  // Empty when the term has no operator, which Check treats like "=".
  std::string op;
  Version v;
  int parts = 3;  // how many of major, minor, patch were given
};

// Parses a single term such as ">=1.2.x". Metadata is accepted but dropped, since Compare does not
// look at it.
base::Result<Cmp> ParseCmp(std::string_view s) {
  static const RE2 re(
      R"(^\s*(=|!=|>=|=>|<=|=<|>|<|~>|~|\^)?\s*v?([0-9xX*]+)(?:\.([0-9xX*]+))?(?:\.([0-9xX*]+))?(?:-([0-9A-Za-z\-.]+))?(?:\+([0-9A-Za-z\-.]+))?\s*$)");
  std::string op, a, b, c, pre, meta;
  if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re, &op, &a, &b, &c, &pre, &meta))
    return base::Errorf("improper constraint: %s", s);
  Cmp cmp;
  // Folds the alternative spellings into one, so Check needs to know only ">=", "<=" and "~".
  cmp.op = op == "=>" ? ">=" : op == "=<" ? "<=" : op == "~>" ? "~" : op;
  auto wild = [](const std::string& t) { return t.empty() || t == "x" || t == "X" || t == "*"; };
  // The first wildcard or missing part ends the count and later parts are ignored: "1.x.3" gives
  // 1, "1.2" gives 2 and "*" gives 0. Parts not counted stay 0, so the version is also the lower
  // bound of its range.
  cmp.parts = wild(a) ? 0 : wild(b) ? 1 : wild(c) ? 2 : 3;
  auto num = [](const std::string& t) -> uint64_t { return std::strtoull(t.c_str(), nullptr, 10); };
  if (cmp.parts >= 1) cmp.v.major = num(a);
  if (cmp.parts >= 2) cmp.v.minor = num(b);
  if (cmp.parts >= 3) cmp.v.patch = num(c);
  cmp.v.pre = pre;
  return cmp;
}

// The first version above the range that the given parts pin.
Version Bump(const Version& v, int parts) {
  Version n;
  if (parts <= 1) {
    n.major = v.major + 1;
  } else if (parts == 2) {
    n.major = v.major;
    n.minor = v.minor + 1;
  } else {
    n.major = v.major;
    n.minor = v.minor;
    n.patch = v.patch + 1;
  }
  return n;
}

// The prerelease test comes before any operator, so 1.3.0-rc.1 fails ">=1.2" and even "*", but
// passes ">=1.2.0-0".
bool Check(const Cmp& c, const Version& v) {
  // A prerelease version only satisfies comparisons that name a prerelease.
  if (!v.pre.empty() && c.v.pre.empty()) return false;
  const Version& cv = c.v;
  auto in_range = [&](const Version& lo, const Version& hi) {
    return Compare(v, lo) >= 0 && Compare(v, hi) < 0;
  };
  if (c.op.empty() || c.op == "=") {
    if (c.parts == 0) return true;
    if (c.parts < 3) return in_range(cv, Bump(cv, c.parts));
    return Compare(v, cv) == 0;
  }
  if (c.op == "!=") {
    if (c.parts == 0) return false;
    if (c.parts < 3) return !in_range(cv, Bump(cv, c.parts));
    return Compare(v, cv) != 0;
  }
  if (c.op == ">") {
    if (c.parts == 0) return false;
    // A partial version stands for its whole range, so ">1.2" starts at 1.3.0 and 1.2.9 does not
    // satisfy it.
    if (c.parts < 3) return Compare(v, Bump(cv, c.parts)) >= 0;
    return Compare(v, cv) > 0;
  }
  if (c.op == ">=") return c.parts == 0 || Compare(v, cv) >= 0;
  if (c.op == "<") return c.parts != 0 && Compare(v, cv) < 0;
  if (c.op == "<=") {
    if (c.parts == 0) return true;
    // The whole range is included: "<=1.2" accepts 1.2.9 and stops before 1.3.0.
    if (c.parts < 3) return Compare(v, Bump(cv, c.parts)) < 0;
    return Compare(v, cv) <= 0;
  }
  if (c.op == "~") {
    if (c.parts == 0) return true;
    // "~1" allows anything below 2.0.0, while "~1.2" and "~1.2.3" stop before 1.3.0.
    return in_range(cv, Bump(cv, c.parts == 1 ? 1 : 2));
  }
  if (c.op == "^") {
    if (c.parts == 0) return true;
    // The leftmost nonzero part given must not change: "^1.2.3" stops before 2.0.0, "^0.2.3"
    // before 0.3.0 and "^0.0.3" before 0.0.4. When the given parts are all zero, the last one is
    // pinned, so "^0.0" stops before 0.1.0.
    int pin = cv.major > 0 || c.parts == 1 ? 1 : (cv.minor > 0 || c.parts == 2 ? 2 : 3);
    return in_range(cv, Bump(cv, pin));
  }
  return false;
}

std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

// "a, b c || d - e": alternatives joined by ||, each a list of comparisons
// that must all hold, where "x - y" is ">= x, <= y".
base::Result<bool> Satisfies(std::string_view constraint, const Version& v) {
  size_t pos = 0;
  bool any_group = false;
  while (pos <= constraint.size()) {
    size_t bar = constraint.find("||", pos);
    std::string group = Trim(
        constraint.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
    // Moving past the end finishes the loop after the last alternative. A trailing "||" leaves pos
    // equal to the size, so one more pass runs and meets an empty group.
    pos = bar == std::string_view::npos ? constraint.size() + 1 : bar + 2;
    if (group.empty()) return base::Errorf("improper constraint: %s", constraint);
    any_group = true;
    // Hyphen ranges first.
    std::vector<std::string> terms;
    // Whitespace is required on both sides of the dash, which keeps the hyphen in "1.0.0-beta"
    // from being read as a range.
    static const RE2 hyphen(R"(^\s*(\S+)\s+-\s+(\S+)\s*$)");
    std::string lo, hi;
    if (RE2::FullMatch(group, hyphen, &lo, &hi)) {
      terms = {">=" + lo, "<=" + hi};
    } else {
      std::string cur;
      for (size_t i = 0; i <= group.size(); ++i) {
        // A pretend comma after the last character flushes the final term.
        char ch = i < group.size() ? group[i] : ',';
        if (ch == ',' || ch == ' ') {
          std::string t = Trim(cur);
          // An operator written apart from its version belongs to it.
          if (!t.empty() && t.find_first_of("0123456789xX*") == std::string::npos) continue;
          if (!t.empty()) terms.push_back(t);
          cur.clear();
        } else {
          cur += ch;
        }
      }
    }
    bool ok = true;
    for (const auto& t : terms) {
      KLEV_ASSIGN_OR_RETURN(Cmp c, ParseCmp(t));
      // No early exit here: the remaining terms still have to be parsed so that a malformed one is
      // reported as an error.
      if (!Check(c, v)) ok = false;
    }
    if (ok && !terms.empty()) return true;
  }
  if (!any_group) return base::Errorf("improper constraint: %s", constraint);
  return false;
}

// Exposes a parsed version to templates by field name; an unknown name returns false and leaves
// out untouched.
class VersionRecord final : public texttemplate::Record {
 public:
  explicit VersionRecord(Version v) : v_(std::move(v)) {}
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Major") return out = Value(v_.major), true;
    if (name == "Minor") return out = Value(v_.minor), true;
    if (name == "Patch") return out = Value(v_.patch), true;
    if (name == "Prerelease") return out = Value(v_.pre), true;
    if (name == "Metadata") return out = Value(v_.meta), true;
    if (name == "Original") return out = Value(v_.original), true;
    return false;
  }
  std::string TypeName() const override { return "*semver.Version"; }
  base::Result<std::string> MarshalJSON() const override {
    std::string s;
    base::AppendJSONString(s, String());
    return s;
  }
  // Rebuilds the text from the parsed parts, so "v1.2" prints as "1.2.0"; Original keeps the input
  // as written. The JSON form is this same text as a string.
  std::string String() const override {
    std::string s =
        std::to_string(v_.major) + "." + std::to_string(v_.minor) + "." + std::to_string(v_.patch);
    if (!v_.pre.empty()) s += "-" + v_.pre;
    if (!v_.meta.empty()) s += "+" + v_.meta;
    return s;
  }

 private:
  Version v_;
};

}  // namespace

void AddSemver(FuncMap& m) {
  m["semver"] = {[](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                   KLEV_ASSIGN_OR_RETURN(Version v, ParseVersion(s));
                   return Value(std::shared_ptr<const texttemplate::Record>(
                       std::make_shared<VersionRecord>(std::move(v))));
                 },
                 1, 1};
  // The constraint comes first and the version last, so a pipeline can supply the version. The
  // version is parsed before the constraint, so its error wins when both are malformed.
  m["semverCompare"] = {[](CallContext&, Args a) -> R {
                          KLEV_ASSIGN_OR_RETURN(auto c, Str(a[0]));
                          KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                          KLEV_ASSIGN_OR_RETURN(Version v, ParseVersion(s));
                          KLEV_ASSIGN_OR_RETURN(bool ok, Satisfies(c, v));
                          return Value(ok);
                        },
                        2, 2};
}

}  // namespace klev::templatefuncs::internal
