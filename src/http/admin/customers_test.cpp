// The customer register over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include <tuple>

#include "http/admin/panel_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Each test runs once per dialect given at the end of the file. The fixture adds the customers
// path of the test establishment and a creation helper to the panel, whose owner, manager, viewer
// and stranger sessions the tests use to check permissions.
class CustomersOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip raised inside Panel::SetUp returns only from that function, so this one must look for
    // it before it uses sole_, which may not be set up.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID() + "/customers";
  }

  // Creates a customer as the manager and returns the answer. The checks are EXPECT and not ASSERT
  // because a fatal assertion needs a function that returns void; a failure is recorded and the
  // helper carries on. The query is appended as it is, as in "?force=true".
  json Create(const std::string& body, const std::string& query = "") {
    auto a = Do("POST", base_ + query, manager_, body);
    EXPECT_EQ(a.status, 201) << body << ": " << a.body;
    // A new customer starts at version 1, and tests that call this helper rely on it for their
    // first If-Match.
    EXPECT_EQ(a.Header("ETag"), "\"1\"");
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    return JSON(a);
  }

  std::string base_;
};

// Follows one customer from creation through a duplicate e-mail and refused input to the detail,
// with the rights of each role.
TEST_P(CustomersOverHTTP, CreateShowsDuplicatesAndPermissions) {
  // The input is untidy on purpose of the checks below: the name loses its leading space, the
  // e-mail is lowercased and the national number 333 123 4567 gains the prefix +39. The empty
  // first name is accepted and leaves no trailing space in the display name.
  auto c = Create(R"({"last_name":" Rossi ","first_name":"","email":"Anna@Example.IT","phone":"333 123 4567"})");
  EXPECT_EQ(c["display_name"], "Rossi");
  EXPECT_EQ(c["email"], "anna@example.it");
  EXPECT_EQ(c["phone"], "+393331234567");
  EXPECT_EQ(c["tags"], json::array());
  EXPECT_EQ(c["category_ids"], json::array());
  // Optional members that have no value are missing from the JSON, while the lists above are
  // present and empty.
  EXPECT_FALSE(c.contains("agreement_id"));
  EXPECT_FALSE(c.contains("marketing_consent"));

  // Matches the stored e-mail in its lowercased form, not as it was first typed.
  const std::string dup = R"({"last_name":"Bianchi","email":"anna@example.it"})";
  auto clash = Do("POST", base_, owner_, dup);
  EXPECT_EQ(clash.status, 409) << clash.body;
  EXPECT_EQ(TypeOf(clash), "conflict");
  EXPECT_EQ(JSON(clash)["existing_customer_id"], c["id"]);
  EXPECT_EQ(JSON(clash)["detail"], "config: conflict: esiste già un cliente con la stessa email (existing_customer_id=" +
                                       c["id"].get<std::string>() + ")");
  // The same body passes with force and must yield a second customer, not the existing one.
  EXPECT_NE(Create(dup, "?force=true")["id"], c["id"]);

  EXPECT_EQ(Do("POST", base_, viewer_, R"({"last_name":"X"})").status, 403);
  EXPECT_EQ(Do("POST", base_, owner_, R"({"last_name":"X","email":""})").status, 400) << "empty e-mail is unreadable";
  // Both faults are reported in one answer, in this order. The malformed category id adds no entry
  // to the list beside them.
  auto bad = Do("POST", base_, owner_, R"({"last_name":" ","phone":"12345","category_ids":["abc"]})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Fields(bad), (std::vector<std::string>{
                             "last_name: Il cognome è obbligatorio.",
                             "phone: Numero di telefono non valido: usa il formato internazionale, es. +39 333 1234567."}));

  // The viewer may read what it was not allowed to create.
  auto got = Do("GET", base_ + "/" + c["id"].get<std::string>(), viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  auto d = JSON(got);
  EXPECT_EQ(d["customer"]["id"], c["id"]);
  EXPECT_EQ(d["credit_balance"], 0);
  EXPECT_EQ(d["credits"], json::array());
  EXPECT_EQ(d["recent_bookings"], json::array());
  // The comparison is with the whole object, so it also proves that last_booking_on is left out
  // for a customer without bookings.
  EXPECT_EQ(d["stats"], (json{{"balance_due", 0}, {"bookings_count", 0}, {"total_spent", 0}}));
  // A user without access to the establishment gets the same status as for an unknown id, so the
  // answer does not reveal that the customer exists.
  EXPECT_EQ(Do("GET", base_ + "/" + c["id"].get<std::string>(), stranger_).status, 404);
  EXPECT_EQ(Do("GET", base_ + "/" + store::NewID(), owner_).status, 404);
}

