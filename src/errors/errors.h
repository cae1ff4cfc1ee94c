#pragma once
// The error model: every failure is an exception derived from errors::Error.
//
// - A Sentinel is a named identity with a fixed text; copies keep the identity, so
//   `throw store::ErrNotFound;` is recognised by `Is` anywhere up the chain.
// - Wrapping keeps the wrapped errors reachable: Prefix("store: get booking", cause)
//   reads "store: get booking: <cause>" and `Is`/`As` still find the cause.
// - A typed error may declare itself equal to a sentinel (override `Matches`).
// - Capabilities (Temporary and the like) are small interfaces a typed error also
//   derives from; `As<Capability>` finds them anywhere in the chain.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::errors {

class Sentinel;

class Error : public std::exception {
 public:
  explicit Error(std::string text, std::vector<std::exception_ptr> causes = {})
      : text_(std::move(text)), causes_(std::move(causes)) {}

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const noexcept { return text_; }
  // The errors this one wraps: none, one, or several for a join.
  const std::vector<std::exception_ptr>& Causes() const noexcept { return causes_; }
  // A typed error answers true for the sentinel it stands for.
  virtual bool Matches(const Sentinel& /*sentinel*/) const noexcept { return false; }

 private:
  std::string text_;
  std::vector<std::exception_ptr> causes_;
};

class Sentinel : public Error {
 public:
  explicit Sentinel(std::string text) : Error(std::move(text)), identity_(this) {}
  Sentinel(const Sentinel& other) : Error(other), identity_(other.identity_) {}
  Sentinel& operator=(const Sentinel&) = delete;

  bool Matches(const Sentinel& sentinel) const noexcept override {
    return identity_ == sentinel.identity_;
  }

 private:
  const Sentinel* identity_;
};

// Calls visit on e and every error it wraps, depth first, until visit returns true.
// Returns true when visit did.
bool Walk(const std::exception& e, const std::function<bool(const std::exception&)>& visit);
bool Walk(const std::exception_ptr& e, const std::function<bool(const std::exception&)>& visit);

bool Is(const std::exception& e, const Sentinel& target);
bool Is(const std::exception_ptr& e, const Sentinel& target);

// The first error in the chain of type T (a typed error or a capability), or nullptr.
template <class T>
const T* As(const std::exception& e) {
  const T* found = nullptr;
  Walk(e, [&](const std::exception& x) {
    found = dynamic_cast<const T*>(&x);
    return found != nullptr;
  });
  return found;
}
template <class T>
const T* As(const std::exception_ptr& e) {
  const T* found = nullptr;
  Walk(e, [&](const std::exception& x) {
    found = dynamic_cast<const T*>(&x);
    return found != nullptr;
  });
  return found;
}

// The text of any exception_ptr: what() of a std::exception, else "unknown error".
std::string Text(const std::exception_ptr& e);

// An error whose text is given whole and which wraps cause ("%w" anywhere in a Go-style text).
Error Wrap(std::exception_ptr cause, std::string text);
// "prefix: <cause>".
Error Prefix(std::string_view prefix, std::exception_ptr cause);
// "<cause>: suffix", the "%w: detail" form.
Error Suffix(std::exception_ptr cause, std::string_view suffix);
// Joins several errors; each stays reachable. Text: the given text, or the causes' texts one per line.
Error Join(std::vector<std::exception_ptr> causes, std::string text = {});

// Inside a catch block: throws "prefix: <current>" wrapping the exception being handled.
[[noreturn]] void Rethrow(std::string_view prefix);

// A programming error: the program cannot go on. Logs the text to stderr and aborts.
[[noreturn]] void Fatal(std::string_view text);

// Capability: the failure may pass if the same call is repeated later.
class Temporary {
 public:
  virtual ~Temporary() = default;
  virtual bool IsTemporary() const noexcept = 0;
};

// A sentinel wrapped with a detail, the common "%w: detail" form, without an exception_ptr first.
Error WithDetail(const Sentinel& sentinel, std::string_view detail);

}  // namespace velmora::errors
