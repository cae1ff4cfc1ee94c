// Sessions and movements: opening on a register, cash in and out, closing with the count, and
// the reads that compute an open session's figures live.
#include <fmt/format.h>

#include "calendar/zone.h"
#include "core/freetext.h"
#include "core/text.h"
#include "domain/cash/internal.h"
#include "domain/cash/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/idempotency.h"
#include "store/users.h"

namespace velmora::cash {

namespace {

using configerr::ValidationError;
using nlohmann::json;

// The read methods hand both entries to authorize, while opening, moving cash and closing pass
// "cash.operate" alone. The tests read as a viewer who is refused when opening, so a reader does
// not need both.
constexpr std::string_view kReaders[] = {"cash.operate", "reports.read"};

// Turns the store's missing-row error into ErrSessionNotFound, the error callers of the read
// methods compare against.
store::CashSession ReadSession(const std::function<store::CashSession()>& read) {
  return store::NotFoundAs(ErrSessionNotFound, [&] { return read(); });
}

// Both ends are included, so a float of 0 passes with lo = 0 and an amount of 0 fails with lo = 1.
bool InRange(money::Cents v, money::Cents lo, money::Cents hi) { return v >= lo && v <= hi; }

// Reports at most one error for the field. The length is counted in runes, not bytes, so an
// accented letter counts once: 500 pass, 501 fail. Each call sees one text only; since Close
// appends to the opening notes, a stored text can reach 500 + 1 + 500 characters.
void CheckNotes(const std::string& notes, ValidationError& errs) {
  if (RuneCount(notes) > 500)
    errs.Add("notes", fmt::format("Massimo {} caratteri.", 500));
  else if (HasControlChars(notes, true))
    errs.Add("notes", kControlCharsMessage);
}

// Starting from json::object() makes an empty map come out as {}; a default json value would be
// null.
json TotalsJSON(const MethodTotals& t) {
  json j = json::object();
  for (const auto& [k, v] : t) j[k] = v;
  return j;
}

// The establishment, with a time zone the calendar knows.
store::Establishment EstablishmentWithZone(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) {
  store::Establishment e =
      errors::Prefixed("cash: load establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  // The zone returned is dropped: the call is here to throw on an unknown name before a caller
  // relies on it. The prefix puts the offending name into the error.
  errors::Prefixed(fmt::format("cash: timezone {}", Quote(e.Timezone)), [&] { calendar::RequireZone(e.Timezone); });
  return e;
}

}  // namespace

// ---- the frame's reads ----

Detail Service::detail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       store::CashSession session) const {
  // The reads go through q, so AddMovement can pass its transaction and get figures as seen under
  // the session lock, while the plain reads pass the database.
  return Wrapped([&] {
    Detail d;
    d.Movements = store::ListCashMovements(ctx, q, scope, session.ID);
    d.Payments = store::ListSessionPayments(ctx, q, scope, session.ID);
    // CountedTotals is empty until the session is closed, and the summary then carries no count
    // either.
    d.Summary = Summarize(session.OpeningFloat, d.Payments, d.Movements, session.CountedTotals);
    // An open row still holds the totals written at opening, so they are replaced by the live
    // ones: a float of 1000 and a cash payment of 500 show 1500. A closed session keeps the totals
    // fixed by Close.
    if (!session.ClosedAt) session.ExpectedTotals = d.Summary.Expected;
    // The name is looked up only when the session came without one. A register that is not found
    // leaves it empty and does not fail the read.
    if (session.RegisterID && session.RegisterName.empty()) {
      if (auto named = store::IfFound([&] { return store::GetCashRegister(ctx, q, scope, *session.RegisterID); })) {
        session.RegisterName = std::move(named->Name);
      }
    }
    // Moved last, because the lines above still read the session's id, float and register.
    d.Session = std::move(session);
    return d;
  });
}

// Loads the establishment on each call and throws if its time zone is unknown to the calendar.
std::string Service::location(const Context& ctx, const store::EstablishmentScope& scope) const {
  return EstablishmentWithZone(ctx, *deps_.DB, scope).Timezone;
}

// ---- operations ----

store::CashSession Service::Open(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                 std::string_view establishment, OpenInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"cash.operate"});
  // A repeated request whose opening already committed gets its session back here; further down it
  // would meet that same session and fail with ErrSessionAlreadyOpen. Permission is checked first,
  // so a repeat needs it too. The answer shows the session as it is now, not as it was at opening.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kCashSession)) {
    return detail(ctx, *deps_.DB, scope, Wrapped([&] { return store::GetCashSession(ctx, *deps_.DB, scope, *id); }))
        .Session;
  }
  in.Register = std::string(TrimSpace(in.Register));
  in.RegisterID = std::string(TrimSpace(in.RegisterID));
  in.Notes = std::string(TrimSpace(in.Notes));
  // Also applies when only an id was given: the default code then passes the format check below
  // and resolveRegister receives both values.
  if (in.Register.empty()) in.Register = std::string(DefaultRegisterCode);
  ValidationError errs;
  if (!ValidRegisterCode(in.Register)) {
    errs.Add("register", "Codice cassa: lettere minuscole, cifre, - e _ (massimo 40).");
  }
  if (!InRange(in.OpeningFloat, 0, kMaxAmount)) {
    errs.Add("opening_float", "Il fondo cassa deve essere tra 0 e 1.000.000,00.");
  }
  CheckNotes(in.Notes, errs);
  // Input errors are thrown together, before the register is looked up. A badly formed code
  // therefore hides an unknown register id.
  errs.ThrowIfAny();

  const auto reg = resolveRegister(ctx, *deps_.DB, scope, in.RegisterID, in.Register);
  // Used twice: here for an early refusal, and again under the register lock, because the register
  // may be deactivated between this read and the transaction.
  auto inactive = [] { return configerr::Invalid("register_id", "La cassa è disattivata."); };
  if (!reg.Active) throw inactive();
  const Instant t = deps_.Clock->Now();
  // The expected cash starts as the opening float, so this row can be returned as it stands,
  // without reading back payments or movements. Version 1 is what the first close has to match.
  store::CashSession row{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Register = reg.Code,
                         .RegisterID = reg.ID, .OpenedBy = userIDOf(p), .OpenedAt = t,
                         .OpeningFloat = in.OpeningFloat, .ExpectedTotals = {{"cash", in.OpeningFloat}},
                         .Notes = in.Notes, .Version = 1, .CreatedAt = t, .UpdatedAt = t, .RegisterName = reg.Name};
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Two openings of one register run one after the other from here; the second finds the first.
      if (!store::LockActiveCashRegister(ctx, tx, scope, reg.ID)) throw inactive();
      if (store::IfFound([&] { return store::GetOpenCashSessionOfRegister(ctx, tx, scope, reg.ID); })) {
        throw ErrSessionAlreadyOpen;
      }
      // A conflict on insert means the same to the caller as the check above, so both give the
      // same error.
      try {
        store::InsertCashSession(ctx, tx, scope, row);
      } catch (...) {
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrSessionAlreadyOpen;
        throw;
      }
      // The audit entry, the idempotency record and the event are all given tx, the transaction of
      // the insert. The idempotency record must not outlive a rolled-back opening, or a repeat
      // would look for a session that does not exist.
      record(ctx, tx, p, ip, scope, "cash_session.opened", "cash_session", row.ID,
             json{{"register", row.Register}, {"register_id", reg.ID}, {"opening_float", row.OpeningFloat}});
      store::RecordIdempotentEffect(ctx, tx, store::effect::kCashSession, row.ID);
      event(ctx, tx, scope, "cash_session.opened",
            event::CashChange{.CashSessionID = row.ID, .Register = row.Register, .Status = "open"});
    });
  } catch (...) {
    // A unique violation that leaves the transaction in another form than ErrConflict is reported
    // as the same domain error; anything else passes through unchanged.
    if (store::IsUniqueViolation(std::current_exception())) throw ErrSessionAlreadyOpen;
    throw;
  }
  return row;
}

