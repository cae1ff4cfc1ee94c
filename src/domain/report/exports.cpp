// The four list exports: whole registers of an establishment as rows for a spreadsheet, read in
// keyset batches so that a list of any length streams with one batch in memory.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "domain/report/service.h"
#include "store/balance.h"
#include "store/reports.h"

namespace velmora::report {
namespace {

// Streams one of four registers of an establishment into a row sink. PrepareList checks the
// request and returns a ListExport that remembers the choices; Write later picks the list, sends
// the header and pulls batches from the store, turning each record into a row at once. Keeping the
// two steps apart lets bad input fail before any output is produced. The sink is not flushed here,
// which remains the caller's task.
constexpr std::array<std::string_view, 4> kListKinds = {"customers", "bookings", "season-passes", "payments"};
// Customers carrying this tag are left out of the customer list.
constexpr std::string_view kPlaceholderTag = "_online_placeholder";

std::string yesNo(bool v) { return v ? "Sì" : "No"; }

std::string createdDay(Instant t, const calendar::Zone& tz) { return dayLabel(calendar::In(t, tz)); }

// The amount due depends on the booking's status as well as on the total, what was paid and the
// partner's part.
money::Cents balance(const store::ExportBooking& b) {
  return store::BalanceDueOf(b.Status, b.TotalAmount, b.PaidAmount, b.PartnerAmount);
}

// Reads batches after the last id seen until one comes back short; skipped rows count too.
template <class Fetch, class Each>
void batches(Fetch&& fetch, Each&& each) {
  std::string after;
  for (;;) {
    auto rows = fetch(after);
    for (const auto& r : rows) each(r);
    // A short batch means the end. If the list is an exact multiple of the batch size, one more
    // fetch returns nothing and stops here, before back() would be called on an empty result.
    if (rows.size() < static_cast<std::size_t>(kExportBatch)) return;
    after = rows.back().ID;
  }
}

}  // namespace

ListExport Service::PrepareList(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view kind, std::optional<calendar::Date> from,
                                std::optional<calendar::Date> to) const {
  if (std::find(kListKinds.begin(), kListKinds.end(), kind) == kListKinds.end()) {
    throw configerr::Invalid("list", "Elenco sconosciuto.");
  }
  // The span is limited only when both ends are given; a missing end leaves the range open on that
  // side.
  if (from && to) {
    if (to->Before(*from)) throw configerr::Invalid("to", "La data finale precede quella iniziale.");
    // DaysUntil counts the steps between the dates, so a span of exactly kMaxExportSpanDays still
    // passes.
    if (from->DaysUntil(*to) > kMaxExportSpanDays) {
      throw configerr::Invalid("to", "Il periodo può durare al massimo due anni.");
    }
  }
  auto e = open(ctx, p, establishment);
  ListExport x;
  // A plain pointer to this service, which must outlive the ListExport because Write reads the
  // database through it.
  x.s_ = this;
  x.es_ = e.es;
  x.kind_ = std::string(kind);
  x.from_ = from;
  x.to_ = to;
  x.tz_ = e.loc;
  return x;
}

// Payments is the fall-through, which relies on PrepareList having rejected unknown kinds.
void ListExport::Write(const Context& ctx, RowSink& sink) const {
  if (kind_ == "customers") return customers(ctx, sink);
  if (kind_ == "bookings") return bookings(ctx, sink, false);
  if (kind_ == "season-passes") return bookings(ctx, sink, true);
  payments(ctx, sink);
}

// Takes the whole register: the from and to dates are not applied to customers.
void ListExport::customers(const Context& ctx, RowSink& sink) const {
  auto& db = *s_->deps_.DB;
  sink.Row({"Cliente", "Lingua", "Etichette", "Consenso marketing", "Cliente dal"});
  batches([&](const std::string& after) { return store::ExportCustomersBatch(ctx, db, es_, kExportBatch, after); },
          [&](const store::ExportCustomer& c) {
            // Leaves only this callback, so the customer is skipped and the batch goes on.
            if (std::find(c.Tags.begin(), c.Tags.end(), kPlaceholderTag) != c.Tags.end()) return;
            // Anonymised customers keep their row, but their tags are blanked, consent reads "No"
            // and displayName replaces the name.
            bool anonymised = c.AnonymizedAt.has_value();
            sink.Row({text(displayName(c.FirstName, c.LastName, c.AnonymizedAt)), c.Locale,
                      anonymised ? std::string() : text(fmt::to_string(fmt::join(c.Tags, ", "))),
                      yesNo(c.MarketingConsent && !anonymised), createdDay(c.CreatedAt, tz_)});
          });
}

void ListExport::bookings(const Context& ctx, RowSink& sink, bool passes) const {
  auto& db = *s_->deps_.DB;
  if (passes) {
    sink.Row({"Codice", "Cliente", "Postazione", "Stato", "Dal", "Al", "Fascia", "Totale", "Pagato", "Saldo",
              "Creato il"});
  } else {
    sink.Row({"Codice", "Cliente", "Stato", "Canale", "Dal", "Al", "Fascia", "Formula", "Abbonamento", "Totale",
              "Pagato", "Saldo", "Creata il"});
  }
  // Shared by the two callbacks below: each fetch replaces it with the spots of its own batch
  // before the rows of that batch are visited, so it never grows with the length of the list.
  std::map<std::string, std::string> spots;
  batches(
      [&](const std::string& after) {
        auto rows = store::ExportBookingsBatch(ctx, db, es_, from_, to_, passes, after, kExportBatch);
        if (passes) {
          std::vector<std::string> ids;
          ids.reserve(rows.size());
          for (const auto& b : rows) ids.push_back(b.ID);
          spots = store::ExportPassSpots(ctx, db, es_, ids);
        }
        return rows;
      },
      [&](const store::ExportBooking& b) {
        auto name = text(displayName(b.FirstName, b.LastName, b.AnonymizedAt));
        if (passes) {
          auto spot = spots.find(b.ID);
          // A pass without a spot gets an empty cell, which keeps the later columns in place.
          sink.Row({text(b.Code), std::move(name), spot == spots.end() ? std::string() : text(spot->second),
                    statusLabels(b.Status), dayLabel(b.StartsOn), dayLabel(b.EndsOn), requestSlotsLabels(b.Slots),
                    FormatEuro(b.TotalAmount), FormatEuro(b.PaidAmount),
                    FormatEuro(balance(b)), createdDay(b.CreatedAt, tz_)});
          return;
        }
        sink.Row({text(b.Code), std::move(name), statusLabels(b.Status), channelLabels(b.Channel),
                  dayLabel(b.StartsOn), dayLabel(b.EndsOn), requestSlotsLabels(b.Slots), formulaLabels(b.Formula),
                  yesNo(b.IsSeasonPass), FormatEuro(b.TotalAmount), FormatEuro(b.PaidAmount),
                  FormatEuro(balance(b)), createdDay(b.CreatedAt, tz_)});
      });
}

void ListExport::payments(const Context& ctx, RowSink& sink) const {
  auto& db = *s_->deps_.DB;
  sink.Row({"Data", "Prenotazione", "Movimento", "Metodo", "Provider", "Stato", "Importo"});
  batches(
      [&](const std::string& after) {
        return store::ExportPaymentsBatch(ctx, db, es_, from_, to_, after, kExportBatch);
      },
      [&](const store::ExportPayment& p) {
        // Refunds are shown as negative amounts, 2500 printing as "-25,00", so that the column can
        // be summed to the net figure. The amount skips text(), which would put an apostrophe
        // before the minus sign.
        sink.Row({dayLabel(p.BusinessDate), p.BookingCode ? text(*p.BookingCode) : std::string(),
                  directionLabels(p.Direction), methodLabels(p.Method), text(p.Provider),
                  paymentStatusLabels(p.Status), FormatEuro(p.Direction == "refund" ? -p.Amount : p.Amount)});
      });
}

}  // namespace velmora::report
