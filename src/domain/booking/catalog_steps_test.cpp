/*
 * Checks the catalog steps on rows built by hand, with no database and no pricing engine: one
 * fixture catalog feeds line resolution, the engine input, the quote split, the stored rows and
 * the inventory request. Expected field errors are compared as ordered lists of path and message,
 * so a change of order, index or wording fails a test just as a dropped check does. Between
 * simulateInput and splitQuote a breakdown is written by hand, and the rows that buildRows returns
 * go on into allocRequest and linesToInput, so a change in one step can show up in the test of the
 * next.
 */
#include "domain/booking/catalog_steps.h"

#include <gtest/gtest.h>

namespace velmora::booking {
namespace {

using calendar::Date;
using configerr::FieldError;
using Fields = std::vector<FieldError>;

// Dates here share one month, so a test names a day by its number: D(5) is 5 July 2026.
Date D(int day) { return Date::FromYMD(2026, 7, static_cast<unsigned>(day)); }

// Zones: seat, zone (assigned later) and quantity; spots s1, s2 in the seat zone (s2 inactive),
// z1 in the zone zone, q1 in the quantity zone; packs: any zone, inactive, seat zone only, with
// approval; extras: at most 2, inactive, unlimited, per booking on the "ombrellone" component.
catalog Fixture() {
  catalog c;
  // The id is copied, not moved, because it is needed again as the map key on the last line. The
  // spot, pack and extra helpers below do the same.
  auto zone = [&](std::string id, std::string mode, std::string category) {
    store::Zone z;
    z.ID = id;
    z.AssignmentMode = std::move(mode);
    z.PriceCategory = std::move(category);
    c.zones[id] = z;
  };
  zone("seat", "seat", "first");
  zone("zone", "zone", "second");
  zone("qty", "quantity", "third");
  auto spot = [&](std::string id, std::string zone_id, bool active, std::optional<std::string> category = {}) {
    store::Spot s;
    s.ID = id;
    s.ZoneID = std::move(zone_id);
    s.Active = active;
    s.PriceCategoryOverride = std::move(category);
    c.spots[id] = s;
  };
  spot("s1", "seat", true);
  spot("s2", "seat", false);
  // These two differ in their category override. s3 is stored as "vip", while the override of s4
  // is present but empty, and BuildRows expects it to fall back to the "first" of its zone.
  spot("s3", "seat", true, "vip");
  spot("s4", "seat", true, "");
  spot("z1", "zone", true);
  spot("q1", "qty", true);
  auto pack = [&](std::string id, bool active, std::vector<std::string> zones, bool approval = false) {
    store::Pack p;
    p.ID = id;
    p.Active = active;
    p.AllowedZoneIDs = std::move(zones);
    p.RequiresApproval = approval;
    // One unit of a pack takes 1 ombrellone and 2 lettini. The component sums in the allocation
    // test are worked out from these numbers, so changing them changes those sums.
    p.Composition = {{"ombrellone", 1}, {"lettino", 2}};
    c.packs[id] = p;
  };
  // An empty zone list restricts nothing: this pack resolves in the seat, zone and quantity zones
  // alike, while "seatonly" is refused outside "seat".
  pack("any", true, {});
  pack("off", false, {});
  pack("seatonly", true, {"seat"});
  pack("approval", true, {}, true);
  auto extra = [&](std::string id, bool active, int max, std::optional<std::string> component = {}) {
    store::Extra x;
    x.ID = id;
    x.Active = active;
    x.MaxQuantity = max;
    x.ComponentCode = std::move(component);
    c.extras[id] = x;
  };
  // The component code makes this extra count towards the inventory request. "many" has none and
  // adds nothing there.
  extra("two", true, 2, "lettino");
  extra("off", true, 2);
  c.extras["off"].Active = false;
  // A maximum of 0 means no limit, not none allowed: the resolve cases accept 50 of this extra.
  extra("many", true, 0);
  extra("umbrella", true, 3, "ombrellone");
  return c;
}

// The field errors resolve throws; none when it succeeds.
Fields ResolveErrors(const catalog& c, const std::vector<LineInput>& lines, std::vector<PricedLine>* out = nullptr) {
  // A ValidationError is turned into its field list, while other exceptions go through to the
  // test. out is assigned after resolve has returned, so on an error it still holds what an
  // earlier call put there.
  try {
    auto got = c.resolve(lines, "lines");
    if (out) *out = std::move(got);
    return {};
  } catch (const configerr::ValidationError& e) {
    return e.Fields();
  }
}

LineInput L(std::string pack, std::string zone, std::string spot, std::int64_t qty = 1,
            std::vector<ExtraInput> extras = {}, std::vector<SegmentInput> segs = {}) {
  // The braces depend on the member order of LineInput: pack, zone, spot, quantity, extras,
  // segments. The first three are strings, so swapping them would compile and quietly test
  // something else. An empty string means not named.
  return {std::move(pack), std::move(zone), std::move(spot), qty, std::move(extras), std::move(segs)};
}

// Each case also fixes which faults silence others. An unknown spot is not reported as a missing
// zone too, and a seat zone named without a spot gives one error even at quantity 3. A spot
// outside the named zone does not end the checks: s1 with zone "zone", two units and pack
// "seatonly" gives three errors, the last two judged on the named zone.
TEST(CatalogSteps, ResolveRefusesLinesTheCatalogCannotServe) {
  const auto c = Fixture();
  struct Case {
    std::string name;
    LineInput line;
    Fields want;
  } cases[] = {
      {"a spot alone", L("any", "", "s1"), {}},
      {"a quantity zone, two units", L("any", "qty", "", 2), {}},
      {"a quantity zone, a thousand units", L("any", "qty", "", 1000), {}},
      {"a quantity zone, more than a line prices", L("any", "qty", "", 2'000'000'000),
       {{"lines[0].quantity", "Al massimo 1000 per riga."}}},
      {"an unlimited extra", L("any", "", "s1", 1, {{"many", 50}}), {}},
      {"no pack", L("", "", "s1"), {{"lines[0].pack_id", "Campo obbligatorio."}}},
      {"unknown pack", L("nope", "", "s1"), {{"lines[0].pack_id", "Pack inesistente."}}},
      {"inactive pack", L("off", "", "s1"), {{"lines[0].pack_id", "Pack non attivo."}}},
      {"unknown spot, no zone error", L("any", "", "nope"), {{"lines[0].spot_id", "Postazione inesistente."}}},
      {"inactive spot", L("any", "", "s2"), {{"lines[0].spot_id", "Postazione non attiva."}}},
      {"neither zone nor spot", L("seatonly", "", ""), {{"lines[0].zone_id", "Indica la zona o la postazione."}}},
      {"unknown zone", L("any", "nope", ""), {{"lines[0].zone_id", "Zona inesistente."}}},
      {"seat zone without spot, quantity unchecked", L("any", "seat", "", 3),
       {{"lines[0].spot_id", "Le zone a posti assegnati richiedono la postazione."}}},
      {"two units on a seat", L("any", "", "s1", 2),
       {{"lines[0].quantity", "Quantità maggiore di 1 solo per le zone a quantità."}}},
      {"two units in a zone zone", L("any", "zone", "", 2),
       {{"lines[0].quantity", "Quantità maggiore di 1 solo per le zone a quantità."}}},
      {"the spot's zone against the pack", L("seatonly", "", "z1"),
       {{"lines[0].pack_id", "Pack non disponibile in questa zona."}}},
      {"a spot of another zone keeps the named zone for the zone checks", L("seatonly", "zone", "s1", 2),
       {{"lines[0].zone_id", "La postazione non appartiene alla zona indicata."},
        {"lines[0].quantity", "Quantità maggiore di 1 solo per le zone a quantità."},
        {"lines[0].pack_id", "Pack non disponibile in questa zona."}}},
      {"extras", L("any", "", "s1", 1, {{"nope", 1}, {"off", 1}, {"two", 0}, {"two", 3}, {"two", 2}}),
       {{"lines[0].extras[0].extra_id", "Extra inesistente."},
        {"lines[0].extras[1].extra_id", "Extra non attivo."},
        {"lines[0].extras[2].quantity", "Almeno 1."},
        {"lines[0].extras[3].quantity", "Massimo 2."}}},
  };
  // Each case line is resolved as a list of one, so its expected paths start with lines[0]. Extras
  // keep their request index as well: in the last case the fifth one is valid, and the errors stop
  // at extras[3].
  for (const auto& c2 : cases) EXPECT_EQ(ResolveErrors(c, {c2.line}), c2.want) << c2.name;
}

TEST(CatalogSteps, ResolveGathersEveryLineAndFillsTheResolvedLine) {
  const auto c = Fixture();
  // Errors of several lines come back together, each on its own index.
  EXPECT_EQ(ResolveErrors(c, {L("any", "", "s1"), L("nope", "", "s1"), L("any", "", "")}),
            (Fields{{"lines[1].pack_id", "Pack inesistente."}, {"lines[2].zone_id", "Indica la zona o la postazione."}}));

  std::vector<PricedLine> got;
  // Line quantities below 1 are raised to 1, not refused: 0 and -4 both come back as 1. An extra's
  // quantity of 0 is an error instead, as the cases above show. The first line names no zone and
  // gets "seat" from its spot.
  ASSERT_EQ(ResolveErrors(c, {L("any", "", "s1", 0, {{"two", 1}}), L("any", "qty", "", -4)}, &got), Fields{});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], L("any", "seat", "s1", 1, {{"two", 1}}));
  EXPECT_EQ(got[1], L("any", "qty", "", 1));
}

TEST(CatalogSteps, ResolveSplitLines) {
  const auto c = Fixture();
  // Two segments without a gap, 1 to 5 July on s1 and 6 to 10 July on z1, whose zones differ.
  std::vector<SegmentInput> yz = {{"s1", D(1), D(5)}, {"z1", D(6), D(10)}};
  std::vector<PricedLine> got;
  // The line is resolved on its first segment's spot; the other segment may lie in another zone.
  ASSERT_EQ(ResolveErrors(c, {L("any", "", "", 1, {}, yz)}, &got), Fields{});
  // The line itself carries the first segment's spot and zone, and the segments are kept as they
  // were sent.
  EXPECT_EQ(got[0], L("any", "seat", "s1", 1, {}, yz));

  // s3 is active and in the same zone as s1, so the refusal comes only from the line naming a spot
  // other than that of its first segment.
  EXPECT_EQ(ResolveErrors(c, {L("any", "", "s3", 1, {}, yz)}, &got),
            (Fields{{"lines[0].spot_id", "Deve essere la postazione del primo segmento."}}));

  // Segment 0 is usable and puts the line in "seat", which the pack accepts, so no error falls on
  // the line itself. Each later segment is refused on its own index. The zone of q1 is also
  // outside the pack's list, yet that segment reports just the quantity-zone error: one error per
  // segment.
  std::vector<SegmentInput> bad = {{"s1", D(1), D(2)}, {"nope", D(3), D(4)}, {"s2", D(5), D(6)},
                                   {"q1", D(7), D(8)}, {"z1", D(9), D(10)}};
  EXPECT_EQ(ResolveErrors(c, {L("seatonly", "", "", 1, {}, bad)}),
            (Fields{{"lines[0].segments[1].spot_id", "Postazione inesistente."},
                    {"lines[0].segments[2].spot_id", "Postazione non attiva."},
                    {"lines[0].segments[3].spot_id", "Le zone a quantità non hanno postazioni."},
                    {"lines[0].segments[4].spot_id", "Pack non disponibile nella zona di questa postazione."}}));
}

priceRequest Request(const catalog& c, std::vector<PricedLine> lines, std::vector<ExtraInput> extras = {}) {
  // The request points at the catalog and does not copy it, so c must outlive the request. Each
  // test therefore keeps its fixture in a local variable.
  priceRequest r;
  r.StartsOn = D(1);
  r.EndsOn = D(3);
  r.Slots = calendar::Slots("FULL");
  r.Formula = "day";
  r.Channel = "desk";
  r.SeasonID = "season";
  r.Lines = std::move(lines);
  r.Extras = std::move(extras);
  r.CustomerTags = {"vip"};
  r.AgreementID = "agr";
  // The spaces are deliberate: the engine input must carry "ESTATE", trimmed.
  r.PromoCode = "  ESTATE  ";
  r.Catalog = &c;
  return r;
}

// One engine line with its total and its extras' amounts. Each extra gets the same id "x", yet the
// split lays 200 and 300 on "two" and "many", so amounts are matched by position in the line and
// not by id.
pricing::LineBreakdown Priced(money::Cents total, std::vector<money::Cents> extras = {}) {
  pricing::LineBreakdown b;
  b.Total = total;
  for (auto x : extras) b.Extras.push_back({"x", 1, x});
  return b;
}

TEST(CatalogSteps, PriceSplitsTheQuoteOntoBookingLines) {
  const auto c = Fixture();
  // A quantity of 3 on the first line and 1 on the second make four engine lines, as the engine
  // prices single units.
  auto req = Request(c, {L("any", "qty", "", 3, {{"two", 1}, {"many", 2}}), L("approval", "seat", "s1")},
                     {{"umbrella", 1}, {"many", 4}});
  auto [in, sources] = simulateInput(req);
  EXPECT_EQ(in.PromoCode, "ESTATE");
  EXPECT_EQ(in.SeasonID, "season");
  EXPECT_EQ(in.AgreementID, "agr");
  EXPECT_EQ(in.CustomerTags, std::vector<std::string>{"vip"});
  EXPECT_FALSE(in.Today.has_value());
  ASSERT_EQ(in.Lines.size(), 4u);
  ASSERT_EQ(in.Extras.size(), 2u);
  EXPECT_EQ(in.Extras[1].ExtraID, "many");
  EXPECT_EQ(in.Extras[1].Quantity, 4);
  EXPECT_EQ(sources, (std::vector<int>{0, 0, 0, 1}));

  pricingcfg::SimulateResult res;
  // Three units of the first line, extras priced on the first unit only; the second line.
  res.Breakdown.Lines = {Priced(1000, {200, 300}), Priced(1000), Priced(1000), Priced(1500, {})};
  res.Breakdown.Extras = {{"umbrella", 1, 400}, {"many", 4, -10}};
  // res is passed by value, so this same object can be shortened and split again below.
  auto p = splitQuote(req, res, sources);
  // The first total is 1000 + 1000 + 1000 = 3000. The extras' 200 and 300 are reported beside it
  // and not added on top.
  EXPECT_EQ(p.totals, (std::vector<money::Cents>{3000, 1500}));
  EXPECT_EQ(p.extraTotals, (std::vector<std::vector<money::Cents>>{{200, 300}, {}}));
  // The negative amount passes through the split unchanged. It is buildRows that raises negative
  // extra totals to 0.
  EXPECT_EQ(p.bookingExtraTotals, (std::vector<money::Cents>{400, -10}));
  EXPECT_TRUE(p.approval);  // the second line's pack

  // Without the line whose pack needs approval, the flag depends on the engine's answer alone:
  // first false, then true once ApprovalRequired is set.
  req.Lines.pop_back();
  auto [in1, sources1] = simulateInput(req);
  // The breakdown is shortened along with the request, so that it and sources1 both have three
  // entries again.
  res.Breakdown.Lines.pop_back();
  EXPECT_FALSE(splitQuote(req, res, sources1).approval);
  res.ApprovalRequired = true;
  EXPECT_TRUE(splitQuote(req, res, sources1).approval);
}

TEST(CatalogSteps, PriceRefusesBookingExtrasBeforeTheQuote) {
  const auto c = Fixture();
  // The first extra is valid, so the errors start at index 1. Booking-level extras have paths
  // beginning with "extras", with no line in front.
  auto req = Request(c, {L("any", "", "s1")}, {{"two", 1}, {"nope", 1}, {"two", 5}});
  try {
    simulateInput(req);
    // The comparison sits in the catch block, so without this a call that throws nothing would
    // pass.
    ADD_FAILURE() << "no error";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (Fields{{"extras[1].extra_id", "Extra inesistente."}, {"extras[2].quantity", "Massimo 2."}}));
  }
}

