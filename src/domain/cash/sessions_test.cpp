/*
 * Runs the cash service against a database, once per dialect, and checks a session's life from
 * opening to the closing report. The tests act through the fixture's principals (owner, cashier,
 * viewer, stranger) and compare returned values, stored rows, audit entries and events. Amounts
 * are in cents. Three tests use threads to show that the register and session locks put competing
 * openings, withdrawals, payments and closes in order. The others cover input errors, live
 * figures, day filters and the separation between establishments.
 */
#include <chrono>
#include <future>
#include <thread>

#include "domain/cash/fixture_testing.h"

namespace velmora::cash {
namespace {

class Sessions : public CashTest {
 protected:
  // Created by the owner with a name only; the service derives the code, so "Bar" is later opened
  // as "bar".
  store::CashRegister Register(std::string name) {
    return svc_->CreateRegister(ctx_, &owner_, "", est_, RegisterInput{.Name = std::move(name)});
  }
  // Reads through Get as the viewer, so the figure is the live one while the session is open. at()
  // throws if there is no cash total.
  money::Cents ExpectedCash(const std::string& session) {
    return svc_->Get(ctx_, &viewer_, est_, session).Session.ExpectedTotals.at("cash");
  }
};

TEST_P(Sessions, OneOpenSessionPerRegister) {
  const auto s = OpenMain(5000);
  EXPECT_EQ(s.Register, "main");
  EXPECT_EQ(s.RegisterName, "Cassa principale");
  EXPECT_EQ(s.OpenedBy, cashier_.UserID);
  // The float is the first expected cash, before any payment.
  EXPECT_EQ(s.ExpectedTotals, (MethodTotals{{"cash", 5000}}));
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(StatusOf(s), "open");
  // Refused by code here and by id on the next line: both ways of naming a register must reach the
  // same check.
  ExpectIs([&] { OpenMain(); }, ErrSessionAlreadyOpen);
  ExpectIs([&] { svc_->Open(ctx_, &cashier_, "", est_, OpenInput{.RegisterID = *s.RegisterID}); }, ErrSessionAlreadyOpen);
  // The limit is per register, so a second one opens while main is still in use.
  Register("Bar");
  EXPECT_EQ(OpenOn("bar").Register, "bar");

  EXPECT_EQ(Audit(s.ID).at(0), (std::pair<std::string, json>{
                                   "cash_session.opened",
                                   json{{"register", "main"}, {"register_id", *s.RegisterID}, {"opening_float", 5000}}}));
  const auto events = Events();
  // One event for each of the two openings that succeeded. The two refused openings and the
  // creation of the register add none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "cash_session.opened");
  // Fields that do not apply to an opening, such as the movement id or the difference, are absent
  // from the event instead of null.
  EXPECT_EQ(events[0].second, (json{{"cash_session_id", s.ID}, {"register", "main"}, {"status", "open"}}));
}

TEST_P(Sessions, RacingOpeningsLeaveOneSession) {
  const auto bar = Register("Bar");
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 6; ++i) {
    // std::launch::async gives each attempt its own thread; the default policy could run them one
    // by one inside get() and there would be no race.
    runs.push_back(std::async(std::launch::async, [&, i] {
      try {
        // Half by code, half by id: both meet the same register row.
        svc_->Open(ctx_, &cashier_, "", est_, i % 2 ? OpenInput{.Register = "bar"} : OpenInput{.RegisterID = bar.ID});
        return 1;
      } catch (const std::exception& e) {
        // Losers must see the domain error, whichever of the checks in Open stopped them, and not
        // a raw database error.
        EXPECT_TRUE(errors::Is(e, ErrSessionAlreadyOpen)) << e.what();
        return 0;
      }
    }));
  }
  int opened = 0;
  for (auto& r : runs) opened += r.get();
  EXPECT_EQ(opened, 1);
  // The table is counted as well, because a single success reported by the callers would not rule
  // out a second stored row.
  EXPECT_EQ(Count("SELECT count(*) FROM cash_sessions WHERE closed_at IS NULL"), 1);
}

TEST_P(Sessions, OpeningInputAndRegisterChecks) {
  struct Case {
    OpenInput in;
    std::vector<FieldError> want;
  };
  const std::string code_msg = "Codice cassa: lettere minuscole, cifre, - e _ (massimo 40).";
  const std::string float_msg = "Il fondo cassa deve essere tra 0 e 1.000.000,00.";
  // The first three cases fail in the input check and the last two in the register lookup. The
  // second shows that errors are collected, not stopped at the first. The third shows that a
  // malformed code is reported even when an id is given, and that the unknown id is then not
  // looked up.
  const Case cases[] = {
      {{.OpeningFloat = -1}, {{"opening_float", float_msg}}},
      {{.OpeningFloat = 100'000'001, .Notes = std::string(501, 'n')},
       {{"opening_float", float_msg}, {"notes", "Massimo 500 caratteri."}}},
      {{.RegisterID = "whatever", .Register = "Bar"}, {{"register", code_msg}}},
      {{.RegisterID = store::NewID()}, {{"register_id", "Cassa sconosciuta."}}},
      {{.Register = "nessuna"}, {{"register", "Cassa sconosciuta: creala in Configurazione → Casse."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsOf([&] { svc_->Open(ctx_, &cashier_, "", est_, c.in); }), c.want) << c.in.Register;
  }
  const auto old = svc_->CreateRegister(ctx_, &owner_, "", est_, RegisterInput{.Name = "Vecchia", .Active = false});
  // The error names register_id although the register was chosen by code.
  EXPECT_EQ(FieldsOf([&] { OpenOn("vecchia"); }), (std::vector<FieldError>{{"register_id", "La cassa è disattivata."}}));
  // None of the refusals above may leave a session behind.
  EXPECT_EQ(Count("SELECT count(*) FROM cash_sessions"), 0);
  // The input would be valid, so the refusal comes from the viewer's missing permission alone.
  ExpectIs([&] { svc_->Open(ctx_, &viewer_, "", est_, OpenInput{}); }, auth::ErrForbidden);
  // Zero is the lower bound and is accepted. It also shows that the refusals above did not block
  // the main register.
  EXPECT_EQ(OpenMain(0).OpeningFloat, 0);
  (void)old;
}

TEST_P(Sessions, WithdrawalsNeverExceedTheCashInHand) {
  const auto s = OpenMain(10000);
  Pay(s.ID, "cash", 5000);
  Pay(s.ID, "cash", 2000, "refund");
  Pay(s.ID, "card", 9000);  // not cash in the drawer
  Move(s.ID, "in", 1000);
  // 10000 float + 5000 paid - 2000 refunded + 1000 put in = 14000; the 9000 by card stays out.
  EXPECT_EQ(ExpectedCash(s.ID), 14000);

  // One cent too many is refused, and the message shows the limit in euros: 14000 cents are 140,00
  // €.
  EXPECT_EQ(FieldsOf([&] { Move(s.ID, "out", 14001); }),
            (std::vector<FieldError>{{"amount", "Il prelievo supera il denaro atteso in cassa (140,00 €)."}}));
  // Taking out exactly what is there is allowed and leaves 0.
  const auto out = Move(s.ID, "out", 14000);
  EXPECT_EQ(out.CreatedByUserID, cashier_.UserID);
  EXPECT_EQ(ExpectedCash(s.ID), 0);
  // back() is the latest entry, so the refused withdrawal added nothing after the accepted one.
  EXPECT_EQ(Audit(s.ID).back(), (std::pair<std::string, json>{
                                    "cash_movement.recorded",
                                    json{{"movement_id", out.ID}, {"kind", "out"}, {"amount", 14000}, {"reason", "fondo"}}}));
  EXPECT_EQ(Events().back().second,
            (json{{"cash_session_id", s.ID}, {"register", "main"}, {"status", "open"}, {"movement_id", out.ID}}));

  struct Case {
    MovementInput in;
    std::vector<FieldError> want;
  };
  // Zero is below the minimum of one cent, a reason made of spaces is empty once trimmed, and the
  // last case breaks all three fields to show they are reported together, in the order kind,
  // amount, reason.
  const Case cases[] = {
      {{.Kind = "in", .Amount = 0, .Reason = "x"}, {{"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."}}},
      {{.Kind = "in", .Amount = 1, .Reason = "   "}, {{"reason", "Indica la causale del movimento."}}},
      {{.Kind = "swap", .Amount = 100'000'001, .Reason = std::string(201, 'r')},
       {{"kind", "Valori ammessi: in, out."},
        {"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."},
        {"reason", "Massimo 200 caratteri."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsOf([&] { svc_->AddMovement(ctx_, &cashier_, "", est_, s.ID, c.in); }), c.want) << c.in.Kind;
  }
  // The input is valid, so the session itself is what is missing.
  ExpectIs([&] { Move(store::NewID(), "in", 5); }, ErrSessionNotFound);
}

TEST_P(Sessions, RacingWithdrawalsSpendTheCashOnce) {
  const auto s = OpenMain(10000);
  std::vector<std::future<int>> runs;
  // Each withdrawal fits on its own, but after the first only 10000 - 6000 = 4000 is left, so the
  // other three must be refused. Without the session lock several could read 10000 and pass.
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      try {
        Move(s.ID, "out", 6000);
        return 1;
      } catch (const ValidationError& e) {
        EXPECT_EQ(e.Fields().at(0).Field, "amount");
        return 0;
      }
    }));
  }
  int done = 0;
  for (auto& r : runs) done += r.get();
  EXPECT_EQ(done, 1);
  // Confirms from the stored movements that the cash went down once.
  EXPECT_EQ(ExpectedCash(s.ID), 4000);
}

TEST_P(Sessions, ClosingFixesTheCount) {
  const auto s = OpenOn("", 1000, "apertura");
  Pay(s.ID, "cash", 3000);
  Pay(s.ID, "card", 2500);
  try {
    // The session is at version 1, so a close based on version 2 must be refused and report the
    // current one. It must also leave the session open, since the close further down succeeds with
    // version 1.
    svc_->Close(ctx_, &cashier_, "", est_, s.ID, 2, CloseInput{});
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 1);
  }
  auto bad = FieldsOf([&] {
    svc_->Close(ctx_, &cashier_, "", est_, s.ID, {}, CloseInput{.Counted = {{"voucher", 1}, {"cash", -1}}});
  });
  // Sorted so that the comparison does not depend on the order in which the counted methods are
  // visited.
  std::sort(bad.begin(), bad.end(), [](auto& a, auto& b) { return a.Field < b.Field; });
  EXPECT_EQ(bad, (std::vector<FieldError>{{"counted_totals.cash", "L'importo contato deve essere tra 0 e 1.000.000,00."},
                                          {"counted_totals.voucher", "Metodo di pagamento sconosciuto."}}));

