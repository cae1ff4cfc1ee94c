#pragma once
// Binding of path, query and header parameters, and its four error types.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "calendar/date.h"
#include "http/api/enum.h"
#include "http/api/http.h"

namespace velmora::http::api {

// Base of the four binding errors, so that a binding step catches only its own failures.
class BindError : public errors::Error {
 public:
  using errors::Error::Error;
  // The sentence a client reads (the text itself stays the binder's, for the log and the tests).
  virtual std::string Italian() const = 0;
};

// One value a kind refuses: the binder's text, and what the client is told.
class ValueRefusal : public errors::Error {
 public:
  ValueRefusal(std::string text, std::string italian, std::vector<std::exception_ptr> causes = {})
      : errors::Error(std::move(text), std::move(causes)), Reason(std::move(italian)) {}
  std::string Reason;
};

// "Query argument %s is required, but not found"
class RequiredParamError : public BindError {
 public:
  explicit RequiredParamError(std::string name);
  std::string Italian() const override;
  std::string ParamName;
};

// "Header parameter %s is required, but not found"; unwraps to Err, which says the same.
class RequiredHeaderError : public BindError {
 public:
  explicit RequiredHeaderError(std::string name);
  std::string Italian() const override;
  std::string ParamName;
  std::exception_ptr Err;
};

// "Invalid format for parameter %s: %s"; unwraps to Err.
class InvalidParamFormatError : public BindError {
 public:
  InvalidParamFormatError(std::string name, std::exception_ptr err);
  // The cause's reason when it is a ValueRefusal.
  std::string Italian() const override;
  std::string ParamName;
  std::exception_ptr Err;
};

// "Expected one value for %s, got %d"
class TooManyValuesForParamError : public BindError {
 public:
  TooManyValuesForParamError(std::string name, int count);
  std::string Italian() const override;
  std::string ParamName;
  int Count;
};

// One refused query value: the parameter's name ("name[i]" for the i-th occurrence of a list)
// and the message that says why.
struct ParamFault {
  std::string Param;
  std::string Message;
};

// "Invalid value for parameter %s" with the first refused value's parameter; Faults holds
// every refused value of the request, in declared order.
class InvalidParamValueError : public BindError {
 public:
  explicit InvalidParamValueError(std::vector<ParamFault> faults);
  // The first fault's message; the answer lists them all.
  std::string Italian() const override;
  std::vector<ParamFault> Faults;
};

// A query parameter whose values the description limits: to the enumeration's values, or to
// UUIDs when values is empty.
struct QueryCheck {
  std::string_view name;
  std::span<const std::string_view> values;
  std::string_view message;  // empty: the default message of its kind
  bool list;
  bool nocase;  // the operation folds the letter case itself
};

// A parameter as the description declares it, for whoever walks the table.
struct ParamInfo {
  std::string_view name;
  std::string_view in;      // path, query or header
  std::string_view type;    // string, integer, boolean, array or date (a query day)
  std::string_view format;  // uuid, date or empty (for a list: its items' format)
  bool required;            // as declared
  bool bound_required;      // the binding refuses the request without it
  bool open;                // an enumeration or id whose operation takes any text
  std::span<const std::string_view> values;  // an enumeration's values (for a list: its items')
};

// A decoded query: each key with its values in order of occurrence. Keys compare exactly.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Pairs split at "&" and at their first "="; "+" reads as a blank. Pairs holding ";" or a
// malformed escape are dropped; more than 10000 pairs decode to none.
QueryValues ParseQuery(std::string_view raw_query);

// A path parameter: the router's value, decoded once when the router matched the escaped
// path. Throws InvalidParamFormatError.
std::string BindPath(const Request& r, std::string_view name);

template <class E>
  requires IsTextEnum<E>
E BindPathEnum(const Request& r, std::string_view name) {
  return E(BindPath(r, name));
}

// Refuses every non-empty value of the checked parameters that is not one of its values (not
// a UUID): throws InvalidParamValueError naming them all. Empty text is left to the operation,
// which reads it as no filter.
void CheckQuery(const QueryValues& q, std::span<const QueryCheck> checks);

// A header parameter: exactly one line, never decoded or trimmed.
void BindHeader(const Request& r, std::string_view name, bool required, std::string& out);
void BindHeader(const Request& r, std::string_view name, bool required,
                std::optional<std::string>& out);

namespace detail {

// Conversions of one query value; they throw ValueRefusal with the cause's text.
void ConvertQueryValue(std::string_view text, std::string& out);
void ConvertQueryValue(std::string_view text, std::int64_t& out);
void ConvertQueryValue(std::string_view text, bool& out);
template <class E>
  requires IsTextEnum<E>
void ConvertQueryValue(std::string_view text, E& out) {
  out = E(std::string(text));
}

[[noreturn]] void ThrowMultipleValues(std::string_view name);
[[noreturn]] void ThrowArrayElement(std::exception_ptr cause);
[[noreturn]] void ThrowInvalid(std::string_view name);

template <class T>
void BindQueryValues(std::string_view name, const std::vector<std::string>& values, T& out) {
  if (values.size() > 1) ThrowMultipleValues(name);
  ConvertQueryValue(values.front(), out);
}

// Dates take the first occurrence and ignore the others.
void BindQueryValues(std::string_view name, const std::vector<std::string>& values, calendar::Date& out);

template <class T>
void BindQueryValues(std::string_view, const std::vector<std::string>& values,
                     std::vector<T>& out) {
  out.clear();
  for (const auto& v : values) {
    T element{};
    try {
      ConvertQueryValue(v, element);
    } catch (const errors::Error&) {
      ThrowArrayElement(std::current_exception());
    }
    out.push_back(std::move(element));
  }
}

}  // namespace detail

// A query parameter into a required (plain) field.
template <class T>
void BindQuery(const QueryValues& q, std::string_view name, bool required, T& out) {
  auto it = q.find(name);
  if (it == q.end()) {
    if (required) throw RequiredParamError(std::string(name));
    return;
  }
  try {
    detail::BindQueryValues(name, it->second, out);
  } catch (const BindError&) {
    throw;
  } catch (const errors::Error&) {
    detail::ThrowInvalid(name);
  }
}

// A query parameter into an optional field: absent stays absent.
template <class T>
void BindQuery(const QueryValues& q, std::string_view name, bool required, std::optional<T>& out) {
  if (q.find(name) == q.end()) {
    if (required) throw RequiredParamError(std::string(name));
    return;
  }
  T value{};
  BindQuery(q, name, required, value);
  out = std::move(value);
}

}  // namespace velmora::http::api
