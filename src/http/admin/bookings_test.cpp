/*
 * Exercises the desk's booking endpoints through a test HTTP server, repeated for the database
 * dialects the store offers to tests. A test builds a JSON request with Body(), sends it with Do()
 * as one of the fixture's users, and reads the answer through JSON(), TypeOf() or Fields(). Some
 * then count rows in the database, to show that a refused request wrote nothing. Versions link the
 * calls: an answer's ETag is the booking's version in quotes, and later changes send it back in
 * If-Match. The tests rely on the fixture's fixed clock, its spots and a price of 2500 cents per
 * day, so dates and amounts are literal.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "domain/report/service.h"
#include "http/admin/bookings_fixture_testing.h"
#include "store/seed_testing.h"

namespace velmora::http::admin {
namespace {

using nlohmann::json;

// Adds nothing to the fixture. It gives these tests a suite name of their own, which TEST_P and
// the instantiation at the end must both use.
class BookingsOverHTTP : public paneltest::BookingPanel {};

// Follows one booking from creation to single read to list, then checks who may do what. The
// default body books a full day on 2026-07-10, which is stored as two allocations, one per half
// day.
TEST_P(BookingsOverHTTP, CreateReadAndListAtTheDesk) {
  auto a = Do("POST", Bookings(), operator_, Body(spots_[0]).dump());
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("ETag"), "\"1\"");
  auto created = JSON(a);
  EXPECT_EQ(created["status"], "confirmed");
  EXPECT_EQ(created["total_amount"], 2500);
  EXPECT_EQ(created["balance_due"], 2500);
  EXPECT_EQ(created["customer"]["display_name"], "Rossi Anna");
  ASSERT_EQ(created["lines"].size(), 1u);
  EXPECT_EQ(created["lines"][0]["spot_label"], "A1");
  EXPECT_EQ(created["lines"][0]["pack_code"], "std");
  EXPECT_EQ(created["allocations"].size(), 2u) << "AM and PM";
  EXPECT_EQ(created["payments"], json::array());
  EXPECT_EQ(created["history"][0]["action"], "booking.created");
  const std::string id = created["id"];

  auto got = Do("GET", Bookings("/" + id), viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // The whole document is compared, so reading a booking must give exactly what its creation
  // answered, history included.
  EXPECT_EQ(JSON(got), created);

  // A second booking two days later makes two matches, so a limit of 1 has to split them over two
  // pages.
  Create(Body(spots_[1], "2026-07-12"));
  auto list = Do("GET", Bookings("?status=confirmed&limit=1"), viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto page = JSON(list);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["id"], id) << "first day first";
  EXPECT_EQ(page["items"][0]["spot_labels"], json({"A1"}));
  ASSERT_TRUE(page.contains("next_cursor"));
  // The cursor is sent with the same filter and limit. The second page holds the last match, and
  // the absence of next_cursor is how a client learns that the list has ended.
  auto rest = JSON(Do("GET", Bookings("?status=confirmed&limit=1&cursor=" + page["next_cursor"].get<std::string>()), viewer_));
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_FALSE(rest.contains("next_cursor"));
  EXPECT_EQ(JSON(Do("GET", Bookings("?status=cancelled"), viewer_))["items"], json::array());

  // The two refusals differ: stranger_ gets 404 for an id that exists, so the answer does not
  // reveal the booking, while viewer_, who can read it, gets 403 for creating.
  EXPECT_EQ(Do("GET", Bookings("/" + id), stranger_).status, 404);
  EXPECT_EQ(Do("POST", Bookings(), viewer_, Body(spots_[2]).dump()).status, 403);
}

// Fields() is compared with the complete expected list, so a query must report that error and no
// other. With limit=201 and agreement_id=x only the id is named, and an empty partner_id beside a
// bad agreement_id adds nothing.
TEST_P(BookingsOverHTTP, ListRefusesBadParametersBeforeAnythingElse) {
  struct Case {
    std::string query;
    std::vector<std::string> fields;
  };
  for (const auto& c : std::vector<Case>{
           {"?limit=0", {"limit: Deve essere tra 1 e 200."}},
           // Ids and enumerations of the query are checked as they are bound, before the limit.
           {"?limit=201&agreement_id=x", {"agreement_id: Identificativo non valido."}},
           {"?agreement_id=42&partner_id=", {"agreement_id: Identificativo non valido."}},
           {"?partner_id=nope", {"partner_id: Identificativo non valido."}},
       }) {
    auto a = Do("GET", Bookings(c.query), viewer_);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(Fields(a), c.fields) << c.query;
  }
  // This also pins the upper bound: 200 is accepted, where 201 is out of range.
  EXPECT_EQ(Do("GET", Bookings("?customer_id=not-a-uuid&limit=200"), viewer_).status, 200)
      << "customer ids reach the service unchecked";
  // One confirmed booking is enough to tell the readings apart. Two statuses mean either of them,
  // since requiring both would list nothing, and an empty status taken literally would match
  // nothing too.
  Create(Body(spots_[0]));
  // An empty status filters nothing, alone or beside another one.
  for (const std::string query : {"?status=confirmed&status=checked_in", "?status=", "?status=confirmed&status="}) {
    auto a = Do("GET", Bookings(query), viewer_);
    ASSERT_EQ(a.status, 200) << query << ": " << a.body;
    EXPECT_EQ(JSON(a)["items"].size(), 1u) << query;
  }
}

// Shows which statuses take places. A draft allocates nothing; held and awaiting_approval take
// both half days but carry an expiry; confirmed takes them without one.
TEST_P(BookingsOverHTTP, CreateInEachInitialStatus) {
  struct Case {
    std::string requested;  // empty: left to the service
    bool approval;
    std::string status;
    std::size_t allocations;
    bool hold;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"draft", false, "draft", 0, false},
                                         {"held", false, "held", 2, true},
                                         {"confirmed", false, "confirmed", 2, false},
                                         {"", true, "awaiting_approval", 2, true}}) {
    // The cases share one day, so each takes the next spot. On the same spot, the allocations of
    // the held booking would make the confirmed one a conflict.
    auto body = Body(spots_[static_cast<std::size_t>(n++)]);
    if (!c.requested.empty()) body["status"] = c.requested;
    // The status is left out here: the pack alone moves the booking to awaiting_approval.
    if (c.approval) body["lines"][0]["pack_id"] = approval_pack_;
    auto d = Create(body);
    EXPECT_EQ(d["status"], c.status) << c.requested;
    EXPECT_EQ(d["allocations"].size(), c.allocations) << c.requested;
    EXPECT_EQ(d.contains("hold_expires_at"), c.hold) << c.requested;
    EXPECT_TRUE(std::regex_match(d["code"].get<std::string>(), std::regex(R"([A-Z0-9]+-2026-\d+)")))
        << d["code"];
  }
}

// Sends the same full-day booking twice. The refusal lists one conflict per half day, hence two
// for a single spot and date, and the count shows that the second attempt left no row.
TEST_P(BookingsOverHTTP, TakenHalfDayIsAConflictWithItsList) {
  Create(Body(spots_[0]));
  auto a = Do("POST", Bookings(), operator_, Body(spots_[0]).dump());
  ASSERT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(TypeOf(a), "spot_unavailable");
  auto conflicts = JSON(a)["conflicts"];
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0]["spot_id"], spots_[0]);
  EXPECT_EQ(conflicts[0]["date"], "2026-07-10");
  EXPECT_EQ(Count("bookings"), 1);
}

// The desk reads why the rules refuse a booking, and that it may book anyway; forced, it books.
TEST_P(BookingsOverHTTP, BrokenRulesAreExplainedWithTheWayToForce) {
  // Counting from 1 June: 29 days left in June, 31 in July, 31 in August and 30 in September make
  // 121, one more than allowed.
  auto far = Body(spots_[0], "2026-09-30");  // 121 days after the clock's day, past the default 120
  auto refused = Do("POST", Bookings(), operator_, far.dump());
  ASSERT_EQ(refused.status, 422) << refused.body;
  auto p = JSON(refused);
  EXPECT_EQ(p["type"], "policy_violation");
  EXPECT_EQ(p["violations"][0]["code"], "lead_time_too_long");
  EXPECT_EQ(p["detail"],
            "Prenotazione troppo anticipata: al massimo 120 giorni prima, ne mancano 121. Per prenotare comunque, "
            "ripeti la richiesta con \"force\": true.");
  // The body is otherwise unchanged, so the 201 can only come from the flag.
  far["force"] = true;
  EXPECT_EQ(Do("POST", Bookings(), operator_, far.dump()).status, 201);
}

// A repeated key with the same body gets the first answer again: same status, ETag and body text,
// plus a header marking it as a replay. Without the replay, the second request would meet its own
// first booking and answer 409.
TEST_P(BookingsOverHTTP, IdempotentReplayCreatesOnce) {
  // The header is passed as raw text, so it has to bring its own line ending.
  const std::string key = "Idempotency-Key: desk-create-0001\r\n";
  auto first = Do("POST", Bookings(), operator_, Body(spots_[0]).dump(), key);
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = Do("POST", Bookings(), operator_, Body(spots_[0]).dump(), key);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.Header("ETag"), "\"1\"");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(Count("bookings"), 1);
  // The other spot is free, so this refusal comes from the key being used with a different body,
  // not from a conflict.
  auto other = Do("POST", Bookings(), operator_, Body(spots_[1]).dump(), key);
  EXPECT_EQ(TypeOf(other), "idempotency_key_reused");
}

// Many desks book the same half day at once: one wins, every other gets the conflicts, nobody
// a server error, and no booking is left without its allocations.
TEST_P(BookingsOverHTTP, ConcurrentCreationsOnOneHalfDay) {
  const int n = 12;
  // Narrowed to one half day, so that a loser has exactly one conflict to report. A full day would
  // give two.
  auto body = Body(spots_[0]);
  body["slots"] = "AM";
  body["formula"] = "half_day";
  const std::string text = body.dump();
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // and the vector is read only after all threads are joined.
  std::vector<http::testing::Answer> answers(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = Do("POST", Bookings(), operator_, text); });
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ++won;
      continue;
    }
    // Anything but 201 must be a proper conflict. A lock or serialization error of the database
    // that surfaced as a 500 would fail here.
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(TypeOf(a), "spot_unavailable") << a.body;
    auto conflicts = JSON(a)["conflicts"];
    ASSERT_EQ(conflicts.size(), 1u) << a.body;
    EXPECT_EQ(conflicts[0]["slot"], "AM");
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Count("bookings"), 1);
  // Looks in the tables for a booking without allocations, which the HTTP answers alone would not
  // reveal: a losing transaction that was half kept would show up here.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM bookings b WHERE NOT EXISTS "
                                "(SELECT 1 FROM spot_allocations a WHERE a.booking_id = b.id)")
                .Get<std::int64_t>(0),
            0);
}

// A quote prices the request and reports conflicts without storing anything. It therefore has no
// version, and its answer has no ETag.
TEST_P(BookingsOverHTTP, QuoteShowsPriceConflictsAndIgnoresGroupMembers) {
  auto body = Body(spots_[0]);
  // Three decimals are one too many for a percentage. The quote still answers 200, and the same
  // body sent to the creation below is refused for this field.
  body["partner_share"] = {{"type", "percent"}, {"percent", "12.345"}};  // the create would refuse it
  auto a = Do("POST", Bookings("/quote"), operator_, body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.Has("ETag"));
  auto q = JSON(a);
  EXPECT_EQ(q["available"], true);
  EXPECT_EQ(q["conflicts"], json::array());
  EXPECT_EQ(q["breakdown"]["total"], 2500);
  EXPECT_EQ(q["policy"]["violations"], json::array());
  EXPECT_TRUE(q["policy"].contains("rules"));

  auto refused = Do("POST", Bookings(), operator_, body.dump());
  EXPECT_EQ(Fields(refused), std::vector<std::string>{"partner_share.percent: Percentuale non valida (al massimo due decimali)."});

  Create(Body(spots_[0]));
  // For a taken spot the quote still returns its normal document, with available set to false and
  // one conflict per half day, instead of the error document a creation gives.
  q = JSON(Do("POST", Bookings("/quote"), operator_, Body(spots_[0]).dump()));
  EXPECT_EQ(q["available"], false);
  ASSERT_EQ(q["conflicts"].size(), 2u);
  EXPECT_EQ(q["conflicts"][0]["reason"], "spot_unavailable");
  EXPECT_EQ(q["conflicts"][0]["spot_id"], spots_[0]);
  EXPECT_FALSE(q["conflicts"][0].contains("pool_id"));
  EXPECT_EQ(Count("bookings"), 1) << "a quote writes nothing";
  EXPECT_EQ(Do("POST", Bookings("/quote"), operator_, "").status, 400);
}

// No booking costs more than any one amount may be, however its lines, days and extras add up:
// the quote and the creation name the line that takes the price past it; a partner's share is at
// most what the booking costs, at creation and when a change lowers the price.
TEST_P(BookingsOverHTTP, ThePriceAndThePartnersShareStayWithinBounds) {
  // Friday and Saturday; the other days cost 2500.
  AddBasePrice("Gazebo reale", 60'000'000, {pack_}, [](pricingcfg::RuleInput& r) {
    // Amounts are in cents, so a day under this rule costs 600,000.00. One such day stays below
    // the maximum of 1,000,000.00; two days, or two lines on one day, come to 1,200,000.00 and
    // pass it.
    r.Priority = 10;
    r.Conditions.Weekdays = {5, 6};
  });
  const std::string friday = "2026-07-10", saturday = "2026-07-11", sunday = "2026-07-12";
  const std::string past = "lines[0]: Con questa voce il prezzo supera 1.000.000,00, il massimo ammesso.";
  // Builds a stay with the given number of lines. Body() already supplies the first line on
  // spots_[0], so the loop starts at 1 and puts each further line on the next spot.
  auto stay = [&](const std::string& from, const std::string& to, int lines) {
    auto body = Body(spots_[0], from);
    body["ends_on"] = to;
    for (int i = 1; i < lines; ++i) body["lines"].push_back({{"pack_id", pack_}, {"zone_id", zone_}, {"spot_id", spots_[i]}});
    return body;
  };
  struct Case {
    const char* name;
    json body;
    std::string field;  // empty: taken
  } const cases[] = {
      {"one lavish day", stay(friday, friday, 1), ""},
      {"two lavish days", stay(friday, saturday, 1), past},
      {"one lavish day on two lines", stay(friday, friday, 2),
       "lines[1]: Con questa voce il prezzo supera 1.000.000,00, il massimo ammesso."},
  };
  // The quote is sent before the creation, while the first case's spot is still free. Both must
  // judge the same body alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quoted = Do("POST", Bookings("/quote"), operator_, c.body.dump());
    auto created = Do("POST", Bookings(), operator_, c.body.dump());
    if (c.field.empty()) {
      EXPECT_EQ(quoted.status, 200) << quoted.body;
      EXPECT_EQ(JSON(quoted)["breakdown"]["total"], 60'000'000);
      EXPECT_EQ(created.status, 201) << created.body;
      continue;
    }
    // The first case has already booked spots_[0] on that Friday, and both refused cases ask for
    // it again. Answering 400 rather than 409 shows that the price limit is reported ahead of the
    // conflict.
    for (const auto* a : {&quoted, &created}) {
      EXPECT_EQ(a->status, 400) << a->body;
      EXPECT_EQ(Fields(*a), std::vector<std::string>{c.field});
    }
  }

  store::seed::World seed;
  seed.q = &db();
  const std::string hotel = seed.Partner(sole_, "Hotel Sole");
  // Uses spots_[2], which no case above asked for, so only the share can cause a refusal.
  auto shared = [&](const std::string& day, std::int64_t amount) {
    auto body = Body(spots_[2], day);
    body["partner_id"] = hotel;
    body["partner_share"] = {{"type", "amount"}, {"amount", amount}};
    return body;
  };
  // One cent above the Sunday price of 2500. The booking below takes the other side of the bound:
  // a share equal to the whole price is accepted.
  auto beyond = Do("POST", Bookings(), operator_, shared(sunday, 2501).dump());
  EXPECT_EQ(beyond.status, 400) << beyond.body;
  EXPECT_EQ(Fields(beyond),
            std::vector<std::string>{"partner_share.amount: Non può superare il prezzo della prenotazione (2500 centesimi)."});
  auto whole = Create(shared(friday, 60'000'000));
  EXPECT_EQ(whole["partner_share"]["amount"], 60'000'000);
  // Moved to a cheaper day, the booking would cost less than the share: refused, nothing changed.
  auto cheaper = Do("PATCH", Bookings("/" + whole["id"].get<std::string>()), operator_,
                    json{{"starts_on", sunday}, {"ends_on", sunday}}.dump(), IfMatch("\"1\""));
  EXPECT_EQ(cheaper.status, 400) << cheaper.body;
  EXPECT_EQ(Fields(cheaper),
            std::vector<std::string>{"partner_share.amount: Non può superare il prezzo della prenotazione (2500 centesimi)."});
  // Read again from the server, to show that the refused change did not touch the stored price.
  EXPECT_EQ(JSON(Do("GET", Bookings("/" + whole["id"].get<std::string>()), viewer_))["total_amount"], 60'000'000);
}

// Check-in requires If-Match. Confirm does without it, but checks the header when one is sent.
// None of the refused calls changes the booking, so it is still at version 1 when the confirmation
// succeeds.
TEST_P(BookingsOverHTTP, StatusActionsReadIfMatchByTheirRule) {
  auto held = Body(spots_[0], "2026-06-01");  // today, so it can be checked in
  held["status"] = "held";
  auto d = Create(held);
  const auto id = d["id"].get<std::string>();
  auto path = [&](const std::string& action) { return Bookings("/" + id + "/" + action); };

  // A required header missing or blank, a malformed one (before the body is read), a stale one.
  EXPECT_EQ(TypeOf(Do("POST", path("check-in"), operator_)), "precondition_required");
  EXPECT_EQ(TypeOf(Do("POST", path("check-in"), operator_, "", IfMatch(" "))), "precondition_required");
  // Header and body are both broken here, and only the header is reported. The next call sends the
  // same body without the header and gets the body's error.
  EXPECT_EQ(Fields(Do("POST", path("confirm"), operator_, "{not json", IfMatch("W/x"))),
            std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."});
  EXPECT_EQ(TypeOf(Do("POST", path("confirm"), operator_, "{not json")), "bad_request");
  // Version 7 does not match the stored 1. The answer carries the current version, so a client can
  // tell how far it has moved.
  auto stale = Do("POST", path("confirm"), operator_, "", IfMatch("\"7\""));
  EXPECT_EQ(TypeOf(stale), "version_conflict");
  EXPECT_EQ(JSON(stale)["current_version"], 1);

  // Confirm needs no header; blank and padded bodies are no note.
  auto confirmed = Do("POST", path("confirm"), operator_, "  \n");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(JSON(confirmed)["status"], "confirmed");
  const auto etag = confirmed.Header("ETag");
  EXPECT_EQ(etag, "\"2\"");
  // With no version sent, only the state can refuse this: a confirmed booking cannot be confirmed
  // again.
  auto twice = Do("POST", path("confirm"), operator_, R"({"note":"  di nuovo  "})");
  EXPECT_EQ(TypeOf(twice), "invalid_transition");
  EXPECT_EQ(JSON(twice)["current_status"], "confirmed");

  // The ETag of one answer passes the next required check; "*" skips it.
  auto in = Do("POST", path("check-in"), operator_, "", IfMatch(etag));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(JSON(in)["status"], "checked_in");
  // The asterisk lifts the version check, not the rules on status: a guest who has checked in
  // cannot become a no-show.
  EXPECT_EQ(TypeOf(Do("POST", path("no-show"), operator_, "", IfMatch("*"))), "invalid_transition");
}

// The approval pack puts both bookings in awaiting_approval. One is approved without If-Match; the
// other is rejected with a bare 1, which is accepted like the quoted form.
TEST_P(BookingsOverHTTP, ApprovalAndRejection) {
  auto body = Body(spots_[0]);
  body["lines"][0]["pack_id"] = approval_pack_;
  auto first = Create(body);
  ASSERT_EQ(first["status"], "awaiting_approval");
  auto approved = Do("POST", Bookings("/" + first["id"].get<std::string>() + "/approve"), owner_);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(JSON(approved)["status"], "confirmed");

  body = Body(spots_[1]);
  body["lines"][0]["pack_id"] = approval_pack_;
  auto second = Create(body);
  auto rejected = Do("POST", Bookings("/" + second["id"].get<std::string>() + "/reject"), operator_, R"({"note":"pieno"})",
                     IfMatch("1"));
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(JSON(rejected)["status"], "rejected");
  EXPECT_EQ(JSON(rejected)["allocations"], json::array()) << "its places are given back";
}

// A dry run may omit If-Match, while an actual cancellation must send it.
TEST_P(BookingsOverHTTP, CancelPreviewsWithoutHeaderAndAppliesWithIt) {
  auto d = Create(Body(spots_[0]));
  auto path = Bookings("/" + d["id"].get<std::string>() + "/cancel");

  // An empty body is an error, but an empty object is a valid request. A missing dry_run counts as
  // false, so that request is then stopped for lack of the header.
  EXPECT_EQ(TypeOf(Do("POST", path, operator_, "")), "bad_request");
  EXPECT_EQ(TypeOf(Do("POST", path, operator_, "{}")), "precondition_required");
  EXPECT_EQ(TypeOf(Do("POST", path, operator_, R"({"dry_run":false})")), "precondition_required");
  // The header is optional for a dry run but not ignored: 9 is compared with the stored version 1
  // and refused.
  EXPECT_EQ(TypeOf(Do("POST", path, operator_, R"({"dry_run":true})", IfMatch("9"))), "version_conflict");

  auto preview = Do("POST", path, operator_, R"({"dry_run":true})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Still version 1, so the preview did not write, and its ETag can be used for the real call.
  EXPECT_EQ(preview.Header("ETag"), "\"1\"");
  auto p = JSON(preview);
  EXPECT_EQ(p["applied"], false);
  EXPECT_EQ(p["booking"]["status"], "confirmed");
  EXPECT_EQ(p["refund"]["paid_amount"], 0);
  EXPECT_EQ(p["refund"]["amount"], 0);
  EXPECT_TRUE(p["refund"].contains("as"));

  auto done = Do("POST", path, operator_, R"({"reason":"maltempo","settlement":"none"})", IfMatch("\"1\""));
  ASSERT_EQ(done.status, 200) << done.body;
  auto c = JSON(done);
  EXPECT_EQ(c["applied"], true);
  EXPECT_EQ(c["booking"]["status"], "cancelled");
  EXPECT_EQ(c["booking"]["cancel_reason"], "maltempo");
  // The price was 2500 with nothing paid, yet a cancelled booking owes nothing.
  EXPECT_EQ(c["booking"]["balance_due"], 0);
  // Compared with the version in the body rather than a fixed number, so the test does not depend
  // on how many steps a cancellation adds.
  EXPECT_EQ(done.Header("ETag"), "\"" + std::to_string(c["booking"]["version"].get<int>()) + "\"");
  EXPECT_EQ(Do("POST", Bookings("/quote"), operator_, Body(spots_[0]).dump()).status, 200);
  EXPECT_EQ(JSON(Do("POST", Bookings("/quote"), operator_, Body(spots_[0]).dump()))["available"], true)
      << "the half day is free again";
}

// Adding a note needs no If-Match, so two people can write notes without first reading the latest
// version. The answer still carries the new version.
TEST_P(BookingsOverHTTP, NotesNeedNoVersion) {
  auto d = Create(Body(spots_[0]));
  auto path = Bookings("/" + d["id"].get<std::string>() + "/notes");
  auto a = Do("POST", path, operator_, R"({"text":"  ombrellone rotto  "})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto n = JSON(a);
  EXPECT_EQ(a.Header("ETag"), "\"" + std::to_string(n["version"].get<int>()) + "\"");
  // Searched as a substring, which leaves open what the stored notes hold around the text.
  EXPECT_NE(n["notes_internal"].get<std::string>().find("ombrellone rotto"), std::string::npos) << n["notes_internal"];
  EXPECT_EQ(TypeOf(Do("POST", path, operator_, "")), "bad_request");
  EXPECT_EQ(Do("POST", path, operator_, R"({"text":"x","visibility":"everyone"})").status, 400);
  // A fresh id is well formed but belongs to no booking, so the answer is 404 rather than a
  // complaint about its form.
  EXPECT_EQ(Do("POST", Bookings("/" + store::NewID() + "/notes"), operator_, R"({"text":"x"})").status, 404);
}

// Unlike cancelling, changing a booking requires If-Match even for a dry run that sends it here,
// and the stored booking must stay as it was until the real call.
TEST_P(BookingsOverHTTP, UpdateWithVersionsAndDryRun) {
  auto d = Create(Body(spots_[0]));
  auto path = Bookings("/" + d["id"].get<std::string>());
  // Adds a second day: the price goes from 2500 to 5000 and the allocations from two to four.
  const json longer = {{"ends_on", "2026-07-11"}, {"formula", "multi_day"}};

  EXPECT_EQ(TypeOf(Do("PATCH", path, operator_, longer.dump())), "precondition_required");
  EXPECT_EQ(Fields(Do("PATCH", path, operator_, "{bad", IfMatch("zero"))),
            std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."})
      << "the header is read before the body";
  EXPECT_EQ(TypeOf(Do("PATCH", path, operator_, "{bad", IfMatch("1"))), "bad_request");
  // Valid JSON with a number where a date string belongs is answered like broken JSON, not as a
  // field error.
  EXPECT_EQ(TypeOf(Do("PATCH", path, operator_, R"({"ends_on": 5})", IfMatch("1"))), "bad_request");
  EXPECT_EQ(TypeOf(Do("PATCH", path, operator_, longer.dump(), IfMatch("4"))), "version_conflict");

  auto dry = Do("PATCH", path + "?dry_run=true", operator_, longer.dump(), IfMatch("1"));
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto preview = JSON(dry);
  EXPECT_EQ(preview["applied"], false);
  EXPECT_EQ(preview["previous_total"], 2500);
  EXPECT_EQ(preview["new_total"], 5000);
  EXPECT_EQ(preview["price_difference"], 2500);
  EXPECT_EQ(preview["conflicts"], json::array());
  EXPECT_EQ(dry.Header("ETag"), "\"" + std::to_string(preview["booking"]["version"].get<int>()) + "\"");
  EXPECT_EQ(JSON(Do("GET", path, viewer_))["ends_on"], "2026-07-10") << "a dry run changes nothing";

  // The asterisk accepts whatever version is stored, so this call does not depend on the dry run's
  // ETag.
  auto done = Do("PATCH", path, operator_, longer.dump(), IfMatch("*"));
  ASSERT_EQ(done.status, 200) << done.body;
  auto changed = JSON(done);
  EXPECT_EQ(changed["applied"], true);
  EXPECT_EQ(changed["booking"]["ends_on"], "2026-07-11");
  EXPECT_EQ(changed["booking"]["total_amount"], 5000);
  EXPECT_EQ(changed["booking"]["allocations"].size(), 4u);
  const auto etag = done.Header("ETag");
  EXPECT_EQ(etag, "\"" + std::to_string(changed["booking"]["version"].get<int>()) + "\"");
  // The change above moved the version on, so 1 is now stale. The same kind of edit passes with
  // the ETag that change returned.
  EXPECT_EQ(TypeOf(Do("PATCH", path, operator_, R"({"notes_internal":"x"})", IfMatch("1"))), "version_conflict");
  auto noted = Do("PATCH", path, operator_, R"({"notes_internal":"cliente abituale"})", IfMatch(etag));
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(JSON(noted)["booking"]["notes_internal"], "cliente abituale");

  // Moving onto a taken half day answers its conflicts and keeps the booking.
  Create(Body(spots_[0], "2026-07-12"));
  // The booking runs to 11 July. Extending it to the 12th on the same spot meets the booking just
  // created there.
  json onto = {{"ends_on", "2026-07-12"}};
  auto taken = Do("PATCH", path, operator_, onto.dump(), IfMatch("*"));
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(JSON(Do("GET", path, viewer_))["ends_on"], "2026-07-11");
}

// Searches for free spots, then books one through the endpoint that checks the price the client
// was shown.
TEST_P(BookingsOverHTTP, FindSpotPricesEveryProposalAndBooksTheChosenOne) {
  Create(Body(spots_[0]));
  const json search = {{"starts_on", "2026-07-10"}, {"ends_on", "2026-07-10"}, {"slots", "FULL"},
                       {"pack_id", pack_}, {"customer_id", customer_}};
  auto a = Do("POST", "/api/admin/v1/establishments/" + sole_.ID() + "/find-spot", operator_, search.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  auto proposals = JSON(a)["proposals"];
  ASSERT_EQ(proposals.size(), 3u) << "A1 is taken";
  for (const auto& p : proposals) {
    EXPECT_EQ(p["total"], 2500) << p;
    EXPECT_EQ(p["agreement_applied"], false);
    EXPECT_NE(p["spot_ids"][0], spots_[0]);
  }

  const std::string spot = proposals[0]["spot_ids"][0];
  // expected_total is the price the client saw. If the current price differs, nothing is booked;
  // the proposal_id can be arbitrary text without stopping the booking.
  auto book = [&](std::int64_t expected) {
    json body = {{"booking", Body(spot)}, {"expected_total", expected}, {"proposal_id", "whatever"}};
    return Do("POST", "/api/admin/v1/establishments/" + sole_.ID() + "/find-spot/book", operator_, body.dump());
  };
  // The day costs 2500, so 2400 stands for a price that changed between search and booking. The
  // count stays at the one booking made at the start.
  auto moved = book(2400);
  EXPECT_EQ(TypeOf(moved), "price_changed") << moved.body;
  EXPECT_EQ(Count("bookings"), 1) << "nothing booked at a moved price";
  auto booked = book(2500);
  ASSERT_EQ(booked.status, 201) << booked.body;
  EXPECT_EQ(booked.Header("ETag"), "\"1\"");
  EXPECT_EQ(JSON(booked)["lines"][0]["spot_id"], spot);
  EXPECT_EQ(JSON(booked)["total_amount"], 2500);
}

// A hold id that names no hold is not found on both ways of booking, and nothing is written.
TEST_P(BookingsOverHTTP, AnUnknownHoldIsNotFound) {
  const std::string find_spot_book = "/api/admin/v1/establishments/" + sole_.ID() + "/find-spot/book";
  // One id is well formed and the other is not. Both must answer 404, so a malformed hold id is
  // not treated as a field error.
  for (const std::string& hold : {store::NewID(), std::string("not-a-hold")}) {
    auto body = Body(spots_[0]);
    body["status"] = "held";
    body["hold_id"] = hold;
    auto created = Do("POST", Bookings(), operator_, body.dump());
    EXPECT_EQ(created.status, 404) << hold << " " << created.body;
    auto booked = Do("POST", find_spot_book, operator_, json{{"booking", body}, {"expected_total", 2500}}.dump());
    EXPECT_EQ(booked.status, 404) << hold << " " << booked.body;
  }
  EXPECT_EQ(Count("bookings"), 0);
}

// Whether a booking owes is one rule: the list's filter agrees with the balance every booking
// shows, which a void booking and the partner's share never add to; what a customer or a partner
// owes counts the sold bookings only, so the card agrees with the open balances and the partner's
// balance with its statement.
TEST_P(BookingsOverHTTP, TheListTheCardAndTheOpenBalancesOweAsTheBookingsSay) {
  // The report service is put into deps_ before the server is built again from it, because the
  // open-balances request further down needs that service.
  deps_.Reports = std::make_shared<report::Service>(report::Deps{&db(), clock_, nullptr});
  srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  store::seed::World seed;
  seed.q = &db();
  using S = store::BookingStatus;
  const std::string_view statuses[] = {S::kDraft,     S::kHeld,      S::kPendingPayment, S::kAwaitingApproval,
                                       S::kConfirmed, S::kCheckedIn, S::kCompleted,      S::kCancelled,
                                       S::kNoShow,    S::kExpired,   S::kRejected};
  const auto day = calendar::Date::Parse("2026-07-01");
  std::map<std::string, std::string> status_of;
  // Seeds straight into the store, which allows statuses and payments that would take many
  // requests to reach. A partner given here carries the whole 5000, so the guest owes nothing.
  auto add = [&](std::string_view status, std::int64_t paid, std::optional<std::string> partner = {}) {
    // The number of bookings so far gives both code and day: B00 falls on 1 July, B01 on 2 July.
    // The 24 bookings therefore have distinct codes and end by 24 July, inside the range the
    // reports ask for.
    const auto code = fmt::format("B{:02}", status_of.size());
    const auto on = day.AddDays(static_cast<int>(status_of.size()));
    seed.AddBooking(sole_, {.customer = customer_, .status = std::string(status), .starts = on, .ends = on,
                            .total = 5000, .paid = paid, .partner = partner,
                            .partner_amount = partner ? 5000 : 0, .code = code});
    // Also advances the counter from which the next code and day are taken.
    status_of[code] = status;
  };
  for (auto st : statuses) add(st, 2000);  // 3,000 of 5,000 unpaid
  add(S::kCompleted, 5000);
  const auto hotel = seed.Partner(sole_, "Hotel");
  add(S::kConfirmed, 0, hotel);
  // The hotel's share of 700 on a booking of every status, the guest's part paid; a hold, a
  // request or a draft keeps its share, but the partner owes it only once sold.
  for (auto st : statuses) {
    const auto code = fmt::format("P{:02}", status_of.size());
    const auto on = day.AddDays(static_cast<int>(status_of.size()));
    // The seed is given the share directly, so the test applies the rule itself. With a share of
    // 700 the guest has paid 4300, and the two make up 5000; these bookings owe nothing on the
    // guest's side.
    const std::int64_t share = S(st).IsVoid() || st == S::kDraft ? 0 : 700;  // as the store keeps it
    seed.AddBooking(sole_, {.customer = customer_, .status = std::string(st), .starts = on, .ends = on,
                            .total = 5000, .paid = 5000 - share, .partner = hotel, .partner_amount = share,
                            .code = code});
    status_of[code] = st;
  }

  auto listed = [&](const std::string& query) {
    // Asks for the largest page allowed, so all seeded bookings fit in one answer and no cursor
    // has to be followed.
    auto a = Do("GET", Bookings("?limit=200" + query), viewer_);
    EXPECT_EQ(a.status, 200) << a.body;
    std::map<std::string, std::int64_t> due;
    // Kept in a named value because the loop below holds references into it.
    const json page = JSON(a);
    for (const auto& b : page["items"]) due[b["code"]] = b["balance_due"];
    return due;
  };
  auto codes = [](const std::map<std::string, std::int64_t>& m) {
    std::set<std::string> out;
    for (const auto& [code, _] : m) out.insert(code);
    return out;
  };
  // Sorts the unfiltered list by the balance shown in each booking. The filtered lists, the card
  // and the report are then compared with these sets, so they are checked against what the
  // bookings say.
  std::set<std::string> owing, settled, sold_owing;
  for (const auto& [code, due] : listed("")) {
    (due > 0 ? owing : settled).insert(code);
    EXPECT_TRUE(due == 0 || due == 3000) << code << " " << due;
  }
  // Catches a booking missing from the list, which would otherwise slip through the comparisons.
  ASSERT_EQ(owing.size() + settled.size(), status_of.size());
  for (const auto& code : owing) {
    const S st(status_of[code]);
    EXPECT_FALSE(st.IsVoid()) << code;
    // Held, pending or draft bookings may show a balance, but they are not sold and so stay out of
    // what the customer owes.
    if (st.IsConfirmedOrCheckedIn() || st == S::kCompleted || st == S::kNoShow) sold_owing.insert(code);
  }
  // Of the eleven bookings with 2000 paid, three are void and owe nothing; the fully paid, the
  // partner-covered and the shared ones are settled too.
  EXPECT_EQ(owing.size(), 8u);
  EXPECT_EQ(codes(listed("&balance_due=true")), owing);
  EXPECT_EQ(codes(listed("&balance_due=false")), settled);

  auto card = JSON(Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/customers/" + customer_, viewer_));
  // Each sold booking that owes has 3000 open, so four of them give 12,000. The open-balances
  // report must reach the same sum from the same bookings.
  EXPECT_EQ(card["stats"]["balance_due"], 3000 * static_cast<std::int64_t>(sold_owing.size()));

  auto report = Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/reports/open-balances?from=2026-07-01&to=2026-07-31",
                   viewer_);
  ASSERT_EQ(report.status, 200) << report.body;
  const json open = JSON(report);
  std::set<std::string> reported;
  for (const auto& r : open["rows"]) reported.insert(r["code"]);
  EXPECT_EQ(reported, sold_owing);
  EXPECT_EQ(open["total_balance"], 3000 * static_cast<std::int64_t>(sold_owing.size()));
  EXPECT_EQ(open["total_balance"], card["stats"]["balance_due"]);

  const std::string partner = "/api/admin/v1/establishments/" + sole_.ID() + "/partners/" + hotel;
  auto statement = Do("GET", partner + "/statement?from=2026-07-01&to=2026-07-31", viewer_);
  ASSERT_EQ(statement.status, 200) << statement.body;
  const auto owed = JSON(statement)["totals"]["closing_balance"];
  // The hotel owes 5000 for the confirmed booking it covers in full, plus 700 for each sold status
  // in the second series. Shares on holds and requests are stored but not counted.
  EXPECT_EQ(owed, 5000 + 700 * static_cast<std::int64_t>(S::kSold.size()));
  // The partner's own page and the partner list must show the statement's closing balance, so the
  // three cannot drift apart.
  EXPECT_EQ(JSON(Do("GET", partner, viewer_))["balance"], owed);
  const auto partners = JSON(Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/partners", viewer_));
  ASSERT_EQ(partners["items"].size(), 1u);
  EXPECT_EQ(partners["items"][0]["balance"], owed);
}

// Runs the whole suite once per dialect returned by the store. TEST_P only registers the tests;
// without this line none of them would run.
INSTANTIATE_TEST_SUITE_P(Dialects, BookingsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