  // An empty count is valid: each expected method is counted as 0. Expected are 1000 + 3000 = 4000
  // in cash and 2500 by card, so the difference is 0 - 6500 = -6500. The owner closes what the
  // cashier opened, and the spaces around the notes are trimmed before they are joined.
  const auto d = svc_->Close(ctx_, &owner_, "", est_, s.ID, 1, CloseInput{.Counted = {}, .Notes = " chiusura "});
  EXPECT_EQ(StatusOf(d.Session), "closed");
  EXPECT_EQ(d.Session.Version, 2);
  EXPECT_EQ(d.Session.ClosedBy, owner_.UserID);
  EXPECT_EQ(d.Session.Notes, "apertura\nchiusura");
  EXPECT_EQ(d.Session.ExpectedTotals, (MethodTotals{{"card", 2500}, {"cash", 4000}}));
  EXPECT_EQ(*d.Session.CountedTotals, (MethodTotals{{"card", 0}, {"cash", 0}}));
  EXPECT_EQ(*d.Session.Difference, -6500);
  EXPECT_EQ(d.Payments.size(), 2u);

  // The stored row and a later read agree with the closing answer.
  const auto again = svc_->Get(ctx_, &viewer_, est_, s.ID);
  // A closed session shows its stored totals, while the summary is computed again from the
  // payments and movements; both must match the closing answer.
  EXPECT_EQ(again.Session.ExpectedTotals, d.Session.ExpectedTotals);
  EXPECT_EQ(again.Summary.Differences, d.Summary.Differences);
  EXPECT_EQ(Audit(s.ID).back(),
            (std::pair<std::string, json>{"cash_session.closed",
                                          json{{"expected_totals", {{"card", 2500}, {"cash", 4000}}},
                                               {"counted_totals", {{"card", 0}, {"cash", 0}}},
                                               {"difference", -6500}}}));
  EXPECT_EQ(Events().back().second, (json{{"cash_session_id", s.ID}, {"register", "main"}, {"status", "closed"},
                                          {"difference", -6500},
                                          {"expected_totals", {{"card", 2500}, {"cash", 4000}}},
                                          {"counted_totals", {{"card", 0}, {"cash", 0}}}}));

