// Cash registers, sessions and movements at the desk. The cash service decides every rule; the
// handlers bind, call it and write its answer.
#include "http/admin/cash.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "domain/configerr/configerr.h"
#include "http/admin/bookings.h"
#include "http/admin/payments_handlers.h"
#include "http/admin/printables.h"

namespace velmora::http::admin {

// Every amount a body may carry is bounded as the cash desk bounds its own.
static_assert(api::kMaxMoney == money::kMaxAmount);

// Turns the cash service's sessions, movements and registers into the API's shapes and serves them
// over HTTP, with a printable Z report besides. Handlers do their work inside run: they read a
// body through decode where one is expected, call Cash with the caller's principal, and convert
// the result. Writes also hand over the client's IP. Answers about one session or register go out
// through writeVersioned, so that their version can come back as If-Match on a later close, update
// or delete. ZReportInput builds the report's document from the service's data, and
// GetCashSessionZReport renders it.
api::CashSession CashSessionToAPI(const store::CashSession& s) {
  api::CashSession out;
  out.id = s.ID;
  out.register_ = s.Register;
  out.register_id = s.RegisterID;
  out.register_name = NonEmpty(s.RegisterName);
  out.status = api::CashSessionStatus(cash::StatusOf(s));
  out.opened_at = s.OpenedAt;
  out.opened_by = s.OpenedBy.value_or("");
  out.opening_float = s.OpeningFloat;
  out.expected_totals = api::MethodTotals(s.ExpectedTotals.begin(), s.ExpectedTotals.end());
  // A session without a count leaves this unset, so an open session's answer has no counted_totals
  // at all, which differs from a count of nothing.
  if (s.CountedTotals) out.counted_totals = api::MethodTotals(s.CountedTotals->begin(), s.CountedTotals->end());
  out.difference = s.Difference;
  out.closed_at = s.ClosedAt;
  out.closed_by = s.ClosedBy;
  out.notes = s.Notes;
  // The contract's version starts at 1, so a stored value below that is raised: 0 is written as 1,
  // while 7 stays 7.
  out.version = std::max<std::int64_t>(1, s.Version);
  return out;
}

api::CashMovement CashMovementToAPI(const store::CashMovement& m) {
  api::CashMovement out;
  out.id = m.ID;
  out.cash_session_id = m.CashSessionID;
  out.kind = api::CashMovementKind(m.Kind);
  out.amount = m.Amount;
  out.reason = m.Reason;
  out.created_by = m.CreatedByUserID;
  out.created_at = m.CreatedAt;
  return out;
}

// The session is written with its expected totals, while totals_by_method holds the takings alone.
// With a float of 10000, cash takings of 3000 and 1000 moved in, the session expects 14000 in cash
// but totals_by_method shows 3000.
api::CashSessionDetail CashSessionDetailToAPI(const cash::Detail& d) {
  api::CashSessionDetail out;
  out.session = CashSessionToAPI(d.Session);
  out.movements.reserve(d.Movements.size());
  for (const auto& m : d.Movements) out.movements.push_back(CashMovementToAPI(m));
  out.payments.reserve(d.Payments.size());
  for (const auto& p : d.Payments) out.payments.push_back(bkPaymentToAPI(p, ""));
  out.totals_by_method = api::MethodTotals(d.Summary.Takings.begin(), d.Summary.Takings.end());
  return out;
}

api::CashRegister CashRegisterToAPI(const cash::RegisterView& v) {
  api::CashRegister out;
  out.id = v.ID;
  out.code = v.Code;
  out.name = v.Name;
  out.active = v.Active;
  out.is_default = v.IsDefault;
  out.sort_order = v.SortOrder;
  out.open_session_id = v.OpenSessionID;
  out.created_at = v.CreatedAt;
  out.updated_at = v.UpdatedAt;
  out.version = std::max<std::int64_t>(1, v.Version);
  return out;
}

// ---- Sessions -----------------------------------------------------------------------------

void PaymentsHandlers::ListCashSessions(ResponseWriter& w, Request& r, std::string establishmentId,
                                        api::ListCashSessionsParams params) {
  // Filters the caller left out reach the service as empty strings, while the two dates stay
  // optional. The cursor and the limit travel beside the filter, since they choose the page and
  // not the set of sessions.
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    cash::ListFilter f{.Status = params.Status ? params.Status->Value() : "",
                       .Register = params.Register.value_or(""),
                       .RegisterID = params.RegisterId.value_or(""),
                       .From = params.From,
                       .To = params.To};
    auto page = Cash->List(r.ctx, principalOf(r).get(), establishmentId, f, listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::CashSessionList>(page, CashSessionToAPI));
  });
}