store::CashMovement Service::AddMovement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                         std::string_view establishment, std::string_view session_id,
                                         MovementInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"cash.operate"});
  in.Reason = std::string(TrimSpace(in.Reason));
  ValidationError errs;
  if (in.Kind != "in" && in.Kind != "out") errs.Add("kind", "Valori ammessi: in, out.");
  // The direction is carried by Kind, so the amount itself is positive and starts at one cent.
  if (!InRange(in.Amount, 1, kMaxAmount)) {
    errs.Add("amount", "L'importo deve essere positivo (massimo 1.000.000,00).");
  }
  if (in.Reason.empty()) {
    errs.Add("reason", "Indica la causale del movimento.");
  } else if (RuneCount(in.Reason) > 200) {
    errs.Add("reason", fmt::format("Massimo {} caratteri.", 200));
  } else if (HasControlChars(in.Reason)) {
    errs.Add("reason", kControlCharsMessage);
  }
  errs.ThrowIfAny();
  // Unlike in Open, the repeat is looked up after validation. The movement is searched among those
  // of the given session, so a recorded id that is not in that list ends in ThrowEffectNotReadable
  // instead of a second movement.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kCashMovement)) {
    for (auto& m : Wrapped([&] { return store::ListCashMovements(ctx, *deps_.DB, scope, session_id); }))
      if (m.ID == *id) return m;
    store::ThrowEffectNotReadable(store::effect::kCashMovement, *id);
  }
  store::CashMovement row{.ID = store::NewID(), .EstablishmentID = scope.ID(),
                          .CashSessionID = std::string(session_id), .Kind = in.Kind, .Amount = in.Amount,
                          .Reason = in.Reason, .CreatedByUserID = userIDOf(p), .CreatedAt = deps_.Clock->Now()};
  Wrapped([&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Must come before the reads below: it refuses a missing or closed session and keeps a close
      // from slipping in between the check and the insert.
      lockOpen(ctx, tx, scope, session_id);
      auto session = store::GetCashSession(ctx, tx, scope, session_id);
      // Copied now because a withdrawal moves the session into detail, and the event below still
      // needs the code.
      const std::string code = session.Register;
      if (in.Kind == "out") {
        // Read under the session lock: two withdrawals cannot both spend the same cash.
        const auto d = detail(ctx, tx, scope, std::move(session));
        // The totals may have no "cash" entry, which counts as nothing in hand. An amount equal to
        // the cash in hand is allowed: with 14000 expected, 14000 passes and 14001 is refused.
        // Deposits skip this check.
        const auto it = d.Summary.Expected.find("cash");
        const money::Cents in_hand = it == d.Summary.Expected.end() ? 0 : it->second;
        if (in.Amount > in_hand) {
          throw configerr::Invalid("amount",
                                   fmt::format("Il prelievo supera il denaro atteso in cassa ({}).", Euro(in_hand)));
        }
      }
      store::InsertCashMovement(ctx, tx, scope, row);
      record(ctx, tx, p, ip, scope, "cash_movement.recorded", "cash_session", row.CashSessionID,
             json{{"movement_id", row.ID}, {"kind", row.Kind}, {"amount", row.Amount}, {"reason", row.Reason}});
      event(ctx, tx, scope, "cash_movement.recorded",
            event::CashChange{.CashSessionID = row.CashSessionID, .Register = code, .Status = "open",
                              .MovementID = row.ID});
      store::RecordIdempotentEffect(ctx, tx, store::effect::kCashMovement, row.ID);
    });
  });
  return row;
}

