#pragma once
// For tests: the field errors a call fails validation with.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "domain/configerr/configerr.h"

namespace velmora::configerr::testing {

// None when f passes; any error other than a validation failure escapes.
template <class F>
std::optional<std::vector<FieldError>> Caught(F&& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return e.Fields();
  }
  return std::nullopt;
}

// f must fail validation: its field errors; a test failure, and none, when it passes or fails
// otherwise.
template <class F>
std::vector<FieldError> FieldsOf(F&& f) {
  std::optional<std::vector<FieldError>> fields;
  try {
    fields = Caught(std::forward<F>(f));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a validation error: " << e.what();
    return {};
  }
  if (!fields) ADD_FAILURE() << "no validation error";
  return fields.value_or(std::vector<FieldError>{});
}

// For tables whose cases may pass: the field errors, none when f passes.
template <class F>
std::vector<FieldError> Findings(F&& f) {
  return Caught(std::forward<F>(f)).value_or(std::vector<FieldError>{});
}

}  // namespace velmora::configerr::testing