void PaymentsHandlers::OpenCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::OpenCashSessionParams) {
  run(w, r, [&] {
    api::CashSessionOpen body;
    // The handler writes nothing when decode returns false, so decode must have answered through w
    // already. Going on would open a session from a half-read body and write a second answer.
    if (!decode(w, r, body)) return;
    auto s = Cash->Open(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                        cash::OpenInput{.RegisterID = body.register_id.value_or(""),
                                        .Register = body.register_.value_or(""),
                                        .OpeningFloat = body.opening_float,
                                        .Notes = body.notes.value_or("")});
    writeVersioned(w, 201, s.Version, CashSessionToAPI(s));
  });
}

void PaymentsHandlers::GetCurrentCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                                             api::GetCurrentCashSessionParams params) {
  run(w, r, [&] {
    const auto p = principalOf(r);
    // A register ID wins over a register code, and an empty ID counts as none. With both a known
    // ID and an unknown code in the query, the ID alone decides and the code is never looked at.
    auto d = params.RegisterId && !params.RegisterId->empty()
                 ? Cash->CurrentOfRegister(r.ctx, p.get(), establishmentId, *params.RegisterId)
                 : Cash->Current(r.ctx, p.get(), establishmentId, params.Register.value_or(""));
    // The version sent is the session's own, the one CloseCashSession compares with If-Match, so a
    // client can read the current session and close exactly what it saw.
    writeVersioned(w, 200, d.Session.Version, CashSessionDetailToAPI(d));
  });
}

void PaymentsHandlers::GetCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string cashSessionId) {
  run(w, r, [&] {
    auto d = Cash->Get(r.ctx, principalOf(r).get(), establishmentId, cashSessionId);
    writeVersioned(w, 200, d.Session.Version, CashSessionDetailToAPI(d));
  });
}

void PaymentsHandlers::AddCashMovement(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string cashSessionId, api::AddCashMovementParams) {
  run(w, r, [&] {
    api::CashMovementInput body;
    if (!decode(w, r, body)) return;
    // The amount is passed on together with its kind, in or out, which tells the direction. No
    // If-Match is taken here, and the answer carries no ETag because it describes a movement and
    // not the session.
    auto m = Cash->AddMovement(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, cashSessionId,
                               cash::MovementInput{.Kind = body.kind.Value(), .Amount = body.amount,
                                                   .Reason = body.reason});
    writeJSON(w, 201, CashMovementToAPI(m));
  });
}

void PaymentsHandlers::CloseCashSession(ResponseWriter& w, Request& r, std::string establishmentId,
                                        std::string cashSessionId, api::CloseCashSessionParams params) {
  run(w, r, [&] {
    // The header is parsed before the body, so a malformed If-Match is the error reported even
    // when the body is malformed too. Swapping the two steps changes which refusal the client
    // sees.
    const auto expected = ParseIfMatch(params.IfMatch);
    api::CashSessionClose body;
    if (!decode(w, r, body)) return;
    // The count goes to the service as sent, without filling in missing methods. The service
    // treats an expected method that was not counted as zero: 3000 expected by card and not
    // mentioned gives a difference of -3000.
    cash::CloseInput in{.Counted = store::MethodTotals(body.counted_totals.begin(), body.counted_totals.end()),
                        .Notes = body.notes.value_or("")};
    auto d = Cash->Close(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, cashSessionId,
                         expected, std::move(in));
    // Close returns the full detail, but the answer is the session alone, with the version it has
    // after closing.
    writeVersioned(w, 200, d.Session.Version, CashSessionToAPI(d.Session));
  });
}