  // A second close and a late movement are refused as closed, while an unknown id is reported as
  // not found.
  ExpectIs([&] { svc_->Close(ctx_, &owner_, "", est_, s.ID, {}, CloseInput{}); }, ErrSessionClosed);
  ExpectIs([&] { Move(s.ID, "in", 5); }, ErrSessionClosed);
  ExpectIs([&] { svc_->Close(ctx_, &owner_, "", est_, store::NewID(), {}, CloseInput{}); }, ErrSessionNotFound);
  // With its only session closed, the default register has no current one, which is reported as
  // not found, not as closed.
  ExpectIs([&] { svc_->Current(ctx_, &viewer_, est_, ""); }, ErrSessionNotFound);

  // Empty closing notes keep the opening notes; closing notes alone stand alone.
  const auto quiet = OpenOn("", 0, "solo apertura");
  EXPECT_EQ(svc_->Close(ctx_, &owner_, "", est_, quiet.ID, {}, CloseInput{}).Session.Notes, "solo apertura");
  const auto bare = OpenMain();
  EXPECT_EQ(svc_->Close(ctx_, &owner_, "", est_, bare.ID, {}, CloseInput{.Notes = "fine"}).Session.Notes, "fine");
}

TEST_P(Sessions, SessionForPaymentFollowsTheMethod) {
  // Calls SessionForPayment in a transaction of its own that commits, and returns the chosen
  // session id, or nothing when the payment belongs to no session.
  auto in_tx = [&](const std::optional<std::string>& id, std::string_view method) {
    std::optional<std::string> got;
    store::RunInTx(ctx_, *t_->db, [&](store::Tx& tx) { got = svc_->SessionForPayment(ctx_, tx, scope_, id, method); });
    return got;
  };
  // With no session open a card payment goes through without one, and an empty id counts as no id.
  // Cash needs an open session.
  EXPECT_EQ(in_tx(std::nullopt, "card"), std::nullopt);
  EXPECT_EQ(in_tx(std::string(), "card"), std::nullopt);
  ExpectIs([&] { in_tx(std::nullopt, "cash"); }, ErrSessionClosed);
  // An id given explicitly must exist and be open whatever the method; a card payment does not
  // quietly drop it.
  ExpectIs([&] { in_tx(store::NewID(), "card"); }, ErrSessionNotFound);

  const auto closed = OpenMain();
  svc_->Close(ctx_, &owner_, "", est_, closed.ID, {}, CloseInput{});
  ExpectIs([&] { in_tx(closed.ID, "card"); }, ErrSessionClosed);

  Register("Bar");
  const auto bar = OpenOn("bar");
  EXPECT_EQ(in_tx(std::nullopt, "card"), std::nullopt);  // only "main" is the default
  // Cash may go to another register when its session is named.
  EXPECT_EQ(in_tx(bar.ID, "cash"), bar.ID);
  const auto main = OpenMain();
  // Once main is open, payments without an id are tied to it, including those that could do
  // without a session.
  EXPECT_EQ(in_tx(std::nullopt, "cash"), main.ID);
  EXPECT_EQ(in_tx(std::nullopt, "wallet"), main.ID);
}

