#pragma once
// Half days.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora::calendar {

// One half day, written "AM" or "PM"; AM orders first.
enum class Slot : unsigned char { AM, PM };

std::string_view SlotText(Slot s);  // "AM" / "PM"
std::optional<Slot> ParseSlot(std::string_view text);

// JSON: "AM" or "PM"; anything else throws.
void to_json(nlohmann::json& j, const Slot& s);
void from_json(const nlohmann::json& j, Slot& s);

// A request's half days: "AM", "PM" or "FULL" (both). Holds whatever text it was given,
// unchanged, so that a service can refuse it; Valid tells.
class Slots {
 public:
  static constexpr std::string_view kAM = "AM";
  static constexpr std::string_view kPM = "PM";
  static constexpr std::string_view kFull = "FULL";

  Slots() = default;
  explicit Slots(std::string_view text) : text_(text) {}

  const std::string& String() const { return text_; }
  // Exactly "AM", "PM" or "FULL".
  bool Valid() const;
  // [AM], [PM], [AM, PM] for "FULL"; nothing for any other text.
  std::span<const Slot> Expand() const;

  friend bool operator==(const Slots&, const Slots&) = default;

 private:
  std::string text_;
};

// JSON: the text, unchecked; a JSON value that is not a string throws.
void to_json(nlohmann::json& j, const Slots& s);
void from_json(const nlohmann::json& j, Slots& s);

}  // namespace velmora::calendar
