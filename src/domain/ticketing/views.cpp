/*
 * Turns stored tickets into the views the desk shows, and sums up a day of them. Get, GetByCode
 * and List authorize first, read their tickets and pass them to LoadViews, which gathers the
 * related rows in bulk and joins them in memory. List then feeds the views of the whole day to
 * Summarize before it filters and pages them, so the totals do not depend on the page asked for.
 * All of it only reads.
 */
#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/ticketing/found.h"
#include "domain/ticketing/service.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/establishments.h"
#include "store/inventory_reads.h"

namespace velmora::ticketing {
namespace {

// Returns whatever fn returns, void included, so it wraps both the map-filling blocks below and
// the time zone read in List.
template <class F>
auto prefixed(std::string_view prefix, F&& fn) -> decltype(fn()) {
  return errors::Prefixed(prefix, [&] { return fn(); });
}

}  // namespace

// Packs and extras are loaded whole for the establishment, while zones, bookings, lines and spots
// are fetched by the ids collected on the way. The lines must be read before the spots, since they
// supply the spot ids. Related rows that are not found leave their members empty instead of
// failing the view.
std::vector<View> LoadViews(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            const std::vector<Ticket>& tickets) {
  if (tickets.empty()) return {};
  std::vector<std::string> zone_ids, booking_ids;
  for (const auto& t : tickets) {
    zone_ids.push_back(t.ZoneID);
    booking_ids.push_back(t.BookingID);
  }
  std::map<std::string, store::I18nText> packs, extras, zones;
  prefixed("ticketing: packs", [&] {
    for (auto& p : store::ListAllPacks(ctx, q, scope)) packs[p.ID] = std::move(p.Name);
  });
  prefixed("ticketing: extras", [&] {
    for (auto& e : store::ListAllExtras(ctx, q, scope)) extras[e.ID] = std::move(e.Name);
  });
  auto entry_types = store::EntryTypeNamesByPack(ctx, q, scope);
  prefixed("ticketing: zones", [&] {
    for (auto& z : store::InventoryZones(ctx, q, scope, zone_ids)) zones[z.ID] = std::move(z.Name);
  });
  std::map<std::string, store::Booking> bookings;
  // The key is built before the value, so the id is copied before the booking is moved from.
  for (auto& b : store::BookingsByIDs(ctx, q, scope, booking_ids)) bookings.emplace(b.ID, std::move(b));
  std::map<std::string, std::vector<store::BookingLine>> lines;
  std::vector<std::string> spot_ids;
  prefixed("ticketing: lines", [&] {
    for (auto& l : store::ListBookingLines(ctx, q, scope, booking_ids)) {
      // Taken before the push below moves the line away.
      if (l.SpotID) spot_ids.push_back(*l.SpotID);
      lines[l.BookingID].push_back(std::move(l));
    }
  });
  std::map<std::string, std::string> spot_labels;
  for (auto& s : store::BookingSpotsByIDs(ctx, q, scope, spot_ids)) spot_labels[s.ID] = std::move(s.Label);
  std::map<std::string, std::vector<store::BookingLineExtra>> line_extras;
  for (auto& e : store::BookingLineExtrasOf(ctx, q, scope, booking_ids)) line_extras[e.BookingID].push_back(std::move(e));

  std::vector<View> out;
  out.reserve(tickets.size());
  for (const auto& t : tickets) {
    View v;
    v.Ticket = t;
    v.State = StateOf(t);
    v.NumberLabel = NumberLabel(t.TicketNumber);
    if (auto z = zones.find(t.ZoneID); z != zones.end()) v.ZoneName = z->second;
    if (auto b = bookings.find(t.BookingID); b != bookings.end()) {
      v.BookingCode = b->second.Code;
      v.Slots = b->second.Slots.String();
      v.Formula = b->second.Formula;
      try {
        if (!b->second.PriceSnapshot.Empty()) {
          // Parsing throws before v.VAT is assigned, so a bad snapshot costs only the VAT; code,
          // slots and formula are already set.
          auto breakdown = nlohmann::json::parse(b->second.PriceSnapshot.Text()).get<pricing::PriceBreakdown>();
          v.VAT = std::move(breakdown.VAT);
        }
      } catch (...) {
        // No readable snapshot: the ticket shows no VAT and adds none to the day.
      }
    }
    auto& own = lines[t.BookingID];
    // Rows with equal SortOrder keep the order they were read in. For a sale the first line
    // decides the pack and spot shown.
    std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.SortOrder < b.SortOrder; });
    if (t.Kind == "entry") {
      for (const auto& l : own) {
        // Starts with the pack's name and no id; an entry type sold with that pack then replaces
        // both.
        ViewItem item{"", packs[l.PackID], l.Quantity, l.LineTotal};
        if (auto et = entry_types.find(l.PackID); et != entry_types.end()) {
          item.ID = et->second.ID;
          item.Name = et->second.Name;
        }
        v.EntryItems.push_back(std::move(item));
      }
    } else if (!own.empty()) {
      v.PackID = own.front().PackID;
      v.PackName = packs[v.PackID];
      // A ticket still waiting for assignment shows no spot, even when its line already has one.
      if (own.front().SpotID && !t.NeedsAssignment) {
        v.SpotID = *own.front().SpotID;
        v.SpotLabel = spot_labels[v.SpotID];
      }
    }
    for (const auto& e : line_extras[t.BookingID]) v.Extras.push_back({e.ExtraID, extras[e.ExtraID], e.Quantity, e.Total});
    out.push_back(std::move(v));
  }
  return out;
}

