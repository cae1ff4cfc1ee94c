/*
 * Checks the validation, payment plan, checkout state and price parsing on plain values, with no
 * database and a fixed date. The validation tests start from one catalogue and one selection that
 * pass, change a single thing and compare the complete list of field errors, so an extra error or
 * another order fails as well. The plan and state tests are tables with the expected result beside
 * the input.
 */
#include "domain/checkout/selection.h"

#include <gtest/gtest.h>

#include "errors/errors.h"

namespace velmora::checkout {
namespace {

using configerr::FieldError;

Date D(const char* s) { return Date::Parse(s); }

// A seat zone with one spot, a zone-mode zone, a quantity zone, one pack and two extras.
OnlineCatalog fixture() {
  OnlineCatalog c;
  // OnlineVisible is not set, so the fixture relies on zones being visible by default, as it
  // relies on spots being active.
  auto zone = [&](std::string id, std::string mode) {
    store::Zone z;
    z.ID = id;
    z.AssignmentMode = std::move(mode);
    c.zones[id] = z;
  };
  zone("zs", "seat");
  zone("zz", "zone");
  zone("zq", "quantity");
  store::Spot s;
  s.ID = "s1";
  s.ZoneID = "zs";
  s.Kind = "umbrella";
  c.spots["s1"] = s;
  store::Pack p;
  p.ID = "p1";
  p.Code = "BASE";
  p.Active = true;
  p.Channels = {"online"};
  // Low enough for a few lines to exceed it. The pack's formula, zone and spot kind lists stay
  // empty, which means no restriction.
  p.MaxPerBooking = 3;
  c.packs["p1"] = p;
  store::Extra e;
  e.ID = "e1";
  e.Active = true;
  e.Channels = {"online"};
  e.MaxQuantity = 2;
  c.extras["e1"] = e;
  // The map holds its own copy of e1, so e can be reused: e0 keeps the active flag and the channel
  // and differs only in its id and in having no maximum.
  e.ID = "e0";
  e.MaxQuantity = 0;
  c.extras["e0"] = e;
  return c;
}

// The day counts in the tables below are measured from this date, so moving it changes which of
// them pass.
const Date kToday = D("2026-06-01");

// A one-day selection that passes all checks; tests alter a copy, so an error can come only from
// their own change.
Selection valid() {
  Selection s;
  s.StartsOn = kToday;
  s.EndsOn = kToday;
  s.Slots = "FULL";
  s.Formula = "day";
  // No zone is given: it is taken from the spot, which lies in "zs".
  s.Lines = {{.PackID = "p1", .SpotID = "s1", .Quantity = 1}};
  return s;
}

// An empty result means the selection passed. Any other kind of exception is not caught and fails
// the test. The default flow restricts neither slots, formulas nor days ahead.
std::vector<FieldError> errorsOf(const OnlineCatalog& c, const Selection& s, const online::Config& flow = {}) {
  try {
    validateSelection(c, kToday, s, flow);
  } catch (const configerr::ValidationError& v) {
    return v.Fields();
  }
  return {};
}

TEST(ValidateSelection, EmptySelectionListsEveryTopLevelFieldInOrder) {
  // The formula is reported as unknown because validateSelection does not fill in the default
  // itself. The empty slots and lines are listed too, which shows that missing days do not stop
  // the later checks.
  EXPECT_EQ(errorsOf(fixture(), Selection{}),
            (std::vector<FieldError>{{"starts_on", "Campo obbligatorio."},
                                     {"ends_on", "Campo obbligatorio."},
                                     {"slots", "Usa AM, PM o FULL."},
                                     {"formula", "Formula sconosciuta."},
                                     {"lines", "Scegli almeno una postazione."}}));
  EXPECT_TRUE(errorsOf(fixture(), valid()).empty());
}

TEST(ValidateSelection, StayAndFlowChecks) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(Selection&, online::Config&);
    std::vector<FieldError> want;
  };
  // The limits are tested on both sides. From 1 June, 28 September is 119 days later and makes a
  // stay of 120 days counting both ends; 29 September makes 121 and fails.
  const Case cases[] = {
      {"119 days later passes", [](Selection& s, online::Config&) { s.EndsOn = D("2026-09-28"); s.Formula = "multi_day"; }, {}},
      {"120 days later fails",
       [](Selection& s, online::Config&) { s.EndsOn = D("2026-09-29"); s.Formula = "multi_day"; },
       {{"ends_on", "Durata massima online 120 giorni."}}},
      {"end before start", [](Selection& s, online::Config&) { s.EndsOn = D("2026-05-31"); },
       {{"ends_on", "Deve essere successiva o uguale a starts_on."}}},
      {"past start",
       [](Selection& s, online::Config&) { s.StartsOn = D("2026-05-31"); s.Formula = "multi_day"; },
       {{"starts_on", "La data è già passata."}}},
      {"beyond max days ahead",
       [](Selection& s, online::Config& f) {
         // 7 June is 6 days after today, one more than the 5 allowed; the case at the limit uses 6
         // June.
         f.MaxDaysAhead = 5;
         // Both days move together, otherwise the end would fall before the start and add a second
         // error.
         s.StartsOn = s.EndsOn = D("2026-06-07");
       },
       {{"starts_on", "Prenotabile online fino a 5 giorni prima."}}},
      {"at max days ahead", [](Selection& s, online::Config& f) { f.MaxDaysAhead = 5; s.StartsOn = s.EndsOn = D("2026-06-06"); }, {}},
      {"slot not allowed", [](Selection&, online::Config& f) { f.Slots = {"AM"}; }, {{"slots", "Fascia non prenotabile online."}}},
      {"formula not allowed", [](Selection&, online::Config& f) { f.Formulas = {"week"}; },
       {{"formula", "Formula non prenotabile online."}}},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one edit from reaching the next.
    Selection s = valid();
    online::Config flow;
    c.edit(s, flow);
    EXPECT_EQ(errorsOf(fixture(), s, flow), c.want) << c.name;
  }
}

