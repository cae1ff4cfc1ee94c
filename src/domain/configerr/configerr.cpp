/*
 * Builds the message text of the typed configuration errors and ties each type to one sentinel.
 * Each constructor fixes the text passed to the Error base, while Matches delegates to the
 * sentinel, so callers can test the kind without knowing the type. Only ValidationError changes
 * after construction, and Add then rebuilds its text.
 */
#include "domain/configerr/configerr.h"

#include <fmt/format.h>

namespace velmora::configerr {
namespace {

std::string ValidationText(const std::vector<FieldError>& fields) {
  std::string text(ErrValidationFailed.Text());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    text += i == 0 ? ": " : "; ";
    text += fields[i].Field;
    text += ": ";
    text += fields[i].Message;
  }
  return text;
}

}  // namespace

ValidationError::ValidationError() : Error(ErrValidationFailed.Text()) {}

// The base is initialised before fields_, so the text is built from the entries before they are
// moved away.
ValidationError::ValidationError(std::vector<FieldError> fields)
    : Error(ValidationText(fields)), fields_(std::move(fields)) {}

void ValidationError::Add(std::string field, std::string message) {
  fields_.push_back({std::move(field), std::move(message)});
  // The text follows the entries, so a collector thrown as it is reads right.
  static_cast<errors::Error&>(*this) = errors::Error(ValidationText(fields_));
}

void ValidationError::ThrowIfAny() const {
  // Throws a copy, so the collector keeps its entries and later Add calls don't reach the thrown
  // error.
  if (!fields_.empty()) throw *this;
}

bool ValidationError::Matches(const errors::Sentinel& sentinel) const noexcept {
  return ErrValidationFailed.Matches(sentinel);
}

ValidationError Invalid(std::string field, std::string message) {
  return ValidationError({{std::move(field), std::move(message)}});
}

VersionConflictError::VersionConflictError(std::int64_t current)
    : Error(fmt::format("config: version conflict (current {})", current)), current_(current) {}

bool VersionConflictError::Matches(const errors::Sentinel& sentinel) const noexcept {
  return ErrVersionConflict.Matches(sentinel);
}

void CheckVersion(std::optional<std::int64_t> expected, std::int64_t current) {
  // No expected version skips the check; expected 6 against current 7 throws, carrying 7.
  if (expected && *expected != current) throw VersionConflictError(current);
}

SpotsAllocatedError::SpotsAllocatedError(std::vector<std::string> spot_ids)
    : Error(fmt::format("config: {} spots have future allocations", spot_ids.size())),
      spot_ids_(std::move(spot_ids)) {}

bool SpotsAllocatedError::Matches(const errors::Sentinel& sentinel) const noexcept {
  return ErrSpotsHaveAllocations.Matches(sentinel);
}

}  // namespace velmora::configerr