Detail Service::Close(const Context& ctx, const auth::Principal* p, std::string_view ip,
                      std::string_view establishment, std::string_view session_id,
                      std::optional<std::int64_t> expected, CloseInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"cash.operate"});
  in.Notes = std::string(TrimSpace(in.Notes));
  ValidationError errs;
  // Only the methods sent are checked; one left out is no error and counts as 0 in the summary.
  // The method name is part of the field, as in "counted_totals.cash", so several bad amounts can
  // be told apart.
  for (const auto& [method, amount] : in.Counted) {
    const std::string field = "counted_totals." + method;
    if (!KnownMethod(method)) {
      errs.Add(field, "Metodo di pagamento sconosciuto.");
    } else if (!InRange(amount, 0, kMaxAmount)) {
      errs.Add(field, "L'importo contato deve essere tra 0 e 1.000.000,00.");
    }
  }
  CheckNotes(in.Notes, errs);
  errs.ThrowIfAny();
  Detail out;
  Wrapped([&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Totals are computed only after the lock: every payment committed before it is counted,
      // and a payment still waiting for the lock then finds the session closed.
      lockOpen(ctx, tx, scope, session_id);
      auto s = store::GetCashSession(ctx, tx, scope, session_id);
      // The caller's version is optional, and a close without one is accepted. If version 2 is
      // sent while the row is at 1, the conflict carries 1 as the current version.
      configerr::CheckVersion(expected, s.Version);
      // Passing a map, even an empty one, means a count took place. With 6500 expected and nothing
      // counted the difference is -6500, whereas std::nullopt, as in List, means no count at all.
      const MethodTotals counted = in.Counted;
      out.Movements = store::ListCashMovements(ctx, tx, scope, s.ID);
      out.Payments = store::ListSessionPayments(ctx, tx, scope, s.ID);
      out.Summary = Summarize(s.OpeningFloat, out.Payments, out.Movements, counted);
      // Kept apart because s.Version is raised below, while the update has to name the version
      // that was read.
      const std::int64_t read_version = s.Version;
      const Instant t = deps_.Clock->Now();
      s.ClosedAt = t;
      s.ClosedBy = userIDOf(p);
      // From here on the stored totals are the session's figures: detail and List recompute them
      // only while ClosedAt is empty.
      s.ExpectedTotals = out.Summary.Expected;
      s.CountedTotals = out.Summary.Counted;
      // Counted minus expected, so a shortage is negative: 2900 counted against 3000 expected
      // gives -100.
      s.Difference = out.Summary.Difference();
      // Closing notes add to what was written at opening, never replace it.
      if (!in.Notes.empty()) s.Notes = s.Notes.empty() ? in.Notes : s.Notes + "\n" + in.Notes;
      s.Version = read_version + 1;
      s.UpdatedAt = t;
      // A false result means the row was not updated at the version read. Throwing rolls the
      // transaction back, so no audit entry is left for a close that did not happen.
      if (!store::CloseCashSession(ctx, tx, scope, s, read_version)) {
        throw configerr::VersionConflictError(read_version);
      }
      record(ctx, tx, p, ip, scope, "cash_session.closed", "cash_session", s.ID,
             json{{"expected_totals", TotalsJSON(s.ExpectedTotals)},
                  {"counted_totals", TotalsJSON(*s.CountedTotals)},
                  {"difference", *s.Difference}});
      event(ctx, tx, scope, "cash_session.closed",
            event::CashChange{.CashSessionID = s.ID, .Register = s.Register, .Status = "closed",
                              .Difference = *s.Difference, .Expected = s.ExpectedTotals,
                              .Counted = *s.CountedTotals});
      if (s.RegisterID) {
        if (auto named = store::IfFound([&] { return store::GetCashRegister(ctx, tx, scope, *s.RegisterID); })) {
          s.RegisterName = std::move(named->Name);
        }
      }
      // Moved last, since the audit entry, the event and the name lookup above read from it.
      out.Session = std::move(s);
    });
  });
  return out;
}