TEST(ValidateSelection, LineChecks) {
  struct Case {
    const char* name;
    booking::LineInput line;
    void (*edit)(OnlineCatalog&);
    std::vector<FieldError> want;
  };
  // For cases where the line alone is wrong and the fixture's catalogue stays as it is.
  const auto none = [](OnlineCatalog&) {};
  // Each case should fail for one reason. "quantity 51" therefore lifts the pack's maximum of 3,
  // which would add an error on "lines". In "line extras" the first e1 fails on its quantity and
  // returns before the pack is compared, so only the last e1, with a valid quantity, shows the
  // pack error; 40 of e0 pass because it has no maximum.
  const Case cases[] = {
      // The unknown pack stops the line: its bad spot and quantity are not looked at.
      {"unknown pack", {.PackID = "nope", .SpotID = "gone", .Quantity = 99}, none,
       {{"lines[0].pack_id", "Pacchetto non disponibile online."}}},
      {"pack not online", {.PackID = "p1", .SpotID = "s1"}, [](OnlineCatalog& c) { c.packs["p1"].Channels = {"desk"}; },
       {{"lines[0].pack_id", "Pacchetto non disponibile online."}}},
      {"pack formula", {.PackID = "p1", .SpotID = "s1"}, [](OnlineCatalog& c) { c.packs["p1"].AllowedFormulas = {"week"}; },
       {{"lines[0].pack_id", "Pacchetto non disponibile con questa formula."}}},
      {"unknown spot", {.PackID = "p1", .SpotID = "gone"}, none,
       {{"lines[0].spot_id", "Postazione non disponibile online."}}},
      {"spot of another zone", {.PackID = "p1", .ZoneID = "zq", .SpotID = "s1"}, none,
       {{"lines[0].zone_id", "La postazione non appartiene alla zona indicata."}}},
      {"spot kind", {.PackID = "p1", .SpotID = "s1"}, [](OnlineCatalog& c) { c.packs["p1"].RequiresSpotKind = {"gazebo"}; },
       {{"lines[0].spot_id", "Il pacchetto non è disponibile su questa postazione."}}},
      {"hidden zone", {.PackID = "p1", .ZoneID = "zz"}, [](OnlineCatalog& c) { c.zones["zz"].OnlineVisible = false; },
       {{"lines[0].zone_id", "Zona non prenotabile online."}}},
      {"no zone", {.PackID = "p1"}, none, {{"lines[0].zone_id", "Zona non prenotabile online."}}},
      {"pack zones", {.PackID = "p1", .ZoneID = "zz"}, [](OnlineCatalog& c) { c.packs["p1"].AllowedZoneIDs = {"zs"}; },
       {{"lines[0].pack_id", "Pacchetto non disponibile in questa zona."}}},
      {"seat zone without spot", {.PackID = "p1", .ZoneID = "zs"}, none,
       {{"lines[0].spot_id", "Scegli la postazione sulla mappa."}}},
      {"zone zone with spot", {.PackID = "p1", .SpotID = "s1"}, [](OnlineCatalog& c) { c.zones["zs"].AssignmentMode = "zone"; },
       {{"lines[0].spot_id", "In questa zona la postazione viene assegnata automaticamente."}}},
      {"quantity outside quantity zone", {.PackID = "p1", .ZoneID = "zz", .Quantity = 2}, none,
       {{"lines[0].quantity", "Quantità maggiore di 1 solo per le zone a quantità."}}},
      {"quantity 0 in quantity zone", {.PackID = "p1", .ZoneID = "zq", .Quantity = 0}, none, {}},
      {"quantity -1", {.PackID = "p1", .ZoneID = "zq", .Quantity = -1}, none,
       {{"lines[0].quantity", "Quantità non valida."}}},
      {"quantity 51", {.PackID = "p1", .ZoneID = "zq", .Quantity = 51}, [](OnlineCatalog& c) { c.packs["p1"].MaxPerBooking = 0; },
       {{"lines[0].quantity", "Quantità non valida."}}},
      {"line extras",
       {.PackID = "p1", .SpotID = "s1", .Extras = {{"e1", 3}, {"e0", 40}, {"x", 1}, {"e1", 1}}},
       [](OnlineCatalog& c) { c.extras["e1"].AllowedPackIDs = {"other"}; },
       {{"lines[0].extras[0].quantity", "Quantità non valida."},
        {"lines[0].extras[2].extra_id", "Extra non disponibile online."},
        {"lines[0].extras[3].extra_id", "Extra non disponibile con questo pacchetto."}}},
  };
  for (const auto& c : cases) {
    OnlineCatalog cat = fixture();
    // The catalogue is edited before validation and belongs to this case alone.
    c.edit(cat);
    Selection s = valid();
    // Only the line is replaced; days, slots and formula stay valid, so the errors come from the
    // line or its pack.
    s.Lines = {c.line};
    EXPECT_EQ(errorsOf(cat, s), c.want) << c.name;
  }
}