TEST(CatalogSteps, BuildRows) {
  const auto c = Fixture();
  priced p;
  // The lines cover the ways a row gets its status and category: with a spot, in a quantity zone,
  // in a zone whose spot comes later, with a filled and an empty override, and in a zone the
  // catalog does not hold.
  p.lines = {L("any", "seat", "s1", 1, {{"two", 1}, {"many", 2}, {"umbrella", 1}}), L("any", "qty", "", 3),
             L("any", "zone", ""), L("any", "seat", "s3"), L("any", "seat", "s4"), L("any", "gone", "")};
  // Line totals keep their sign: -50 is stored as -50, unlike the totals of extras.
  p.totals = {1000, -50, 300, 400, 500, 600};
  // One inner list per line, in line order. The first has two amounts for three extras, so its
  // third extra has no price.
  p.extraTotals = {{200, -5}, {}, {}, {}, {}, {}};
  p.extras = {{"umbrella", 1}, {"many", 1}};
  p.bookingExtraTotals = {-1};
  // A moment other than the default Instant, so that a CreatedAt left unset could not pass the
  // comparison.
  const Instant now = Instant{} + std::chrono::hours(24 * 365 * 56);
  auto rows = buildRows("b1", p, c, now);

  ASSERT_EQ(rows.lines.size(), 6u);
  // A row with a spot is "assigned", one in a quantity zone is "not_applicable" and the others are
  // "pending", also when the zone is unknown. The category is the spot's non-empty override, else
  // that of the zone, else empty.
  struct Want {
    std::optional<std::string> spot;
    std::string status;
    int qty;
    std::string category;
    money::Cents total;
  } want[] = {
      {"s1", "assigned", 1, "first", 1000},       {std::nullopt, "not_applicable", 3, "third", -50},
      {std::nullopt, "pending", 1, "second", 300}, {"s3", "assigned", 1, "vip", 400},
      {"s4", "assigned", 1, "first", 500},        {std::nullopt, "pending", 1, "", 600},
  };
  for (std::size_t i = 0; i < rows.lines.size(); ++i) {
    const auto& r = rows.lines[i];
    EXPECT_FALSE(r.ID.empty());
    EXPECT_EQ(r.BookingID, "b1");
    EXPECT_EQ(r.SpotID, want[i].spot) << i;
    EXPECT_EQ(r.AssignmentStatus, want[i].status) << i;
    EXPECT_EQ(r.Quantity, want[i].qty) << i;
    EXPECT_EQ(r.PriceCategory, want[i].category) << i;
    EXPECT_EQ(r.LineTotal, want[i].total) << i;
    EXPECT_EQ(r.SortOrder, static_cast<int>(i));
    EXPECT_EQ(r.CreatedAt, now);
  }
  EXPECT_NE(rows.lines[0].ID, rows.lines[1].ID);

  // The line's extras: a negative total stored as 0, an extra the breakdown did not price as 0;
  // then the booking's own, attached to no line.
  ASSERT_EQ(rows.extras.size(), 5u);
  // An empty line marks an extra of the whole booking. linesToInput later tells the two kinds
  // apart by that.
  struct WantExtra {
    std::optional<std::string> line;
    std::string extra;
    money::Cents total;
  } want_extras[] = {{rows.lines[0].ID, "two", 200}, {rows.lines[0].ID, "many", 0}, {rows.lines[0].ID, "umbrella", 0},
                     {std::nullopt, "umbrella", 0},  {std::nullopt, "many", 0}};
  for (std::size_t k = 0; k < rows.extras.size(); ++k) {
    EXPECT_EQ(rows.extras[k].BookingLineID, want_extras[k].line) << k;
    EXPECT_EQ(rows.extras[k].ExtraID, want_extras[k].extra) << k;
    EXPECT_EQ(rows.extras[k].Total, want_extras[k].total) << k;
    EXPECT_EQ(rows.extras[k].BookingID, "b1");
  }
  EXPECT_EQ(rows.extras[1].Quantity, 2);

  // A quote's rows belong to no booking yet.
  EXPECT_EQ(buildRows("", p, c, now).lines[0].BookingID, "");
}