Detail Service::Current(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view register_code) const {
  const auto scope = authorize(ctx, p, establishment, {kReaders[0], kReaders[1]});
  // An empty code selects the default register. If that register has no open session the answer is
  // ErrSessionNotFound, even when it has closed ones.
  const std::string_view code = register_code.empty() ? DefaultRegisterCode : register_code;
  auto s = Wrapped([&] { return ReadSession([&] { return store::GetOpenCashSession(ctx, *deps_.DB, scope, code); }); });
  return detail(ctx, *deps_.DB, scope, std::move(s));
}

Detail Service::CurrentOfRegister(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view register_id) const {
  const auto scope = authorize(ctx, p, establishment, {kReaders[0], kReaders[1]});
  // An empty id has no default here, unlike the empty code in Current.
  auto s = Wrapped([&] {
    return ReadSession([&] { return store::GetOpenCashSessionOfRegister(ctx, *deps_.DB, scope, register_id); });
  });
  return detail(ctx, *deps_.DB, scope, std::move(s));
}

Detail Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view session_id) const {
  const auto scope = authorize(ctx, p, establishment, {kReaders[0], kReaders[1]});
  // Finds open and closed sessions alike; detail then decides between live and stored totals.
  auto s = Wrapped([&] { return ReadSession([&] { return store::GetCashSession(ctx, *deps_.DB, scope, session_id); }); });
  return detail(ctx, *deps_.DB, scope, std::move(s));
}

