/*
 * Checks the reading and writing of contract records in both directions, using real record types
 * as samples. Written text is compared byte for byte, once through the Json tree (EncodeBody) and
 * once through JSONWriter, and is then decoded back to an equal record. The refusal tests keep two
 * outcomes apart: BodyError stops the reading at the first value that does not fit, while
 * MemberFaultsError arrives at the end with all the faults gathered on the way. Error texts,
 * member paths and the order of the faults are compared exactly, so a change of wording or of
 * reading order shows up here.
 */
#include "http/api/json.h"

#include <gtest/gtest.h>

#include "http/api/contract/access_types.h"
#include "http/api/contract/device_types.h"
#include "http/api/contract/public_types.h"

namespace velmora::http::api {
namespace {

calendar::Date D(std::string_view s) { return calendar::Date::Parse(s); }

// Takes a Json as well as a record or a plain value, since WriteJSON on a JSONWriter has an
// overload for each. The writer keeps a reference to out, so out has to be declared before it.
std::string Streamed(const auto& value, bool html_safe = false) {
  std::string out;
  JSONWriter w(out, html_safe);
  WriteJSON(w, value);
  return out;
}

// Writing, then reading what was written, gives the same record; the text is exact, and the
// same whether written through the tree or straight.
template <class T>
void RoundTrip(const T& record, std::string_view want) {
  // Both texts must equal want, so decoding one of them covers both ways of writing. T needs an
  // operator== that sees every member, or a member lost in reading would go unnoticed.
  std::string text = EncodeBody(record);
  EXPECT_EQ(text, want);
  EXPECT_EQ(Streamed(record), want);
  EXPECT_EQ(DecodeBody<T>(text), record) << text;
}

TEST(JSONTest, RoundTripsKeepOrderAndOmission) {
  {
    SCOPED_TRACE("Problem: required members always, optional ones only when present");
    Problem p;
    p.status = 409;
    p.title = "Conflitto";
    p.type = ProblemType::SpotUnavailable;
    // The conflicts, errors, period and retry_after left unset here must leave no trace in the
    // text, not even a null.
    RoundTrip(p, R"({"status":409,"title":"Conflitto","type":"spot_unavailable"})");

    AllocationConflict c;
    c.date = D("2025-07-01");
    c.reason = AllocationConflictReason::PoolExhausted;
    c.slot = Slot::AM;
    // An optional member is left out by its presence, not by its value: the empty pool_id, the
    // retry_after of 0 and the empty errors list below are set, and so are written as "", 0 and
    // [].
    c.pool_id = "";
    p.conflicts = std::vector<AllocationConflict>{c};
    p.retry_after = 0;
    // Positional, in ascending order of the member names: ends_on, starts_on, today.
    p.period = ProblemPeriod{D("2025-09-30"), D("2025-06-01"), D("2025-05-20")};
    p.errors = std::vector<FieldError>{};
    RoundTrip(p,
              R"({"conflicts":[{"date":"2025-07-01","pool_id":"","reason":"pool_exhausted","slot":"AM"}],)"
              R"("errors":[],"period":{"ends_on":"2025-09-30","starts_on":"2025-06-01","today":"2025-05-20"},)"
              R"("retry_after":0,"status":409,"title":"Conflitto","type":"spot_unavailable"})");
  }
  {
    SCOPED_TRACE("Me: an empty required list is []");
    Me me;
    me.principal_type = MePrincipalType::ApiKey;
    me.api_key = ApiKeyInfo{"e1", "k1", "Cassa", "vk_12", {Permission::BookingsRead}};
    // memberships and totp_enrolment_required were never touched, yet they appear as [] and false
    // because they are written whatever they hold.
    RoundTrip(me,
              R"({"api_key":{"establishment_id":"e1","id":"k1","name":"Cassa","prefix":"vk_12",)"
              R"("scopes":["bookings.read"]},"memberships":[],"principal_type":"api_key",)"
              R"("totp_enrolment_required":false})");
    User u;
    u.email = "ada@example.com";
    // The fraction is written without trailing zeros: half a second gives "00.5Z", and the whole
    // second further down gives "00Z" with no point at all.
    u.last_login_at = FromUnixSeconds(1751364000) + std::chrono::milliseconds(500);
    me.user = u;
    me.api_key.reset();
    EXPECT_EQ(WriteJSON(me)["user"]["last_login_at"], "2025-07-01T10:00:00.5Z");
    u.last_login_at = FromUnixSeconds(1751364000);
    // me.user holds a copy of u, so the changed time has to be assigned again to reach the record.
    me.user = u;
    EXPECT_EQ(WriteJSON(me)["user"]["last_login_at"], "2025-07-01T10:00:00Z");
    EXPECT_EQ(DecodeBody<Me>(EncodeBody(me)), me);
  }
  {
    SCOPED_TRACE("ReadinessStatus: a required object is {}");
    ReadinessStatus r;
    r.status = ReadinessStatusStatus(std::string("ok"));
    RoundTrip(r, R"({"checks":{},"status":"ok"})");
    // Given out of order on purpose: the std::map sorts its keys, so "b" is written before
    // "database" on both paths.
    r.checks = {{"database", "ok"}, {"b", "x"}};
    RoundTrip(r, R"({"checks":{"b":"x","database":"ok"},"status":"ok"})");
  }
  {
    SCOPED_TRACE("PublicZone: texts by language");
    PublicZone z;
    z.assignment_mode = AssignmentMode::Seat;
    z.code = "A";
    z.id = "z1";
    RoundTrip(z, R"({"assignment_mode":"seat","code":"A","id":"z1","name":{},"sort_order":0})");
    z.name = {{"it", "Prima fila"}, {"en", "Front row"}};
    z.map_id = "m1";
    // map_id lands between id and name, which is its place by name. JSONWriter does not sort, so
    // this holds there only while the record writes its members in that order.
    RoundTrip(z, R"({"assignment_mode":"seat","code":"A","id":"z1","map_id":"m1",)"
                 R"("name":{"en":"Front row","it":"Prima fila"},"sort_order":0})");
    // The other members are missing too, but the number under "it" is a mismatch of type, and
    // BodyError leaves before the gathered faults are thrown.
    EXPECT_THROW(DecodeBody<PublicZone>(R"({"name":{"it":1}})"), BodyError);
  }
  {
    SCOPED_TRACE("DevicePairingQRPayload: an integer enumeration is a number");
    DevicePairingQRPayload q;
    q.code = "ABC";
    q.url = "https://x";
    q.v = DevicePairingQRPayloadV::N1;
    RoundTrip(q, R"({"code":"ABC","url":"https://x","v":1})");
  }
  {
    SCOPED_TRACE("FiscalBridgeJobResult: a free object is kept whole");
    FiscalBridgeJobResult f;
    f.outcome = FiscalBridgeJobResultOutcome(std::string("issued"));
    // The names are given as z, a and come back as a, z, since the Json object sorts them. The
    // null inside stays: dropping absent members concerns the record's own members, not the
    // content of a free object.
    f.raw = Json::parse(R"({"z":[1,{"a":null}],"a":"b"})");
    f.retryable = false;
    RoundTrip(f, R"({"outcome":"issued","raw":{"a":"b","z":[1,{"a":null}]},"retryable":false})");
  }
}

// A whole join, every required member given.
constexpr char kJoin[] =
    R"({"starts_on":"2025-07-01","ends_on":"2025-07-03","pack_id":"p","slots":"FULL",)"
    R"("customer":{"accept_terms_version":"v1","email":"ada@example.com","first_name":"Ada","last_name":"L"}})";

// merge_patch follows JSON Merge Patch: objects are merged member by member, other values replace,
// and a null removes the member. So {"customer":{"email":null}} gives a customer without email and
// with the rest of kJoin intact; a body with a literal null has to be spelled out instead. Names
// in the patch match exactly, so "Pack_Id" is added beside "pack_id".
Json Join(std::string_view patch) {
  Json j = Json::parse(kJoin);
  j.merge_patch(Json::parse(patch));
  return j;
}

TEST(JSONTest, ReadingIsLenientOnNamesAndNulls) {
  auto j = DecodeBody<PublicWaitlistJoin>(
      R"({"Starts_On":"2025-07-01","ENDS_ON":"2025-07-03","pack_id":"p","quantity":null,)"
      R"("unknown":{"deep":[1,2]},"slots":"pm","zone_id":"",)"
      R"("customer":{"accept_terms_version":"","email":"Ada Lovelace <ada@example.com>","first_name":"Ada",)"
      R"("last_name":"","phone":null}})");
  EXPECT_EQ(j.starts_on, D("2025-07-01"));
  EXPECT_EQ(j.ends_on, D("2025-07-03"));
  EXPECT_FALSE(j.quantity);         // null optional: absent
  EXPECT_EQ(j.slots, "pm");         // enumerations are not checked here
  // Reading a text enumeration stores the text as it came. Whoever needs one of the known values
  // has to ask Valid() after decoding.
  EXPECT_FALSE(j.slots.Valid());
  EXPECT_EQ(j.zone_id, "");         // present, empty
  EXPECT_EQ(j.customer.email, "ada@example.com");  // the bare address
  EXPECT_FALSE(j.customer.phone);
  EXPECT_EQ(j.customer.last_name, "");  // present, empty: the operation's own checks judge it

  // An exact name wins over one that differs in case.
  auto k = DecodeBody<PublicWaitlistJoin>(Join(R"({"Pack_Id":"a","pack_id":"b"})").dump());
  // "Pack_Id" sorts before "pack_id" in the object, so a single scan without regard to case would
  // meet "a" first. FindMember has to try the exact name before the loose one.
  EXPECT_EQ(k.pack_id, "b");
}

// A readable body is refused, once read whole, for every required member left out or null and
// every text holding a NUL, each named by its path; the record keeps what could be read.
TEST(JSONTest, RequiredMembersAndTextsAreHeldToTheRecord) {
  struct Case {
    std::string body;
    std::vector<MemberFault> faults;
  };
  const std::string kRequired = kRequiredMember, kNUL = kControlCharsMessage;
  const Case cases[] = {
      {"{}", {{"customer", kRequired}, {"ends_on", kRequired}, {"pack_id", kRequired}, {"slots", kRequired},
              {"starts_on", kRequired}}},
      {Join(R"({"pack_id":null,"customer":{"email":null,"first_name":null}})").dump(),
       {{"customer.email", kRequired}, {"customer.first_name", kRequired}, {"pack_id", kRequired}}},
      {Join(R"({"zone_id":"a\u0000b","customer":{"last_name":"\u0000"}})").dump(),
       {{"customer.last_name", kNUL}, {"zone_id", kNUL}}},
      // An enumeration is text too, and so is an e-mail address.
      {Join(R"({"slots":"FULL\u0000","customer":{"email":"\"a\u0000\"@example.com"}})").dump(),
       {{"customer.email", kNUL}, {"slots", kNUL}}},
      {Join(R"({"pack_id":"p\u0000","customer":null})").dump(), {{"customer", kRequired}, {"pack_id", kNUL}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      // Any other exception, BodyError included, is not caught below and fails the test.
      DecodeBody<PublicWaitlistJoin>(c.body);
      ADD_FAILURE() << "read";
    } catch (const MemberFaultsError& e) {
      EXPECT_EQ(e.Faults(), c.faults);
      EXPECT_TRUE(errors::Is(e, ErrMembersRefused));
      EXPECT_FALSE(errors::Is(e, ErrBodyUnreadable));
    }
  }
  // Lists and maps name the item or key; a free object is text too, its names included.
  try {
    DecodeBody<Me>(R"({"memberships":[{"permissions":["a","b\u0000"]},{}]})");
    ADD_FAILURE() << "read";
  } catch (const MemberFaultsError& e) {
    // Paths grow from the inside out: the list of texts reports "[1]", the membership makes it
    // "permissions[1]", the outer list "[0].permissions[1]" and the record
    // "memberships[0].permissions[1]". Each level throws its own faults at its end and ReadAt
    // renames them one level up. That is why the faults of item 0 do not keep item 1 from being
    // read.
    EXPECT_EQ(e.Faults(), (std::vector<MemberFault>{{"memberships[0].organization_id", kRequired},
                                                     {"memberships[0].permissions[1]", kNUL},
                                                     {"memberships[0].role", kRequired},
                                                     {"memberships[1].organization_id", kRequired},
                                                     {"memberships[1].permissions", kRequired},
                                                     {"memberships[1].role", kRequired},
                                                     {"principal_type", kRequired},
                                                     {"totp_enrolment_required", kRequired}}));
  }
  // A NUL in a value, in a name, and in a value nested in a list. Only raw is read, straight
  // through ReadMember, so a fault of another member of the record cannot satisfy the expectation.
  for (const char* raw : {R"({"a":"x\u0000"})", R"({"a\u0000":1})", R"({"a":[{"b":"\u0000"}]})"}) {
    SCOPED_TRACE(raw);
    FiscalBridgeJobResult f;
    Faults faults;
    ReadMember(Json::parse(std::string(R"({"raw":)") + raw + "}"), "raw", f.raw, faults);
    EXPECT_THROW(faults.ThrowIfAny(), MemberFaultsError);
  }
  try {
    DecodeBody<ReadinessStatus>(R"({"status":"ok","checks":{"db":"ok","x\u0000":"ok","y":"\u0000"}})");
    ADD_FAILURE() << "read";
  } catch (const MemberFaultsError& e) {
    // The key holding a NUL is reported under the map itself: its fault has an empty name, and
    // joining "checks" with "" gives "checks". The unreadable key thus never enters a path. The
    // value under y is named as usual.
    EXPECT_EQ(e.Faults(), (std::vector<MemberFault>{{"checks", kNUL}, {"checks.y", kNUL}}));
  }
}

// Amounts of money keep to the bounds of cash, whichever form holds them.
TEST(JSONTest, MoneyBounds) {
  struct Case {
    std::int64_t value;
    bool either_sign;
    const char* message;  // empty: taken
  };
  // Each bound is tried on the last amount taken and the first one refused: 100000000 passes and
  // 100000001 does not. Below zero the message depends on either_sign: -1 is "negative" where no
  // sign is allowed, while -100000001 is "too low" where both are.
  const Case cases[] = {
      {0, false, ""},
      {kMaxMoney, false, ""},
      {kMaxMoney + 1, false, "Importo troppo alto: al massimo 100000000 centesimi (1.000.000,00)."},
      {-1, false, "Importo non valido: non può essere negativo."},
      {-kMaxMoney, true, ""},
      {-kMaxMoney - 1, true, "Importo troppo basso: almeno -100000000 centesimi (-1.000.000,00)."},
      {kMaxMoney + 1, true, "Importo troppo alto: al massimo 100000000 centesimi (1.000.000,00)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Faults faults;
    CheckMoney(faults, "amount", c.value, c.either_sign);
    CheckMoney(faults, "totals", std::map<std::string, std::int64_t>{{"cash", c.value}}, c.either_sign);
    // Goes through the optional overload to the list one. The leading 0 is within both bounds, so
    // the one fault expected is at index 1, which shows that the index in the path is the item's
    // own.
    CheckMoney(faults, "list", std::optional<std::vector<std::int64_t>>{{0, c.value}}, c.either_sign);
    // ThrowIfAny does not throw on an empty list, so an amount that is taken must not reach the
    // try below.
    if (*c.message == 0) {
      EXPECT_TRUE(faults.Empty());
      continue;
    }
    try {
      faults.ThrowIfAny();
      ADD_FAILURE() << "taken";
    } catch (const MemberFaultsError& e) {
      EXPECT_EQ(e.Faults(), (std::vector<MemberFault>{
                                {"amount", c.message}, {"totals.cash", c.message}, {"list[1]", c.message}}));
    }
  }
}

TEST(JSONTest, UnreadableBodiesAreRefused) {
  struct Case {
    const char* body;
    const char* error;
    const char* need;  // the Italian form the member takes; empty for the body as a whole
  };
  const char* kInteger = "Serve un numero intero.";
  const char* kDate = "Serve una data esistente nella forma AAAA-MM-GG.";
  const char* kEmail = "Serve un solo indirizzo e-mail valido.";
  // Most of these bodies also lack required members, and still BodyError is what comes out, as
  // those gaps are merely gathered until the end. 2.0 and 1e2 are whole in value but parse as
  // floating point, so they are refused like 1.5. 2147483648 is one more than the largest 32-bit
  // int, and gets its own message with the range.
  const Case cases[] = {
      {"", "api: unreadable body: not JSON", ""},
      {"{", "api: unreadable body: not JSON", ""},
      {"[]", "api: unreadable body: want an object", ""},
      {"null", "api: unreadable body: want an object", ""},
      {R"({"pack_id":5})", "api: unreadable body: pack_id: want text", "Serve un testo."},
      {R"({"quantity":"2"})", "api: unreadable body: quantity: want an integer", kInteger},
      {R"({"quantity":1.5})", "api: unreadable body: quantity: want an integer", kInteger},
      {R"({"quantity":2.0})", "api: unreadable body: quantity: want an integer", kInteger},
      {R"({"quantity":1e2})", "api: unreadable body: quantity: want an integer", kInteger},
      {R"({"quantity":2147483648})", "api: unreadable body: quantity: want a 32-bit integer",
       "Serve un numero intero tra -2147483648 e 2147483647."},
      {R"({"starts_on":"2025-13-01"})", "api: unreadable body: starts_on: invalid date \"2025-13-01\"", kDate},
      {R"({"starts_on":"2025-02-29"})", "api: unreadable body: starts_on: invalid date \"2025-02-29\"", kDate},
      {R"({"starts_on":"1/7/2025"})", "api: unreadable body: starts_on: invalid date \"1/7/2025\"", kDate},
      {R"({"starts_on":20250701})", "api: unreadable body: starts_on: want a date", kDate},
      {R"({"slots":["AM"]})", "api: unreadable body: slots: want text", "Serve un testo."},
      {R"({"customer":[]})", "api: unreadable body: customer: want an object", "Serve un oggetto."},
      {R"({"customer":{"email":"a@b.c, d@e.f"}})",
       "api: unreadable body: customer.email: invalid e-mail address \"a@b.c, d@e.f\"", kEmail},
      {R"({"customer":{"email":"not an address"}})",
       "api: unreadable body: customer.email: invalid e-mail address \"not an address\"", kEmail},
      {R"({"customer":{"email":""}})", "api: unreadable body: customer.email: invalid e-mail address \"\"", kEmail},
      {R"({"customer":{"email":"a@"}})", "api: unreadable body: customer.email: invalid e-mail address \"a@\"", kEmail},
      {R"({"customer":{"email":"a..b@x.it"}})",
       "api: unreadable body: customer.email: invalid e-mail address \"a..b@x.it\"", kEmail},
      {R"({"customer":{"email":7}})", "api: unreadable body: customer.email: want an e-mail address", kEmail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      DecodeBody<PublicWaitlistJoin>(c.body);
      ADD_FAILURE() << "read";
    } catch (const BodyError& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.Need(), c.need);
      EXPECT_TRUE(errors::Is(e, ErrBodyUnreadable));
    }
  }
  // Nested records and lists name the member path.
  try {
    // Item 0 already lacks members, but those faults are dropped when item 1 turns out unreadable.
    // The path is built through two lists.
    DecodeBody<Me>(R"({"memberships":[{"role":"owner"},{"permissions":[true]}]})");
    ADD_FAILURE() << "read";
  } catch (const BodyError& e) {
    EXPECT_STREQ(e.what(), "api: unreadable body: memberships[1].permissions[0]: want text");
    EXPECT_EQ(e.Member(), "memberships[1].permissions[0]");
    EXPECT_EQ(e.Need(), "Serve un testo.");
  }
  try {
    DecodeBody<User>(R"({"last_login_at":"2025-07-01 10:00:00Z"})");
    ADD_FAILURE() << "read";
  } catch (const BodyError& e) {
    EXPECT_STREQ(e.what(), "api: unreadable body: last_login_at: invalid date-time \"2025-07-01 10:00:00Z\"");
  }
  try {
    // Well formed and an existing date, so it is refused for its range alone and says so, unlike
    // the malformed time above.
    DecodeBody<User>(R"({"last_login_at":"2300-01-01T00:00:00Z"})");
    ADD_FAILURE() << "read";
  } catch (const BodyError& e) {
    EXPECT_STREQ(e.what(), "api: unreadable body: last_login_at: date-time \"2300-01-01T00:00:00Z\" outside "
                           "1677-09-22 to 2262-04-11");
  }
  // A date-time without an offset or Z names no single instant. As the exception has to be a
  // BodyError, faults for missing members would not pass here or in the two lines below.
  EXPECT_THROW(DecodeBody<User>(R"({"last_login_at":"2025-07-01T10:00:00"})"), BodyError);
  EXPECT_THROW(DecodeBody<FiscalBridgeJobResult>(R"({"raw":[1]})"), BodyError);
  EXPECT_THROW(DecodeBody<DevicePairingQRPayload>(R"({"v":"1"})"), BodyError);
}

TEST(JSONTest, OptionalBodiesAndBadText) {
  // A blank body gives the default record without any check for required members, although "{}"
  // would be refused for them. Callers have to cope with the empty fields.
  EXPECT_EQ(DecodeOptionalBody<PublicWaitlistJoin>(" \r\n"), PublicWaitlistJoin{});
  EXPECT_EQ(DecodeOptionalBody<PublicWaitlistJoin>(kJoin).pack_id, "p");
  EXPECT_THROW(DecodeOptionalBody<PublicWaitlistJoin>("x"), BodyError);
  FieldError f{"na\xffme", "m"};
  // The bytes ef bf bd are U+FFFD in UTF-8, one for the single bad byte. Dumping without the
  // replace handler would throw instead.
  EXPECT_EQ(EncodeBody(f), "{\"field\":\"na\xef\xbf\xbdme\",\"message\":\"m\"}");
}

TEST(JSONTest, MailAddresses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // A comma inside a quoted display name does not split the address, while one outside makes two
  // addresses, which is refused. The quotes of a local part are taken off: "john doe" in quotes
  // comes back with a bare space. Dots may not lead, trail or double on the local side, nor double
  // in the domain, and a domain without a dot is accepted.
  const Case cases[] = {
      {"ada@example.com", "ada@example.com"},
      {"  ada@example.com ", "ada@example.com"},
      {"<ada@example.com>", "ada@example.com"},
      {"Ada Lovelace <ada@example.com>", "ada@example.com"},
      {"\"Lovelace, Ada\" <ada@example.com>", "ada@example.com"},
      {"first.last+tag@sub.example.it", "first.last+tag@sub.example.it"},
      {"user@localhost", "user@localhost"},
      {"\"john doe\"@example.com", "john doe@example.com"},
      {"ada@[192.0.2.1]", "ada@[192.0.2.1]"},
      {"ada@example.com, bob@example.com", nullptr},
      {"ada@example.com bob@example.com", nullptr},
      {"Ada <ada@example.com", nullptr},
      {"ada", nullptr},
      {"@example.com", nullptr},
      {".ada@example.com", nullptr},
      {"ada.@example.com", nullptr},
      {"ada@example..com", nullptr},
      {"ada@@example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseMailAddress(c.in);
    if (c.out == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is when got holds
      // a value, so the dereference is sound.
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.out);
    }
  }
}

TEST(JSONTest, StreamedTextIsTheTreesDump) {
  // Escapes, UTF-8 (good and bad), numbers and free objects give the dump's bytes, and the
  // HTML-safe form escapes the same bytes the panel's answers escape.
  const std::vector<Json> values = {
      "plain text", "", "quote \" and backslash \\", "tab\tline\nbell\x01\x7f", "Lidò è già",
      "bad \xff\xfe bytes \xc3", "cut \xe2\x80", "<b>Bagni & Mare</b>\u2028\u2029", 0.1, 3.0, -0.0, 1e300,
      Json::parse(R"({"b":[1,2.5,"<x>"],"a":{"z":null,"y":true}})"), Json::array(), Json::object()};
  for (const auto& v : values) {
    // Dumped as pure ASCII so that a failure prints legibly. The replace handler is needed here as
    // well, since some of the values are not valid UTF-8.
    SCOPED_TRACE(v.dump(-1, ' ', true, Json::error_handler_t::replace));
    const std::string tree = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string safe;
    AppendHTMLSafe(safe, tree);
    // Texts and floating-point numbers are written twice: through their typed overloads here, and
    // as a Json through Value below. The branches must agree with the same tree dump.
    if (v.is_string()) {
      EXPECT_EQ(Streamed(v.get<std::string>()), tree);
      EXPECT_EQ(Streamed(v.get<std::string>(), true), safe);
    } else if (v.is_number_float()) {
      EXPECT_EQ(Streamed(v.get<double>()), tree);
    }
    EXPECT_EQ(Streamed(v), tree);
    EXPECT_EQ(Streamed(v, true), safe);
  }
  std::string safe;
  // U+2028 and U+2029 are e2 80 a8 and e2 80 a9. The last e2 80 is followed by the closing quote,
  // so it must pass unchanged: two matching bytes are not enough, and the third has to be looked
  // at without running past the end.
  AppendHTMLSafe(safe, "\"a<b>&c\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\"");
  EXPECT_EQ(safe, "\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\xe2\x80\"");

  // Members and list items are separated at every depth, maps in key order.
  ReadinessStatus r;
  r.status = ReadinessStatusStatus(std::string("ok"));
  r.checks = {{"z<", "a\"b"}, {"database", "ok"}};
  // The default record in the middle has an empty checks object. JSONWriter keeps one flag rather
  // than a stack, so this tests that closing an empty object still puts a comma before the next
  // member or item.
  std::vector<ReadinessStatus> list{r, ReadinessStatus{}, r};
  EXPECT_EQ(Streamed(list), WriteJSON(list).dump());
  // The key "a" sorts first and holds an empty list, so the text starts with "a":[] and the comma
  // before "b" depends on the state left by closing that list.
  std::map<std::string, std::vector<ReadinessStatus>> nested{{"b", list}, {"a", {}}};
  EXPECT_EQ(Streamed(nested), WriteJSON(nested).dump());
}

TEST(JSONTest, ThreeStateMembers) {
  struct Patch {
    // A Tristate also fits the overload for plain optionals, but the one for Tristate is more
    // specialised and is chosen. With the plain one, null would read as absent and the two states
    // could not be told apart.
    Tristate<std::vector<std::string>> extras;
  };
  auto read = [](std::string_view body) {
    Patch p;
    Faults faults;
    // FindMember points into the parsed body, a temporary that lives until this call returns, so
    // the value must be read out within the call.
    ReadMember(ParseBody(body), "extras", p.extras, faults);
    faults.ThrowIfAny();
    return p;
  };
  auto write = [](const Patch& p) {
    Json j = Json::object();
    WriteMember(j, "extras", p.extras);
    return j.dump();
  };
  Patch absent = read("{}");
  EXPECT_FALSE(absent.extras);
  EXPECT_EQ(write(absent), "{}");
  // Matched without regard to case on reading, written back under the name given to WriteMember.
  Patch null = read(R"({"Extras":null})");
  ASSERT_TRUE(null.extras);
  EXPECT_FALSE(*null.extras);
  EXPECT_EQ(write(null), R"({"extras":null})");
  Patch empty = read(R"({"extras":[]})");
  // ASSERT rather than EXPECT, because the next line dereferences both levels.
  ASSERT_TRUE(empty.extras && *empty.extras);
  EXPECT_TRUE((*empty.extras)->empty());
  EXPECT_EQ(write(empty), R"({"extras":[]})");
  // Each of the three states must give the same text through the streaming WriteMember. The absent
  // one must not even write its key, or the object would be left with a name and no value.
  for (const auto* p : {&absent, &null, &empty}) {
    std::string out;
    JSONWriter w(out);
    w.BeginObject();
    WriteMember(w, "extras", p->extras);
    w.EndObject();
    EXPECT_EQ(out, write(*p));
  }
}

TEST(JSONTest, Enumerations) {
  EXPECT_TRUE(Slots::FULL.Valid());
  EXPECT_TRUE(Permission::BookingsWrite == "bookings.write");
  EXPECT_TRUE(ProblemType::NotImplemented.Valid());
  // Any text makes a Role, so the constructor is no check; Valid() tells whether the text is a
  // known one.
  EXPECT_FALSE(Role(std::string("admin")).Valid());
  // Pins the size of the list: adding or removing a problem type has to change this number too.
  EXPECT_EQ(std::size(ProblemType::kValues), 72u);
  EXPECT_TRUE(PrinterPaperWidth::N80.Valid());
  // Integer enumerations likewise hold a number outside their list, here 57, and report it through
  // Valid().
  EXPECT_FALSE(PrinterPaperWidth(57).Valid());
}

}  // namespace
}  // namespace velmora::http::api
