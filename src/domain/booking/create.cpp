#include <algorithm>
#include <chrono>
#include <tuple>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/booking/change.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/groups.h"
#include "domain/booking/service.h"
#include "domain/booking/split.h"
#include "errors/prefixed.h"
#include "store/booking_core.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/holds.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/errors.h"
#include "store/pricing_rules.h"
#include "store/reference.h"

namespace velmora::booking {

namespace {

constexpr Duration kMaxHoldTTL = std::chrono::hours(24);
constexpr std::int64_t kMaxStayDays = 366;

}  // namespace

// What a creation reads and decides before it writes: on the pool for a desk creation, so the
// writer gate is held only for the writes. The booking row (all but its code and group), its
// price snapshots and its line rows are made here too, out of the writer's window.
struct preparedCreate {
  store::Establishment est;
  booking::catalog cat;
  priced pr;
  std::string agreement;
  InitialState init;
  Instant at;
  store::Booking booking;
  std::optional<Instant> hold_expires;
  lineRows rows;
};

// What a creation wrote, kept for its detail: a desk creation answers from it instead of reading
// back the rows it has just written.
struct writtenCreate {
  store::Booking booking;
  std::vector<store::BookingLine> lines;
  std::vector<store::BookingLineExtra> extras;
  std::optional<Allocation> alloc;
  store::AuditEntry created;
  // Rows other steps wrote their own way (a split stay, a converted hold, pool counters, a new
  // customer): the detail reads them back.
  bool readBack = false;
};

void validateStay(configerr::ValidationError& v, Date starts_on, Date ends_on) {
  if (starts_on.IsZero()) v.Add("starts_on", "Campo obbligatorio.");
  if (ends_on.IsZero()) {
    v.Add("ends_on", "Campo obbligatorio.");
  } else if (!starts_on.IsZero() && ends_on < starts_on) {
    v.Add("ends_on", "Deve essere successiva o uguale a starts_on.");
  }
  if (!starts_on.IsZero() && !ends_on.IsZero() && starts_on.DaysUntil(ends_on) > kMaxStayDays) {
    v.Add("ends_on", "Durata massima un anno.");
  }
}

void Service::validateCreate(CreateInput& in) {
  configerr::ValidationError v;
  if (in.Channel.empty()) in.Channel = "desk";
  if (in.Channel != "desk" && in.Channel != "online" && in.Channel != "api") v.Add("channel", "Canale sconosciuto.");
  validateStay(v, in.StartsOn, in.EndsOn);
  if (!in.Slots.Valid()) v.Add("slots", "Usa AM, PM o FULL.");
  if (in.Formula.empty()) v.Add("formula", "Campo obbligatorio.");
  if (in.Lines.empty()) v.Add("lines", "Almeno una riga.");
  if (in.HoldTTL < Duration::zero() || in.HoldTTL > kMaxHoldTTL) {
    v.Add("hold_ttl_seconds", "Durata dell'hold non valida (massimo 24 ore).");
  }
  validateSegments(v, in);
  validateNotes(v, in.NotesCustomer, in.NotesInternal);
  v.ThrowIfAny();
}

// The reads and the quote run on the pool and the detail is read after the commit: on SQLite the
// writer gate is held for the writes only. A new customer is written first, so its creation is
// priced inside the transaction.
Detail Service::Create(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       CreateInput in) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  auto user_id = checkCreate(p, in);
  auto actor = actorOf(ctx, p);
  // One reference version for the reads before the write and the detail after it.
  auto reads = store::WithReferenceReads(ctx);
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kBooking)) return DetailInTx(reads, *deps_.DB, scope, *id);
  writtenCreate w;
  store::Customer customer;
  preparedCreate prep;
  if (in.Customer) {
    store::RunInSharedTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      customer = deps_.Customers->Resolve(ctx, tx, p, scope, in.CustomerID, in.Customer);
      prep = prepareCreate(ctx, tx, scope, customer, in);
      w = writeCreate(ctx, tx, user_id, customer, actor, scope, in, prep);
      store::RecordIdempotentEffect(ctx, tx, store::effect::kBooking, w.booking.ID);
    });
    w.readBack = true;
  } else {
    customer = deps_.Customers->Resolve(ctx, *deps_.DB, p, scope, in.CustomerID, std::nullopt);
    prep = prepareCreate(reads, *deps_.DB, scope, customer, in);
    store::RunInSharedTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      w = writeCreate(ctx, tx, user_id, customer, actor, scope, in, prep);
      store::RecordIdempotentEffect(ctx, tx, store::effect::kBooking, w.booking.ID);
    });
  }
  return createdDetail(reads, *deps_.DB, scope, customer, prep, std::move(w));
}

