/*
 * Builds, copies, compares and renders the values that attributes carry. A Value has a kind for
 * callers and a tag, rep_, that tells which member of the union st_ is alive; numbers, bools,
 * durations and times sit in num_ and leave the tag at None. Copying, moving and destroying go by
 * the tag, so it must change together with the member's lifetime. Rendering and comparing go by
 * the kind, and loose log arguments are paired into attributes at the end.
 */
#include "slog/value.h"

#include <exception>

namespace klev::slog {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Any:
      return "Any";
    case Kind::Bool:
      return "Bool";
    case Kind::Duration:
      return "Duration";
    case Kind::Float64:
      return "Float64";
    case Kind::Int64:
      return "Int64";
    case Kind::String:
      return "String";
    case Kind::Time:
      return "Time";
    case Kind::Uint64:
      return "Uint64";
    case Kind::Group:
      return "Group";
    case Kind::LogValuer:
      return "LogValuer";
  }
  // Reached only by a number outside the enum that was cast to Kind.
  return "<unknown slog.Kind>";
}

// Leaves rep_ as it was; Destroy sets it to None right after, without which the same member could
// be destroyed twice.
void Value::DestroyShared() noexcept {
  switch (rep_) {
    case Rep::None:
      break;
    case Rep::String:
      st_.s.~Text();
      break;
    case Rep::Error:
      st_.e.~Error();
      break;
    case Rep::Object:
      st_.o.~shared_ptr();
      break;
    case Rep::Group:
      st_.g.~shared_ptr();
      break;
    case Rep::Valuer:
      st_.v.~shared_ptr();
      break;
  }
}

// Expects st_ to hold no live member, since placement new would overwrite it without releasing it.
// The moved-from member stays alive under other's tag, and other's destructor ends it.
void Value::MoveShared(Value&& other) noexcept {
  switch (other.rep_) {
    case Rep::None:
      break;
    case Rep::String:
      new (&st_.s) slog::Text(std::move(other.st_.s));
      break;
    case Rep::Error:
      new (&st_.e) base::Error(std::move(other.st_.e));
      break;
    case Rep::Object:
      new (&st_.o) std::shared_ptr<const Object>(std::move(other.st_.o));
      break;
    case Rep::Group:
      new (&st_.g) GroupPtr(std::move(other.st_.g));
      break;
    case Rep::Valuer:
      new (&st_.v) std::shared_ptr<const LogValuer>(std::move(other.st_.v));
      break;
  }
}

// Runs on a fresh Value with no live member. Groups, objects and valuers are shared by pointer, so
// copying a group does not copy its attributes; their pointees are const, so no copy can change
// another.
void Value::CopyFrom(const Value& other) {
  kind_ = other.kind_;
  num_ = other.num_;
  switch (other.rep_) {
    case Rep::None:
      break;
    case Rep::String:
      new (&st_.s) slog::Text(other.st_.s);
      break;
    case Rep::Error:
      new (&st_.e) base::Error(other.st_.e);
      break;
    case Rep::Object:
      new (&st_.o) std::shared_ptr<const Object>(other.st_.o);
      break;
    case Rep::Group:
      new (&st_.g) GroupPtr(other.st_.g);
      break;
    case Rep::Valuer:
      new (&st_.v) std::shared_ptr<const LogValuer>(other.st_.v);
      break;
  }
  // Set last, so the tag never names a member that has not been built.
  rep_ = other.rep_;
}

Value Value::OfString(slog::Text s) {
  Value v;
  v.kind_ = Kind::String;
  new (&v.st_.s) slog::Text(std::move(s));
  v.rep_ = Rep::String;
  return v;
}

Value Value::OfInt64(int64_t i) {
  Value v;
  v.kind_ = Kind::Int64;
  v.num_.i = i;
  return v;
}

Value Value::OfUint64(uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint64;
  v.num_.u = u;
  return v;
}

Value Value::OfFloat64(double f) {
  Value v;
  v.kind_ = Kind::Float64;
  v.num_.f = f;
  return v;
}

Value Value::OfBool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.num_.i = b ? 1 : 0;
  return v;
}

Value Value::OfDuration(base::Duration d) {
  Value v;
  v.kind_ = Kind::Duration;
  v.num_.i = d.count();
  return v;
}

Value Value::OfTime(base::Time t) {
  Value v;
  v.kind_ = Kind::Time;
  // Stored as a count of base::Duration ticks since the epoch, which Time() turns back into a
  // time.
  v.num_.i = std::chrono::duration_cast<base::Duration>(t.time_since_epoch()).count();
  return v;
}

Value Value::OfGroup(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::Group;
  new (&v.st_.g) GroupPtr(std::make_shared<const std::vector<Attr>>(std::move(attrs)));
  v.rep_ = Rep::Group;
  return v;
}

Value Value::OfLogValuer(std::shared_ptr<const LogValuer> lv) {
  Value v;
  // A null pointer gives the empty value of kind Any, so kind LogValuer implies a valuer that
  // Resolve can call.
  if (!lv) return v;
  v.kind_ = Kind::LogValuer;
  new (&v.st_.v) std::shared_ptr<const LogValuer>(std::move(lv));
  v.rep_ = Rep::Valuer;
  return v;
}