// The customers made here are changed first and listed afterwards, so the filter table expects the
// names as they stand after the update.
TEST_P(CustomersOverHTTP, UpdateVersionsAndListFilters) {
  auto c = Create(R"({"last_name":"D'Àlvarez","first_name":"Niccolò","tags":["Città"]})");
  Create(R"({"last_name":"Bianchi"})");
  const std::string path = base_ + "/" + c["id"].get<std::string>();

  // Differs from the stored values only in spaces around the first name and in the case of the
  // tag. The service sees no change after tidying, so the version must stay at 1.
  const std::string same = R"({"last_name":"D'Àlvarez","first_name":" Niccolò ","tags":["città"]})";
  auto unchanged = Do("PUT", path, manager_, same, IfMatch("\"1\""));
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  EXPECT_EQ(unchanged.Header("ETag"), "\"1\"");
  // The tag "1" is still valid because the previous PUT changed nothing; this one does, and moves
  // the version to 2.
  auto changed = Do("PUT", path, manager_, R"({"last_name":"Alvarez"})", IfMatch("\"1\""));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Header("ETag"), "\"2\"");
  // The body had no tags, and that clears the stored one.
  EXPECT_EQ(JSON(changed)["tags"], json::array());
  // Repeats the tag of version 1 after the move to 2. The refusal names the current version, so a
  // client can tell how far behind it is.
  auto stale = Do("PUT", path, manager_, same, IfMatch("\"1\""));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(JSON(stale)["current_version"], 2);
  EXPECT_EQ(Do("PUT", path, viewer_, same).status, 403);
  EXPECT_EQ(Do("PUT", path, owner_, "{not json", IfMatch("zero")).status, 400) << "If-Match before the body";

  struct Case {
    std::string query;
    std::vector<std::string> last_names;
  };
  // The rows cover the order by last name, a search that ignores case, a search without a match,
  // an empty category that filters nothing, and an unknown category that matches nobody.
  for (const auto& k : std::vector<Case>{{"", {"Alvarez", "Bianchi"}},
                                         {"?q=ALVA", {"Alvarez"}},
                                         {"?q=nessuno", {}},
                                         {"?category_id=", {"Alvarez", "Bianchi"}},
                                         {"?category_id=" + store::NewID(), {}}}) {
    auto a = Do("GET", base_ + k.query, viewer_);
    ASSERT_EQ(a.status, 200) << k.query << ": " << a.body;
    auto body = JSON(a);
    std::vector<std::string> names;
    for (const auto& it : body["items"]) names.push_back(it["last_name"]);
    EXPECT_EQ(names, k.last_names) << k.query;
    // Two customers fit on a default page, so no cursor may be offered.
    EXPECT_FALSE(body.contains("next_cursor")) << k.query;
  }
  auto bad_category = Do("GET", base_ + "?category_id=abc", owner_);
  EXPECT_EQ(Fields(bad_category), std::vector<std::string>{"category_id: Identificativo non valido."});
  // The two values lie just outside the accepted range of 1 to 200, one on each side.
  for (const char* limit : {"0", "201"})
    EXPECT_EQ(Fields(Do("GET", base_ + "?limit=" + std::string(limit), owner_)),
              std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
  // With two customers and a page of one, a customer remains and the answer must offer a cursor.
  auto one = JSON(Do("GET", base_ + "?limit=1", owner_));
  ASSERT_TRUE(one.contains("next_cursor"));
  EXPECT_EQ(Do("GET", base_ + "?cursor=zz", owner_).status, 400);
  EXPECT_EQ(Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/customers", stranger_).status, 404);
}

// Takes a category through creation, membership, update and deletion. The version steps matter:
// the PUT in the middle decides which tag the deletions must send.
TEST_P(CustomersOverHTTP, CategoriesAndMemberships) {
  const std::string cats = "/api/admin/v1/establishments/" + sole_.ID() + "/customer-categories";
  // The code is stored trimmed and in lower case, so " RES " becomes "res" and collides with the
  // second creation below.
  auto made = Do("POST", cats, manager_, R"({"code":" RES ","name":"Residenti","requirement":"Documento"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Header("ETag"), "\"1\"");
  auto cat = JSON(made);
  EXPECT_EQ(cat["code"], "res");
  // The values the body left out are filled in by the server: register category "other", active,
  // and no members yet.
  EXPECT_EQ(cat["register_category"], "other");
  EXPECT_EQ(cat["active"], true);
  EXPECT_EQ(cat["member_count"], 0);
  const std::string id = cat["id"];

  auto taken = Do("POST", cats, owner_, R"({"code":"res","name":"Altra"})");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(JSON(taken)["detail"], "config: conflict: a customer category with the same code exists");
  // Every character of "-x" is in the permitted set, so it is the leading hyphen that fails. The
  // blank name is reported in the same answer.
  EXPECT_EQ(Fields(Do("POST", cats, owner_, R"({"code":"-x","name":" "})")),
            (std::vector<std::string>{"code: Da 1 a 40 caratteri tra lettere minuscole, cifre, trattino e trattino basso.",
                                      "name: Campo obbligatorio."}));
  EXPECT_EQ(Do("POST", cats, viewer_, R"({"code":"x","name":"X"})").status, 403);
  EXPECT_EQ(Do("GET", cats + "/" + id, stranger_).status, 404);

  // The raw string is closed and reopened around the id so that the quotes end up inside the JSON,
  // giving a list with one id.
  Create(R"({"last_name":"Rossi","category_ids":[")" + id + R"("]})");
  auto members = Do("GET", base_ + "?category_id=" + id, viewer_);
  ASSERT_EQ(JSON(members)["items"].size(), 1U) << members.body;
  EXPECT_EQ(JSON(members)["items"][0]["category_ids"], json::array({id}));
  auto listed = JSON(Do("GET", cats + "?active=true", viewer_));
  ASSERT_EQ(listed["items"].size(), 1U);
  // The count has gone from 0 to 1 through the customer just created; the category itself was not
  // written to.
  EXPECT_EQ(listed["items"][0]["member_count"], 1);
  EXPECT_EQ(JSON(Do("GET", cats + "?active=false", viewer_))["items"], json::array());

  // The body equals what is stored, and still the version rises to 2. Categories differ in this
  // from customers, where an unchanged PUT keeps the version.
  auto same = Do("PUT", cats + "/" + id, manager_, R"({"code":"res","name":"Residenti","requirement":"Documento"})",
                 IfMatch("\"1\""));
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.Header("ETag"), "\"2\"");
  EXPECT_EQ(Do("DELETE", cats + "/" + id, manager_, "", IfMatch("\"1\"")).status, 412);
  // Succeeds although Rossi is still a member: memberships do not hold a category back from
  // deletion.
  EXPECT_EQ(Do("DELETE", cats + "/" + id, manager_, "", IfMatch("\"2\"")).status, 204);
  EXPECT_EQ(Do("GET", cats + "/" + id, owner_).status, 404);
}

// One accepted grant of 1500 is set against several refused ones, so the balances at the end also
// show that the refusals left no entry behind.
TEST_P(CustomersOverHTTP, CreditGrantsAndLedger) {
  auto c = Create(R"({"last_name":"Rossi"})");
  const std::string credits = base_ + "/" + c["id"].get<std::string>() + "/credits";
  // The note is trimmed before it is stored, and a grant without an expiry date leaves expires_on
  // out of the answer.
  auto granted = Do("POST", credits, owner_, R"({"amount":1500,"source":"goodwill","note":" scuse "})");
  ASSERT_EQ(granted.status, 201) << granted.body;
  EXPECT_EQ(granted.Header("Cache-Control"), "no-store");
  EXPECT_EQ(JSON(granted)["note"], "scuse");
  EXPECT_EQ(JSON(granted)["source"], "goodwill");
  EXPECT_FALSE(JSON(granted).contains("expires_on"));

  // The source is acceptable, so the sign of the amount is the single fault reported.
  EXPECT_EQ(Fields(Do("POST", credits, owner_, R"({"amount":-500,"source":"manual"})")),
            std::vector<std::string>{"amount: L'importo del credito deve essere positivo."});
  EXPECT_EQ(Do("POST", credits, viewer_, R"({"amount":100,"source":"manual"})").status, 403);
  // The customer is looked up for a grant too: a fresh id that belongs to nobody gives 404.
  EXPECT_EQ(Do("POST", base_ + "/" + store::NewID() + "/credits", owner_, R"({"amount":100,"source":"manual"})").status,
            404);

  auto ledger = Do("GET", credits, viewer_);
  ASSERT_EQ(ledger.status, 200) << ledger.body;
  auto l = JSON(ledger);
  EXPECT_EQ(l["balance"], 1500);
  EXPECT_EQ(l["available"], 1500);
  // The grant has no expiry date, so it counts as available but does not appear among the expiring
  // amounts.
  EXPECT_EQ(l["expiring"], json::array());
  EXPECT_EQ(l["items"].size(), 1U);
  EXPECT_FALSE(l.contains("next_cursor"));
  EXPECT_EQ(Fields(Do("GET", credits + "?cursor=zz", owner_)), std::vector<std::string>{"cursor: Cursore non valido."});
  EXPECT_EQ(Do("GET", credits, stranger_).status, 404);
  // The detail reads the balance through the customer service and the ledger through the credit
  // service; both must come to 1500.
  EXPECT_EQ(JSON(Do("GET", base_ + "/" + c["id"].get<std::string>(), owner_))["credit_balance"], 1500);
}

// Covers the partner from creation to deletion. The version goes from 1 to 2 with the PUT, and the
// two deletions send first the old tag and then the current one.
TEST_P(CustomersOverHTTP, Partners) {
  const std::string partners = "/api/admin/v1/establishments/" + sole_.ID() + "/partners";
  auto made = Do("POST", partners, manager_,
                 R"({"name":" Hotel Sole ","kind":"struttura_ricettiva","accommodation_type":"hotel","email":"Info@Sole.IT"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Header("ETag"), "\"1\"");
  EXPECT_EQ(made.Header("Cache-Control"), "no-store");
  auto p = JSON(made);
  EXPECT_EQ(p["name"], "Hotel Sole");
  EXPECT_EQ(p["email"], "info@sole.it");
  EXPECT_EQ(p["active"], true);
  EXPECT_EQ(p["agreement_count"], 0);
  // Notes without a value come back as an empty string, whereas the municipality is left out
  // altogether.
  EXPECT_EQ(p["notes"], "");
  EXPECT_FALSE(p.contains("municipality"));
  const std::string path = partners + "/" + p["id"].get<std::string>();

  // The accommodation type goes with the kind struttura_ricettiva alone; with azienda it is
  // refused even though the value itself is valid.
  EXPECT_EQ(Fields(Do("POST", partners, owner_, R"({"name":"A","kind":"azienda","accommodation_type":"hotel"})")),
            std::vector<std::string>{"accommodation_type: Solo per le strutture ricettive."});
  EXPECT_EQ(Do("POST", partners, viewer_, R"({"name":"A","kind":"ente"})").status, 403);
  EXPECT_EQ(Do("GET", path, stranger_).status, 404);
  auto seen = JSON(Do("GET", path, viewer_));
  EXPECT_EQ(seen["id"], p["id"]);
  EXPECT_EQ(JSON(Do("GET", path, owner_))["balance"], 0);

  // The search ignores case, and the two parameters are applied together.
  auto list = JSON(Do("GET", partners + "?q=SOLE&kind=struttura_ricettiva", viewer_));
  ASSERT_EQ(list["items"].size(), 1U);
  EXPECT_EQ(JSON(Do("GET", partners + "?active=false", viewer_))["items"], json::array());

  // Sent without the e-mail that was stored at creation, so the answer shows whether a PUT
  // replaces or merges.
  auto off = Do("PUT", path, manager_, R"({"name":"Hotel Sole","kind":"struttura_ricettiva","active":false})",
                IfMatch("\"1\""));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Header("ETag"), "\"2\"");
  EXPECT_FALSE(JSON(off).contains("email")) << "a member left out clears the stored value";
  EXPECT_EQ(Do("DELETE", path, manager_, "", IfMatch("\"1\"")).status, 412);
  EXPECT_EQ(Do("DELETE", path, manager_, "", IfMatch("\"2\"")).status, 204);
  EXPECT_EQ(Do("GET", path, owner_).status, 404);
}

