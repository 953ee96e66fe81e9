#include "base/error.h"

namespace klev::base {

std::vector<Error> ErrorValue::Unwrap() const { return {}; }
bool ErrorValue::Is(const Error&) const { return false; }

namespace {

class LeafError final : public ErrorValue {
 public:
  explicit LeafError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

std::string Error::Message() const { return value_ ? value_->Message() : "<nil>"; }

std::vector<Error> Error::Unwrap() const {
  return value_ ? value_->Unwrap() : std::vector<Error>{};
}

Error New(std::string message) { return MakeError<LeafError>(std::move(message)); }

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return MakeError<WrapError>(std::move(message), std::vector<Error>{cause});
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> set;
  for (const auto& e : errors)
    if (e) set.push_back(e);
  if (set.empty()) return {};
  return MakeError<JoinError>(std::move(set));
}

std::string JoinError::Message() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += '\n';
    out += errors_[i].Message();
  }
  return out;
}

namespace internal {

// A wrap's causes go one level at a time, here, instead of each
// destructor releasing the next: a chain of thousands of wraps would
// otherwise take as many nested destructor frames.
void ReleaseChain(std::vector<Error>& causes) {
  std::vector<Error> pending = std::move(causes);
  causes.clear();
  while (!pending.empty()) {
    Error e = std::move(pending.back());
    pending.pop_back();
    // Only the last owner may take the causes out of a value.
    if (e.value_.use_count() != 1) continue;
    auto* value = const_cast<ErrorValue*>(e.value_.get());
    std::vector<Error>* inner = nullptr;
    if (auto* w = dynamic_cast<WrapError*>(value))
      inner = &w->causes_;
    else if (auto* j = dynamic_cast<JoinError*>(value))
      inner = &j->errors_;
    if (!inner) continue;
    for (auto& c : *inner) pending.push_back(std::move(c));
    inner->clear();
  }
}

// Depth-first, pre-order walk over the wrap tree, iterative so that long
// chains cannot exhaust the stack.
bool WalkChain(const Error& err, bool (*visit)(const Error&, const void*), const void* arg) {
  std::vector<Error> stack;
  if (err) stack.push_back(err);
  while (!stack.empty()) {
    Error e = std::move(stack.back());
    stack.pop_back();
    if (visit(e, arg)) return true;
    auto causes = e.Unwrap();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it)
      if (*it) stack.push_back(std::move(*it));
  }
  return false;
}

}  // namespace internal

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return internal::WalkChain(
      err,
      [](const Error& e, const void* arg) {
        const auto& t = *static_cast<const Error*>(arg);
        return e == t || e.Value()->Is(t);
      },
      &target);
}

}  // namespace klev::base
