#pragma once
// The shared error values of configuration and versioned writes: sentinels compared by
// identity through any wrapping, and the typed errors that carry data.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace velmora::configerr {

inline const errors::Sentinel ErrConfigNotFound("config: not found");
inline const errors::Sentinel ErrValidationFailed("config: validation failed");
// The same object under its second name.
inline const errors::Sentinel& ErrConfigValidation = ErrValidationFailed;
inline const errors::Sentinel ErrConfigConflict("config: conflict");
inline const errors::Sentinel ErrVersionConflict("config: version conflict");
inline const errors::Sentinel ErrIfMatchRequired("config: if-match required");
inline const errors::Sentinel ErrSpotsHaveAllocations("config: spot has future allocations");
// A collaborator or port this build or edition does not configure.
inline const errors::Sentinel ErrNotImplemented("not implemented");

struct FieldError {
  std::string Field;    // JSON path of the request member: "ranges[2].to", "name.it", "limit"
  std::string Message;  // Italian text for the user
  bool operator==(const FieldError&) const = default;
};

// Collects field errors in the order found. Text: "config: validation failed: " + "field: message"
// entries joined by "; ". Matches ErrValidationFailed.
class ValidationError : public errors::Error {
 public:
  ValidationError();
  explicit ValidationError(std::vector<FieldError> fields);

  void Add(std::string field, std::string message);
  bool Empty() const noexcept { return fields_.empty(); }
  const std::vector<FieldError>& Fields() const noexcept { return fields_; }
  // Throws this collector when it holds at least one entry; an empty one is never thrown.
  void ThrowIfAny() const;

  bool Matches(const errors::Sentinel& sentinel) const noexcept override;

 private:
  std::vector<FieldError> fields_;
};

// A ValidationError holding the one entry.
ValidationError Invalid(std::string field, std::string message);

// An optimistic-lock failure; Current is the version stored now. Matches ErrVersionConflict only.
class VersionConflictError : public errors::Error {
 public:
  explicit VersionConflictError(std::int64_t current);
  std::int64_t Current() const noexcept { return current_; }
  bool Matches(const errors::Sentinel& sentinel) const noexcept override;

 private:
  std::int64_t current_;
};

// Throws VersionConflictError{current} when an expected version is given and differs.
void CheckVersion(std::optional<std::int64_t> expected, std::int64_t current);

// Spots that cannot go because future allocations use them. Matches ErrSpotsHaveAllocations.
class SpotsAllocatedError : public errors::Error {
 public:
  explicit SpotsAllocatedError(std::vector<std::string> spot_ids);
  const std::vector<std::string>& SpotIDs() const noexcept { return spot_ids_; }
  bool Matches(const errors::Sentinel& sentinel) const noexcept override;

 private:
  std::vector<std::string> spot_ids_;
};

}  // namespace velmora::configerr
