// The administrative handler kit, driven through the generated router by handlers written here:
// each one binds, calls nothing but the kit and a canned result, and writes.
#include <gtest/gtest.h>


#include "domain/configerr/configerr.h"
#include "http/admin/kit.h"
#include "http/api/contract/access_operations.h"
#include "http/api/contract/bookings_operations.h"
#include "xlsx/readback_testing.h"
#include "http/admin/kit_testing.h"
#include "store/page.h"

namespace velmora::http::admin {
namespace {

using api::ResponseRecorder;

// Checks the kit's request parsing, response writing and export helpers, partly through the router
// and partly by calling them directly. Routed tests hand a TestHandlers to Serve, which binds a
// request, runs the overriding method and returns status, body and headers. That method notes the
// parsed input in got, so a test can tell a request refused early from one that reached the canned
// result. Direct tests pass a Request and a ResponseRecorder, or plain values, to one helper.
// Tests share no mutable state, since handlers and recorders are built inside them.
const std::string kEst = "/api/admin/v1/establishments/e";

// A canned establishment: the handler answers it versioned.
api::Establishment SampleEstablishment(std::int64_t version) {
  api::Establishment e;
  e.id = "e";
  // The angle brackets, the ampersand and the trailing UTF-8 bytes of U+2028 are there so that
  // VersionedAnswer can see them escaped in the JSON.
  e.name = "Bagni <Sole> & Mare\xE2\x80\xA8";
  e.version = version;
  return e;
}

// HandlerSet supplies the kit methods, while the two Unimplemented bases cover the operations not
// overridden here. The bodies execute inside run, so a helper may throw and the failure still ends
// as a problem response.
class TestHandlers : public HandlerSet,
                     public api::UnimplementedAccess,
                     public api::UnimplementedBookings {
 public:
  // Stays empty until a handler has accepted its input, which is how the tables show that a
  // refusal came first.
  std::string got;  // what reached the "service"
  // Set by a test before serving; ListDevices turns it into the answer.
  store::Page<std::string> page;

  void GetEstablishment(ResponseWriter& w, Request& r, std::string) override {
    run(w, r, [&] { writeVersioned(w, 200, 12, SampleEstablishment(12)); });
  }
  void UpdateEstablishment(ResponseWriter& w, Request& r, std::string, api::UpdateEstablishmentParams p) override {
    run(w, r, [&] {
      // Parsed before the body, so a bad header is the error reported even when the body is
      // malformed too.
      auto expected = ParseIfMatch(p.IfMatch);
      api::EstablishmentUpdate body;
      // On false the refusal is already written, so the handler must leave without writing again.
      if (!decode(w, r, body)) return;
      // Recorded before the version check, so a test can still read the parsed version after a
      // conflict.
      got = "expected=" + (expected ? std::to_string(*expected) : "-") + " name=" + body.name.value_or("-");
      // Plays a store whose current version is 3: a tag of 12 conflicts, a tag of 3 passes, and no
      // expected version skips the check.
      if (expected && *expected != 3) throw configerr::VersionConflictError(3);
      writeVersioned(w, 200, 4, SampleEstablishment(4));
    });
  }
  void UpdateBooking(ResponseWriter& w, Request& r, std::string, std::string, api::UpdateBookingParams p) override {
    run(w, r, [&] {
      // With false the header is mandatory, and a missing or blank one throws before got is set. A
      // star passes but yields no version, hence "expected=-".
      auto expected = bkRequireIfMatch(p.IfMatch, false);
      got = "expected=" + (expected ? std::to_string(*expected) : "-");
      w.WriteHeader(204);
    });
  }
  void ListDevices(ResponseWriter& w, Request& r, std::string, api::ListDevicesParams p) override {
    run(w, r, [&] {
      // Read before got is assigned, so a refused limit leaves got empty.
      int limit = listLimit(p.Limit);
      got = "limit=" + std::to_string(limit) + " cursor=[" + listCursor(p.Cursor) + "]";
      // The lambda maps one stored id to one Device; listPage adds the list envelope and the
      // cursor around the results.
      writeJSON(w, 200, listPage<api::DeviceList>(page, [](const std::string& id) {
                  api::Device d;
                  d.id = id;
                  return d;
                }));
    });
  }
  void CreateDevicePairingCode(ResponseWriter& w, Request& r, std::string,
                               api::CreateDevicePairingCodeParams) override {
    run(w, r, [&] {
      api::DevicePairingCodeRequest body;
      // Unlike decode, this accepts a blank body and leaves the record at its defaults; text that
      // is not JSON is still refused.
      if (!decodeOptional(w, r, body)) return;
      // Tests presence and not value, so an explicit 0 is recorded as "ttl=0" and a missing member
      // as "ttl=-".
      got = "ttl=" + (body.ttl_seconds ? std::to_string(*body.ttl_seconds) : std::string("-"));
      // Must come before writeJSON, because headers have to be set before the response is written.
      showOnce(w);
      api::DevicePairingCode code;
      code.code = "ABCD-EFGH";
      writeJSON(w, 201, code);
    });
  }
};

using kittest::Answer;
using kittest::RouteCase;
using kittest::Serve;

// An absent header reads as "-", so comparing with "-" asserts that it was not sent.
std::string Header(const Answer& a, std::string_view name) { return a.Header(name); }

TEST(AdminKitTest, VersionedAnswer) {
  TestHandlers h;
  Answer a = Serve(h, "GET", kEst);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Header(a, "ETag"), "\"12\"");
  EXPECT_EQ(Header(a, "Content-Type"), "application/json");
  ASSERT_TRUE(a.body.ends_with("}\n"));
  // HTML-sensitive characters and the line separator are escaped inside strings.
  EXPECT_NE(a.body.find(R"("name":"Bagni \u003cSole\u003e \u0026 Mare\u2028")"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("version":12)"), std::string::npos);

  // The tag sent back is accepted as that version.
  Answer b = Serve(h, "PATCH", kEst, {{"If-Match", Header(a, "ETag")}}, "{}");
  // The quoted tag "12" came back as the number 12, and the empty object left the name unset.
  EXPECT_EQ(h.got, "expected=12 name=-");
  // 12 differs from the canned current version 3, so the update is refused and the body tells the
  // client which version to reload.
  EXPECT_EQ(b.status, 412);
  EXPECT_NE(b.body.find(R"("current_version":3)"), std::string::npos) << b.body;
}


// Covers the order of checks and the body rules on one PATCH route. The "NAME" row shows that
// member names match without regard to case, and the "null" row that null counts as an empty
// record. The oversized body is kMaxBody letters plus 11 bytes of JSON around them. An empty last
// column matches whatever body comes back.
TEST(AdminKitTest, BodiesAndIfMatchThroughTheRouter) {
  const RouteCase cases[] = {
      {"weak quoted version", {{"If-Match", " W/\"3\" "}}, R"({"name":"Lido"})", 200, "expected=3 name=Lido", "\"version\":4"},
      {"no If-Match", {}, R"({"NAME":"Lido"})", 200, "expected=- name=Lido", ""},
      {"star", {{"If-Match", "*"}}, "{}", 200, "expected=- name=-", ""},
      {"null body", {}, "null", 200, "expected=- name=-", ""},
      {"white space around the value", {}, " {}\r\n", 200, "expected=- name=-", ""},
      {"text after the value", {}, R"({"name":"Lido"} garbage)", 400, "", "JSON non valido o campi con formato errato."},
      {"a second value", {}, "{}{}", 400, "", "JSON non valido o campi con formato errato."},
      {"malformed If-Match before the body", {{"If-Match", "abc"}}, "not json", 400, "",
       R"("errors":[{"field":"If-Match","message":"Versione non valida: usa il valore dell'header ETag."}])"},
      {"empty body", {}, "", 400, "", R"("detail":"JSON non valido o campi con formato errato.")"},
      {"malformed body", {}, "{\"name\":", 400, "", R"("type":"bad_request")"},
      {"member of the wrong type", {}, R"({"name":5})", 400, "", "JSON non valido o campi con formato errato."},
      {"body over the limit", {}, "{\"name\":\"" + std::string(kMaxBody, 'a') + "\"}", 400, "",
       "Corpo della richiesta troppo grande."},
  };
  // RunCases builds a new TestHandlers for each row, so got cannot carry over from the row before.
  kittest::RunCases<TestHandlers>("PATCH", kEst, cases);
}

// A missing header is stopped while binding and a blank one inside the handler, yet both must
// answer 428. A star reaches the service as "expected=-", unlike a refusal, which leaves got
// empty.
TEST(AdminKitTest, RequiredIfMatch) {
  const RouteCase cases[] = {
      {"missing: refused by binding", {}, "", 428, "", "precondition_required"},
      {"blank: as missing", {{"If-Match", "  "}}, "", 428, "", "precondition_required"},
      {"star: no check", {{"If-Match", "*"}}, "", 204, "expected=-", ""},
      {"weak version 7", {{"If-Match", "W/\"7\""}}, "", 204, "expected=7", ""},
      {"zero", {{"If-Match", "0"}}, "", 400, "", "validation_failed"},
  };
  kittest::RunCases<TestHandlers>("PATCH", kEst + "/bookings/b", cases);
}

TEST(AdminKitTest, OptionalBodyAndOneTimeSecret) {
  const RouteCase cases[] = {
      {"no body", {}, "", 201, "ttl=-", ""},
      {"white space", {}, " \r\n\t", 201, "ttl=-", ""},
      {"a record", {}, R"({"ttl_seconds":0})", 201, "ttl=0", ""},
      {"not JSON", {}, "{", 400, "", "JSON non valido o campi con formato errato."},
  };
  kittest::RunCases<TestHandlers>("POST", kEst + "/devices/pairing-codes", cases);
  // The secret is not kept by caches; the problem writer sets the same header on refusals.
  for (const auto& c : cases) {
    // Served again for the refused row as well, since the header must be there on both the 201 and
    // the 400.
    TestHandlers h;
    EXPECT_EQ(Header(Serve(h, "POST", kEst + "/devices/pairing-codes", {}, c.body), "Cache-Control"), "no-store");
  }
}

// The limit defaults to 50 and both ends of 1 to 200 are accepted; 0, 201 and -5 fall outside and
// are refused, not clamped.
TEST(AdminKitTest, ListRule) {
  struct Case {
    const char* query;
    int status;
    const char* got;
  };
  const Case cases[] = {
      {"", 200, "limit=50 cursor=[]"},
      {"?limit=1&cursor=abc", 200, "limit=1 cursor=[abc]"},
      {"?limit=200", 200, "limit=200 cursor=[]"},
      {"?limit=0", 400, ""},
      {"?limit=201", 400, ""},
      {"?limit=-5", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    TestHandlers h;
    Answer a = Serve(h, "GET", kEst + "/devices" + c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(h.got, c.got);
    if (c.status == 400) {
      EXPECT_NE(a.body.find(R"("errors":[{"field":"limit","message":"Deve essere tra 1 e 200."}])"), std::string::npos)
          << a.body;
      EXPECT_NE(a.body.find(R"("type":"validation_failed")"), std::string::npos);
    }
  }

  TestHandlers h;
  // An empty page gives an empty array, not null, and the cursor member is left out when there is
  // no next page.
  EXPECT_EQ(Serve(h, "GET", kEst + "/devices").body, "{\"items\":[]}\n");
  h.page.Items = {"b", "a"};
  h.page.NextCursor = "next";
  Answer a = Serve(h, "GET", kEst + "/devices");
  EXPECT_NE(a.body.find(R"("next_cursor":"next")"), std::string::npos) << a.body;
  // Compares positions in the body: "b" must stay ahead of "a", so the store's order is kept and
  // not sorted.
  EXPECT_LT(a.body.find(R"("id":"b")"), a.body.find(R"("id":"a")"));
  // Lists carry no version tag.
  EXPECT_EQ(Header(a, "ETag"), "-");
}

// Surrounding blanks, one upper-case W/ prefix and quotes around the number are ignored, so " W/5
// " and "\"\"5\"\"" both give 5. The star counts only when bare. Versions run from 1 to the
// largest signed 64-bit value; one more is invalid and must not wrap.
TEST(AdminKitTest, IfMatchForms) {
  struct Case {
    const char* header;  // nullptr: absent
    const char* parsed;  // "none", "any", a version, or "invalid"
  };
  const Case cases[] = {
      {nullptr, "none"}, {"", "none"}, {" \t", "none"}, {"*", "any"},
      {"5", "5"}, {"\"5\"", "5"}, {"W/\"5\"", "5"}, {" W/5 ", "5"}, {"\"\"5\"\"", "5"}, {"+5", "5"},
      {"9223372036854775807", "9223372036854775807"},
      {"0", "invalid"}, {"-1", "invalid"}, {"abc", "invalid"}, {"w/\"5\"", "invalid"}, {"W/", "invalid"},
      {"W/*", "invalid"}, {"\"*\"", "invalid"}, {"5 6", "invalid"}, {"9223372036854775808", "invalid"},
      {"+-5", "invalid"}, {"W/ 5", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(absent)");
    // Keeps an absent header apart from an empty one, though both parse to "none".
    std::optional<std::string> header;
    if (c.header) header = c.header;
    std::string parsed;
    try {
      auto m = parseIfMatch(header);
      // An empty result means no condition, and Any must be tested before Version, which matters
      // only for a concrete tag.
      parsed = !m ? "none" : m->Any ? "any" : std::to_string(m->Version);
    } catch (const configerr::ValidationError& e) {
      // Stops the test here if the count differs, so the index below stays in range.
      ASSERT_EQ(e.Fields().size(), 1u);
      EXPECT_EQ(e.Fields()[0], (configerr::FieldError{"If-Match", kBadIfMatch}));
      parsed = "invalid";
    }
    EXPECT_EQ(parsed, c.parsed);
  }
}

// The variants over the same forms: what each hands to the service, or the failure.
TEST(AdminKitTest, IfMatchVariants) {
  // Reduces the variants' different results and exceptions to one word, so that a single table can
  // compare them.
  auto show = [](auto&& fn) -> std::string {
    try {
      auto v = fn();
      // Only RequireIfMatch returns a plain IfMatch; the others return an optional number. The
      // compile-time branch is needed because neither form of access compiles for the other type.
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, IfMatch>) {
        return v.Any ? "any" : std::to_string(v.Version);
      } else {
        return v ? std::to_string(*v) : "none";
      }
    } catch (const configerr::ValidationError&) {
      return "invalid";
    } catch (const errors::Error& e) {
      return errors::Is(e, configerr::ErrIfMatchRequired) ? "required" : e.what();
    }
  };
  struct Case {
    const char* header;
    const char* optional;  // ParseIfMatch
    const char* required;  // RequireIfMatch
    const char* booking;   // bkRequireIfMatch, not optional
    const char* tmpl;      // templateIfMatch
  };
  // The variants part on three inputs. Without a header, two of them demand one. A star stays
  // "any" for RequireIfMatch but becomes "none" elsewhere. Zero is a valid version for
  // templateIfMatch alone.
  const Case cases[] = {
      {nullptr, "none", "required", "required", "none"},
      {"  ", "none", "required", "required", "none"},
      {"*", "none", "any", "none", "none"},
      {"W/\"4\"", "4", "4", "4", "4"},
      {"0", "invalid", "invalid", "invalid", "0"},
      {"W/\"0\"", "invalid", "invalid", "invalid", "0"},
      {"x", "invalid", "invalid", "invalid", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(absent)");
    std::optional<std::string> h;
    if (c.header) h = c.header;
    EXPECT_EQ(show([&] { return ParseIfMatch(h); }), c.optional);
    EXPECT_EQ(show([&] { return RequireIfMatch(h); }), c.required);
    EXPECT_EQ(show([&] { return bkRequireIfMatch(h, false); }), c.booking);
    // With true, the booking variant must agree with ParseIfMatch on each row, so it shares that
    // column.
    EXPECT_EQ(show([&] { return bkRequireIfMatch(h, true); }), c.optional);
    EXPECT_EQ(show([&] { return templateIfMatch(h); }), c.tmpl);
  }
}

// A bare request has no principal, but requestInfo still returns an object with empty fields, so
// it can be dereferenced without a null check.
TEST(AdminKitTest, TheCaller) {
  Request r;
  EXPECT_EQ(principalOf(r), nullptr);
  EXPECT_EQ(requestInfo(r)->ClientIP, "");
  EXPECT_EQ(userAgent(r), "");
  // With returns a new context, which has to be stored back on the request to take effect.
  r.ctx = reqctx::With(r.ctx, reqctx::Info{.RequestID = "req-1", .ClientIP = "192.0.2.7"});
  r.headers.Add("User-Agent", "Cassa/1.0");
  EXPECT_EQ(requestInfo(r)->ClientIP, "192.0.2.7");
  EXPECT_EQ(userAgent(r), "Cassa/1.0");
}

TEST(AdminKitTest, ConvertJSON) {
  api::Establishment src = SampleEstablishment(9);
  api::Establishment dst;
  // Failure comes back as an exception pointer and is not thrown, so callers must check it; null
  // means success.
  EXPECT_EQ(ConvertJSON(src, dst), nullptr);
  EXPECT_EQ(dst, src);

  api::Json wrong = {{"version", "nine"}};
  api::Establishment kept;
  auto err = ConvertJSON(wrong, kept);
  ASSERT_NE(err, nullptr);
  try {
    // Rethrown because the type and message of an exception pointer can be read only by catching
    // it.
    std::rethrow_exception(err);
  } catch (const errors::Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("admin: convert: ")) << e.what();
  }
}

// An unknown key reads as an empty string, which callers can use to detect a name without an
// entry.
TEST(AdminKitTest, Tables) {
  EXPECT_EQ(listExportNames["season-passes"], "abbonamenti");
  EXPECT_EQ(listExportNames["payments"], "pagamenti");
  EXPECT_EQ(listExportNames["invoices"], "");
  EXPECT_EQ(ticketStateLabels["unassigned"], "da assegnare");
  EXPECT_EQ(ticketStateLabels["lost"], "");
}

// An empty result means no export was asked for. The workbook wins over CSV even when listed
// second, and the match is case-sensitive, so "TEXT/CSV" selects nothing.
TEST(AdminKitTest, AcceptedExport) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, ""},
      {"application/json", ""},
      {"text/csv", "csv"},
      {"text/csv, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"TEXT/CSV", ""},
  };
  for (const auto& [accept, want] : cases) {
    Request r;
    if (accept) r.headers.Add("Accept", accept);
    EXPECT_EQ(acceptedExport(r), want) << (accept ? accept : "(none)");
  }
}

TEST(AdminKitTest, WriteExport) {
  Request r;
  ResponseRecorder w;
  // The literal is split after the byte order mark because "a" is a hex digit and would otherwise
  // be read as part of the \xBF escape.
  writeExport(w, r, nullptr, "csv", "riepilogo_2025-06-01_2025-06-30", [](std::string& out) { out = "\xEF\xBB\xBF" "a;b\r\n"; });
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "\xEF\xBB\xBF" "a;b\r\n");
  const auto& h = w.Sent();
  EXPECT_EQ(h.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(h.Get("Content-Disposition"), "attachment; filename=\"riepilogo_2025-06-01_2025-06-30.csv\"");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");

  // A failing producer is a problem; nothing of the download is sent.
  ResponseRecorder failed;
  // The producer fills its buffer and then throws, so this holds only if headers and body wait
  // until the producer has finished.
  writeExport(failed, r, nullptr, "", "x", [](std::string& out) {
    out = "partial";
    throw configerr::Invalid("to", "Obbligatorio.");
  });
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(failed.Sent().Get("Content-Disposition"), std::nullopt);
  EXPECT_EQ(failed.Body().find("partial"), std::string::npos);

  // The workbook of the same document, its one sheet named by the base before "_".
  ResponseRecorder xlsx;
  writeExport(xlsx, r, nullptr, "xlsx", "estratto-conto_2025-06-01_2025-06-30", [](std::string& out) {
    out = "\xEF\xBB\xBF" "Data;Importo;Nota\r\n05/06/2025;-12,50;'=SUM(A1)\r\n";
  });
  EXPECT_EQ(xlsx.Status(), 200);
  EXPECT_EQ(xlsx.Sent().Get("Content-Type"), kXLSXType);
  EXPECT_EQ(xlsx.Sent().Get("Content-Disposition"),
            "attachment; filename=\"estratto-conto_2025-06-01_2025-06-30.xlsx\"");
  const auto book = xlsx::testing::ReadBack(xlsx.Body());
  // The cell lookups below need a readable workbook, so the test stops here with the parser's
  // output if there is none.
  ASSERT_FALSE(book.contains("error")) << book;
  EXPECT_EQ(book["sheets"], nlohmann::json::array({"estratto-conto"}));
  // Cells are typed on conversion: the day-first 05/06/2025 becomes 5 June, "-12,50" becomes the
  // number -12.5, and the quote guarding "=SUM(A1)" is dropped while the text is kept.
  EXPECT_EQ(xlsx::testing::CellAt(book, "A2")["value"], "2025-06-05");
  EXPECT_EQ(xlsx::testing::CellAt(book, "B2")["value"], -12.5);
  EXPECT_EQ(xlsx::testing::CellAt(book, "C2")["value"], "=SUM(A1)");

  // A CSV the converter cannot read is a problem too, before any byte of the file.
  ResponseRecorder broken;
  // The quote opened before "b" is not closed. The CSV comes from the server's own producer, so
  // the answer is 500 and not 400.
  writeExport(broken, r, nullptr, "xlsx", "x", [](std::string& out) { out = "a;\"b\r\n"; });
  EXPECT_EQ(broken.Status(), 500);
  EXPECT_EQ(broken.Sent().Get("Content-Disposition"), std::nullopt);
}

TEST(AdminKitTest, FileNames) {
  // The cut is at the first underscore, which drops both dates; a name without one is used whole.
  EXPECT_EQ(sheetOf("riepilogo_2025-06-01_2025-06-30"), "riepilogo");
  EXPECT_EQ(sheetOf("estratto-conto_x"), "estratto-conto");
  EXPECT_EQ(sheetOf("clienti"), "clienti");

  // A stored value can never break out of the quoted file name or the header line.
  ResponseRecorder w;
  // The quote, the carriage return, the line feed and the backslash each become one underscore, so
  // the value stays on one header line and inside its quotes.
  setDownloadHeaders(w, kCSVType, "riepilogo-A\"B\r\nSet-Cookie: x\\.csv");
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=\"riepilogo-A_B__Set-Cookie: x_.csv\"");

  // Letters fold to lower-case ASCII, sometimes to two (sharp s gives "ss"), and a run of other
  // characters becomes one hyphen, trimmed at both ends. With nothing left the result is
  // "partner". Slugs are cut to 40 characters after trimming, so the last row, 39 letters and a
  // space, keeps its final hyphen.
  const std::pair<const char*, const char*> slugs[] = {
      {"Hotel Bellavista & Spa", "hotel-bellavista-spa"},
      {"Societ\xC3\xA0 \xC3\x80lfa", "societa-alfa"},
      {"H\xC3\xB4tel Stra\xC3\x9F" "e \xC5\x81\xC3\xB3" "d\xC5\xBA \xC5\x92uvre", "hotel-strasse-lodz-oeuvre"},
      {"Caff\xC3\xA8 \xC3\x97 \xE2\x82\xAC 5", "caffe-5"},  // signs of the range are no letters
      {"***", "partner"},
      {"", "partner"},
      {"--Lido 2--", "lido-2"},
      {"\xE2\x84\xAA" "elvin \xC4\xB0" "zmir", "kelvin-izmir"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklm nop", "abcdefghijklmnopqrstuvwxyzabcdefghijklm-"},
  };
  for (const auto& [name, slug] : slugs) EXPECT_EQ(fileSlug(name), slug) << name;
}

// Only the first character decides: one that a spreadsheet could take as the start of a formula
// gets a leading apostrophe, while "a=b" stays as it is.
TEST(AdminKitTest, GuardCSVCell) {
  const std::pair<const char*, const char*> cases[] = {
      {"=A1", "'=A1"}, {"+39", "'+39"}, {"-1", "'-1"}, {"@x", "'@x"}, {"\tx", "'\tx"}, {"\rx", "'\rx"},
      {"", ""}, {"Rossi", "Rossi"}, {"a=b", "a=b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GuardCSVCell(in), out) << in;
}

TEST(AdminKitTest, ReportPeriod) {
  using calendar::Date;
  struct Case {
    Date from, to;
    const char* field;  // empty: accepted
    const char* message;
  };
  // Both ends count: 1 January 2025 to 4 February 2026 is 365 + 31 + 4 = 400 days, the longest
  // period accepted, and one day more fails. A default Date means the parameter is missing.
  const Case cases[] = {
      {Date::Parse("2025-01-01"), Date::Parse("2026-02-04"), "", ""},
      {Date::Parse("2025-06-01"), Date::Parse("2025-06-01"), "", ""},
      {Date::Parse("2025-01-01"), Date::Parse("2026-02-05"), "to", "Il periodo può coprire al massimo 400 giorni."},
      {Date::Parse("2025-06-02"), Date::Parse("2025-06-01"), "to", "Non può precedere from."},
      {Date(), Date(), "from", "Obbligatorio."},
      {Date::Parse("2025-06-02"), Date(), "to", "Obbligatorio."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.String() + " " + c.to.String());
    Request r;
    ResponseRecorder w;
    auto p = reportPeriod(w, r, nullptr, c.from, c.to);
    if (std::string_view(c.field).empty()) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->From, c.from);
      // An accepted period writes nothing, leaving the response to the caller; a refused one has
      // already been answered.
      EXPECT_EQ(w.Body(), "");
    } else {
      EXPECT_FALSE(p);
      EXPECT_EQ(w.Status(), 400);
      // Includes the brackets of the array, so it matches only if this is the sole error: with
      // both dates missing, just "from" is reported.
      std::string want = std::string(R"("errors":[{"field":")") + c.field + R"(","message":")" + c.message + "\"}]";
      EXPECT_NE(w.Body().find(want), std::string::npos) << w.Body();
    }
  }
  EXPECT_EQ(NewPeriod(Date::Parse("2025-06-01"), Date::Parse("2025-06-30")).Days(), 30);
}

TEST(AdminKitTest, WritePrintable) {
  ResponseRecorder w;
  writePrintable(w, "riepilogo-AB12.html", "<html></html>");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "<html></html>");
  const auto& h = w.Sent();
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  // Compared as a whole: default-src 'none' also blocks scripts, and the page may use just inline
  // styles and data: images and be framed by its own origin.
  EXPECT_EQ(h.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'self'");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  // Sent as inline, so the browser shows the page instead of downloading it, while a save still
  // gets a file name.
  EXPECT_EQ(h.Get("Content-Disposition"), "inline; filename=\"riepilogo-AB12.html\"");
}

}  // namespace
}  // namespace velmora::http::admin