// Two payments are accepted for the hotel, 12000 and 100000000, and the first is voided. The
// paging and the balance at the end depend on exactly these two, so another accepted payment above
// would change both.
TEST_P(CustomersOverHTTP, PartnerPaymentsRecordedListedAndVoidedOnce) {
  const std::string partners = "/api/admin/v1/establishments/" + sole_.ID() + "/partners";
  // The hotel is inactive from the start, and the payments below are accepted all the same.
  auto hotel = JSON(Do("POST", partners, owner_, R"({"name":"Hotel Sole","kind":"azienda","active":false})"));
  auto other = JSON(Do("POST", partners, owner_, R"({"name":"Comune","kind":"ente"})"));
  const std::string pays = partners + "/" + hotel["id"].get<std::string>() + "/payments";

  auto made = Do("POST", pays, manager_,
                 R"({"amount":12000,"method":"bank_transfer","received_on":"2026-06-10","reference":" CRO 7 "})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Payments carry no version, so a void needs no If-Match.
  EXPECT_EQ(made.Header("ETag"), "");
  auto p = JSON(made);
  EXPECT_EQ(p["reference"], "CRO 7");
  EXPECT_FALSE(p.contains("note"));
  EXPECT_FALSE(p.contains("voided_at"));
  EXPECT_TRUE(p.contains("recorded_by_user_id"));
  EXPECT_EQ(p["received_on"], "2026-06-10");

  struct Bad {
    std::string body;
    std::vector<std::string> fields;
  };
  // The amounts sit just outside the limits: 0 below and 100000001 above. The blank note in the
  // second body must not add an error of its own.
  for (const auto& b : std::vector<Bad>{
           {R"({"amount":0,"method":"cash","received_on":"2026-06-10"})",
            {"amount: Importo maggiore di zero (in centesimi)."}},
           {R"({"amount":100000001,"method":"cash","received_on":"2026-06-10","note":" "})",
            {"amount: Importo troppo alto: al massimo 100000000 centesimi (1.000.000,00)."}},
       })
    EXPECT_EQ(Fields(Do("POST", pays, owner_, b.body)), b.fields) << b.body;
  // The exact maximum is still accepted, and this payment stays in the books for the balance
  // check.
  EXPECT_EQ(Do("POST", pays, owner_, R"({"amount":100000000,"method":"cash","received_on":"2026-06-11"})").status, 201);
  // The method must be written in lower case; "CASH" is not folded to "cash".
  EXPECT_EQ(Do("POST", pays, owner_, R"({"amount":5,"method":"CASH","received_on":"2026-06-11"})").status, 400);
  EXPECT_EQ(Do("POST", pays, viewer_, R"({"amount":5,"method":"cash","received_on":"2026-06-11"})").status, 403);
  EXPECT_EQ(Do("POST", pays, stranger_, R"({"amount":5,"method":"cash","received_on":"2026-06-11"})").status, 404);
  EXPECT_EQ(Do("POST", partners + "/" + store::NewID() + "/payments", owner_,
               R"({"amount":5,"method":"cash","received_on":"2026-06-11"})").status,
            404);

  const std::string void_path = pays + "/" + p["id"].get<std::string>() + "/void";
  EXPECT_EQ(Fields(Do("POST", void_path, manager_, R"({"reason":"  "})")),
            std::vector<std::string>{"reason: Motivo obbligatorio (massimo 200 caratteri)."});
  // The payment exists, but under the hotel. Through the other partner's path it must not be
  // found, or one partner's page could void another's payment.
  EXPECT_EQ(Do("POST", partners + "/" + other["id"].get<std::string>() + "/payments/" + p["id"].get<std::string>() +
                   "/void",
               manager_, R"({"reason":"errore"})")
                .status,
            404);
  EXPECT_EQ(Do("POST", void_path, viewer_, R"({"reason":"errore"})").status, 403);
  auto voided = Do("POST", void_path, manager_, R"({"reason":" doppione "})");
  ASSERT_EQ(voided.status, 200) << voided.body;
  EXPECT_EQ(JSON(voided)["void_reason"], "doppione");
  EXPECT_TRUE(JSON(voided).contains("voided_at"));
  // A second void is a conflict and not a silent success, so the first reason stays on record.
  auto again = Do("POST", void_path, manager_, R"({"reason":"ancora"})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(JSON(again)["detail"], "config: conflict: payment already voided");

  // The voided payment remains in the list and comes before the one received a day later.
  auto list = Do("GET", pays + "?limit=1", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(JSON(list)["items"][0]["id"], p["id"]);
  ASSERT_TRUE(JSON(list).contains("next_cursor"));
  // Follows the cursor to the second and last payment, after which no cursor may be offered.
  auto rest = JSON(Do("GET", pays + "?cursor=" + JSON(list)["next_cursor"].get<std::string>(), viewer_));
  EXPECT_EQ(rest["items"].size(), 1U);
  EXPECT_FALSE(rest.contains("next_cursor"));
  EXPECT_EQ(Fields(Do("GET", pays + "?limit=0", viewer_)), std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
  EXPECT_EQ(Do("GET", pays + "?cursor=zz", viewer_).status, 400);
  EXPECT_EQ(Do("GET", pays, stranger_).status, 404);
  // Nothing is owed by this partner, so the balance is 0 less the one payment that still counts:
  // -100000000.
  EXPECT_EQ(JSON(Do("GET", partners + "/" + hotel["id"].get<std::string>(), viewer_))["balance"], -100000000)
      << "the voided payment no longer counts";
}

// Rossi is created without categories, so the accepted verification shows that membership is not
// required.
TEST_P(CustomersOverHTTP, RequirementVerificationsOfACustomer) {
  const std::string cats = "/api/admin/v1/establishments/" + sole_.ID() + "/customer-categories";
  auto cat = JSON(Do("POST", cats, owner_, R"({"code":"res","name":"Residenti","requirement":"Residenza"})"));
  auto c = Create(R"({"last_name":"Rossi"})");
  const std::string path = base_ + "/" + c["id"].get<std::string>() + "/requirement-verifications";

  auto made = Do("POST", path, manager_,
                 R"({"customer_category_id":")" + cat["id"].get<std::string>() + R"(","note":" visto "})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Header("Cache-Control"), "no-store");
  EXPECT_EQ(made.Header("ETag"), "");
  auto v = JSON(made);
  EXPECT_EQ(v["subject"], "customer");
  // The text comes from the category, not from the request, which named just the category id.
  EXPECT_EQ(v["requirement"], "Residenza");
  EXPECT_EQ(v["note"], "visto");
  // The panel shows who verified, taken from the manager's account; the export leaves this name
  // out.
  EXPECT_EQ(v["verified_by_name"], "Name of manager@example.com");
  EXPECT_FALSE(v.contains("agreement_id"));

  // Blank ids count as not given. With neither an agreement nor a category there is nothing to
  // verify, and the error is attached to agreement_id.
  EXPECT_EQ(Fields(Do("POST", path, owner_, R"({"agreement_id":" ","customer_category_id":""})")),
            std::vector<std::string>{"agreement_id: Indica la convenzione o la categoria del requisito."});
  EXPECT_EQ(Fields(Do("POST", path, owner_, R"({"agreement_id":")" + store::NewID() + R"("})")),
            std::vector<std::string>{"agreement_id: Convenzione inesistente."});
  EXPECT_EQ(Do("POST", path, viewer_, R"({"customer_category_id":")" + cat["id"].get<std::string>() + R"("})").status,
            403);
  EXPECT_EQ(Do("POST", path, stranger_, R"({"customer_category_id":")" + cat["id"].get<std::string>() + R"("})").status,
            404);

  auto list = Do("GET", path, viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");
  ASSERT_EQ(JSON(list)["items"].size(), 1U);
  EXPECT_EQ(JSON(list)["items"][0]["verified_by_name"], "Name of manager@example.com");
  EXPECT_EQ(Do("GET", path, stranger_).status, 404);
  EXPECT_EQ(Do("GET", base_ + "/" + store::NewID() + "/requirement-verifications", owner_).status, 404);
}

// Seeds three bookings, compares what the detail and the export show of them, then anonymizes the
// customer and checks that the personal data is gone from both.
TEST_P(CustomersOverHTTP, ExportAndAnonymize) {
  auto c = Create(R"({"last_name":"Rossi","first_name":"Anna","email":"anna@example.it","tags":["vip"]})");
  const std::string path = base_ + "/" + c["id"].get<std::string>();

  struct Seeded {
    const char* status;
    const char* starts_on;
    int paid;
    const char* guests;
    int balance_due;
  };
  // Each row is inserted with a total of 5000. The cancelled one owes nothing although 2000 was
  // paid; the second paid 6000 and owes 0, not -1000; the third owes 5000 - 2000 = 3000.
  for (const auto& b : std::vector<Seeded>{{"cancelled", "2026-07-03", 2000, nullptr, 0},
                                           {"confirmed", "2026-07-02", 6000, nullptr, 0},
                                           {"confirmed", "2026-07-01", 2000, R"(["Luca"])", 3000}}) {
    auto id = store::NewID();
    // Written straight to the table. Start and end share one parameter, so these are one-day
    // bookings, and the code is built from the date, which keeps it distinct per row. Guests are
    // stored as JSON text or as NULL.
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, total_amount, paid_amount, guest_names, group_origin, created_at, updated_at) VALUES "
              "($1, $2, $3, $4, 'desk', $5, $6, $6, 'FULL', 'day', 5000, $7, $8, $9, $10, $10)",
              {id, sole_.ID(), std::string("B-") + b.starts_on, c["id"].get<std::string>(), b.status, b.starts_on,
               b.paid, b.guests ? store::Value(b.guests) : store::Value(), b.guests ? "Milano" : "", clock_->Now()});
  }
  auto detail = JSON(Do("GET", path, viewer_));
  ASSERT_EQ(detail["recent_bookings"].size(), 3U);
  std::vector<int> due;
  for (const auto& b : detail["recent_bookings"]) due.push_back(b["balance_due"]);
  EXPECT_EQ(due, (std::vector<int>{0, 0, 3000})) << "latest start first";
  EXPECT_EQ(detail["recent_bookings"][0]["customer_display_name"], "Rossi Anna");
  // No spots were seeded, so the lookup of labels finds no entry and the list stays empty.
  EXPECT_EQ(detail["recent_bookings"][0]["spot_labels"], json::array());
  EXPECT_FALSE(detail["recent_bookings"][2].contains("guest_names")) << "only the export shows guests";

  auto exported = Do("GET", path + "/export", manager_);
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.Header("Content-Disposition"),
            "attachment; filename=\"cliente-" + c["id"].get<std::string>() + ".json\"");
  EXPECT_EQ(exported.Header("Cache-Control"), "no-store");
  EXPECT_EQ(exported.Header("ETag"), "");
  auto e = JSON(exported);
  EXPECT_EQ(e["customer"]["email"], "anna@example.it");
  for (const char* list : {"payments", "credits", "requirement_verifications"}) EXPECT_EQ(e[list], json::array()) << list;
  ASSERT_EQ(e["bookings"].size(), 3U);
  // The bookings come in the same order as in the detail, so index 2 is the one of 1 July, the
  // only one seeded with a guest and a group origin.
  EXPECT_EQ(e["bookings"][2]["guest_names"], json::array({"Luca"}));
  EXPECT_EQ(e["bookings"][2]["group_origin"], "Milano");
  EXPECT_FALSE(e["bookings"][0].contains("guest_names"));
  EXPECT_FALSE(e["bookings"][0].contains("group_origin"));
  EXPECT_TRUE(e.contains("exported_at"));
  EXPECT_EQ(Do("GET", path + "/export", viewer_).status, 403) << "an export needs the right to change customers";
  EXPECT_EQ(Do("GET", path + "/export", stranger_).status, 404);

  EXPECT_EQ(Do("POST", path + "/anonymize", viewer_).status, 403);
  EXPECT_EQ(Do("POST", path + "/anonymize", stranger_).status, 404);
  // The customer is still at version 1, since the export does not raise it. Tag 3 is well formed
  // but does not match, hence 412; the unreadable tag below gives 400.
  auto stale = Do("POST", path + "/anonymize", manager_, "", IfMatch("\"3\""));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(Do("POST", path + "/anonymize", manager_, "", IfMatch("zero")).status, 400);
  // A weak tag is accepted here and compared by its number.
  auto anon = Do("POST", path + "/anonymize", manager_, "", IfMatch("W/\"1\""));
  ASSERT_EQ(anon.status, 200) << anon.body;
  EXPECT_EQ(anon.Header("ETag"), "\"2\"");
  auto a = JSON(anon);
  // The last name is replaced by a fixed word and the first name leaves nothing behind, so the
  // display name is that single word.
  EXPECT_EQ(a["display_name"], "Anonimizzato");
  EXPECT_FALSE(a.contains("email"));
  EXPECT_EQ(a["tags"], json::array());
  EXPECT_TRUE(a.contains("anonymized_at"));
  // The star matches whichever version is stored, so the 409 can come only from the customer being
  // anonymized and not from a stale tag.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", path + "/anonymize", ""}, {"PUT", path, R"({"last_name":"Rossi"})"}}) {
    auto refused = Do(method, target, manager_, body, IfMatch("*"));
    EXPECT_EQ(refused.status, 409) << method << ": " << refused.body;
    EXPECT_EQ(JSON(refused)["detail"], "config: conflict: cliente anonimizzato, non modificabile");
  }
  // Anonymizing does not block a later export. The bookings are still there, but without the
  // guests and the group origin.
  auto after = JSON(Do("GET", path + "/export", owner_));
  EXPECT_EQ(after["customer"]["last_name"], "Anonimizzato");
  EXPECT_FALSE(after["bookings"][2].contains("guest_names")) << "guests wiped";
  EXPECT_FALSE(after["bookings"][2].contains("group_origin"));
  EXPECT_EQ(JSON(Do("GET", path, viewer_))["season_passes"], json::array());
}

// Runs the whole suite once for each dialect returned by TestDialects, so an expectation must hold
// on each database.
INSTANTIATE_TEST_SUITE_P(Dialects, CustomersOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
