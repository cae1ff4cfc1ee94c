#pragma once
// Tickets of the desk's quick sales: issued inside the sale's transaction with the day's next
// number and a random gate token, shown with their booking's data, listed by day, admitted once
// at the gate, voided through the booking's cancellation.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/booking/service.h"
#include "domain/pricing/breakdown.h"
#include "domain/ticketing/errors.h"
#include "money/money.h"
#include "store/daily_sales.h"
#include "store/db.h"
#include "store/scope.h"
#include "store/tickets.h"
#include "store/types.h"

namespace velmora::ticketing {

using store::Ticket;

// The booking operations voiding needs, answered by the booking service.
class Bookings {
 public:
  virtual ~Bookings() = default;
  virtual booking::CancelResult Cancel(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view booking_id, booking::CancelInput in) = 0;
};

// The booking service as the port.
std::shared_ptr<Bookings> BookingPort(booking::Service svc);

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;  // none: a discarding logger
  std::shared_ptr<ticketing::Bookings> Bookings;  // may be absent: no voiding then
  // The booking service working inside the given transaction; absent with Bookings.
  std::function<std::shared_ptr<ticketing::Bookings>(store::Querier*)> BookingsIn;
};

struct IssueInput {
  std::string BookingID;
  calendar::Date Date;
  std::string Kind;  // "sale" or "entry"
  std::string ZoneID;
  bool NeedsAssignment = false;
  std::optional<std::string> ProvisionalSpotID;
  std::string HolderName;
  money::Cents TotalAmount = 0;
  std::string PaymentMethod;  // "cash" or "card"
  std::optional<std::string> PaymentID;
  std::optional<std::string> CashSessionID;
};

// "voided", "entered", "issued" (entry), "unassigned" or "assigned"; derived, never stored.
using State = std::string;

struct ViewItem {
  std::string ID;  // the extra's or the entry ticket type's id; empty when no type matches
  store::I18nText Name;
  int Quantity = 0;
  money::Cents Total = 0;
};

struct View {
  store::Ticket Ticket;
  ticketing::State State;
  std::string NumberLabel;
  std::string BookingCode;
  store::I18nText ZoneName;
  std::string SpotID;
  std::string SpotLabel;
  std::string Slots;
  std::string Formula;
  std::string PackID;
  store::I18nText PackName;
  std::vector<ViewItem> Extras;
  std::vector<ViewItem> EntryItems;
  std::vector<pricing::VATBreakdown> VAT;
};

struct ListInput {
  calendar::Date Date;  // required
  ticketing::State State;  // empty: every state
  std::string Kind;
  std::string ZoneID;
  std::string Cursor;  // the day number of the previous page's last ticket
  int Limit = 0;       // 0: 50; above 500: 500; negative: no limit
};

struct MethodTotal {
  std::string Method;
  std::int64_t Count = 0;
  money::Cents Amount = 0;
};

struct Summary {
  std::int64_t Issued = 0;
  std::int64_t Voided = 0;
  std::int64_t Unassigned = 0;
  std::int64_t Entered = 0;
  money::Cents Total = 0;
  std::vector<MethodTotal> ByMethod;         // by method ascending
  std::vector<pricing::VATBreakdown> VAT;    // by rate descending
};

struct List {
  std::vector<View> Items;
  ticketing::Summary Summary;
  std::string NextCursor;  // empty on the last page
  std::string TimeZone;    // the establishment's, for showing the tickets' hours
};

// "admitted", "already_entered", "wrong_date" or "voided", always with the ticket.
struct GateResult {
  std::string Outcome;
  ticketing::View View;
};

struct VoidInput {
  std::string Reason;
  std::string Refund;  // "refund" (also when empty), "credit" or "none"
  std::optional<std::int64_t> ExpectedVersion;
};

State StateOf(const Ticket& t);
// "#001", "#042", "#1000".
std::string NumberLabel(std::int64_t number);
Summary Summarize(const std::vector<View>& views);
// Trimmed, the part after the last "/", trimmed again, upper case.
std::string NormalizeCode(std::string_view code);
// 16 bytes of the secure random source in unpadded base32 (A-Z, 2-7): 26 characters.
std::string NewGateToken();
// The day a ticket sold now belongs to, in the establishment's time zone.
calendar::Date Today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const clock::Clock& clock);
// Views with their booking's data, one per ticket in the same order; a fixed number of reads.
std::vector<View> LoadViews(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            const std::vector<Ticket>& tickets);

// entry ticket types
struct EntryTypeInput {
  std::string Code;
  store::I18nText Name;
  std::optional<store::I18nText> Description;
  std::string PackID;
  std::string ZoneID;
  int SortOrder = 0;
  bool Active = true;
};