TEST_P(Sessions, APaymentRacingACloseIsCountedOrRefused) {
  const auto s = OpenMain(0);
  // The payment's transaction holds the session lock while the close starts.
  auto tx = t_->db->BeginTx(ctx_);
  ASSERT_EQ(svc_->SessionForPayment(ctx_, *tx, scope_, std::nullopt, "cash"), s.ID);
  store::Payment p{.ID = store::NewID(), .EstablishmentID = est_, .Provider = "manual", .Method = "cash",
                   .Direction = "in", .Amount = 4200, .Status = "succeeded", .CashSessionID = s.ID,
                   .BusinessDate = calendar::Date::Parse("2026-07-15"), .CreatedAt = kT0, .UpdatedAt = kT0};
  store::InsertPayment(ctx_, *tx, scope_, p);
  // Close runs on its own thread because it has to wait in lockOpen for the payment's transaction.
  auto closing = std::async(std::launch::async, [&] { return svc_->Close(ctx_, &owner_, "", est_, s.ID, {}, CloseInput{}); });
  // Still unfinished after 200 ms: the close is waiting. If it did not lock, it could finish
  // without the 4200 that is not yet committed.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The commit must come before get(), since the close cannot finish while this transaction holds
  // the lock.
  tx->Commit(ctx_);
  const auto d = closing.get();
  // 0 float + 4200: the close computed its totals after taking the lock, so it includes the
  // payment.
  EXPECT_EQ(d.Session.ExpectedTotals.at("cash"), 4200);
  EXPECT_EQ(d.Summary.Payments, 1);

  // After the close a cash payment is refused and a card payment takes no session.
  store::RunInTx(ctx_, *t_->db, [&](store::Tx& t) {
    ExpectIs([&] { svc_->SessionForPayment(ctx_, t, scope_, std::nullopt, "cash"); }, ErrSessionClosed);
    ExpectIs([&] { svc_->SessionForPayment(ctx_, t, scope_, s.ID, "card"); }, ErrSessionClosed);
    EXPECT_EQ(svc_->SessionForPayment(ctx_, t, scope_, std::nullopt, "card"), std::nullopt);
  });
}

