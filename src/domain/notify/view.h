#pragma once
// The booking as e-mails show it (variables, summary rows, policy lines, fingerprint), its
// calendar file and its QR code.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/notify/texts.h"
#include "store/bookings.h"
#include "store/catalog.h"
#include "store/customers.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/mapping.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::notify {

// ---- calendar files ----

struct ClockTime {
  int Hour = 0;
  int Minute = 0;
};

struct ICSEvent {
  std::string UID;
  std::string Summary;
  std::string Description;
  std::string Location;
  std::string URL;
  std::string OrganizerName;
  std::string OrganizerEmail;  // none: no organizer written
  calendar::Date From;
  calendar::Date To;  // inclusive
  std::optional<ClockTime> StartTime;
  std::optional<ClockTime> EndTime;
  std::optional<calendar::Zone> TZ;
  Instant Stamp{};
  int Sequence = 0;
  bool Cancelled = false;
};

struct ICSCalendar {
  std::string Name;
  std::vector<ICSEvent> Events;
  // CRLF lines folded at 75 octets; never fails.
  std::string Bytes() const;
};

std::string EscapeICSText(std::string_view text);
std::string FoldICSLine(std::string_view line);

// ---- QR codes ----

// (image bytes, content type); format "svg", "png" or empty for SVG. ErrQR for a text of 0 or
// more than 256 bytes and for other formats.
std::pair<std::string, std::string> RenderQR(std::string_view text, std::string_view format);

// ---- the booking view ----

struct bookingData {
  store::Establishment Est;
  store::Booking Booking;
  store::Customer Customer;
  std::vector<store::BookingLine> Lines;
  std::map<std::string, store::Zone> Zones;
  std::map<std::string, store::Pack> Packs;
  std::vector<store::BookingLineExtra> Extras;
  std::map<std::string, store::Extra> ExtraDef;
  std::vector<std::string> Spots;
  // What came back of the payments: to the payment method (of which through the card provider),
  // and as the customer's credit.
  money::Cents Refunded = 0;
  money::Cents RefundedOnline = 0;
  money::Cents Credited = 0;
  // The partner paying a share of the booking, shown beside that share.
  std::string PartnerName;

  std::string messageLocale() const;
};

struct contentOptions {
  bool ShowQR = false;
  bool ICSNote = false;
  std::string LinkURL;
  Instant LinkExpiresAt{};
  bool Policy = false;
  bool Manager = false;
  bool Balance = false;
  std::map<std::string, std::string> Vars;
};

// What came back to the customer (Refunded, Credited) and the partner's name are read only for a
// content that shows them: the event sink, which only compares fingerprints, goes without.
enum class MoneyBack { Read, Skipped };
bookingData loadBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        std::string_view booking_id, MoneyBack money_back = MoneyBack::Read);
std::string i18nText(const store::I18nText& text, std::string_view locale, std::string_view fallback);
mailContent bookingContent(const catalog& c, const bookingData& d, const contentOptions& opts);
std::vector<std::string> policyLines(const catalog& c, std::string_view snapshot_json);
// Where the money of a refund went, by the "method" of the message payload: handed back in cash
// at the desk, on its way by bank transfer, back to the card or other way it was paid, or to the
// customer's credit ("settlement" "credit").
std::string refundNote(const catalog& c, const nlohmann::json& payload, std::string_view establishment);
// Whether the refund of this payload was settled as the customer's credit.
bool settledAsCredit(const nlohmann::json& payload);
// The built-in refund e-mail as the announcement of a credit: its preheader and heading, and the
// subject and opening of its texts.
void announceCredit(const catalog& c, mailTemplate& tpl);
void announceCredit(const catalog& c, Texts& texts);
// The money of a refused request, in a block of its own: what goes back to the card (all that is
// still on the booking, and what the provider gave back) and what became the customer's credit;
// empty when nothing was paid.
std::string rejectedMoneyNotice(const catalog& c, const bookingData& d);
// The built-in closing of a rejection promises the money back: where the money block tells what
// happens to it, that closing keeps only its invitation. An establishment's own closing stays.
void closeAfterMoney(const catalog& c, std::string_view kind, const mailContent& content, Texts& texts);
std::vector<std::string> establishmentContacts(const store::Establishment& est);
std::string formatAddress(const store::Address& a);
std::vector<std::string> nonEmpty(const std::vector<std::string>& texts);
std::string firstNonEmpty(const std::vector<std::string>& texts);
std::string capitalize(std::string_view text);
std::string icsHost(std::string_view base_url);
ICSCalendar bookingICS(const catalog& c, const bookingData& d, std::string_view base_url, std::string_view event_url,
                       Instant stamp);
// 32 lower-case hex digits.
std::string bookingFingerprint(const bookingData& d);

}  // namespace velmora::notify
