#pragma once
// Enumerations of the contract types. They hold any text (or number): the API layer never
// refuses a value that is not in the list; Valid() tells whether it is.
#include <algorithm>
#include <compare>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::http::api {

template <class Derived>
class TextEnum {
 public:
  TextEnum() = default;
  explicit TextEnum(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const { return value_; }
  bool Valid() const {
    return std::find(std::begin(Derived::kValues), std::end(Derived::kValues), value_) !=
           std::end(Derived::kValues);
  }
  bool operator==(const TextEnum&) const = default;
  auto operator<=>(const TextEnum&) const = default;
  bool operator==(std::string_view s) const { return value_ == s; }

 private:
  std::string value_;
};

template <class Derived>
class IntEnum {
 public:
  IntEnum() = default;
  explicit constexpr IntEnum(int value) : value_(value) {}

  constexpr int Value() const { return value_; }
  bool Valid() const {
    return std::find(std::begin(Derived::kValues), std::end(Derived::kValues), value_) !=
           std::end(Derived::kValues);
  }
  bool operator==(const IntEnum&) const = default;
  auto operator<=>(const IntEnum&) const = default;

 private:
  int value_ = 0;
};

template <class E>
concept IsTextEnum = std::derived_from<E, TextEnum<E>>;
template <class E>
concept IsIntEnum = std::derived_from<E, IntEnum<E>>;

}  // namespace velmora::http::api
