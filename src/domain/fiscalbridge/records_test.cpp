// The bridge records: result validation and their JSON forms.
#include "domain/fiscalbridge/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/configerr/configerr.h"

namespace velmora::fiscalbridge {
namespace {

using nlohmann::json;

TEST(BridgeRecords, ValidateResults) {
  // The wrapping {"a":" and "} take 6 + 2 = 8 bytes, so 16376 letters bring the text to exactly
  // the 16384 that Validate still accepts.
  const std::string raw16k = "{\"a\":\"" + std::string(16384 - 8, 'x') + "\"}";
  ASSERT_EQ(raw16k.size(), 16384u);
  struct Case {
    const char* name;
    Result in;
    std::string field;  // empty: accepted
    std::string message;
  };
  // The second case is wrong in both members and expects "outcome", which pins the order of the
  // checks. The 16385-byte case adds a trailing space, still valid JSON, so only the size can
  // reject it.
  const Case cases[] = {
      {"capital outcome", {"Succeeded"}, "outcome", "deve essere succeeded o failed"},
      {"other word, bad raw too", {"done", "", "", std::nullopt, "not json"}, "outcome", "deve essere succeeded o failed"},
      {"raw of 16384 bytes", {"succeeded", "", "", std::nullopt, raw16k}, "", ""},
      {"raw of 16385 bytes", {"succeeded", "", "", std::nullopt, raw16k + " "}, "raw", "supera 16 KiB"},
      {"raw not JSON", {"failed", "", "", std::nullopt, "{x"}, "raw", "JSON non valido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Validate(c.in);
      // Reaching this line means no exception; a case that names a field then fails here.
      EXPECT_EQ(c.field, "") << "accepted";
    } catch (const configerr::ValidationError& e) {
      ASSERT_EQ(e.Fields().size(), 1u);
      EXPECT_EQ(e.Fields()[0].Field, c.field);
      EXPECT_EQ(e.Fields()[0].Message, c.message);
    }
  }

  Result r{"succeeded", "R", "7", std::nullopt, "", "", true};
  std::string accented;
  // Each letter is two bytes, so a cut at 500 bytes would keep only 250 of them, while the
  // expected 500 code points take 1000 bytes.
  for (int i = 0; i < 600; ++i) accented += "è";
  r.Error = accented;
  auto v = Validate(r);
  EXPECT_FALSE(v.Retryable);
  EXPECT_EQ(v.Error, accented.substr(0, 1000)) << "500 code points of two bytes";
  EXPECT_FALSE(json::parse(ResultJSON(v)).contains("retryable"));
}

TEST(BridgeRecords, ResultsAndDocumentsRoundTrip) {
  Result a{"failed", "R", "7", *ParseRFC3339("2026-06-01T10:00:00+02:00"), R"({"b":1})", "carta", true};
  auto j = json::parse(ResultJSON(a));
  EXPECT_EQ(j["issued_at"], "2026-06-01T08:00:00Z");
  // The raw text is nested as JSON, not carried as an escaped string.
  EXPECT_EQ(j["raw"], json({{"b", 1}}));
  auto back = ResultFromJSON(ResultJSON(a));
  EXPECT_TRUE(SameAs(back, a));
  EXPECT_EQ(back.IssuedAt, a.IssuedAt);
  Result b = a;
  b.Raw = "";
  b.IssuedAt.reset();
  EXPECT_TRUE(SameAs(a, b)) << "raw and issue time are not the answer";
  // The retry flag is the only compared member that now differs from a, so it alone must break the
  // match.
  b.Retryable = false;
  EXPECT_FALSE(SameAs(a, b));
  EXPECT_FALSE(json::parse(ResultJSON(Result{"succeeded"})).contains("issued_at"));

  ext::FiscalDocumentRequest req;
  req.EstablishmentID = "e";
  req.PaymentID = "p";
  req.Currency = "EUR";
  // The figures agree with each other: lines of 2000 + 500 and payments of 1500 + 1000 both make
  // the total of 2500.
  req.Lines = {{"Ombrellone", 1, 2000, 2000, 2200}, {"Lettino", 2, 250, 500, 1000}};
  req.Payments = {{"cash", 1500}, {"card", 1000}};
  req.Total = 2500;
  // The half second and the +02:00 offset check that the fraction survives while the time moves to
  // UTC.
  req.IssuedAt = *ParseRFC3339("2026-06-01T09:30:00.5+02:00");
  req.IdempotencyKey = "fiscal_p";
  auto text = DocumentJSON(DocumentFromRequest(req));
  auto doc = json::parse(text);
  EXPECT_FALSE(doc.contains("booking_id"));
  EXPECT_EQ(doc["issued_at"], "2026-06-01T07:30:00.5Z");
  EXPECT_EQ(doc["lines"][1]["vat_rate_bp"], 1000);
  auto round = Request(DocumentFromJSON(text));
  ASSERT_EQ(round.Lines.size(), 2u);
  EXPECT_EQ(round.Lines[1].Description, "Lettino");
  EXPECT_EQ(round.Payments[1].Method, "card");
  EXPECT_EQ(round.IssuedAt, req.IssuedAt);
  // An empty document must still write "lines" as [], because DocumentFromJSON requires the
  // member.
  EXPECT_EQ(json::parse(DocumentJSON(Document{})).at("lines"), json::array());

  EXPECT_FALSE(DecodeDeviceStatus("{}"));
  EXPECT_FALSE(DecodeDeviceStatus("[1]"));
  auto st = DecodeDeviceStatus(DeviceStatusJSON({true, "pronto", *ParseRFC3339("2026-06-01T08:00:00Z")}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Message, "pronto");
}

}  // namespace
}  // namespace velmora::fiscalbridge