store::Page<store::CashSession> Service::List(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, const ListFilter& filter,
                                              std::string_view cursor, int limit) const {
  const auto scope = authorize(ctx, p, establishment, {kReaders[0], kReaders[1]});
  if (!filter.Status.empty() && filter.Status != "open" && filter.Status != "closed") {
    throw configerr::Invalid("status", "Valori ammessi: open, closed.");
  }
  store::CashSessionFilter f{.Register = filter.Register, .RegisterID = filter.RegisterID};
  // Left unset when no status is asked for, so open and closed sessions are both listed.
  if (!filter.Status.empty()) f.Open = filter.Status == "open";
  // The establishment is loaded only when a day has to be turned into an instant.
  if (filter.From || filter.To) {
    const auto zone = calendar::RequireZone(location(ctx, scope));
    if (filter.From) f.OpenedFrom = calendar::StartOfDay(*filter.From, zone);
    // To is an inclusive day, so the bound is the start of the next one. For 15 July in Rome the
    // range runs from 22:00 UTC on the 14th up to, but not including, 22:00 UTC on the 15th.
    // Adding a calendar day instead of 24 hours keeps this right when the clocks change.
    if (filter.To) f.OpenedBefore = calendar::StartOfDay(filter.To->AddDays(1), zone);
  }
  return Wrapped([&] {
    auto page = store::ListCashSessions(ctx, *deps_.DB, scope, limit, f, cursor);
    // Loaded once for the whole page instead of once per session.
    const auto names = registerNames(ctx, *deps_.DB, scope);
    for (auto& s : page.Items) {
      if (s.RegisterID) {
        auto it = names.find(*s.RegisterID);
        s.RegisterName = it == names.end() ? "" : it->second;
      }
      // The same rule as in detail: open sessions get live totals, at the cost of two more queries
      // for each, and closed ones keep what was stored.
      if (!s.ClosedAt) {
        const auto summary = Summarize(s.OpeningFloat, store::ListSessionPayments(ctx, *deps_.DB, scope, s.ID),
                                       store::ListCashMovements(ctx, *deps_.DB, scope, s.ID), std::nullopt);
        s.ExpectedTotals = summary.Expected;
      }
    }
    return page;
  });
}

ZReportData Service::ZReport(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view session_id) const {
  const auto scope = authorize(ctx, p, establishment, {kReaders[0], kReaders[1]});
  auto s = Wrapped([&] { return ReadSession([&] { return store::GetCashSession(ctx, *deps_.DB, scope, session_id); }); });
  ZReportData z;
  z.Detail = detail(ctx, *deps_.DB, scope, std::move(s));
  z.Establishment = EstablishmentWithZone(ctx, *deps_.DB, scope);
  z.Location = z.Establishment.Timezone;
  z.GeneratedAt = deps_.Clock->Now();
  // An organization that is not found leaves the field empty and the report goes on; other
  // failures stop it with the prefix.
  z.Organization = errors::Prefixed("cash: load organization", [&] {
    return store::IfFound([&] { return store::GetOrganization(ctx, *deps_.DB, z.Establishment.OrganizationID); });
  });
  const auto& session = z.Detail.Session;
  std::vector<std::string> ids;
  if (session.OpenedBy) ids.push_back(*session.OpenedBy);
  if (session.ClosedBy) ids.push_back(*session.ClosedBy);
  // A session opened with an API key and still open has no user at all, so there is nothing to
  // look up and both names stay empty.
  if (ids.empty()) return z;
  std::map<std::string, std::string> names =
      errors::Prefixed("cash: operator names", [&] { return store::UserNames(ctx, *deps_.DB, ids); });
  // A missing id and an id without a known name both give an empty string, so a report never fails
  // for want of a name.
  auto name = [&](const std::optional<std::string>& id) {
    if (!id) return std::string();
    auto it = names.find(*id);
    return it == names.end() ? std::string() : it->second;
  };
  z.OpenedByName = name(session.OpenedBy);
  z.ClosedByName = name(session.ClosedBy);
  return z;
}

}  // namespace velmora::cash
