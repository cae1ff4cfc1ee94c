/*
 * Pins down the texts and rules that event.cpp promises: which type names pass, which topic a type
 * gets, the exact JSON of events, stream messages and envelopes, and how webhook filters match.
 * Most tests run a table of cases or compare a whole dumped document, so a changed member order
 * fails as well as a changed value. They need no database or other fixture.
 */
#include "domain/event/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::event {
namespace {

// Dereferences the parsed time unchecked, so it must be given a valid RFC 3339 text.
Instant At(std::string_view text) { return *ParseRFC3339(text); }

// The refused cases cover a single segment, empty segments at the start, middle and end, a digit
// or underscore leading a segment, capitals, a trailing space and letters outside ASCII.
TEST(EventType, DottedLowerCaseOnly) {
  struct Case {
    std::string type;
    bool valid;
  } cases[] = {
      {"booking.created", true},   {"cash_session.closed", true}, {"a.b.c", true},
      {"season.day_released", true}, {"x1.y_2", true},            {"booking", false},
      {"", false},                 {"Booking.created", false},    {"booking.Created", false},
      {"booking..created", false}, {".booking", false},           {"booking.", false},
      {"1booking.x", false},       {"booking._x", false},         {"booking.cre-ated", false},
      {"booking.created ", false}, {"booking.créé", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidType(c.type), c.valid) << c.type;
}

TEST(EventType, CheckWrapsTheInvalidEventError) {
  try {
    CheckType("Booking\n");
    // Reached only when CheckType did not throw, which would otherwise let the test pass
    // unnoticed.
    FAIL();
  } catch (const errors::Error& e) {
    // The newline must show up escaped, so that the message stays on one line.
    EXPECT_EQ(std::string(e.what()), "event: invalid event: type \"Booking\\n\"");
    EXPECT_TRUE(errors::Is(e, ErrInvalidEvent));
  }
  EXPECT_NO_THROW(CheckType("hold.created"));
}

// The payment pair differs only in names_booking and lands on two topics, while
// allocation.released keeps its topic although the flag is set. "bookings.created" shows that a
// family is no mere prefix, and "booking" that a type without a dot has no family.
TEST(Topic, ByFamily) {
  struct Case {
    std::string type;
    bool names_booking;
    std::string want;
  } cases[] = {
      {"booking.created", false, "booking.changed"},
      {"payment.succeeded", true, "booking.changed"},
      {"payment.succeeded", false, "cash.changed"},
      {"hold.created", false, "hold.changed"},
      {"config.map_changed", false, "config.changed"},
      {"season.day_released", false, "allocation.changed"},
      {"allocation.released", true, "allocation.changed"},
      {"spot_block.created", false, "allocation.changed"},
      {"customer.updated", false, "customer.changed"},
      {"cash_session.closed", false, "cash.changed"},
      {"cash_movement.recorded", false, "cash.changed"},
      {"fiscal_document.recorded", false, "cash.changed"},
      {"waitlist.joined", false, "event"},
      {"bookings.created", false, "event"},
      {"booking", false, "event"},
      {"webhook.test", false, "event"},
  };
  for (const auto& c : cases) EXPECT_EQ(Topic(c.type, c.names_booking), c.want) << c.type;
}

// The unknown member amount must be ignored, and the fraction .987654 must be cut rather than
// rounded up to the next second.
TEST(StreamMessage, TakesBookingSpotsAndDatesFromData) {
  Event e{.ID = "evt_1",
          .Type = "payment.succeeded",
          .EstablishmentID = "est_1",
          .OccurredAt = At("2026-07-01T10:00:00.987654Z"),
          .Data = R"({"booking_id":"b1","spot_ids":["s1","s2"],"dates":["2026-07-01"],"amount":100})"};
  // The assignment goes through the to_json overload for StreamMessage, found by its namespace.
  nlohmann::ordered_json j = ToStreamMessage(e);
  EXPECT_EQ(j.dump(),
            R"({"id":"evt_1","topic":"booking.changed","type":"payment.succeeded","booking_id":"b1",)"
            R"("establishment_id":"est_1","occurred_at":"2026-07-01T10:00:00Z","spot_ids":["s1","s2"],)"
            R"("dates":["2026-07-01"]})");
}

// In two cases booking_id is good and a list is bad: the booking must be dropped too, since
// decoding is all or nothing. "null" and "{}" do decode but name nothing, so they give the same
// message.
TEST(StreamMessage, DataThatDoesNotDecodeLeavesTheMembersOut) {
  for (std::string data : {"not json", "[1,2]", "42", R"({"booking_id":7})", R"({"booking_id":"b","spot_ids":[1]})",
                           R"({"booking_id":"b","dates":"2026-07-01"})", "null", "{}"}) {
    Event e{.ID = "evt_2", .Type = "payment.failed", .EstablishmentID = "est", .OccurredAt = At("2026-07-01T10:00:00Z"),
            .Data = data};
    auto m = ToStreamMessage(e);
    EXPECT_EQ(m.BookingID, "") << data;
    EXPECT_TRUE(m.SpotIDs.empty()) << data;
    EXPECT_TRUE(m.Dates.empty()) << data;
    // The type is a payment, so the topic would turn to booking.changed if a booking id slipped
    // through.
    EXPECT_EQ(m.Topic, "cash.changed") << data;  // names no booking
    nlohmann::ordered_json j = m;
    EXPECT_EQ(j.dump(), R"({"id":"evt_2","topic":"cash.changed","type":"payment.failed",)"
                        R"("establishment_id":"est","occurred_at":"2026-07-01T10:00:00Z"})")
        << data;
  }
}

// The key b stands before a on purpose: a round through json would sort them, and the comparison
// would fail.
TEST(Envelope, PostsTheStoredDataAsItIs) {
  Event e{.ID = "evt_0190",
          .Type = "booking.created",
          .EstablishmentID = "",
          .OccurredAt = At("2026-07-01T10:00:00.5Z"),
          .Data = R"({"b":1,"a":[true,null]})",
          .Version = 1};
  EXPECT_EQ(EnvelopeJSON(e), R"({"id":"evt_0190","type":"booking.created","establishment_id":"",)"
                             R"("occurred_at":"2026-07-01T10:00:00.5Z","data":{"b":1,"a":[true,null]},"version":1})");
  // Empty data must still give a valid document, with an empty object in its place.
  e.Data = "";
  EXPECT_NE(EnvelopeJSON(e).find(R"("data":{})"), std::string::npos);
  e.Data = "{broken";
  try {
    EnvelopeJSON(e);
    FAIL();
  } catch (const errors::Error& err) {
    // rfind with position 0 can match only at the start, so 0 means that the message begins with
    // the prefix; the text after it is left open.
    EXPECT_EQ(std::string(err.what()).rfind("event: marshal envelope: ", 0), 0u) << err.what();
  }
}

// Reads the dumped text back, so both directions are tested through real JSON. The data has a
// single key, so the sorting of keys on reading cannot change its bytes.
TEST(Event, JSONRoundTrip) {
  Event e{.ID = "evt_1", .Type = "customer.created", .EstablishmentID = "est",
          .OccurredAt = At("2026-07-01T10:00:00.123456789Z"), .Data = R"({"customer_id":"c"})", .Version = 2};
  nlohmann::ordered_json j = e;
  EXPECT_EQ(j.dump(), R"({"id":"evt_1","type":"customer.created","establishment_id":"est",)"
                      R"("occurred_at":"2026-07-01T10:00:00.123456789Z","data":{"customer_id":"c"},"version":2})");
  auto back = nlohmann::json::parse(j.dump()).get<Event>();
  EXPECT_EQ(back.ID, e.ID);
  // Nine decimals are given, so this fails if writing or reading drops any precision that Instant
  // holds.
  EXPECT_EQ(back.OccurredAt, e.OccurredAt);
  EXPECT_EQ(back.Data, e.Data);
  EXPECT_EQ(back.Version, 2);
}

// Size, first, eighteenth and last entries together catch an insertion, removal or shift in most
// places without repeating the list.
TEST(WebhookEventTypes, FixedListWithoutTheTestEvent) {
  auto types = WebhookEventTypes();
  ASSERT_EQ(types.size(), 31u);
  EXPECT_EQ(types.front(), "booking.created");
  EXPECT_EQ(types[17], "cash_session.closed");
  EXPECT_EQ(types.back(), "credit.expired");
  EXPECT_FALSE(IsWebhookEventType("webhook.test"));
  // Also catches a blank entry left by an array declared longer than its list, since an empty type
  // is not valid.
  for (auto t : types) EXPECT_TRUE(ValidType(t)) << t;
}

// "book.*" against "booking.held" shows that the dot is part of the comparison, "booking" against
// "booking.created" that a bare family is no wildcard, and the capital that case counts.
TEST(WebhookFilter, Matches) {
  struct Case {
    std::string filter, type;
    bool want;
  } cases[] = {
      {"*", "booking.created", true},          {"booking.created", "booking.created", true},
      {"booking.created", "booking.held", false}, {"booking.*", "booking.held", true},
      {"booking.*", "bookings.held", false},   {"book.*", "booking.held", false},
      {"season.*", "season.renewal_offered", true}, {"booking", "booking.created", false},
      {".*", "booking.created", false},        {"Booking.created", "booking.created", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterMatches(c.filter, c.type), c.want) << c.filter << " " << c.type;
  EXPECT_TRUE(AnyFilterMatches({"payment.*", "booking.created"}, "booking.created"));
  // No filters means no match, not a match with everything.
  EXPECT_FALSE(AnyFilterMatches({}, "booking.created"));
}

}  // namespace
}  // namespace velmora::event
