#pragma once
// Half-days, stays, free-spot sets and the conflicts that stop an allocation. Pure values:
// no storage, no clock.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "errors/errors.h"

#include <nlohmann/json_fwd.hpp>

namespace velmora::availability {

using calendar::Date;
using calendar::Slot;
using calendar::Slots;

inline const errors::Sentinel ErrSpotUnavailable("availability: spot unavailable");
inline const errors::Sentinel ErrPoolExhausted("availability: pool exhausted");
inline const errors::Sentinel ErrOnlineQuotaExceeded("availability: online quota exceeded");
inline const errors::Sentinel ErrAgreementQuotaExceeded("availability: agreement quota exceeded");
inline const errors::Sentinel ErrHoldExpired("availability: hold expired");

// One half-day.
struct DateSlot {
  calendar::Date Date;
  calendar::Slot Slot = calendar::Slot::AM;

  friend bool operator==(const DateSlot&, const DateSlot&) = default;
  friend auto operator<=>(const DateSlot&, const DateSlot&) = default;
};

// JSON: {"date": "YYYY-MM-DD", "slot": "AM"}.
void to_json(nlohmann::json& j, const DateSlot& ds);
void from_json(const nlohmann::json& j, DateSlot& ds);

// A stay: From..To inclusive, in the slots "AM", "PM" or "FULL".
struct Interval {
  calendar::Date From;
  calendar::Date To;
  calendar::Slots Slots;

  // Date by date, each date with its slots (AM before PM); empty for unknown slots or To < From.
  std::vector<DateSlot> DateSlots() const;
  // Calendar days, both ends counted; 0 when To is before From.
  std::int64_t Days() const;
};

struct DateSlotHash {
  std::size_t operator()(const DateSlot& ds) const noexcept {
    return std::hash<std::int64_t>{}(ds.Date.UnixDays() * 2 + static_cast<int>(ds.Slot));
  }
};

// Which spots are free on which half-day. A spot missing from a half-day's set is not free, for
// whatever cause; the set does not say which. An empty set behaves as one with nothing free.
class FreeSpots {
 public:
  void Add(Date date, Slot slot, const std::vector<std::string>& spot_ids);
  void AddInterval(const Interval& interval, const std::vector<std::string>& spot_ids);
  void Remove(Date date, Slot slot, std::string_view spot_id);

  bool IsFree(Date date, Slot slot, std::string_view spot_id) const;
  std::size_t Count(Date date, Slot slot) const;
  // The half-days of the interval, in order, on which the spot is not free.
  std::vector<DateSlot> Conflicts(const Interval& interval, std::string_view spot_id) const;
  // True when the interval has at least one half-day and the spot is free on every one.
  bool FreeFor(const Interval& interval, std::string_view spot_id) const;
  // A deep copy: changes to it never reach this set.
  FreeSpots Clone() const { return *this; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  const Set* Find(Date date, Slot slot) const;

  std::unordered_map<DateSlot, Set, DateSlotHash> m_;
};

// One reason a half-day cannot be had. At most one of the three ids is set.
struct Conflict {
  std::string SpotID;
  std::string PoolID;
  std::string ZoneID;
  calendar::Date Date;
  calendar::Slot Slot = calendar::Slot::AM;
  // "spot_unavailable", "inactive", "pool_exhausted", "quota_exceeded", "agreement_quota",
  // "agreement_reserved"
  std::string Reason;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

inline constexpr std::string_view ReasonSpotUnavailable = "spot_unavailable";
inline constexpr std::string_view ReasonInactive = "inactive";
inline constexpr std::string_view ReasonPoolExhausted = "pool_exhausted";
inline constexpr std::string_view ReasonQuotaExceeded = "quota_exceeded";
inline constexpr std::string_view ReasonAgreementQuota = "agreement_quota";
inline constexpr std::string_view ReasonAgreementReserved = "agreement_reserved";

// By the ids written one after the other, then date, then slot.
void SortConflicts(std::vector<Conflict>& conflicts);

// An allocation refused because of conflicts. Matches its cause (one of the sentinels above)
// and nothing else.
class ConflictError : public errors::Error {
 public:
  ConflictError(const errors::Sentinel& cause, std::vector<Conflict> conflicts);
  bool Matches(const errors::Sentinel& s) const noexcept override { return cause_.Matches(s); }
  const errors::Sentinel& Cause() const noexcept { return cause_; }

  std::vector<Conflict> Conflicts;

 private:
  errors::Sentinel cause_;
};

// One spot refused for some half-days (the placing of a ticket holder). Matches ErrSpotUnavailable.
class SpotUnavailableError : public errors::Error {
 public:
  SpotUnavailableError(std::string spot_id, std::vector<DateSlot> conflicts);
  bool Matches(const errors::Sentinel& s) const noexcept override { return ErrSpotUnavailable.Matches(s); }

  std::string SpotID;
  std::vector<DateSlot> Conflicts;
};

}  // namespace velmora::availability