Detail Service::createdDetail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const store::Customer& customer, const preparedCreate& prep, writtenCreate w) const {
  if (w.readBack) return loadDetail(ctx, q, scope, w.booking);
  Detail out;
  out.Booking = std::move(w.booking);
  out.Customer = customer;
  out.Lines = std::move(w.lines);
  std::sort(out.Lines.begin(), out.Lines.end(),
            [](const auto& a, const auto& b) { return std::tie(a.SortOrder, a.ID) < std::tie(b.SortOrder, b.ID); });
  out.Extras = std::move(w.extras);
  std::sort(out.Extras.begin(), out.Extras.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  if (w.alloc && w.alloc->Written) {
    out.SpotAllocations = std::move(*w.alloc->Written);
    for (auto& a : out.SpotAllocations) {
      a.EstablishmentID = scope.ID();
      a.CreatedAt = TruncateMicros(a.CreatedAt);
      if (a.ExpiresAt) a.ExpiresAt = TruncateMicros(*a.ExpiresAt);
    }
    std::sort(out.SpotAllocations.begin(), out.SpotAllocations.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Date, a.Slot, a.SpotID) < std::tie(b.Date, b.Slot, b.SpotID);
    });
  }
  // A booking of a moment ago has no payments, refund requests or undoable moves yet.
  w.created.CreatedAt = TruncateMicros(w.created.CreatedAt);
  out.History = {std::move(w.created)};
  std::vector<std::string> unknown;
  auto label = [&](const std::string& id) {
    if (id.empty() || out.SpotLabels.contains(id)) return;
    if (const auto* s = prep.cat.spot(id)) {
      out.SpotLabels.emplace(id, s->Label);
    } else if (std::find(unknown.begin(), unknown.end(), id) == unknown.end()) {
      unknown.push_back(id);
    }
  };
  for (const auto& l : out.Lines) label(l.SpotID.value_or(""));
  for (const auto& a : out.SpotAllocations) label(a.SpotID);
  if (!unknown.empty()) out.SpotLabels.merge(store::SpotLabels(ctx, q, scope, unknown));
  keptCodes(ctx, q, scope, out);
  if (out.Booking.AgreementID || out.Booking.PartnerID) loadAffiliationDetail(ctx, q, scope, out);
  return out;
}

std::optional<std::string> Service::checkCreate(const auth::Principal* p, CreateInput& in) {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (p->Kind == auth::KindAPIKey) in.Channel = "api";
  validateCreate(in);
  configerr::ValidationError v;
  if (in.CustomerID.empty() && !in.Customer) {
    v.Add("customer_id", "Indica il cliente o i suoi dati.");
  } else if (!in.CustomerID.empty() && in.Customer) {
    v.Add("customer", "Indica il cliente esistente oppure i dati di un nuovo cliente, non entrambi.");
  }
  v.ThrowIfAny();
  if (p->Kind == auth::KindUser && !p->UserID.empty()) return p->UserID;
  return std::nullopt;
}

Detail Service::CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                           const store::EstablishmentScope& scope, CreateInput in) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (!auth::Can(p, scope.ID(), scope.OrganizationID(), "bookings.write")) throw auth::ErrForbidden;
  auto user_id = checkCreate(p, in);
  auto customer = deps_.Customers->Resolve(ctx, tx, p, scope, in.CustomerID, in.Customer);
  return createWith(ctx, tx, user_id, customer, actorOf(ctx, p), scope, in);
}

