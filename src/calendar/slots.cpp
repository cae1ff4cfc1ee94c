/*
 * Converts half days to and from text and JSON, and expands a request's text into the half days it
 * covers. A Slot is checked as it is read from JSON, while a Slots accepts any string, so callers
 * learn of an unknown one from Valid or an empty Expand.
 */
#include "calendar/slots.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "errors/errors.h"

namespace velmora::calendar {
namespace {

// Expand returns views into this array, so it needs static storage, and AM must stay first for
// first(1) and last(1) to pick correctly.
constexpr std::array<Slot, 2> kBoth = {Slot::AM, Slot::PM};

}  // namespace

std::string_view SlotText(Slot s) { return s == Slot::AM ? "AM" : "PM"; }

std::optional<Slot> ParseSlot(std::string_view text) {
  if (text == "AM") return Slot::AM;
  if (text == "PM") return Slot::PM;
  return std::nullopt;
}

void to_json(nlohmann::json& j, const Slot& s) { j = SlotText(s); }

void from_json(const nlohmann::json& j, Slot& s) {
  const auto slot = j.is_string() ? ParseSlot(j.get_ref<const std::string&>()) : std::nullopt;
  if (!slot) throw errors::Error(fmt::format("calendar: invalid slot {}", Quote(j.dump())));
  s = *slot;
}

bool Slots::Valid() const { return text_ == kAM || text_ == kPM || text_ == kFull; }

std::span<const Slot> Slots::Expand() const {
  if (text_ == kAM) return std::span<const Slot>(kBoth).first(1);
  if (text_ == kPM) return std::span<const Slot>(kBoth).last(1);
  if (text_ == kFull) return kBoth;
  return {};
}

void to_json(nlohmann::json& j, const Slots& s) { j = s.String(); }

void from_json(const nlohmann::json& j, Slots& s) {
  if (!j.is_string()) {
    throw errors::Error(fmt::format("calendar: invalid slots {}", Quote(j.dump())));
  }
  s = Slots(j.get_ref<const std::string&>());
}

}  // namespace velmora::calendar
