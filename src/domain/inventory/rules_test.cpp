// The rules of hold and block requests and the status of a hold.
#include <gtest/gtest.h>

#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"

namespace velmora::inventory {
namespace {

using calendar::Date;
using configerr::FieldError;
using std::chrono::hours;
using std::chrono::seconds;

Date D(const char* s) { return Date::Parse(s); }

// Runs f and gives back the field errors it threw, in the order they were added. An empty list
// means f returned normally; an exception of another type isn't caught here and fails the test.
std::vector<FieldError> Refusals(const std::function<void()>& f) {
  try {
    f();
  } catch (const configerr::ValidationError& e) {
    return e.Fields();
  }
  return {};
}

// A request that passes each rule, so a refusal in a case below comes from that case's own change.
// Channel is left unset here, which the end of the first test relies on, and the item names only a
// spot, with quantity 0.
HoldInput GoodHold() {
  HoldInput in;
  in.StartsOn = D("2026-07-01");
  in.EndsOn = D("2026-07-03");
  in.Slots = "FULL";
  in.Items = {{"s1", "", "", 0}};
  return in;
}

// The whole list of errors is compared, so an extra error, a missing one or a different order
// fails the case. Limits are tried on both sides, such as 199 and 200 days after the start, or 30
// and 29 seconds of TTL.
TEST(HoldRules, EachFieldIsJudgedAndAllFailuresComeTogether) {
  struct Case {
    const char* name;
    std::function<void(HoldInput&)> change;
    std::vector<FieldError> want;
  } cases[] = {
      {"as given", [](HoldInput&) {}, {}},
      {"199 days after the first", [](HoldInput& in) { in.EndsOn = in.StartsOn.AddDays(199); }, {}},
      {"200 days after the first",
       [](HoldInput& in) { in.EndsOn = in.StartsOn.AddDays(200); },
       {{"ends_on", "Un hold copre al massimo 200 giorni."}}},
      {"last day first",
       [](HoldInput& in) { in.EndsOn = in.StartsOn.AddDays(-1); },
       {{"ends_on", "La data finale non può precedere quella iniziale."}}},
      {"no first day",
       [](HoldInput& in) { in.StartsOn = Date(); },
       {{"ends_on", "La data finale non può precedere quella iniziale."}}},
      {"channel", [](HoldInput& in) { in.Channel = "phone"; }, {{"channel", "Canale non valido."}}},
      {"slots", [](HoldInput& in) { in.Slots = "full"; }, {{"slots", "Fasce non valide."}}},
      {"no items", [](HoldInput& in) { in.Items.clear(); }, {{"items", "Selezionare almeno una risorsa."}}},
      {"a spot with its zone", [](HoldInput& in) { in.Items = {{"s1", "z1", "", 0}}; }, {}},
      {"a pool with a spot",
       [](HoldInput& in) { in.Items = {{"s1", "", "", 0}, {"s2", "", "p1", 1}}; },
       {{"items[1]", "Indicare una postazione, una zona o un pool."}}},
      {"nothing named",
       [](HoldInput& in) { in.Items = {{"", "", "", 1}}; },
       {{"items[0]", "Indicare una postazione, una zona o un pool."}}},
      {"quantities 0 and 1000", [](HoldInput& in) { in.Items = {{"", "z1", "", 0}, {"", "", "p1", 1000}}; }, {}},
      {"quantity 1001 and -1",
       [](HoldInput& in) { in.Items = {{"", "", "p1", 1001}, {"", "z1", "", -1}}; },
       {{"items[0].quantity", "Quantità non valida."}, {"items[1].quantity", "Quantità non valida."}}},
      {"500 characters once trimmed", [](HoldInput& in) { in.Note = "  " + std::string(500, 'a') + "\n"; }, {}},
      {"501 characters", [](HoldInput& in) { in.Note = std::string(501, 'a'); }, {{"note", "Al massimo 500 caratteri."}}},
      {"500 accented letters are 500 characters", [](HoldInput& in) {
         // The letter takes two bytes in UTF-8, so this note is 1,000 bytes long but 500
         // characters. It would be refused if the limit were applied to bytes.
         std::string n;
         for (int i = 0; i < 500; ++i) n += "è";
         in.Note = n;
       }, {}},
      {"ttl 30 s", [](HoldInput& in) { in.TTL = seconds(30); }, {}},
      {"ttl 24 h", [](HoldInput& in) { in.TTL = hours(24); }, {}},
      {"ttl 29 s", [](HoldInput& in) { in.TTL = seconds(29); }, {{"ttl_seconds", "Durata dell'hold non valida."}}},
      {"ttl 24 h and 1 s",
       [](HoldInput& in) { in.TTL = hours(24) + seconds(1); },
       {{"ttl_seconds", "Durata dell'hold non valida."}}},
      {"every rule at once",
       [](HoldInput& in) {
         // Breaks the channel, dates, slots, items, note and TTL rules in one request. The
         // expected errors follow the order of the checks in validateHold, so moving a check there
         // means moving its entry here.
         in.Channel = "x";
         in.EndsOn = in.StartsOn.AddDays(-3);
         in.Slots = "";
         // The quantity of 0 is valid, so this item adds one error for naming nothing and none
         // under "items[0].quantity".
         in.Items = {{"", "", "", 0}};
         in.Note = std::string(600, 'n');
         in.TTL = seconds(1);
       },
       {{"channel", "Canale non valido."},
        {"ends_on", "La data finale non può precedere quella iniziale."},
        {"slots", "Fasce non valide."},
        {"items[0]", "Indicare una postazione, una zona o un pool."},
        {"note", "Al massimo 500 caratteri."},
        {"ttl_seconds", "Durata dell'hold non valida."}}},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, since both the change and validateHold write to it.
    auto in = GoodHold();
    c.change(in);
    EXPECT_EQ(Refusals([&] { validateHold(in); }), c.want) << c.name;
  }

  // The cases above look only at errors; this part looks at what validateHold writes back into an
  // accepted request.
  auto in = GoodHold();
  in.Note = " \t per Rossi \n";
  validateHold(in);
  EXPECT_EQ(in.Channel, "desk") << "no channel is the desk";
  EXPECT_EQ(in.Note, "per Rossi") << "blanks around the note are not stored";
}

// The expiry stays fixed while release, conversion and the current instant vary around it. The
// cases at the very instant of expiry matter most: both an open hold and one released at that
// instant are "expired", not "active" or "released".
TEST(HoldRules, StatusFollowsTheRowAndTheInstant) {
  auto expires = *ParseRFC3339("2026-07-01T10:00:00Z");
  store::Hold h;
  h.ExpiresAt = expires;
  struct Case {
    const char* name;
    std::optional<Instant> released;
    std::optional<std::string> converted;
    Instant now;
    const char* want;
  } cases[] = {
      {"open before its expiry", std::nullopt, std::nullopt, expires - seconds(1), "active"},
      {"open at its expiry instant", std::nullopt, std::nullopt, expires, "expired"},
      {"released a second early", expires - seconds(1), std::nullopt, expires + hours(1), "released"},
      {"closed by the sweep", expires + seconds(30), std::nullopt, expires + hours(1), "expired"},
      {"closed at its expiry instant", expires, std::nullopt, expires, "expired"},
      {"converted", std::nullopt, "b1", expires + hours(1), "converted"},
  };
  for (const auto& c : cases) {
    // Both fields are overwritten for each case, with nullopt where the case has no value, so
    // nothing carries over in the shared row.
    h.ReleasedAt = c.released;
    h.ConvertedBookingID = c.converted;
    EXPECT_EQ(holdStatus(h, c.now), c.want) << c.name;
  }
}

// First checks the rewriting of an accepted block, then the refusals. As with holds, each case
// starts from a valid request and compares the full list of errors.
TEST(BlockRules, SpotsAreSortedOnceAndRangesBounded) {
  auto good = [] {
    SpotBlockInput in;
    // Out of order and with a repeat, so the result {"a", "b"} proves both the sorting and the
    // removal of duplicates.
    in.SpotIDs = {"b", "a", "b"};
    in.StartsOn = D("2026-07-01");
    // The same first and last day is a valid block of one day.
    in.EndsOn = D("2026-07-01");
    in.Slots = "PM";
    in.Reason = "  mareggiata ";
    return in;
  };
  auto in = good();
  validateBlock(in);
  EXPECT_EQ(in.SpotIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in.Reason, "mareggiata");

  std::vector<std::string> many;
  // Gives 501 distinct ids, "0000" to "0500", one more than a block may name.
  for (int i = 0; i < 501; ++i) many.push_back(fmt::format("{:04d}", i));
  struct Case {
    const char* name;
    std::function<void(SpotBlockInput&)> change;
    std::vector<FieldError> want;
  } cases[] = {
      {"no spot", [](SpotBlockInput& in) { in.SpotIDs.clear(); }, {{"spot_ids", "Da 1 a 500 postazioni."}}},
      {"501 distinct spots", [&](SpotBlockInput& in) { in.SpotIDs = many; }, {{"spot_ids", "Da 1 a 500 postazioni."}}},
      {"500 distinct spots, one twice", [&](SpotBlockInput& in) {
         // Together with the repeat pushed next, this makes 501 entries but 500 distinct ones. The
         // case passes only because validateBlock removes duplicates before it checks the size.
         in.SpotIDs.assign(many.begin(), many.begin() + 500);
         in.SpotIDs.push_back(many[0]);
       }, {}},
      {"199 days after the first", [](SpotBlockInput& in) { in.EndsOn = in.StartsOn.AddDays(199); }, {}},
      {"200 days after the first",
       [](SpotBlockInput& in) { in.EndsOn = in.StartsOn.AddDays(200); },
       {{"ends_on", "Un blocco copre al massimo 200 giorni."}}},
      {"slots", [](SpotBlockInput& in) { in.Slots = "AM,PM"; }, {{"slots", "Fasce non valide."}}},
      {"reason of 501 characters",
       [](SpotBlockInput& in) { in.Reason = std::string(501, 'r'); },
       {{"reason", "Al massimo 500 caratteri."}}},
  };
  for (const auto& c : cases) {
    auto v = good();
    c.change(v);
    EXPECT_EQ(Refusals([&] { validateBlock(v); }), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmora::inventory