TEST(CatalogSteps, AllocRequestAndBackToInput) {
  const auto c = Fixture();
  store::Booking b;
  b.ID = "b1";
  b.Channel = "online";
  b.StartsOn = D(1);
  b.EndsOn = D(4);
  b.Slots = calendar::Slots("AM");
  b.AgreementID = "agr";
  priced p;
  // The second line asks for 0 units, and it comes out as 1 both in the inventory request and in
  // the lines read back. The pack "gone" is in no catalog: the row is still built and keeps its
  // id.
  p.lines = {L("any", "qty", "", 2, {{"two", 2}, {"many", 1}}), L("any", "seat", "s1", 0, {{"umbrella", 1}}),
             L("gone", "seat", "s3")};
  p.totals = {0, 0, 0};
  p.extraTotals = {{}, {}, {}};
  // Booking-level extras count once, on the first line only, whatever the number of lines.
  p.extras = {{"umbrella", 2}, {"two", 1}};
  auto rows = buildRows(b.ID, p, c, Instant{});
  const Instant expiry = Instant{} + std::chrono::hours(1);

  auto req = allocRequest(b, "hold", expiry, rows.lines, c, rows.extras);
  EXPECT_EQ(req.BookingID, "b1");
  EXPECT_EQ(req.Channel, "online");
  EXPECT_EQ(req.StartsOn, D(1));
  EXPECT_EQ(req.EndsOn, D(4));
  EXPECT_EQ(req.Slots, calendar::Slots("AM"));
  EXPECT_EQ(req.Kind, "hold");
  EXPECT_EQ(req.ExpiresAt, expiry);
  EXPECT_EQ(req.AgreementID, "agr");
  EXPECT_TRUE(req.HoldID.empty());
  EXPECT_TRUE(req.Skip.empty());
  EXPECT_FALSE(req.ByDesk);
  ASSERT_EQ(req.Lines.size(), 3u);
  EXPECT_EQ(req.Lines[0].LineID, rows.lines[0].ID);
  EXPECT_EQ(req.Lines[0].ZoneID, "qty");
  EXPECT_EQ(req.Lines[0].SpotID, "");
  EXPECT_EQ(req.Lines[0].Quantity, 2);
  // Pack: 1 + 2 per unit, times 2; the line's "two" adds 2 lettini; the booking's 2 umbrellas and 1 "two".
  EXPECT_EQ(req.Lines[0].Components, (std::map<std::string, std::int64_t>{{"ombrellone", 4}, {"lettino", 7}}));
  EXPECT_EQ(req.Lines[1].SpotID, "s1");
  EXPECT_EQ(req.Lines[1].Quantity, 1);
  // One unit of the pack gives 1 ombrellone and 2 lettini, and the line's own "umbrella" makes it
  // 2 ombrelloni. Nothing of the booking-level extras is counted again here.
  EXPECT_EQ(req.Lines[1].Components, (std::map<std::string, std::int64_t>{{"ombrellone", 2}, {"lettino", 2}}));
  // A pack missing from the catalog and no extras: no components at all.
  EXPECT_TRUE(req.Lines[2].Components.empty());

  // The expiry is still passed in, so this shows that the kind drops it and not that it was
  // missing.
  EXPECT_FALSE(allocRequest(b, "booking", expiry, rows.lines, c, rows.extras).ExpiresAt.has_value());
  b.AgreementID.reset();
  EXPECT_EQ(allocRequest(b, "season", expiry, rows.lines, c, rows.extras).AgreementID, "");

  // Stored rows read back as the request they came from (quantities as stored, no segments).
  auto [lines, extras] = linesToInput(rows.lines, rows.extras);
  EXPECT_EQ(lines, (std::vector<LineInput>{L("any", "qty", "", 2, {{"two", 2}, {"many", 1}}),
                                           L("any", "seat", "s1", 1, {{"umbrella", 1}}), L("gone", "seat", "s3")}));
  // Booking-level extras come back apart from those of the lines and in their first order, so a
  // change that leaves them alone can price them again.
  EXPECT_EQ(extras, p.extras);
}

