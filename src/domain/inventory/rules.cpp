// The rules of hold and block requests and the status of a hold: pure functions of their input.
#include <algorithm>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"

namespace velmora::inventory {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The limit counts both the first and the last day, because the check refuses a difference of 200
// or more: an end 199 days after the start makes exactly 200 days and passes.
constexpr int kMaxHoldDays = 200;
constexpr std::int64_t kMaxItemQuantity = 1000;
constexpr std::size_t kMaxNoteChars = 500;
constexpr std::size_t kMaxBlockSpots = 500;
constexpr int kMaxBlockDays = 200;
constexpr std::size_t kMaxReasonChars = 500;

// The match is exact and case-sensitive, and an empty channel fails it, so validateHold fills in
// the default first.
bool ValidChannel(std::string_view c) { return c == "desk" || c == "online" || c == "api"; }

}  // namespace

// The order of the tests decides the answer. Conversion wins over any release or expiry, and a
// release counts as "released" only when it came strictly before the expiry. With an expiry at
// 10:00:00, a release at 09:59:59 gives "released" and one at 10:00:30 gives "expired".
std::string holdStatus(const store::Hold& h, Instant now) {
  if (h.ConvertedBookingID) return "converted";
  if (h.ReleasedAt && *h.ReleasedAt < h.ExpiresAt) return "released";
  if (h.ReleasedAt || h.ExpiresAt <= now) return "expired";
  return "active";
}

// Collects the failures of all fields and throws them together at the end. The input is changed in
// place, so the default channel and the trimmed note stay in it even when it is refused.
void validateHold(HoldInput& in) {
  configerr::ValidationError errs;
  if (in.Channel.empty()) in.Channel = "desk";
  if (!ValidChannel(in.Channel)) errs.Add("channel", "Canale non valido.");
  if (in.StartsOn.IsZero() || in.EndsOn.IsZero() || in.EndsOn < in.StartsOn) {
    errs.Add("ends_on", std::string(kEndsBeforeStart));
  } else if (in.EndsOn.UnixDays() - in.StartsOn.UnixDays() >= kMaxHoldDays) {
    errs.Add("ends_on", fmt::format("Un hold copre al massimo {} giorni.", kMaxHoldDays));
  }
  if (!calendar::Slots(in.Slots).Valid()) errs.Add("slots", "Fasce non valide.");
  if (in.Items.empty()) errs.Add("items", "Selezionare almeno una risorsa.");
  for (std::size_t i = 0; i < in.Items.size(); ++i) {
    const auto& it = in.Items[i];
    auto name = fmt::format("items[{}]", i);
    bool none = it.SpotID.empty() && it.ZoneID.empty() && it.PoolID.empty();
    // A spot may come with its zone, but a pool has to stand alone.
    bool pool_mixed = !it.PoolID.empty() && (!it.SpotID.empty() || !it.ZoneID.empty());
    if (none || pool_mixed) errs.Add(name, "Indicare una postazione, una zona o un pool.");
    if (it.Quantity < 0 || it.Quantity > kMaxItemQuantity) errs.Add(name + ".quantity", "Quantità non valida.");
  }
  // Trimming comes before counting, so blanks around the note don't use up its limit.
  in.Note = std::string(TrimSpace(in.Note));
  if (RuneCount(in.Note) > kMaxNoteChars)
    errs.Add("note", fmt::format("Al massimo {} caratteri.", kMaxNoteChars));
  else if (HasControlChars(in.Note, true))
    errs.Add("note", kControlCharsMessage);
  // A zero TTL skips the range check; 30 seconds and 24 hours themselves pass.
  if (in.TTL != std::chrono::nanoseconds::zero() && (in.TTL < seconds(30) || in.TTL > hours(24))) {
    errs.Add("ttl_seconds", "Durata dell'hold non valida.");
  }
  errs.ThrowIfAny();
}

void validateBlock(SpotBlockInput& in) {
  configerr::ValidationError errs;
  // std::unique drops only neighbouring repeats, so the ids must be sorted first. The limit below
  // then counts distinct spots.
  std::sort(in.SpotIDs.begin(), in.SpotIDs.end());
  in.SpotIDs.erase(std::unique(in.SpotIDs.begin(), in.SpotIDs.end()), in.SpotIDs.end());
  if (in.SpotIDs.empty() || in.SpotIDs.size() > kMaxBlockSpots) {
    errs.Add("spot_ids", fmt::format("Da 1 a {} postazioni.", kMaxBlockSpots));
  }
  if (in.StartsOn.IsZero() || in.EndsOn.IsZero() || in.EndsOn < in.StartsOn) {
    errs.Add("ends_on", std::string(kEndsBeforeStart));
  } else if (in.EndsOn.UnixDays() - in.StartsOn.UnixDays() >= kMaxBlockDays) {
    errs.Add("ends_on", fmt::format("Un blocco copre al massimo {} giorni.", kMaxBlockDays));
  }
  if (!calendar::Slots(in.Slots).Valid()) errs.Add("slots", "Fasce non valide.");
  in.Reason = std::string(TrimSpace(in.Reason));
  if (RuneCount(in.Reason) > kMaxReasonChars)
    errs.Add("reason", fmt::format("Al massimo {} caratteri.", kMaxReasonChars));
  else if (HasControlChars(in.Reason))
    errs.Add("reason", kControlCharsMessage);
  errs.ThrowIfAny();
}

}  // namespace velmora::inventory