TEST_P(Sessions, ReadsShowLiveFigures) {
  const auto bar_reg = Register("Bar");
  const auto main = OpenMain(1000);
  // Only this payment counts: 1000 + 500 = 1500 expected. The pending 700 and the 300 passed with
  // a last argument of true are listed but stay out of the totals.
  Pay(main.ID, "cash", 500);
  Pay(main.ID, "card", 700, "in", "pending");  // listed, not counted
  Pay(main.ID, "cash", 300, "in", "succeeded", {}, true);
  const auto d = svc_->Current(ctx_, &viewer_, est_, "");
  EXPECT_EQ(d.Session.ExpectedTotals, (MethodTotals{{"cash", 1500}}));
  EXPECT_EQ(d.Payments.size(), 3u);
  // Takings leave out the opening float, hence 500 and not 1500.
  EXPECT_EQ(d.Summary.Takings, (MethodTotals{{"cash", 500}}));
  EXPECT_EQ(d.Session.RegisterName, "Cassa principale");
  EXPECT_EQ(svc_->CurrentOfRegister(ctx_, &viewer_, est_, *main.RegisterID).Session.ID, main.ID);

  const auto bar = OpenOn("bar");
  svc_->Close(ctx_, &owner_, "", est_, bar.ID, {}, CloseInput{});
  // Bar has a session, but a closed one, so looking for the current one finds nothing by code or
  // by id.
  ExpectIs([&] { svc_->Current(ctx_, &viewer_, est_, "bar"); }, ErrSessionNotFound);
  ExpectIs([&] { svc_->CurrentOfRegister(ctx_, &viewer_, est_, bar_reg.ID); }, ErrSessionNotFound);

  auto page = svc_->List(ctx_, &viewer_, est_, ListFilter{}, "", 0);
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].ID, bar.ID);  // newest first
  EXPECT_EQ(page.Items[0].RegisterName, "Bar");
  // List computes open sessions live too and must agree with Current above.
  EXPECT_EQ(page.Items[1].ExpectedTotals, (MethodTotals{{"cash", 1500}}));
  // Main is the only session still open, as bar was closed above.
  EXPECT_EQ(svc_->List(ctx_, &viewer_, est_, ListFilter{.Status = "open"}, "", 0).Items.size(), 1u);
  EXPECT_EQ(svc_->List(ctx_, &viewer_, est_, ListFilter{.Register = "bar"}, "", 0).Items.at(0).ID, bar.ID);
  EXPECT_EQ(svc_->List(ctx_, &viewer_, est_, ListFilter{.RegisterID = *main.RegisterID}, "", 0).Items.at(0).ID, main.ID);
  EXPECT_EQ(FieldsOf([&] { svc_->List(ctx_, &viewer_, est_, ListFilter{.Status = "closing"}, "", 0); }),
            (std::vector<FieldError>{{"status", "Valori ammessi: open, closed."}}));
  // A page of one returns a cursor, and the second page must carry on with the older session
  // without repeating the first.
  auto one = svc_->List(ctx_, &viewer_, est_, ListFilter{}, "", 1);
  EXPECT_EQ(svc_->List(ctx_, &viewer_, est_, ListFilter{}, one.NextCursor, 1).Items.at(0).ID, main.ID);
}