TEST(CatalogSteps, RefundRequestOfACancellation) {
  // The two previews differ in their second field alone, so it is what turns a refund to the named
  // method into credit.
  RefundPreview money{2500, "refund", 5000, 50, {}};
  RefundPreview credit{2500, "credit", 5000, 50, {}};
  // The reason is trimmed before it is tested, so a blank " " becomes "cancellation" just as an
  // empty one does. The credit source separates bad weather from a plain cancellation and stays
  // empty for money, even when weather is set.
  struct Case {
    std::string name;
    RefundPreview preview;
    std::string reason;
    bool weather;
    std::string method;
    std::string want_reason, want_method, want_as, want_source;
  } cases[] = {
      {"money by the named method", money, "  cambio piani ", false, "cash", "cambio piani", "cash", "refund", ""},
      {"no method named", money, "", true, "", "cancellation", "", "refund", ""},
      {"credit whatever the method", credit, " ", false, "card", "cancellation", "credit", "credit", "cancellation"},
      {"credit for bad weather", credit, "pioggia", true, "cash", "pioggia", "credit", "credit", "weather"},
  };
  for (const auto& c : cases) {
    auto r = refundRequest("b1", c.preview, c.reason, c.weather, c.method);
    EXPECT_EQ(r.BookingID, "b1") << c.name;
    EXPECT_EQ(r.Amount, 2500) << c.name;
    EXPECT_EQ(r.Reason, c.want_reason) << c.name;
    EXPECT_EQ(r.Method, c.want_method) << c.name;
    EXPECT_EQ(r.As, c.want_as) << c.name;
    EXPECT_EQ(r.CreditSource, c.want_source) << c.name;
    // The step leaves these fields unset: it picks no payment, key, cash session or credit expiry.
    EXPECT_TRUE(r.PaymentID.empty() && r.IdempotencyKey.empty() && !r.CashSessionID && !r.CreditExpiresOn &&
                !r.RefuseOpenRequests)
        << c.name;
  }
}

}  // namespace
}  // namespace velmora::booking
