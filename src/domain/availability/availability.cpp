/*
 * Turns stays into half-days, keeps the sets of free spots by half-day, and words the errors
 * raised when a stay can't be had. Interval::DateSlots is the common base: filling a set, listing
 * conflicts and testing a whole stay all walk its result, so an interval without half-days adds
 * nothing and conflicts with nothing. Lookups go through Find, which makes an unknown half-day
 * equal to one with no free spot. Error texts are built once, when the error is constructed.
 */
#include "domain/availability/availability.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::availability {

void to_json(nlohmann::json& j, const DateSlot& ds) {
  j = nlohmann::json{{"date", ds.Date.String()}, {"slot", calendar::SlotText(ds.Slot)}};
}

void from_json(const nlohmann::json& j, DateSlot& ds) {
  // at() throws when a key is missing, so an incomplete object is not read as a default half-day.
  ds.Date = Date::Parse(j.at("date").get<std::string>());
  j.at("slot").get_to(ds.Slot);
}

std::vector<DateSlot> Interval::DateSlots() const {
  std::vector<DateSlot> out;
  const auto slots = Slots.Expand();
  const std::int64_t days = Days();
  // Unknown slots expand to nothing and a reversed stay has 0 days; either way there are no
  // half-days.
  if (slots.empty() || days == 0) return out;
  out.reserve(static_cast<std::size_t>(days) * slots.size());
  for (std::int64_t i = 0; i < days; ++i) {
    const calendar::Date d = From.AddDays(i);
    for (calendar::Slot s : slots) out.push_back({d, s});
  }
  return out;
}

std::int64_t Interval::Days() const {
  const std::int64_t n = From.DaysUntil(To);
  // Both ends count, so a stay within one day has a difference of 0 and gives 1. The slots play no
  // part: a stay with unknown slots still has its days.
  return n < 0 ? 0 : n + 1;
}

void FreeSpots::Add(Date date, Slot slot, const std::vector<std::string>& spot_ids) {
  // A half-day already present is merged into, not replaced, and the set drops repeated ids.
  auto [it, made] = m_.try_emplace(DateSlot{date, slot});
  if (made) it->second.reserve(spot_ids.size());
  it->second.insert(spot_ids.begin(), spot_ids.end());
}

void FreeSpots::AddInterval(const Interval& interval, const std::vector<std::string>& spot_ids) {
  for (const DateSlot& ds : interval.DateSlots()) Add(ds.Date, ds.Slot, spot_ids);
}

void FreeSpots::Remove(Date date, Slot slot, std::string_view spot_id) {
  auto it = m_.find(DateSlot{date, slot});
  if (it == m_.end()) return;
  // The lookup takes the string_view without building a string, and erasing by iterator avoids a
  // second search. An emptied set stays in the map and reads like a missing one.
  if (auto s = it->second.find(spot_id); s != it->second.end()) it->second.erase(s);
}

const FreeSpots::Set* FreeSpots::Find(Date date, Slot slot) const {
  auto it = m_.find(DateSlot{date, slot});
  return it == m_.end() ? nullptr : &it->second;
}

bool FreeSpots::IsFree(Date date, Slot slot, std::string_view spot_id) const {
  const Set* s = Find(date, slot);
  return s != nullptr && s->find(spot_id) != s->end();
}

std::size_t FreeSpots::Count(Date date, Slot slot) const {
  const Set* s = Find(date, slot);
  return s == nullptr ? 0 : s->size();
}

std::vector<DateSlot> FreeSpots::Conflicts(const Interval& interval, std::string_view spot_id) const {
  std::vector<DateSlot> out;
  for (const DateSlot& ds : interval.DateSlots()) {
    if (!IsFree(ds.Date, ds.Slot, spot_id)) out.push_back(ds);
  }
  return out;
}

bool FreeSpots::FreeFor(const Interval& interval, std::string_view spot_id) const {
  const auto all = interval.DateSlots();
  // all_of is true for an empty range, so without this check a stay with no half-days would count
  // as free.
  if (all.empty()) return false;
  return std::all_of(all.begin(), all.end(),
                     [&](const DateSlot& ds) { return IsFree(ds.Date, ds.Slot, spot_id); });
}

void SortConflicts(std::vector<Conflict>& conflicts) {
  std::vector<std::pair<std::string, Conflict>> keyed;
  keyed.reserve(conflicts.size());
  // The joined key is a finished string before the pair's constructor empties c, since std::move
  // by itself moves nothing.
  for (Conflict& c : conflicts) keyed.emplace_back(c.SpotID + c.PoolID + c.ZoneID, std::move(c));
  // Reason isn't compared and std::sort isn't stable, so entries equal in ids, date and slot may
  // end up in either order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.Date, a.second.Slot) < std::tie(b.first, b.second.Date, b.second.Slot);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) conflicts[i] = std::move(keyed[i].second);
}

namespace {

std::string ConflictText(const errors::Sentinel& cause, const std::vector<Conflict>& conflicts) {
  std::string pieces;
  for (const Conflict& c : conflicts) {
    if (!pieces.empty()) pieces += ", ";
    pieces += fmt::format("{}{}{} {} {}", c.SpotID, c.PoolID, c.ZoneID, c.Date.String(),
                          calendar::SlotText(c.Slot));
  }
  return fmt::format("{} [{}]", cause.Text(), pieces);
}

std::string SpotText(const std::string& spot_id, const std::vector<DateSlot>& days) {
  std::string pieces;
  for (const DateSlot& ds : days) {
    if (!pieces.empty()) pieces += ", ";
    pieces += fmt::format("{} {}", ds.Date.String(), calendar::SlotText(ds.Slot));
  }
  return fmt::format("availability: spot {} unavailable on [{}]", spot_id, pieces);
}

}  // namespace

// The base class is initialised before the members, so the text is made from the list before the
// list is moved away. The same holds for SpotUnavailableError below.
ConflictError::ConflictError(const errors::Sentinel& cause, std::vector<Conflict> conflicts)
    : errors::Error(ConflictText(cause, conflicts)), Conflicts(std::move(conflicts)), cause_(cause) {}

SpotUnavailableError::SpotUnavailableError(std::string spot_id, std::vector<DateSlot> conflicts)
    : errors::Error(SpotText(spot_id, conflicts)), SpotID(std::move(spot_id)), Conflicts(std::move(conflicts)) {}

}  // namespace velmora::availability