TEST_P(Sessions, DayFiltersFollowTheEstablishmentsCalendar) {
  // 22:30 UTC on 14 July is 00:30 on 15 July in Rome.
  clock_->Set(*ParseRFC3339("2026-07-14T22:30:00Z"));
  const auto late = OpenMain();
  svc_->Close(ctx_, &owner_, "", est_, late.ID, {}, CloseInput{});
  // 21:59 UTC is 23:59 in Rome, still 14 July. In UTC both sessions fall on the 14th, so only the
  // establishment's zone can tell them apart.
  clock_->Set(*ParseRFC3339("2026-07-14T21:59:00Z"));
  Register("Bar");
  const auto early = OpenOn("bar");
  // The same date as From and To asks for a single day, which works only because To covers the
  // whole of its day.
  auto day = [&](const char* d) {
    const auto date = calendar::Date::Parse(d);
    std::vector<std::string> ids;
    for (auto& s : svc_->List(ctx_, &viewer_, est_, ListFilter{.From = date, .To = date}, "", 0).Items) ids.push_back(s.ID);
    return ids;
  };
  EXPECT_EQ(day("2026-07-15"), std::vector<std::string>{late.ID});
  EXPECT_EQ(day("2026-07-14"), std::vector<std::string>{early.ID});
}