Value Value::OfError(base::Error err) {
  Value v;
  // The kind stays Any, for errors as for objects; Err() and Obj() tell them apart by the tag.
  if (!err) return v;
  new (&v.st_.e) base::Error(std::move(err));
  v.rep_ = Rep::Error;
  return v;
}

Value Value::OfObject(std::shared_ptr<const Object> obj) {
  Value v;
  if (!obj) return v;
  new (&v.st_.o) std::shared_ptr<const Object>(std::move(obj));
  v.rep_ = Rep::Object;
  return v;
}

const std::vector<Attr>& Value::Group() const {
  // Allocated once and not freed, so the reference stays valid even while statics are destroyed at
  // exit.
  static const std::vector<Attr>* empty = new std::vector<Attr>();
  return rep_ == Rep::Group ? *st_.g : *empty;
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::String:
      return std::string(Str());
    case Kind::Int64:
      return std::to_string(num_.i);
    case Kind::Uint64:
      return std::to_string(num_.u);
    case Kind::Float64:
      return base::FormatFloat(num_.f, 'g', -1, 64);
    case Kind::Bool:
      return num_.i ? "true" : "false";
    case Kind::Duration:
      return base::FormatDuration(Duration());
    case Kind::Time:
      // The offset is asked for the logged time itself, as it can differ between summer and
      // winter.
      return base::FormatRFC3339Nano(Time(), base::LocalOffsetSeconds(Time()));
    case Kind::Group: {
      std::string out = "[";
      bool first = true;
      for (const Attr& a : Group()) {
        if (!first) out += ' ';
        first = false;
        out += a.String();
      }
      return out + "]";
    }
    case Kind::LogValuer:
      // Resolve does not return a LogValuer, so this cannot loop.
      return Resolve().String();
    case Kind::Any:
      if (const auto* e = Err()) return e->Message();
      if (const auto* o = Obj()) return o->Text();
      return "<nil>";
  }
  return {};
}

Value Value::Resolve() const {
  Value v = *this;
  for (int i = 0; i < 100 && v.kind_ == Kind::LogValuer; ++i) {
    const LogValuer* lv = v.Valuer();
    try {
      // The result is complete before the assignment drops the old valuer, so lv stays alive
      // during its own call. An exception becomes an error value instead of reaching the code that
      // logs.
      v = lv->LogValue();
    } catch (const std::exception& e) {
      return OfError(base::Errorf("LogValue panicked: %s", e.what()));
    } catch (...) {
      return OfError(base::New("LogValue panicked"));
    }
  }
  // A valuer that keeps returning valuers ends here after 100 calls. Valuers inside a group are
  // not followed.
  if (v.kind_ == Kind::LogValuer) return OfError(base::New("LogValue called too many times"));
  return v;
}

bool Value::Equal(const Value& other) const {
  // No conversion between kinds: Int64 1 and Uint64 1 differ.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::String:
      return Str() == other.Str();
    case Kind::Int64:
    case Kind::Bool:
    case Kind::Duration:
    case Kind::Time:
      return num_.i == other.num_.i;
    case Kind::Uint64:
      return num_.u == other.num_.u;
    case Kind::Float64:
      // Plain floating-point comparison, so NaN does not equal itself.
      return num_.f == other.num_.f;
    case Kind::Group: {
      const auto& a = Group();
      const auto& b = other.Group();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].Equal(b[i])) return false;
      return true;
    }
    case Kind::LogValuer:
      // Compares identity; what the valuers would return is not looked at.
      return Valuer() == other.Valuer();
    case Kind::Any:
      if (rep_ != other.rep_) return false;
      if (IsEmpty()) return true;
      // The tags match by now, so other.Err() is not null either. Objects compare by address, so
      // two wrapped separately from equal data differ.
      if (const auto* e = Err()) return *e == *other.Err();
      return Obj() == other.Obj();
  }
  return false;
}

std::string Attr::String() const { return key.str() + "=" + value.String(); }

// For example "a", 1, Attr b=2, 3, "c" becomes a=1, b=2, !BADKEY=3, !BADKEY=c.
std::vector<Attr> ArgsToAttrs(const std::vector<Arg>& args) {
  std::vector<Attr> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (const auto* a = std::get_if<Attr>(&args[i])) {
      out.push_back(*a);
      continue;
    }
    const Value& v = std::get<Value>(args[i]);
    if (v.kind() == Kind::String) {
      if (i + 1 == args.size()) {
        out.emplace_back(Text(kBadKey), v);
        continue;
      }
      // Steps past the value so that it is not read as the next key. An Attr in this place becomes
      // a one-member group: "req" followed by m=GET is later written as req.m=GET.
      const Arg& next = args[++i];
      if (const auto* a = std::get_if<Attr>(&next))
        out.emplace_back(Text(v.Str()), Value::OfGroup({*a}));
      else
        out.emplace_back(Text(v.Str()), std::get<Value>(next));
      continue;
    }
    out.emplace_back(Text(kBadKey), v);
  }
  return out;
}

}  // namespace klev::slog