// ---- Registers and the Z report -----------------------------------------------------------

void PaymentsHandlers::ListCashRegisters(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::ListCashRegistersParams params) {
  run(w, r, [&] {
    auto views = Cash->ListRegisters(r.ctx, principalOf(r).get(), establishmentId, params.IncludeInactive.value_or(false));
    api::CashRegisterList out;
    out.items.reserve(views.size());
    for (const auto& v : views) out.items.push_back(CashRegisterToAPI(v));
    writeJSON(w, 200, out);
  });
}

void PaymentsHandlers::CreateCashRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::CreateCashRegisterParams) {
  run(w, r, [&] {
    api::CashRegisterInput body;
    if (!decode(w, r, body)) return;
    // Code, active flag and sort order may be missing from the body and are passed on as they
    // came, so the service fills the gaps. A register sent without a code gets one made from its
    // name.
    auto v = Cash->CreateRegister(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                  cash::RegisterInput{.Code = body.code, .Name = body.name, .Active = body.active,
                                                      .SortOrder = body.sort_order});
    writeVersioned(w, 201, v.Version, CashRegisterToAPI(v));
  });
}

void PaymentsHandlers::GetCashRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string registerId) {
  run(w, r, [&] {
    auto v = Cash->GetRegister(r.ctx, principalOf(r).get(), establishmentId, registerId);
    writeVersioned(w, 200, v.Version, CashRegisterToAPI(v));
  });
}

void PaymentsHandlers::UpdateCashRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string registerId, api::UpdateCashRegisterParams params) {
  run(w, r, [&] {
    // As when closing a session, the If-Match header is judged before the body is read.
    const auto expected = ParseIfMatch(params.IfMatch);
    api::CashRegisterInput body;
    if (!decode(w, r, body)) return;
    // The code never changes: a code in the body is not read.
    auto v = Cash->UpdateRegister(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, registerId,
                                  expected,
                                  cash::RegisterInput{.Name = body.name, .Active = body.active,
                                                      .SortOrder = body.sort_order});
    writeVersioned(w, 200, v.Version, CashRegisterToAPI(v));
  });
}

void PaymentsHandlers::DeleteCashRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string registerId, api::DeleteCashRegisterParams params) {
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    // Refusals such as a stale version or a register with sessions do not come back as a value to
    // test here, so the 204 below is reached when the deletion went through.
    Cash->DeleteRegister(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, registerId, expected);
    w.WriteHeader(204);
  });
}

void PaymentsHandlers::GetCashSessionZReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                             std::string cashSessionId, api::GetCashSessionZReportParams params) {
  run(w, r, [&] {
    // The binding refused every other value; an empty one is the default A4.
    const bool receipt = params.Paper && *params.Paper == "receipt80";
    auto data = Cash->ZReport(r.ctx, principalOf(r).get(), establishmentId, cashSessionId);
    const auto zone = calendar::LoadZone(data.Location);
    auto doc = ZReportInput(data, receipt ? "receipt80" : "a4",
                            pageLocale(r, data.Establishment));
    // The page is rendered into memory first. If rendering fails, nothing of the answer has been
    // written yet, and an error can still be sent in place of half a page.
    std::ostringstream page;
    printout::pages::RenderZReport(page, doc);
    const auto& s = data.Detail.Session;
    // The file name uses the opening time in the establishment's own zone, so it agrees with the
    // local working day. A location that cannot be loaded falls back to UTC and does not fail the
    // report.
    auto opened = calendar::In(s.OpenedAt, zone ? *zone : calendar::Zone::UTC());
    writePrintable(w, "chiusura-z-" + s.Register + "-" + opened.String() + ".html", page.str());
  });
}