TEST(ValidateSelection, LineCountAndPackMaximum) {
  Selection s = valid();
  // A seat zone without a spot gives each line exactly one error, which makes the total easy to
  // count.
  s.Lines.assign(11, booking::LineInput{.PackID = "p1", .ZoneID = "zs"});
  const auto got = errorsOf(fixture(), s);
  // 1 for the count, 11 for the lines and 1 for the pack make 13. The lines' errors therefore take
  // places 1 to 11, and lines[10] is at got[11].
  ASSERT_EQ(got.size(), 13u);  // the count, every line's own error, the pack's maximum
  EXPECT_EQ(got[0], (FieldError{"lines", "Al massimo 10 righe."}));
  EXPECT_EQ(got[11], (FieldError{"lines[10].spot_id", "Scegli la postazione sulla mappa."}));
  EXPECT_EQ(got[12], (FieldError{"lines", "Al massimo 3 per prenotazione del pacchetto BASE."}));

  // Quantity 0 counts as 1 towards the maximum; the unknown pack's line counts nothing.
  s.Lines = {{.PackID = "p1", .ZoneID = "zq", .Quantity = 2},
             {.PackID = "p1", .ZoneID = "zq", .Quantity = 0},
             {.PackID = "nope", .ZoneID = "zq", .Quantity = 5}};
  // 2 and 0 count as 2 + 1 = 3, which is just within the maximum; adding the unknown pack's 5
  // would have exceeded it.
  EXPECT_EQ(errorsOf(fixture(), s), (std::vector<FieldError>{{"lines[2].pack_id", "Pacchetto non disponibile online."}}));
  // Now 2 + 2 = 4 exceeds the maximum of 3. The unknown pack's error is still there but comes
  // earlier, so the new one is looked for at the end.
  s.Lines[1].Quantity = 2;
  EXPECT_EQ(errorsOf(fixture(), s).back(), (FieldError{"lines", "Al massimo 3 per prenotazione del pacchetto BASE."}));
}