TEST_P(Sessions, ZReportGathersTheClosingData) {
  const auto s = OpenMain(1000);
  Pay(s.ID, "cash", 2000, "in", "succeeded", {{.RateBP = 2200, .Gross = 2000}});
  // Expected cash is 1000 + 2000 = 3000 and 2900 is counted, hence the difference of -100 checked
  // below.
  svc_->Close(ctx_, &owner_, "", est_, s.ID, {}, CloseInput{.Counted = {{"cash", 2900}}});
  // Moved forward so that the report's own time differs from that of the opening and the close.
  clock_->Set(kT0 + std::chrono::hours(1));
  const auto z = svc_->ZReport(ctx_, &viewer_, est_, s.ID);
  EXPECT_EQ(z.OpenedByName, "Carlo");
  EXPECT_EQ(z.ClosedByName, "Olga");
  EXPECT_EQ(z.Location, "Europe/Rome");
  EXPECT_EQ(z.Establishment.Name, "Bagno Sole");
  ASSERT_TRUE(z.Organization);
  EXPECT_EQ(z.Organization->Name, "Lidi");
  EXPECT_EQ(z.GeneratedAt, kT0 + std::chrono::hours(1));
  // The report's figures are the session's own.
  const auto d = svc_->Get(ctx_, &viewer_, est_, s.ID);
  // Expected, counted and VAT figures are compared with Get, since both reads build them through
  // the same path.
  EXPECT_EQ(z.Detail.Summary.Expected, d.Summary.Expected);
  EXPECT_EQ(z.Detail.Summary.Counted, d.Summary.Counted);
  EXPECT_EQ(z.Detail.Summary.ByVAT, d.Summary.ByVAT);
  EXPECT_EQ(*z.Detail.Session.Difference, -100);

  // Opened with an API key: no opening name; open: no closing name nor count.
  auth::Principal key;
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyID = "k1";
  key.APIKeyOrganizationID = org_.ID;
  key.APIKeyEstablishmentID = est_;
  key.Scopes = {"cash.operate", "reports.read"};
  const auto by_key = svc_->Open(ctx_, &key, "", est_, OpenInput{});
  EXPECT_FALSE(by_key.OpenedBy);
  // Neither user is known here, so the report is returned without looking up any names.
  const auto open_z = svc_->ZReport(ctx_, &key, est_, by_key.ID);
  EXPECT_EQ(open_z.OpenedByName, "");
  EXPECT_EQ(open_z.ClosedByName, "");
  EXPECT_FALSE(open_z.Detail.Summary.Counted);
  // A principal of the establishment learns that the session is missing, while the stranger on the
  // next line is told that the establishment is, although the session exists.
  ExpectIs([&] { svc_->ZReport(ctx_, &cashier_, est_, store::NewID()); }, ErrSessionNotFound);
  ExpectIs([&] { svc_->ZReport(ctx_, &stranger_, est_, s.ID); }, ErrEstablishmentNotFound);
}

TEST_P(Sessions, ASessionIsReachedOnlyThroughItsEstablishment) {
  // A second establishment in the same organization. The owner can work in both, so the refusals
  // below come from the scope of the lookup and not from missing permissions.
  auto e = store::NewEstablishmentDefaults(org_.ID, "mare", "Bagno Mare", kT0);
  store::InsertEstablishment(ctx_, *t_->db, e);
  const auto theirs = svc_->Open(ctx_, &owner_, "", e.ID, OpenInput{.OpeningFloat = 5000});
  ExpectIs([&] { svc_->Get(ctx_, &owner_, est_, theirs.ID); }, ErrSessionNotFound);
  ExpectIs([&] { Move(theirs.ID, "in", 5); }, ErrSessionNotFound);
  ExpectIs([&] { svc_->Close(ctx_, &owner_, "", est_, theirs.ID, {}, CloseInput{}); }, ErrSessionNotFound);
  ExpectIs([&] { svc_->ZReport(ctx_, &owner_, est_, theirs.ID); }, ErrSessionNotFound);
  ExpectIs(
      [&] {
        // The payment path is checked too: an id from the other establishment is not found, even
        // though that session is open.
        store::RunInTx(ctx_, *t_->db, [&](store::Tx& tx) { svc_->SessionForPayment(ctx_, tx, scope_, theirs.ID, "cash"); });
      },
      ErrSessionNotFound);
  // Their "main" is not ours: ours opens on its own register.
  EXPECT_NE(OpenMain().RegisterID, theirs.RegisterID);
  // The session is still there with its float when reached through its own establishment.
  EXPECT_EQ(svc_->Get(ctx_, &owner_, e.ID, theirs.ID).Session.OpeningFloat, 5000);
}

// Runs each test above once for every dialect that TestDialects returns, so locking and error
// mapping are checked on each of them.
INSTANTIATE_TEST_SUITE_P(Dialects, Sessions, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::cash
