// What the beach staff need to recognise a guest on the board: the day ticket, first and last day,
// the stretch of a split stay on this spot, the setup, the badges. The tickets and badges come with
// the day's bookings; at most three reads for the rest, joined in memory (DayMarks).
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/inventory/marks.h"
#include "domain/inventory/service.h"
#include "store/operations_day.h"
#include "store/ticket_assignments.h"

namespace velmora::inventory {

namespace {

// Turns rows already read for the day into the marks shown on a booked spot or a pending
// assignment. Service::setupByLine groups setup extras by booking and line, the key that
// DayMarks::Apply uses to find a spot's setup. Apply reads nothing from the store and changes only
// the object passed in, so the maps must be filled before it runs.
void ApplyBadge(OperationalMarks& m, const store::BookingBadge& b) {
  m.GroupName = b.GroupName;
  // The size stays unset only when both counts are missing; 2 adults with no child count gives 2.
  if (b.PartyAdults || b.PartyChildren) m.PartySize = b.PartyAdults.value_or(0) + b.PartyChildren.value_or(0);
  // An agreement needs both its id and its name; the remaining fields fall back to empty text.
  if (b.AgreementID && b.AgreementName)
    m.Agreement = AgreementRef{*b.AgreementID,
                               *b.AgreementName,
                               b.AgreementCode.value_or(""),
                               b.AgreementPartnerID.value_or(""),
                               b.AgreementPartnerName.value_or(""),
                               b.AgreementRequirement.value_or("")};
  if (b.PartnerID && b.PartnerName) m.Partner = PartnerRef{*b.PartnerID, *b.PartnerName, b.PartnerKind.value_or("")};
}

}  // namespace

// Pads to three digits without cutting longer numbers: 7 gives "#007", 1234 gives "#1234".
std::string TicketLabel(std::int64_t number) { return fmt::format("#{:03d}", number); }

std::string SetupLabel(const std::vector<SetupItem>& items) {
  std::string out;
  for (const auto& it : items) {
    // Skipped before the separator is added, so no stray spaces appear: 2 of "L", 0 of "X" and 1
    // of "U" give "2L 1U".
    if (it.Quantity <= 0 || it.MapLabel.empty()) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", it.Quantity, it.MapLabel);
  }
  return out;
}

// Finds the unbroken run of days around date for this line on this spot. Days must come in
// ascending order, because only neighbours are compared. With the 1st, 2nd, 3rd and 6th, asking
// for the 2nd gives 1st to 3rd, and asking for the 6th gives that day alone. A date not in the
// list gives nullopt.
std::optional<std::pair<Date, Date>> SpotSegment(const std::vector<store::LineSpotDay>& days, std::string_view line,
                                                 std::string_view spot, Date date) {
  std::vector<Date> dates;
  for (const auto& d : days)
    if (d.BookingLineID == line && d.SpotID == spot) dates.push_back(d.Date);
  auto it = std::find(dates.begin(), dates.end(), date);
  if (it == dates.end()) return std::nullopt;
  auto first = it, last = it;
  while (first != dates.begin() && std::prev(first)->AddDays(1) == *first) --first;
  while (std::next(last) != dates.end() && last->AddDays(1) == *std::next(last)) ++last;
  return std::pair{*first, *last};
}

namespace {

OperationalTicket TicketOf(const store::TicketMapMark& r) {
  return OperationalTicket{r.ID, r.TicketNumber, TicketLabel(r.TicketNumber), r.NeedsAssignment, r.Version};
}

}  // namespace

void DayMarks::Apply(OperationalSpot& s) const {
  if (!s.Booking) return;
  auto& b = *s.Booking;
  if (auto it = Tickets.find(b.BookingID); it != Tickets.end()) {
    b.Ticket = TicketOf(*it->second);
    // An anonymised customer is shown by ticket label even if the ticket has a holder name.
    // Without a ticket, both name fields keep the values they came with.
    if (b.CustomerAnonymized)
      b.OccupantLabel = b.Ticket->Label;
    else
      b.OccupantLabel = it->second->HolderName.empty() ? b.Ticket->Label : it->second->HolderName;
    b.CustomerDisplayName = b.OccupantLabel;
  }
  b.Marks.IsFirstDay = Date == b.StartsOn;
  b.Marks.IsLastDay = Date == b.EndsOn;
  if (auto it = Badges.find(b.BookingID); it != Badges.end()) ApplyBadge(b.Marks, *it->second);
  // The key is a pair of strings, so the empty check avoids building one per spot on a day without
  // setup.
  if (!Setup.empty())
    if (auto it = Setup.find({b.BookingID, b.LineID}); it != Setup.end()) {
      b.Marks.Setup = it->second;
      b.Marks.SetupLabel = SetupLabel(it->second);
    }
  // Lines absent from Split keep their segment fields untouched.
  if (auto line_days = Split.find(b.LineID); line_days != Split.end())
    if (auto seg = SpotSegment(line_days->second, b.LineID, s.SpotID, Date)) {
      b.Marks.SegmentStartsOn = seg->first;
      b.Marks.SegmentEndsOn = seg->second;
    }
}

void DayMarks::Apply(PendingAssignment& p) const {
  auto it = Tickets.find(p.BookingID);
  if (it == Tickets.end()) return;
  p.Ticket = TicketOf(*it->second);
  p.CustomerDisplayName = it->second->HolderName.empty() ? p.Ticket->Label : it->second->HolderName;
}

std::map<std::pair<std::string, std::string>, std::vector<SetupItem>> Service::setupByLine(
    const Context& ctx, const store::EstablishmentScope& scope, const std::vector<store::SetupExtra>& rows) const {
  std::map<std::pair<std::string, std::string>, std::vector<SetupItem>> out;
  if (rows.empty()) return out;
  std::vector<std::string> lineless;
  for (const auto& r : rows)
    if (!r.BookingLineID) lineless.push_back(r.BookingID);
  // Sorted first because unique only removes adjacent repeats; each booking is then asked for
  // once.
  std::sort(lineless.begin(), lineless.end());
  lineless.erase(std::unique(lineless.begin(), lineless.end()), lineless.end());
  // try_emplace keeps the first line returned for a booking, so extras without a line all land on
  // that one.
  std::unordered_map<std::string, std::string> first_line;
  if (!lineless.empty())
    for (const auto& lp : store::LinePacksByBooking(ctx, *deps_.DB, scope, lineless))
      first_line.try_emplace(lp.BookingID, lp.LineID);
  for (const auto& r : rows) {
    // If the booking has no line either, its extras are kept under an empty line id.
    std::string line = r.BookingLineID.value_or("");
    if (!r.BookingLineID)
      if (auto it = first_line.find(r.BookingID); it != first_line.end()) line = it->second;
    auto label = std::string(TrimSpace(r.MapLabel));
    if (label.empty()) label = r.Code;
    auto& items = out[{r.BookingID, line}];
    // Repeated rows for one extra on a line are summed: quantities 1 and 2 become one item of 3,
    // with the first row's label.
    auto it = std::find_if(items.begin(), items.end(), [&](const SetupItem& i) { return i.ExtraID == r.ExtraID; });
    if (it != items.end())
      it->Quantity += r.Quantity;
    else
      items.push_back(SetupItem{r.ExtraID, label, r.Quantity});
  }
  for (auto& [key, items] : out)
    std::sort(items.begin(), items.end(), [](const SetupItem& a, const SetupItem& b) {
      // The extra id settles equal labels, so the order does not depend on how the rows arrived.
      return std::tie(a.MapLabel, a.ExtraID) < std::tie(b.MapLabel, b.ExtraID);
    });
  return out;
}

}  // namespace velmora::inventory