TEST(ValidateSelection, BookingExtras) {
  Selection s = valid();
  // e0 has no maximum, so 1000 pass; 0 is below the least quantity of an extra; 2 is exactly the
  // maximum of e1.
  s.Extras = {{"e0", 1000}, {"e1", 0}, {"e1", 2}};
  EXPECT_EQ(errorsOf(fixture(), s), (std::vector<FieldError>{{"extras[1].quantity", "Quantità non valida."}}));
}

// Rules that set the payment mode and leave the rest at its defaults.
policy::Rules mode(const char* m) {
  policy::Rules r;
  r.Payment = policy::Payment{.Mode = m};
  return r;
}

TEST(PaymentPlan, Table) {
  struct Case {
    const char* name;
    PlanInput in;
    Plan want;
  };
  // Amounts are in cents. "deposit partly paid" has 4000 paid against a deposit of 3000: nothing
  // is due now, and 6000 of the 10000 remain. "nothing left" is overpaid, so the rest is held at 0
  // and the plan goes to the desk although the rule is "full". The last two rows differ only in
  // the provider: without online payment, just the manual one sends the guest to the desk.
  const Case cases[] = {
      {"full", {.Rules = mode("full"), .OnlineAvailable = true, .Total = 10000}, {"online_full", 10000, 0}},
      {"no rule means full", {.OnlineAvailable = true, .Total = 10000}, {"online_full", 10000, 0}},
      {"deposit", {.Rules = mode("deposit"), .OnlineAvailable = true, .Total = 10000, .DepositDue = 3000},
       {"online_deposit", 3000, 7000}},
      {"deposit covers total", {.Rules = mode("deposit"), .OnlineAvailable = true, .Total = 10000, .DepositDue = 10000},
       {"online_full", 10000, 0}},
      {"a deposit of 0 pays in full", {.Rules = mode("deposit"), .OnlineAvailable = true, .Total = 10000},
       {"online_full", 10000, 0}},
      {"none", {.Rules = mode("none"), .OnlineAvailable = true, .Total = 10000}, {"at_desk", 0, 10000}},
      {"approval wins", {.Rules = mode("full"), .ApprovalNeeded = true, .OnlineAvailable = true, .Total = 10000},
       {"approval", 0, 10000}},
      {"deposit partly paid",
       {.Rules = mode("deposit"), .OnlineAvailable = true, .Total = 10000, .DepositDue = 3000, .AlreadyPaid = 4000},
       {"online_deposit", 0, 6000}},
      {"nothing left", {.Rules = mode("full"), .OnlineAvailable = true, .Total = 10000, .AlreadyPaid = 12000},
       {"at_desk", 0, 0}},
      {"manual provider offline", {.Rules = mode("full"), .ManualProvider = true, .Total = 10000}, {"at_desk", 0, 10000}},
      {"card provider offline stays online", {.Rules = mode("full"), .Total = 10000}, {"online_full", 10000, 0}},
  };
  for (const auto& c : cases) {
    const Plan got = paymentPlan(c.in);
    EXPECT_EQ(got.Name, c.want.Name) << c.name;
    EXPECT_EQ(got.DueNow, c.want.DueNow) << c.name;
    EXPECT_EQ(got.BalanceLater, c.want.BalanceLater) << c.name;
  }
}

