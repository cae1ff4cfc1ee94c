/*
 * Issues tickets and holds the small rules the rest of ticketing shares: the state of a ticket,
 * its number label, the clean form of a code, the gate token and the establishment's current day.
 * Issue checks its input, takes the day's next number, inserts the ticket and writes the audit
 * entry, all through the caller's transaction. The service keeps its dependencies in one struct,
 * and WithDB gives a copy that reads from another querier.
 */
#include "domain/ticketing/service.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "calendar/zone.h"
#include "core/text.h"
#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"

namespace velmora::ticketing {

// The order decides: voided hides an earlier entry, and an entry ticket is settled before
// assignment is looked at.
State StateOf(const Ticket& t) {
  if (t.Status == "voided") return "voided";
  if (t.EnteredAt) return "entered";
  if (t.Kind == "entry") return "issued";
  if (t.NeedsAssignment) return "unassigned";
  return "assigned";
}

std::string NumberLabel(std::int64_t number) { return fmt::format("#{:03d}", number); }

std::string NormalizeCode(std::string_view code) {
  auto s = TrimSpace(code);
  // Accepts a full address as well as a bare code by keeping what follows the last slash. The
  // second trim removes blanks next to that slash.
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  return ToUpperASCII(TrimSpace(s));
}

std::string NewGateToken() {
  std::array<unsigned char, 16> raw{};
  errors::Prefixed("ticketing: gate token", [&] { RandomBytes(raw.data(), raw.size()); });
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve(26);
  unsigned buffer = 0;
  int bits = 0;
  for (auto byte : raw) {
    // Used bits are not cleared: they move up and out of the unsigned value, and the mask of 31
    // ignores them. At most 4 bits wait here, so no more than 12 are in use.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 16 bytes are 128 bits: 25 groups of five and 3 bits left over. Those are filled up with two
  // zero bits and give the 26th character.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

calendar::Date Today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const clock::Clock& clock) {
  store::Establishment e =
      errors::Prefixed("ticketing: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  auto zone = calendar::LoadZone(e.Timezone);
  if (!zone) throw errors::Error(fmt::format("ticketing: timezone \"{}\": calendar: unknown time zone", e.Timezone));
  return calendar::In(clock.Now(), *zone);
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

// The copy holds a bare pointer, so db must outlive it. The original service keeps its own
// querier.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

namespace {

// Gives an ID only for a principal of the user kind; for others, or for none, the ticket has no
// creator.
std::optional<std::string> userIDOf(const auth::Principal* p) {
  if (p == nullptr || p->Kind != auth::KindUser || p->UserID.empty()) return std::nullopt;
  return p->UserID;
}

}  // namespace

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment,
                                             std::initializer_list<std::string_view> permissions) const {
  return auth::AuthorizeAll(ctx, *deps_.DB, p, establishment, permissions);
}

// Writes through the caller's querier, so inside a transaction the entry stands or falls with the
// change it describes. The three common keys are set last and replace equal ones in changes.
void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     std::string_view action, const Ticket& t, const store::EstablishmentScope& scope,
                     nlohmann::json changes) const {
  if (!changes.is_object()) changes = nlohmann::json::object();
  changes["ticket_date"] = t.TicketDate.String();
  changes["ticket_number"] = t.TicketNumber;
  changes["booking_id"] = t.BookingID;
  errors::Prefixed("ticketing: audit", [&] {
    deps_.Audit->Record(ctx, q,
                        audit::Entry{scope.ID(), p ? auth::AuditActor(p, ip) : audit::Actor{}, std::string(action),
                                     "ticket", t.ID, std::move(changes)});
  });
}

// Call it inside a transaction: a later failure then gives the number back. The checks come first,
// so refused input takes none.
Ticket Service::Issue(const Context& ctx, store::Querier& tx, const auth::Principal* p, std::string_view ip,
                      const store::EstablishmentScope& scope, const IssueInput& in) const {
  if (in.BookingID.empty() || in.ZoneID.empty() || in.Date == calendar::Date{})
    throw errors::Error("ticketing: issue: booking, zone and date are required");
  if (in.Kind != "sale" && in.Kind != "entry")
    throw errors::Error(fmt::format("ticketing: issue: unknown kind \"{}\"", in.Kind));
  if (in.PaymentMethod != "cash" && in.PaymentMethod != "card")
    throw errors::Error(fmt::format("ticketing: issue: unknown payment method \"{}\"", in.PaymentMethod));
  if (in.Kind == "entry" && in.NeedsAssignment)
    throw errors::Error("ticketing: issue: entry tickets are never assigned");
  // One reading of the clock serves the number and both timestamps, so they agree.
  const auto at = deps_.Clock->Now();
  Ticket t;
  // Drawn before the number, so a failing random source stops the issue before the day's count is
  // touched.
  t.GateToken = NewGateToken();
  t.TicketNumber = store::NextTicketNumber(ctx, tx, scope, in.Date, at);
  t.ID = NewUUIDv7();
  t.BookingID = in.BookingID;
  t.TicketDate = in.Date;
  t.Kind = in.Kind;
  t.Status = "valid";
  t.ZoneID = in.ZoneID;
  t.NeedsAssignment = in.NeedsAssignment;
  t.ProvisionalSpotID = in.ProvisionalSpotID;
  t.HolderName = std::string(TrimSpace(in.HolderName));
  t.TotalAmount = in.TotalAmount;
  t.PaymentMethod = in.PaymentMethod;
  t.PaymentID = in.PaymentID;
  t.CashSessionID = in.CashSessionID;
  t.CreatedByUserID = userIDOf(p);
  t.Version = 1;
  t.CreatedAt = at;
  t.UpdatedAt = at;
  try {
    store::InsertTicket(ctx, tx, scope, t);
  } catch (...) {
    // Every unique violation becomes this error, so a second ticket for a booking is reported the
    // same way as a number already taken.
    if (store::IsUniqueViolation(std::current_exception())) throw ErrTicketNumberConflict;
    throw;
  }
  nlohmann::json changes{{"kind", t.Kind},
                         {"zone_id", t.ZoneID},
                         {"needs_assignment", t.NeedsAssignment},
                         {"total_amount", t.TotalAmount},
                         {"payment_method", t.PaymentMethod}};
  // The key is left out when no spot is set, instead of being stored as null.
  if (t.ProvisionalSpotID) changes["provisional_spot_id"] = *t.ProvisionalSpotID;
  record(ctx, tx, p, ip, "ticket.issued", t, scope, std::move(changes));
  return t;
}

}  // namespace velmora::ticketing