preparedCreate Service::prepareCreate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      const store::Customer& customer, const CreateInput& in) const {
  preparedCreate out;
  auto& est = out.est;
  errors::Prefixed("booking: establishment", [&] {
    est = *store::Referenced<store::Establishment>(ctx, q, scope.ID(), "establishment",
                                                   [&] { return store::GetEstablishment(ctx, q, scope); });
  });
  out.cat = loadCatalog(ctx, q, scope, in.Lines, in.Extras);
  const auto& cat = out.cat;

  auto& agreement = out.agreement;
  agreement = !in.AgreementID.empty() ? in.AgreementID : customer.AgreementID.value_or("");
  out.pr = price(ctx, q, scope, createPriceRequest(in, cat, customer.Tags, agreement));
  const auto& quote = out.pr.res;
  if (!quote.Violations.empty() && !in.Force) throw policy::ViolationError(quote.Violations);
  if (in.ExpectedTotal && *in.ExpectedTotal != quote.Breakdown.Total) throw ErrTotalChanged;

  try {
    out.init = DecideInitialState(in.Status.String(), out.pr.approval, in.IsSeasonPass, in.AllocationKind,
                              in.HoldTTL >= Duration(1) ? in.HoldTTL : deps_.HoldTTL, deps_.ApprovalTTL);
  } catch (...) {
    if (!errors::Is(std::current_exception(), ErrInvalidInitialStatus)) throw;
    throw configerr::ValidationError(std::vector<configerr::FieldError>{
        {"status", "Stato iniziale non ammesso: usa draft, held o confirmed."}});
  }

  const auto& init = out.init;
  const Instant at = out.at = deps_.Clock->Now();
  auto& b = out.booking;
  b.ID = store::NewID();
  b.CustomerID = customer.ID;
  b.Channel = in.Channel;
  b.Status = init.Status.String();
  b.StartsOn = in.StartsOn;
  b.EndsOn = in.EndsOn;
  b.Slots = in.Slots;
  b.Formula = in.Formula;
  b.IsSeasonPass = in.IsSeasonPass;
  b.TotalAmount = quote.Breakdown.Total;
  b.DepositDue = quote.DepositDue;
  b.NotesCustomer = std::string(TrimSpace(in.NotesCustomer));
  b.NotesInternal = std::string(TrimSpace(in.NotesInternal));
  b.Version = 1;
  b.CreatedAt = b.UpdatedAt = at;
  if (!quote.SeasonID.empty()) b.SeasonID = quote.SeasonID;
  if (!in.RenewalOfBookingID.empty()) b.RenewalOfBookingID = in.RenewalOfBookingID;
  if (!agreement.empty()) b.AgreementID = agreement;
  if (init.Status == Status::kConfirmed) b.ConfirmedAt = at;
  if (init.AllocationKind == AllocationHold) out.hold_expires = b.HoldExpiresAt = at + init.HoldTTL;
  if (!in.HoldID.empty()) b.HoldID = in.HoldID;
  setSnapshots(b, quote, in.Channel, at);
  out.rows = buildRows(b.ID, out.pr, cat, at);
  return out;
}