TEST(DeriveState, Table) {
  // A fixed time takes the place of the clock, so the comparison with the hold gives the same
  // answer on each run.
  const Instant now = Instant{} + std::chrono::hours(1000);
  struct Case {
    const char* stored;
    const char* status;
    std::optional<Instant> hold;
    bool terms;
    const char* payment;
    DerivedState want;
  };
  // One second ahead is enough for a hold to be alive, while the rows that use now itself show
  // that a hold ending at this moment has passed.
  const auto soon = now + std::chrono::seconds(1);
  // The first row shows that "abandoned" wins even over a confirmed booking. In the others the
  // stored state has no say: "completed" with a rejected booking gives "expired", and "paying"
  // with a confirmed one gives "completed".
  const Case cases[] = {
      {"abandoned", "confirmed", std::nullopt, true, "none", {"abandoned", "expired"}},
      {"open", "held", soon, false, "none", {"open", "details"}},
      {"open", "held", soon, true, "none", {"open", "pay"}},
      {"open", "held", now, true, "none", {"expired", "expired"}},
      {"open", "held", std::nullopt, false, "none", {"open", "details"}},
      {"paying", "pending_payment", soon, true, "pending", {"paying", "wait"}},
      {"paying", "pending_payment", soon, true, "failed", {"paying", "pay"}},
      {"paying", "pending_payment", now, true, "failed", {"expired", "expired"}},
      {"paying", "confirmed", now, true, "succeeded", {"completed", "done"}},
      {"completed", "checked_in", std::nullopt, true, "none", {"completed", "done"}},
      {"completed", "awaiting_approval", std::nullopt, true, "none", {"completed", "wait"}},
      {"completed", "rejected", std::nullopt, true, "none", {"expired", "rejected"}},
      {"open", "cancelled", std::nullopt, true, "none", {"expired", "expired"}},
  };
  for (const auto& c : cases) {
    booking::Detail b;
    b.Booking.Status = c.status;
    b.Booking.HoldExpiresAt = c.hold;
    // The payment's status changes the result only while the booking is pending and its hold is
    // alive.
    const auto got = deriveState(c.stored, b, c.terms, PaymentState{.Status = c.payment}, now);
    EXPECT_EQ(got.State, c.want.State) << c.stored << " " << c.status;
    EXPECT_EQ(got.NextAction, c.want.NextAction) << c.stored << " " << c.status;
  }
}

TEST(ParseBreakdown, EmptyIsZeroAndGarbageIsWrapped) {
  EXPECT_EQ(parseBreakdown(""), pricing::PriceBreakdown{});
  // A negative rounding is valid input and must not upset the reading of the total.
  EXPECT_EQ(parseBreakdown(R"({"currency":"EUR","total":1250,"rounding":-20})").Total, 1250);
  try {
    parseBreakdown("{not json");
    // Without this line, a parse that threw nothing would let the test pass.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // Only the prefix is compared, because the rest of the message comes from the JSON library.
    EXPECT_TRUE(std::string_view(e.what()).starts_with("checkout: price snapshot: ")) << e.what();
  }
}

}  // namespace
}  // namespace velmora::checkout

namespace velmora::configerr {
// GoogleTest finds this by the argument's namespace, so it has to stand in configerr, outside the
// test's own namespace. With it a failed comparison prints the field and message instead of raw
// bytes.
void PrintTo(const FieldError& f, std::ostream* os) { *os << f.Field << ": " << f.Message; }
}  // namespace velmora::configerr
