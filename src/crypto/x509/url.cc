/*
 * Splits URI references into parts, joins them again and resolves one against another. Parse cuts
 * the fragment, scheme and query off the text first, then divides what is left into an opaque part
 * or an authority and a path, checking each as it goes. Parts stay as written apart from the
 * lower-cased scheme, so escapes are checked but not decoded. The Has and Force flags record
 * delimiters that an empty string cannot show, and both resolving and writing depend on them. Host
 * keeps its port, which is split off again on request.
 */
#include "crypto/x509/url.h"

#include <cctype>
#include <utility>

#include "base/format.h"
#include "base/percent.h"

namespace klev::x509 {

namespace {

bool IsUnreserved(char c) { return base::IsURLUnreserved(static_cast<unsigned char>(c)); }

// Fails on a "%" without two hex digits after it.
base::Error CheckEscapes(std::string_view s) { return base::PercentDecode(s).error(); }

// Escapes what may not stand unescaped in a path or fragment when writing it
// back; an escape already there stays as it is.
std::string EscapeInvalid(std::string_view s) {
  return base::PercentEncode(s, "!$&'()*+,;=:@[]/%");
}

// Only validates; the caller stores the text. The port and the brackets are set aside first, so
// that the character check sees the name alone.
base::Error ParseHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so a port is looked for only after the
    // closing one.
    size_t end = host.find(']');
    if (end == std::string_view::npos) return base::New("missing ']' in host");
    std::string_view port = host.substr(end + 1);
    if (!port.empty()) {
      if (port[0] != ':') return base::Errorf("invalid port %q after host", port);
      for (char c : port.substr(1))
        if (c < '0' || c > '9') return base::Errorf("invalid port %q after host", port);
    }
    name = host.substr(1, end - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Starts at the last colon, so "a:b:80" has the port ":80" and the name "a:b". A lone ":"
    // passes as an empty port.
    std::string_view port = host.substr(colon);
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return base::Errorf("invalid port %q after host", port);
    name = host.substr(0, colon);
  }
  KLEV_TRY(CheckEscapes(name));
  for (char c : name) {
    // Bytes outside ASCII are let through as they are. A "%" is fine here because CheckEscapes has
    // already seen the digits after it.
    if (static_cast<unsigned char>(c) >= 0x80 || IsUnreserved(c) || c == '%') continue;
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        // Continues the loop over name, not the switch; characters not listed fall out to the
        // error below.
        continue;
    }
    return base::Errorf("invalid character %q in host name", std::string(1, c));
  }
  return {};
}

// Accepts "%" without looking at what follows, so the caller must also run CheckEscapes. An "@" is
// allowed because Parse splits at the last one: "a@b@c" has the user "a@b" and the host "c".
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c)) continue;
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
      case ':':
        continue;
    }
    return false;
  }
  return true;
}

// A port after the host, ":" followed by digits only (or nothing).
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host:port" and "[v6]:port" at the port's colon when what follows
// it is a valid port.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host) {
  std::string_view port;
  // In "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole
  // and only loses its brackets below.
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Moves segments from in to out, each with its leading slash. For "/b/c/../g", out grows to
  // "/b/c", shrinks to "/b" at the "..", and ends as "/b/g". Every branch shortens in, so the loop
  // ends.
  std::string out;
  auto drop_last = [&] {
    size_t slash = out.rfind('/');
    // With nothing left to drop this does nothing, so surplus ".." segments stop at the root:
    // "/../g" gives "/g".
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two characters of three, leaving the slash that starts the next segment. The
      // "/../" case does the same.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading slash.
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(Host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(Host).second); }

URL URL::ResolveReference(const URL& ref) const {
  // Starts as a copy of ref, so its query and fragment stand unless replaced below.
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // A reference with its own scheme or authority takes nothing more from the base; only its path
  // is tidied.
  if (!ref.Scheme.empty() || ref.HasAuthority || ref.HasUser) {
    url.Path = RemoveDotSegments(ref.Path);
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    url.ForceQuery = ForceQuery;
    // Tests the text and not HasFragment, so a bare "#" also keeps the base's fragment.
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.HasFragment = HasFragment;
    }
  }
  // An opaque base has no path to merge with, so a reference without a path keeps the opaque part
  // whole.
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    return url;
  }
  url.User = User;
  url.HasUser = HasUser;
  url.Host = Host;
  url.HasAuthority = HasAuthority;
  std::string merged;
  if (ref.Path.empty()) {
    merged = Path;
  } else if (ref.Path[0] == '/') {
    merged = ref.Path;
  } else if (HasAuthority && Path.empty()) {
    merged = "/" + ref.Path;
  } else {
    size_t slash = Path.rfind('/');
    // Replaces what follows the base's last slash: "/b/c/d;p" with "g" gives "/b/c/g".
    merged = (slash == std::string::npos ? std::string() : Path.substr(0, slash + 1)) + ref.Path;
  }
  url.Path = RemoveDotSegments(merged);
  return url;
}

base::Result<URL> URL::Parse(std::string_view raw) {
  auto wrap = [&](const base::Error& err) { return base::Errorf("parse %q: %w", raw, err); };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return wrap(base::Errorf("the URL holds the control character 0x%02x",
                               static_cast<unsigned char>(c)));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, as it may itself contain "?", ":" and "/", which would mislead the
  // steps below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    u.HasFragment = true;
    if (auto err = CheckEscapes(u.Fragment)) return wrap(err);
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // A scheme starts with a letter and runs up to a colon. Any other character ends the search
    // with no scheme, so "a/b:c" is a plain path.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return wrap(base::New("missing protocol scheme"));
      for (char s : rest.substr(0, i)) u.Scheme += static_cast<char>(std::tolower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Only a single "?" at the very end sets the flag. "a?b?" takes the other branch, with the query
  // "b?".
  if (rest.size() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // After a scheme, text without a leading slash is opaque, as in "mailto:x", and is not divided
    // further.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return wrap(base::New("first path segment in URL cannot contain colon"));
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    u.HasAuthority = true;
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(auth.substr(0, at));
      u.HasUser = true;
      if (!ValidUserinfo(u.User)) return wrap(base::New("net/url: invalid userinfo"));
      if (auto err = CheckEscapes(u.User)) return wrap(err);
      auth = auth.substr(at + 1);
    }
    if (auto err = ParseHost(auth)) return wrap(err);
    u.Host = std::string(auth);
  }
  if (auto err = CheckEscapes(rest)) return wrap(err);
  u.Path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (HasAuthority || !Scheme.empty() || !Host.empty() || HasUser) {
      // A path starting with "//" after a scheme gets an empty authority in front; otherwise its
      // first segment would be read back as the host.
      if (HasAuthority || !Host.empty() || HasUser || Path.substr(0, 2) == "//") {
        out += "//";
        if (HasUser) out += User + "@";
        out += Host;
      }
    }
    std::string path = EscapeInvalid(Path);
    // Without this slash a relative path would run into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme.
      size_t slash = path.find('/');
      if (path.substr(0, slash).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  // An empty fragment is not written, so "a#" comes back as "a".
  if (HasFragment && !Fragment.empty()) out += "#" + EscapeInvalid(Fragment);
  return out;
}

}  // namespace klev::x509