// The customer is already named on the prepared booking row.
writtenCreate Service::writeCreate(const Context& ctx, store::Tx& tx, const std::optional<std::string>& user_id,
                                    const store::Customer& /*customer*/, const audit::Actor& actor,
                                    const store::EstablishmentScope& scope, const CreateInput& in,
                                    preparedCreate& prep) const {
  const auto& init = prep.init;
  const auto& cat = prep.cat;
  const auto& pr = prep.pr;
  const auto& quote = pr.res;
  // The booking row names its hold: an unknown one is the caller's mistake, told before anything
  // is written (the conversion below checks that it is still open).
  if (!in.HoldID.empty()) errors::Prefixed("booking: hold", [&] { store::GetHold(ctx, tx, scope, in.HoldID); });
  const Instant at = prep.at;
  const auto& hold_expires = prep.hold_expires;
  // Copies: the transaction may run this again (a statement prepared before a migration).
  store::Booking b = prep.booking;
  applyCreateAffiliation(ctx, tx, scope, b, in.Group);
  b.CreatedByUserID = user_id;
  // SQLite's single writer numbers creations in turn already: the booking goes in numbered. On
  // PostgreSQL it is numbered last, so that creations side by side wait for each other only from
  // there to their commit (the second write of its row costs one creation alone about 0.3 ms).
  const auto year_prefix = YearPrefix(CodePrefix(prep.est.Slug), b.StartsOn);
  const bool number_last = tx.IsPostgres();
  if (number_last) {
    insertUnnumbered(ctx, tx, scope, b);
  } else {
    insertWithCode(ctx, tx, scope, b, year_prefix);
  }

  auto rows = prep.rows;
  auto& line_rows = rows.lines;
  auto& extra_rows = rows.extras;
  errors::Prefixed("booking", [&] {
    store::InsertBookingLines(ctx, tx, scope, line_rows);
    store::InsertBookingLineExtras(ctx, tx, scope, extra_rows);
  });
  consumePromo(ctx, tx, scope, b, in.PromoCode, at);

  std::optional<Allocation> alloc;
  bool readBack = false;
  if (!init.AllocationKind.empty()) {
    const bool split = std::any_of(pr.lines.begin(), pr.lines.end(), [](const auto& l) { return !l.Segments.empty(); });
    readBack = split || !in.HoldID.empty();
    if (split) {
      alloc = allocateSplit(ctx, tx, scope, b, init.AllocationKind, hold_expires, line_rows, extra_rows, cat, pr.lines,
                            at, false);
    } else {
      auto req = allocRequest(b, init.AllocationKind, hold_expires, line_rows, cat, extra_rows);
      // The spots were read for the pricing a moment ago.
      for (const auto& l : req.Lines) {
        if (const auto* sp = cat.spot(l.SpotID)) req.KnownSpots.push_back(*sp);
      }
      if (!in.HoldID.empty()) {
        alloc = deps_.Inventory->ConvertHold(ctx, tx, scope,
                                         ConvertHoldRequest{in.HoldID, b.ID, init.AllocationKind, hold_expires, req.Lines});
      } else {
        alloc = deps_.Inventory->Allocate(ctx, tx, scope, req);
      }
      applyAllocation(ctx, tx, scope, b, line_rows, alloc, init.AllocationKind, at);
    }
  }

  if (number_last) number(ctx, tx, scope, b, year_prefix);

  nlohmann::json changes = {
      {"code", b.Code},
      {"status", b.Status},
      {"channel", b.Channel},
      {"starts_on", b.StartsOn.String()},
      {"ends_on", b.EndsOn.String()},
      {"slots", b.Slots.String()},
      {"total_amount", b.TotalAmount},
      {"deposit_due", b.DepositDue},
      {"lines", line_rows.size()},
  };
  if (in.Force && !quote.Violations.empty()) {
    changes["forced"] = true;
    changes["violations"] = quote.Violations;
  }
  if (!in.HoldID.empty()) changes["hold_id"] = in.HoldID;
  if (in.IsSeasonPass) changes["season_pass"] = true;
  afterCreateAffiliation(ctx, tx, scope, b, in, user_id, changes, at);
  // The audit row and the events only insert: they go to the server with the commit.
  store::Later later(tx);
  writtenCreate w;
  w.created = recordAs(ctx, later, actor, scope, b, "booking.created", "booking.created", "", std::move(changes), alloc);
  if (!init.Event.empty()) emit(ctx, later, scope, b, init.Event, "", alloc);
  w.readBack = readBack || (alloc && (alloc->PoolRows > 0 || !alloc->Written));
  w.booking = std::move(b);
  w.lines = std::move(line_rows);
  w.extras = std::move(extra_rows);
  w.alloc = std::move(alloc);
  return w;
}

Detail Service::createWith(const Context& ctx, store::Tx& tx, const std::optional<std::string>& user_id,
                           const store::Customer& customer, const audit::Actor& actor,
                           const store::EstablishmentScope& scope, const CreateInput& in) const {
  auto prep = prepareCreate(ctx, tx, scope, customer, in);
  auto w = writeCreate(ctx, tx, user_id, customer, actor, scope, in, prep);
  // Built from what was written, not read back: on PostgreSQL the numbering lock is held from the
  // code to the commit, and creations side by side would wait for each other's reads.
  w.readBack = w.readBack || in.Customer.has_value();
  return createdDetail(ctx, tx, scope, customer, prep, std::move(w));
}

void Service::consumePromo(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           store::Booking& b, std::string_view code, Instant at) const {
  auto trimmed = TrimSpace(code);
  if (trimmed.empty()) return;
  const store::PromoCode promo = store::NotFoundAs(
      configerr::ValidationError(std::vector<configerr::FieldError>{{"promo_code", "Codice promozionale inesistente."}}),
      "booking: promo code", [&] { return store::GetPromoCodeByCode(ctx, q, scope, trimmed); });
  bool counted = errors::Prefixed("booking", [&] { return store::ConsumePromoCode(ctx, q, scope, promo.ID, at); });
  if (!counted) throw configerr::ValidationError(std::vector<configerr::FieldError>{{"promo_code", "Codice promozionale esaurito."}});
  errors::Prefixed("booking: link promo code", [&] { store::LinkBookingPromoCode(ctx, q, scope, b.ID, promo.ID); });
  b.PromoCodeID = promo.ID;
}

}  // namespace velmora::booking