// Absent members keep their stored value; a name or description replaces the whole map.
struct EntryTypePatch {
  std::optional<store::I18nText> Name;
  std::optional<store::I18nText> Description;
  std::optional<std::string> PackID;
  std::optional<std::string> ZoneID;
  std::optional<int> SortOrder;
  std::optional<bool> Active;
  std::optional<std::int64_t> ExpectedVersion;
};

// printing
struct PrintEstablishment {
  std::string Name;
  std::string LegalName;  // the organisation's name
  std::string VATNumber;
  std::string Address;
  std::string LogoURL;
};

struct PrintData {
  std::string Format;  // "thermal_80", "thermal_58", "a4" or "a5"
  ticketing::View View;
  PrintEstablishment Establishment;
  std::string QRPayload;  // the gate token
  bool Reprint = false;
  std::string FooterText;
  Instant IssuedAt{};
};

// The ticket as the receipt printer renders it.
struct DocHeader {
  std::string Name;
  std::string Address;
  std::string VATNumber;
  std::string Phone;
};
struct DocLine {
  std::string Label;
  int Quantity = 0;
  money::Cents Amount = 0;
};
struct DocVATLine {
  std::int64_t RateBP = 0;
  money::Cents Taxable = 0;
  money::Cents Tax = 0;
};
struct TicketDoc {
  DocHeader Header;  // left empty: the printer puts the establishment's in
  std::string Number;
  bool Entry = false;
  bool Reprint = false;
  bool Voided = false;
  calendar::Date Date;
  Instant IssuedAt{};
  std::string Location;  // left empty: the printer puts the time zone in
  std::string Zone;
  std::string Spot;
  std::string Holder;
  std::string Formula;
  std::string Pack;
  money::Cents PackAmount = 0;
  std::vector<DocLine> Extras;
  money::Cents Total = 0;
  std::vector<DocVATLine> VAT;
  std::string PaymentMethod;
  std::string BookingCode;
  std::string QRPayload;
  std::string Notes;
};
struct PrintableDoc {
  TicketDoc Doc;
  bool OpenDrawer = false;
};

// The text for the locale, else the Italian one, else any non-empty one.
std::string Localized(const store::I18nText& text, std::string_view locale);
// Labels in the locale's language (it, en, de, fr; Italian otherwise); unknown codes as they are.
std::string MethodLabel(std::string_view locale, std::string_view method);
std::string SlotsLabel(std::string_view locale, std::string_view slots);
// "Via Roma 1, 47921 Rimini (RN)"; the country is not printed.
std::string FormatAddress(const store::Address& a);

class Service {
 public:
  explicit Service(Deps deps);
  Service WithDB(store::Querier* db) const;

  // The last step of a sale, on the sale's open transaction: takes the day's next number (given
  // back when the transaction rolls back), a gate token, inserts the ticket and audits it. No
  // permission check: the sale checked its own. A taken number, booking or token is
  // ErrTicketNumberConflict. ip is the client address for the audit row.
  Ticket Issue(const Context& ctx, store::Querier& tx, const auth::Principal* p, std::string_view ip,
               const store::EstablishmentScope& scope, const IssueInput& in) const;

  View Get(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id) const;
  // A scanned gate token (or link ending in one), else a booking code.
  View GetByCode(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                 std::string_view code) const;
  ticketing::List List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       const ListInput& in) const;

  // Admits an entry ticket once; refusals are outcomes, not errors.
  GateResult CheckIn(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                     std::string_view code, bool manual) const;

  View Void(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
            std::string_view id, const VoidInput& in) const;

  // entry ticket types: reads need "bookings.read", changes "establishment.configure"
  std::vector<store::EntryTicketType> ListEntryTypes(const Context& ctx, const auth::Principal* p,
                                                     std::string_view establishment) const;
  store::EntryTicketType GetEntryType(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view id) const;
  store::EntryTicketType CreateEntryType(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                         std::string_view establishment, EntryTypeInput in) const;
  store::EntryTicketType UpdateEntryType(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                         std::string_view establishment, std::string_view id,
                                         const EntryTypePatch& patch) const;
  // Only while no booking line uses the type's pack; a sold type is deactivated instead.
  void DeleteEntryType(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, std::string_view id) const;

  // printing: the format may be empty (the day-sale settings' format, else "thermal_80").
  PrintData Print(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id,
                  std::string_view format) const;
  // Counts the copy and audits it.
  PrintData Reprint(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                    std::string_view id, std::string_view format) const;
  // For the print queue, which checked its own permission; the store's not-found passes up.
  PrintableDoc PrintableTicket(const Context& ctx, const store::EstablishmentScope& scope, std::string_view id) const;

 private:
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::initializer_list<std::string_view> permissions) const;
  void record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
              std::string_view action, const Ticket& t, const store::EstablishmentScope& scope,
              nlohmann::json changes) const;

  PrintData printData(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, const Ticket& t,
                      std::string_view format, bool reprint) const;

  Deps deps_;
};

}  // namespace velmora::ticketing