// Works on views rather than tickets because the VAT comes from the booking's snapshot. VAT lines
// of the same rate merge into one: taxes of 180 and 90 at rate 22 give a single line with 270.
Summary Summarize(const std::vector<View>& views) {
  Summary s;
  std::map<std::string, MethodTotal> methods;
  for (const auto& v : views) {
    const auto& t = v.Ticket;
    // A voided ticket adds to Voided alone: no amount, payment method or VAT of it reaches the
    // totals, and Issued leaves it out.
    if (t.Status == "voided") {
      ++s.Voided;
      continue;
    }
    ++s.Issued;
    if (t.NeedsAssignment) ++s.Unassigned;
    if (t.EnteredAt) ++s.Entered;
    s.Total += t.TotalAmount;
    auto& m = methods[t.PaymentMethod];
    m.Method = t.PaymentMethod;
    ++m.Count;
    m.Amount += t.TotalAmount;
    for (const auto& line : v.VAT) {
      auto same = std::find_if(s.VAT.begin(), s.VAT.end(), [&](const auto& x) { return x.Rate.Cmp(line.Rate) == 0; });
      if (same == s.VAT.end()) {
        s.VAT.push_back(line);
      } else {
        same->Taxable += line.Taxable;
        same->Tax += line.Tax;
      }
    }
  }
  // The map iterates by key, which gives the ascending order by method without a sort.
  for (auto& [_, m] : methods) s.ByMethod.push_back(std::move(m));
  std::stable_sort(s.VAT.begin(), s.VAT.end(), [](const auto& a, const auto& b) { return a.Rate.Cmp(b.Rate) > 0; });
  return s;
}

View Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view id) const {
  auto scope = authorize(ctx, p, establishment, {"bookings.read"});
  // A missing row surfaces as ErrTicketNotFound. Taking front() below is sound because one ticket
  // in gives one view out.
  auto t = ticketFound([&] { return store::GetTicket(ctx, *deps_.DB, scope, id); });
  return LoadViews(ctx, *deps_.DB, scope, {t}).front();
}

View Service::GetByCode(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view code) const {
  auto scope = authorize(ctx, p, establishment, {"bookings.read"});
  const auto normal = NormalizeCode(code);
  auto t = ticketFound([&] {
    // A miss on the token comes back empty instead of throwing, which lets the booking code be
    // tried next. Only a miss on both reaches the caller as not found.
    if (auto byToken = store::IfFound([&] { return store::GetTicketByGateToken(ctx, *deps_.DB, scope, normal); })) {
      return std::move(*byToken);
    }
    return store::GetTicketByBookingCode(ctx, *deps_.DB, scope, normal);
  });
  return LoadViews(ctx, *deps_.DB, scope, {t}).front();
}

List Service::List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   const ListInput& in) const {
  auto scope = authorize(ctx, p, establishment, {"bookings.read"});
  if (in.Date == calendar::Date{}) throw configerr::Invalid("date", "Campo obbligatorio.");
  std::int64_t after = 0;
  if (!in.Cursor.empty()) {
    // The whole cursor must be a number: "12x" stops before the end, "-1" parses but is negative,
    // and an overflowing value sets ec. All three are refused.
    auto [end, ec] = std::from_chars(in.Cursor.data(), in.Cursor.data() + in.Cursor.size(), after);
    if (ec != std::errc{} || end != in.Cursor.data() + in.Cursor.size() || after < 0)
      throw configerr::Invalid("cursor", "Cursore non valido.");
  }
  const int limit = in.Limit == 0 ? 50 : std::min(in.Limit, 500);
  auto views = LoadViews(ctx, *deps_.DB, scope, store::ListDayTickets(ctx, *deps_.DB, scope, in.Date, "", "", false));
  ticketing::List out;
  out.TimeZone = prefixed("ticketing: establishment", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope).Timezone; });
  // Must run before the loop below, which moves views out of the vector.
  out.Summary = Summarize(views);
  for (auto& v : views) {
    const auto& t = v.Ticket;
    // Skipping up to the cursor and stopping at a full page work only while the day's tickets come
    // in ascending number.
    if (t.TicketNumber <= after || (!in.State.empty() && v.State != in.State) ||
        (!in.Kind.empty() && t.Kind != in.Kind) || (!in.ZoneID.empty() && t.ZoneID != in.ZoneID))
      continue;
    // The cursor is set only when one more matching ticket turns up after the page is full, so a
    // last page that is exactly full has none. With limit 2 and tickets 1 to 5, ticket 3 triggers
    // it and the cursor is "2", the last number shown.
    if (limit > 0 && out.Items.size() == static_cast<std::size_t>(limit)) {
      out.NextCursor = std::to_string(out.Items.back().Ticket.TicketNumber);
      break;
    }
    out.Items.push_back(std::move(v));
  }
  return out;
}

}  // namespace velmora::ticketing
