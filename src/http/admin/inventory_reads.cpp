// The inventory's read views from the panel: availability, the day board, planning and the
// lifeguard list, and the record of one spot's calendar. The service computes everything; these only copy its records.
#include "http/admin/inventory_reads.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include <string>
#include <vector>

#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"
#include "http/admin/operations_handlers.h"
#include "printout/pages.h"

namespace velmora::http::admin {

namespace {

// Narrows with no range check, so it is for counts, quantities and positions. Amounts of money are
// assigned without it and keep their own type.
int Int(std::int64_t n) { return static_cast<int>(n); }

// NonEmpty, the text moved out.
std::optional<std::string> TakeNonEmpty(std::string& s) {
  // Empty text becomes an absent optional, so a caller can tell "no value" from a value without
  // testing for "".
  if (s.empty()) return std::nullopt;
  // s is a reference, so without the move the text would be copied into the optional. The caller's
  // string must not be read afterwards.
  return std::move(s);
}

api::OperationalTicket TicketToAPI(const inventory::OperationalTicket& t) {
  // Filled by position: the order must follow the members of the API type, not those of the
  // inventory type. Two texts swapped here would still compile.
  return api::OperationalTicket{t.ID, t.Label, t.NeedsAssignment, t.Number, t.Version};
}

api::OperationsTotals TotalsToAPI(const inventory::OperationsTotals& t) {
  api::OperationsTotals out;
  out.spots = Int(t.Spots);
  out.occupied = Int(t.Occupied);
  out.free = Int(t.Free);
  out.arrivals = Int(t.Arrivals);
  out.departures = Int(t.Departures);
  out.checked_in = Int(t.CheckedIn);
  out.pending_assignments = Int(t.PendingAssignments);
  out.balance_due_amount = t.BalanceDue;
  return out;
}

// The board's records are moved out: a day of a large beach holds thousands of texts.
void MarksToAPI(inventory::OperationalMarks&& m, api::OperationalBooking& out) {
  // Works on the record that BookingToAPI has already begun, and sets only the fields that come
  // from the marks.
  out.is_first_day = m.IsFirstDay;
  out.is_last_day = m.IsLastDay;
  out.segment_starts_on = m.SegmentStartsOn;
  out.segment_ends_on = m.SegmentEndsOn;
  // With no setup items the optional list stays unset, rather than being present and empty.
  if (!m.Setup.empty()) {
    out.setup.emplace();
    out.setup->reserve(m.Setup.size());
    for (auto& s : m.Setup)
      out.setup->push_back(api::SetupItem{std::move(s.ExtraID), std::move(s.MapLabel), Int(s.Quantity)});
  }
  out.setup_label = NonEmpty(m.SetupLabel);
  out.group_name = NonEmpty(m.GroupName);
  // The test is for presence, not for value: a party size that is present and 0 is still passed
  // on.
  if (m.PartySize) out.party_size = Int(*m.PartySize);
  if (m.Agreement) {
    auto& a = *m.Agreement;
    // Also filled by position. Each text of the agreement is read once, so moving some of them
    // cannot affect the others.
    out.agreement = api::AgreementRef{NonEmpty(a.Code),      std::move(a.ID),          std::move(a.Name),
                                      NonEmpty(a.PartnerID), NonEmpty(a.PartnerName), NonEmpty(a.Requirement)};
  }
  if (m.Partner)
    out.partner = api::PartnerRef{std::move(m.Partner->ID), api::PartnerKind(std::move(m.Partner->Kind)),
                                  std::move(m.Partner->Name)};
}

// Uses up the booking: most texts are moved out, so the caller must be done with b. Dates, flags
// and amounts are plainly copied.
api::OperationalBooking BookingToAPI(inventory::OperationalBooking&& b) {
  api::OperationalBooking out;
  out.booking_id = std::move(b.BookingID);
  out.code = std::move(b.Code);
  out.status = api::BookingStatus(std::move(b.Status));
  out.channel = api::Channel(std::move(b.Channel));
  out.customer_id = std::move(b.CustomerID);
  out.customer_display_name = std::move(b.CustomerDisplayName);
  out.customer_tags = std::move(b.CustomerTags);
  out.occupant_label = std::move(b.OccupantLabel);
  out.customer_anonymized = b.CustomerAnonymized;
  out.starts_on = b.StartsOn;
  out.ends_on = b.EndsOn;
  out.slots = api::Slots(b.Slots.String());
  out.is_season_pass = b.IsSeasonPass;
  out.line_id = NonEmpty(b.LineID);
  out.pack_codes = std::move(b.PackCodes);
  out.total_amount = b.TotalAmount;
  out.paid_amount = b.PaidAmount;
  out.balance_due = b.BalanceDue;
  out.has_extras = b.HasExtras;
  out.has_notes = b.HasNotes;
  out.version = b.Version;
  if (b.Ticket) out.ticket = TicketToAPI(*b.Ticket);
  // Set only for a test booking; for others the field keeps its default instead of being given an
  // explicit false.
  if (b.Test) out.test = true;
  // Hands over the nested marks, which nothing above has touched, and lets them complete the same
  // output record.
  MarksToAPI(std::move(b.Marks), out);
  return out;
}

// Parameters the request leaves out become empty text, so for map, zone and pack the service sees
// no difference between a missing filter and an empty one.
inventory::AvailabilityQuery QueryFromAPI(const api::GetAvailabilityParams& p) {
  inventory::AvailabilityQuery q;
  q.From = p.From;
  q.To = p.To;
  q.Slots = calendar::Slots(p.Slots ? p.Slots->Value() : "");
  q.Channel = p.Channel ? p.Channel->Value() : "";
  q.MapID = p.MapId.value_or("");
  q.ZoneID = p.ZoneId.value_or("");
  q.PackID = p.PackId.value_or("");
  return q;
}

// Names the formats that GetLifeguardList accepts; the two must change together.
constexpr char kBadFormat[] = "Valori ammessi: json, html.";

api::ZoneAvailability ZoneToAPI(inventory::ZoneAvailability&& z) {
  api::ZoneAvailability az;
  az.zone_id = std::move(z.ZoneID);
  az.code = std::move(z.Code);
  az.assignment_mode = api::AssignmentMode(std::move(z.Mode));
  az.capacity = Int(z.Capacity);
  az.available = Int(z.Available);
  // A missing spot list stays missing, while a list that is present but empty is passed on as an
  // empty list.
  if (z.Spots) {
    az.spots.emplace();
    az.spots->reserve(z.Spots->size());
    for (auto& s : *z.Spots) {
      api::SpotAvailability as;
      as.spot_id = std::move(s.SpotID);
      as.label = std::move(s.Label);
      as.status = api::SpotAvailabilityStatus(s.Available ? "available" : "unavailable");
      // The count must be taken before the next line moves the dates away. With 3 free dates in a
      // span of 7 days, free_days is 3 and total_days 7; after the move the size would no longer
      // be reliable.
      as.free_days = static_cast<int>(s.FreeDates.size());
      as.free_dates = std::move(s.FreeDates);
      as.total_days = Int(s.TotalDays);
      // Conflicts appear only when there are some, so a spot without any carries no list at all.
      if (!s.Conflicts.empty()) {
        as.conflicts.emplace();
        as.conflicts->reserve(s.Conflicts.size());
        for (auto& c : s.Conflicts) {
          as.conflicts->push_back(api::AllocationConflict{c.Date, TakeNonEmpty(c.PoolID),
                                                          api::AllocationConflictReason(std::move(c.Reason)),
                                                          api::Slot(std::string(calendar::SlotText(c.Slot))),
                                                          TakeNonEmpty(c.SpotID), TakeNonEmpty(c.ZoneID)});
        }
      }
      az.spots->push_back(std::move(as));
    }
  }
  return az;
}

api::OperationalSpot SpotToAPI(inventory::OperationalSpot&& s) {
  api::OperationalSpot os;
  os.spot_id = std::move(s.SpotID);
  os.label = std::move(s.Label);
  os.map_id = std::move(s.MapID);
  os.zone_id = std::move(s.ZoneID);
  os.status = api::OperationalSpotStatus(std::move(s.Status));
  // The morning status decides for both halves: when it is empty neither is set, whatever PMStatus
  // holds, so the two appear together or not at all.
  if (!s.AMStatus.empty()) {
    os.am_status = api::OperationalSpotStatus(std::move(s.AMStatus));
    os.pm_status = api::OperationalSpotStatus(std::move(s.PMStatus));
  }
  if (!s.HoldID.empty()) os.hold_id = std::move(s.HoldID);
  // Copied whether or not there is a hold id, unlike the block's reason below, which goes out only
  // together with its block id.
  os.hold_expires_at = s.HoldExpiresAt;
  if (!s.BlockID.empty()) {
    os.block_id = std::move(s.BlockID);
    os.block_reason = std::move(s.BlockReason);
  }
  os.release_id = NonEmpty(s.ReleaseID);
  if (s.Booking) os.booking = BookingToAPI(std::move(*s.Booking));
  return os;
}

}  // namespace

// Shared by the availability answer and the day board. It takes the pool by const reference and
// copies, so the caller's record stays usable.
api::PoolAvailability PoolAvailabilityToAPI(const inventory::PoolAvailability& p) {
  api::PoolAvailability out;
  out.pool_id = p.PoolID;
  out.zone_id = p.ZoneID;
  out.component_code = p.ComponentCode;
  out.capacity = Int(p.Capacity);
  out.available = Int(p.Available);
  for (const auto& d : p.Days)
    out.days.push_back(api::PoolDay{Int(d.Available), Int(d.Capacity), d.Date, Int(d.Held), api::Slot(d.Slot),
                                    Int(d.Used)});
  return out;
}

// Uses up the result except for its pools, which are copied. When called through
// kAvailabilityWriter, Zones has to arrive empty: WithList looks for an empty list to fill with
// the zones already written.
api::AvailabilityResult AvailabilityToAPI(inventory::AvailabilityResult&& r) {
  api::AvailabilityResult out;
  out.from = r.From;
  out.to = r.To;
  out.slots = api::Slots(r.Slots.String());
  out.channel = api::Channel(std::move(r.Channel));
  // Left unset when no date is closed.
  if (!r.ClosedDates.empty()) out.closed_dates = std::move(r.ClosedDates);
  out.zones.reserve(r.Zones.size());
  for (auto& z : r.Zones) out.zones.push_back(ZoneToAPI(std::move(z)));
  for (const auto& p : r.Pools) out.pools.push_back(PoolAvailabilityToAPI(p));
  return out;
}

// Uses up the day's spots and pending assignments. When called through kDayWriter, Spots has to
// arrive empty, because WithList puts the separately written runs in that place; otherwise the
// spots are converted here.
api::OperationsDay OperationsDayToAPI(inventory::OperationsDay&& d) {
  api::OperationsDay out;
  out.date = d.Date;
  out.slot = api::Slots(d.Slot.String());
  out.closed = d.Closed;
  out.totals = TotalsToAPI(d.Totals);
  for (const auto& p : d.Pools) out.pools.push_back(PoolAvailabilityToAPI(p));
  out.spots.reserve(d.Spots.size());
  for (auto& s : d.Spots) out.spots.push_back(SpotToAPI(std::move(s)));
  for (auto& p : d.PendingAssignments) {
    api::PendingAssignment pa;
    pa.booking_id = std::move(p.BookingID);
    pa.line_id = std::move(p.LineID);
    pa.code = std::move(p.Code);
    pa.customer_display_name = std::move(p.CustomerDisplayName);
    pa.zone_id = std::move(p.ZoneID);
    pa.starts_on = p.StartsOn;
    pa.ends_on = p.EndsOn;
    pa.slots = api::Slots(p.Slots.String());
    if (p.Ticket) pa.ticket = TicketToAPI(*p.Ticket);
    out.pending_assignments.push_back(std::move(pa));
  }
  return out;
}

api::Planning PlanningToAPI(inventory::Planning&& p) {
  api::Planning out;
  out.from = p.From;
  out.to = p.To;
  out.days = std::move(p.Days);
  for (auto i : p.ClosedDays) out.closed_days.push_back(Int(i));
  out.spots.reserve(p.Spots.size());
  for (auto& s : p.Spots)
    out.spots.push_back(api::PlanningSpot{std::move(s.Label), std::move(s.MapID), TakeNonEmpty(s.RowLabel),
                                          std::move(s.SpotID), std::move(s.ZoneID)});
  out.entries.reserve(p.Entries.size());
  // Entries, like the spots above, are converted one for one in the service's order. Skipping or
  // sorting any would shift positions that the rows may refer to.
  for (auto& e : p.Entries) {
    api::PlanningEntry pe;
    pe.kind = api::PlanningEntryKind(std::move(e.Kind));
    pe.label = std::move(e.Label);
    pe.booking_id = TakeNonEmpty(e.BookingID);
    pe.hold_id = TakeNonEmpty(e.HoldID);
    pe.block_id = TakeNonEmpty(e.BlockID);
    pe.code = TakeNonEmpty(e.Code);
    // Status and channel are built only from non-empty text; an entry without them leaves both
    // fields unset.
    if (!e.Status.empty()) pe.status = api::BookingStatus(std::move(e.Status));
    if (!e.Channel.empty()) pe.channel = api::Channel(std::move(e.Channel));
    pe.balance_due = e.BalanceDue;
    out.entries.push_back(std::move(pe));
  }
  out.rows.reserve(p.Rows.size());
  // Rows carry numbers, not records: the spot, the entry and the bounds of a segment are passed on
  // as given, with no lookup or check here.
  for (const auto& r : p.Rows) {
    api::PlanningRow row;
    row.spot = Int(r.Spot);
    row.segments.reserve(r.Segments.size());
    for (const auto& s : r.Segments)
      row.segments.push_back(api::PlanningSegment{Int(s.Entry), Int(s.From), api::Slots(s.Slots.String()), Int(s.To)});
    out.rows.push_back(std::move(row));
  }
  return out;
}

api::SpotCalendar SpotCalendarToAPI(const inventory::SpotCalendar& c) {
  api::SpotCalendar out;
  out.spot_id = c.SpotID;
  out.label = c.Label;
  out.season_id = c.SeasonID;
  out.from = c.From;
  out.to = c.To;
  // One conversion for both halves of a day, so morning and afternoon treat a missing booking
  // alike: the id is absent but the status is still set.
  auto cell = [](const inventory::CalendarCell& x) {
    return api::SpotCalendarCell{NonEmpty(x.BookingID), api::SpotCalendarStatus(x.Status)};
  };
  out.days.reserve(c.Days.size());
  for (const auto& d : c.Days) out.days.push_back(api::SpotCalendarDay{cell(d.AM), d.Date, cell(d.PM)});
  for (const auto& b : c.Bookings)
    out.bookings.push_back(api::SpotCalendarBooking{b.BalanceDue, b.BookingID, b.Code, b.EndsOn, b.IsSeasonPass,
                                                    NonEmpty(b.OccupantLabel), b.StartsOn,
                                                    api::BookingStatus(b.Status)});
  return out;
}

// Serves the JSON form only; the printable page in GetLifeguardList is filled straight from the
// inventory record.
api::LifeguardList LifeguardToAPI(const inventory::Lifeguard& l) {
  api::LifeguardList out;
  out.date = l.Date;
  out.slot = api::Slots(l.Slot.String());
  out.totals = TotalsToAPI(l.Totals);
  for (const auto& r : l.Rows)
    out.rows.push_back(api::LifeguardRow{r.Arriving, r.BalanceDue, r.Departing, NonEmpty(r.GroupName),
                                         r.OccupantLabel, r.RowLabel, NonEmpty(r.SetupLabel), r.SpotID,
                                         r.SpotLabel});
  return out;
}

namespace {

// The text with the runs' elements in place of the empty list under key, written as the last list
// of that name in it: the members after it (ascending) hold no such list.
std::string WithList(const std::string& text, std::string_view key, const std::vector<std::string>& runs) {
  // Matches the encoder's compact form, with no space around the colon. A list that already has
  // elements does not match.
  const std::string empty = "\"" + std::string(key) + "\":[]";
  const auto at = text.rfind(empty);
  if (at == std::string::npos) throw std::logic_error("no list " + std::string(key) + " in the answer");
  // Position of the closing bracket. In {"spots":[]} the match starts at 1 and is 10 long, so open
  // is 10, the index of "]".
  const auto open = at + empty.size() - 1;
  // Upper bound for one allocation: each run is counted with a comma, although the first one
  // written needs none.
  std::size_t size = text.size();
  for (const auto& r : runs) size += r.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(text, 0, open);
  bool first = true;
  for (const auto& r : runs) {
    // An empty run must add nothing, not even a comma, or the list would hold two commas in a row
    // and no longer be valid JSON.
    if (r.empty()) continue;
    // The exchange yields true just once, for the first non-empty run. Runs A, "" and B therefore
    // give [A,B].
    if (!std::exchange(first, false)) out += ',';
    out += r;
  }
  // Appends from the closing bracket to the end. This relies on text being a std::string: for a
  // char pointer the same call would append the first open characters.
  out.append(text, open);
  return out;
}

// The large answers are written in parts side by side, then put together (Service::DayWriter).
const inventory::Service::DayWriter kDayWriter{
    .Spots =
        [](std::vector<inventory::OperationalSpot>&& run) {
          // The run's elements are written without enclosing brackets, since WithList sets them
          // inside the existing ones. It adds commas only between runs, so one writer has to serve
          // the whole run.
          std::string out;
          api::JSONWriter w(out, /*html_safe=*/true);
          for (auto& s : run) WriteJSON(w, SpotToAPI(std::move(s)));
          return out;
        },
    .Day = [](inventory::OperationsDay&& day,
              const std::vector<std::string>& runs) { return WithList(Encode(OperationsDayToAPI(std::move(day))), "spots", runs); },
};

// Each zone is written on its own, then Result encodes the rest and sets the zone texts in its
// "zones" list. The lambdas capture nothing, so parts written at the same time share no state
// through them.
const inventory::Service::AvailabilityWriter kAvailabilityWriter{
    .Zone = [](inventory::ZoneAvailability&& z) { return Encode(ZoneToAPI(std::move(z))); },
    .Result = [](inventory::AvailabilityResult&& res,
                 const std::vector<std::string>& zones) { return WithList(Encode(AvailabilityToAPI(std::move(res))), "zones", zones); },
};

}  // namespace

void OperationsHandlers::GetAvailability(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::GetAvailabilityParams params) {
  Run(w, r, Log.get(), [&] {
    // The service receives the writer and returns finished JSON text, so the handler never holds
    // the result record itself.
    auto text = Inventory->AvailabilityText(r.ctx, principalOf(r).get(), establishmentId, QueryFromAPI(params),
                                            kAvailabilityWriter);
    writeJSONText(w, 200, *text);
  });
}

void OperationsHandlers::GetOperationsDay(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::GetOperationsDayParams params) {
  Run(w, r, Log.get(), [&] {
    // A slot or map the request leaves out is passed as empty text.
    auto text = Inventory->OperationsDayText(
        r.ctx, principalOf(r).get(), establishmentId, params.Date, params.Slot ? params.Slot->Value() : "",
        params.MapId.value_or(""), kDayWriter);
    writeJSONText(w, 200, *text);
  });
}

void OperationsHandlers::GetPlanning(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::GetPlanningParams params) {
  Run(w, r, Log.get(), [&] {
    // The grid is encoded whole by a single callback, unlike availability and the day board, which
    // are put together from parts.
    auto text = Inventory->PlanningText(r.ctx, principalOf(r).get(), establishmentId, params.From, params.To,
                                        params.MapId.value_or(""), params.ZoneId.value_or(""),
                                        [](inventory::Planning&& grid) { return Encode(PlanningToAPI(std::move(grid))); });
    writeJSONText(w, 200, *text);
  });
}

void OperationsHandlers::GetLifeguardList(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::GetLifeguardListParams params) {
  Run(w, r, Log.get(), [&] {
    auto format = params.Format.value_or("");
    // A missing format and an empty one both mean JSON.
    if (format.empty()) format = "json";
    // Checked before the service is asked for anything, so a request for "pdf" fails without
    // computing a list.
    if (format != "json" && format != "html") throw configerr::Invalid("format", kBadFormat);
    const auto slot = params.Slot ? params.Slot->Value() : "";
    if (format == "json") {
      auto text = Inventory->LifeguardText(r.ctx, principalOf(r).get(), establishmentId, params.Date, slot,
                                           params.MapId.value_or(""),
                                           [](inventory::Lifeguard&& list) { return Encode(LifeguardToAPI(list)); });
      return writeJSONText(w, 200, *text);
    }
    // The printable page is in the reader's language: it is built for each.
    auto list = Inventory->LifeguardList(r.ctx, principalOf(r).get(), establishmentId, params.Date, slot,
                                         params.MapId.value_or(""));
    // May be null, hence the test before its locale is read below.
    auto p = principalOf(r);
    std::vector<printout::pages::LifeguardRow> rows;
    rows.reserve(list.Rows.size());
    for (const auto& x : list.Rows) {
      // Filled by position. Empty setup and group texts go to the page as they are, whereas the
      // JSON form leaves them out.
      rows.push_back({x.RowLabel, x.SpotLabel, x.OccupantLabel, x.SetupLabel, x.GroupName, x.Arriving, x.Departing,
                      x.BalanceDue});
    }
    const auto day = list.Date.String();
    // The page is rendered completely in memory first, so an exception while rendering comes
    // before writePrintable is called.
    std::ostringstream page;
    // The reader's own locale wins when there is a principal with one set; otherwise the list's
    // locale is used.
    printout::pages::RenderLifeguardList(page, p && !p->Locale.empty() ? p->Locale : list.Locale,
                                         list.EstablishmentName, day, list.Slot.String(), list.Totals.Occupied,
                                         list.Totals.Free, list.Totals.Arrivals, list.Totals.Departures, rows);
    writePrintable(w, "bagnini-" + day + ".html", page.str());
  });
}

}  // namespace velmora::http::admin