// Only reads the data and does no storage access, so the same data gives the same document. The
// difference stays unset for a session that has neither a stored difference nor a count.
printout::pages::ZReportDoc ZReportInput(const cash::ZReportData& data, std::string paper, std::string locale) {
  const auto& d = data.Detail;
  const auto& s = d.Session;
  const auto& sum = d.Summary;
  printout::pages::ZReportDoc z;
  z.Locale = std::move(locale);
  z.Paper = std::move(paper);
  z.Location = calendar::LoadZone(data.Location);
  z.Currency = data.Establishment.Currency;
  z.Header = pageHeader(data.Establishment, data.Organization);
  z.SessionID = s.ID;
  z.RegisterName = s.RegisterName;
  z.Register = s.Register;
  z.Closed = s.ClosedAt.has_value();
  z.OpenedAt = s.OpenedAt;
  z.ClosedAt = s.ClosedAt;
  z.OpenedBy = data.OpenedByName;
  z.ClosedBy = data.ClosedByName;
  z.GeneratedAt = data.GeneratedAt;
  z.Float = s.OpeningFloat;
  z.MovIn = sum.MovementsIn;
  z.MovOut = sum.MovementsOut;
  z.Payments = sum.Payments;
  z.Refunds = sum.Refunds;
  // A closed session keeps the expected totals fixed when it closed.
  const auto& expected = z.Closed && !s.ExpectedTotals.empty() ? s.ExpectedTotals : sum.Expected;
  // The set merges the methods of the three maps without duplicates. A method that was expected
  // but never counted, or counted but never taken, still gets its own row, and no money drops out
  // of the report.
  std::set<std::string> methods;
  for (const auto& [m, _] : sum.Takings) methods.insert(m);
  for (const auto& [m, _] : expected) methods.insert(m);
  if (sum.Counted) {
    for (const auto& [m, _] : *sum.Counted) methods.insert(m);
  }
  // A method missing from a map counts as zero. The lookup uses find because the maps are const
  // and must not gain entries.
  auto at = [](const store::MethodTotals& t, const std::string& m) {
    auto it = t.find(m);
    return it == t.end() ? money::Cents{0} : it->second;
  };
  for (const auto& m : methods) {
    // Counted and difference start at zero and are filled in below only when there is a count, so
    // a zero here on an uncounted session does not mean that the drawer was empty.
    printout::pages::ZMethodRow row{m, at(sum.Takings, m), at(expected, m), 0, 0};
    if (sum.Counted) {
      row.Counted = at(*sum.Counted, m);
      // Negative means money is missing: 15900 counted against 16000 expected gives -100.
      row.Difference = row.Counted - row.Expected;
    }
    z.Methods.push_back(std::move(row));
  }
  // The set left the rows in alphabetical order, so this has to run after the last row is added.
  printout::pages::SortMethods(z.Methods);
  // The values are positional, in the order rate, taxable, tax, gross. The service's own VAT
  // totals list the gross right after the rate, so the fields cannot be passed through in their
  // order.
  for (const auto& v : sum.ByVAT) z.VAT.push_back({v.RateBP, v.Taxable, v.Tax, v.Gross});
  for (const auto& m : d.Movements) z.Movements.push_back({m.CreatedAt, m.Kind, m.Amount, m.Reason});
  if (s.Difference) {
    z.Difference = *s.Difference;
  } else if (sum.Counted) {
    // Without a stored difference the methods are netted into one figure: cash short by 100 and
    // card over by 100 give 0 here, though the rows above still show both.
    money::Cents counted = 0, exp = 0;
    for (const auto& [_, c] : *sum.Counted) counted += c;
    for (const auto& [_, e] : sum.Expected) exp += e;
    z.Difference = counted - exp;
  }
  z.Notes = s.Notes;
  return z;
}

}  // namespace velmora::http::admin
