// The fiscal documents' list over HTTP, on every test dialect.
#include <gtest/gtest.h>

#include "domain/fiscal/service.h"
#include "http/admin/panel_testing.h"
#include "store/fiscal_bridges.h"
#include "store/fiscal_documents.h"
#include "store/ids.h"
#include "store/payments.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Fixture for the document list. Payments and documents are written straight to the store, so a
// test can set up any status without a driver; the requests then go through the real server. The
// cashier it signs in is the caller without permission to read reports.
class FiscalPanel : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped()) return;
    cashier_ = SignIn("cashier@example.com", org_.ID, sole_.ID(), "cashier");
    // The last dependency, the source of drivers, is null here: the list only reads rows that the
    // tests insert themselves.
    deps_.Fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{&db(), clock_, audit_, outbox_, nullptr, nullptr});
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // A cash payment of the day.
  store::Payment Paid(const std::string& day) {
    store::Payment p;
    p.ID = store::NewID();
    p.Provider = "manual";
    p.Method = "cash";
    p.Direction = "in";
    p.Amount = 1000;
    p.Status = "succeeded";
    // The business date comes from the test, while the creation time comes from the clock, so the
    // two need not fall on the same day.
    p.BusinessDate = calendar::Date::Parse(day);
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    store::InsertPayment(ctx_, db(), sole_, p);
    return p;
  }

  // A payment's document as a driver left it.
  store::FiscalDocument Doc(std::string status, std::string day, std::optional<std::string> number,
                            std::optional<std::string> error = std::nullopt) {
    // Each document gets a payment of its own, so no two documents made here share a PaymentID.
    auto p = Paid(day);
    store::FiscalDocument d;
    d.ID = store::NewID();
    d.PaymentID = p.ID;
    d.Driver = "bridge";
    d.Status = std::move(status);
    d.DocumentNumber = std::move(number);
    d.Error = std::move(error);
    d.BusinessDate = p.BusinessDate;
    d.CreatedAt = d.UpdatedAt = clock_->Now();
    store::InsertFiscalDocument(ctx_, db(), sole_, d);
    return d;
  }

  // The query is appended as it is and must bring its own "?".
  std::string Path(const std::string& est, const std::string& query = "") {
    return "/api/admin/v1/establishments/" + est + "/fiscal/documents" + query;
  }

  std::string cashier_;
};

// Three documents on three days, one per status, are enough to check order, filters and paging:
// the newest is the pending one of 3 July, the oldest the issued one of 1 July.
TEST_P(FiscalPanel, ListsDocumentsNewestFirstWithFiltersAndPages) {
  auto issued = Doc("issued", "2026-07-01", "20260701-0001");
  auto failed = Doc("failed", "2026-07-02", std::nullopt, "bridge: paper out");
  auto pending = Doc("pending", "2026-07-03", std::nullopt);

  auto all = Do("GET", Path(sole_.ID()), viewer_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_FALSE(all.Has("ETag"));
  auto body = JSON(all);
  ASSERT_EQ(body["items"].size(), 3u);
  // A cursor is given only when more items follow, so its absence marks the last page.
  EXPECT_FALSE(body.contains("next_cursor"));
  // The whole object is compared, so a document_number or error sent as null would fail as well as
  // a wrong value.
  EXPECT_EQ(body["items"][0], (json{{"id", pending.ID},
                                    {"payment_id", pending.PaymentID},
                                    {"driver", "bridge"},
                                    {"status", "pending"},
                                    {"business_date", "2026-07-03"},
                                    {"created_at", FormatRFC3339(pending.CreatedAt)}}))
      << "a pending document has no number";
  EXPECT_EQ(body["items"][1]["error"], "bridge: paper out");
  EXPECT_EQ(body["items"][2]["document_number"], "20260701-0001");
  EXPECT_FALSE(body["items"][2].contains("error"));

  // Returns the ids in the order of the answer, so the checks below cover order as well as
  // content.
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    auto a = Do("GET", Path(sole_.ID(), query), owner_);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    auto body = JSON(a);
    for (const auto& item : body["items"]) out.push_back(item["id"]);
    return out;
  };
  EXPECT_EQ(ids("?status=issued"), std::vector<std::string>{issued.ID});
  // Both ends of the range are inclusive: the same day as from and to finds that day's document.
  EXPECT_EQ(ids("?from=2026-07-02&to=2026-07-02"), std::vector<std::string>{failed.ID});
  EXPECT_EQ(ids("?from=2026-07-02"), (std::vector<std::string>{pending.ID, failed.ID}));

  // With three documents and a limit of 2, the first page holds 3 and 2 July. Its cursor leads to
  // a second page with just the one of 1 July and no further cursor.
  auto first = JSON(Do("GET", Path(sole_.ID(), "?limit=2"), owner_));
  ASSERT_EQ(first["items"].size(), 2u);
  auto next = JSON(Do("GET", Path(sole_.ID(), "?limit=2&cursor=" + first["next_cursor"].get<std::string>()), owner_));
  ASSERT_EQ(next["items"].size(), 1u);
  EXPECT_EQ(next["items"][0]["id"], issued.ID);
  EXPECT_FALSE(next.contains("next_cursor"));
}

// The limit is tried on both sides of its range, at 0 and at 201. A malformed cursor is a
// bad_request without field errors, unlike the other bad parameters. A caller from another
// organisation gets 404 and not 403, so the answer does not reveal that the establishment exists.
TEST_P(FiscalPanel, RefusesBadQueriesAndCallersWithoutReports) {
  Doc("issued", "2026-07-01", "20260701-0001");
  struct Case {
    const char* name;
    std::string query;
    // A pointer to one of the fixture's callers, which outlives the table.
    std::string* who;
    int status;
    std::string type;
    std::vector<std::string> fields;
  } cases[] = {
      {"limit", "?limit=0", &owner_, 400, "validation_failed", {"limit: Deve essere tra 1 e 200."}},
      {"limit above", "?limit=201", &owner_, 400, "validation_failed", {"limit: Deve essere tra 1 e 200."}},
      {"status", "?status=cancelled", &owner_, 400, "validation_failed", {"status: Stato non valido."}},
      {"cursor", "?cursor=bad!", &owner_, 400, "bad_request", {}},
      {"no reports.read", "", &cashier_, 403, "forbidden", {}},
      {"other organisation", "", &stranger_, 404, "not_found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("GET", Path(sole_.ID(), c.query), *c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(TypeOf(a), c.type);
    EXPECT_EQ(Fields(a), c.fields);
  }
}

// Needed for the fixture's tests to run at all: a TEST_P without an instantiation has no
// parameters to run with.
INSTANTIATE_TEST_SUITE_P(Dialects, FiscalPanel, ::testing::ValuesIn(store::TestDialects()));

// The device-less driver with a printer that can fail; it keeps the keys it was asked with.
class Printer : public ext::FiscalDriver, public fiscal::Drivers {
 public:
  // Must match the code FiscalDriver answers to, or the service would not find this printer.
  std::string Code() const override { return "none"; }
  ext::FiscalDocumentResult Issue(const Context&, const ext::FiscalDocumentRequest& req) override {
    // The key is recorded before the jam check, so failed attempts are counted too.
    keys.push_back(req.IdempotencyKey);
    if (jammed) throw errors::Error("stampante: carta inceppata");
    // The reference follows the number of requests so far, so it differs from call to call: the
    // second request gets "ref-2" even if the first one failed.
    return {.Ref = "ref-" + std::to_string(keys.size())};
  }
  ext::DeviceStatus Status(const Context&) override { return {}; }
  void Void(const Context&, const std::string&) override {}
  // Locking self gives the service a shared owner of this same object; any other code finds no
  // driver.
  std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const override {
    return code == "none" ? self.lock() : nullptr;
  }

  // Weak on purpose: a shared_ptr to itself would keep the object alive forever. It has to be set
  // after construction, otherwise lock() returns null and no driver is found.
  std::weak_ptr<Printer> self;
  bool jammed = false;
  std::vector<std::string> keys;
};

// Adds a working driver to FiscalPanel, so that documents are issued for real and can be made to
// fail. It inherits the helpers and the cashier but not the tests, which belong to the fixture
// they were declared with.
class ReissuePanel : public FiscalPanel {
 protected:
  void SetUp() override {
    FiscalPanel::SetUp();
    if (IsSkipped()) return;
    printer_ = std::make_shared<Printer>();
    // Must come before the service looks up a driver, which goes through this pointer.
    printer_->self = printer_;
    // Replaces the driverless service from the base SetUp; the server is then built again to pick
    // it up.
    deps_.Fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{&db(), clock_, audit_, outbox_, nullptr, printer_});
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // A cash payment of the day whose receipt the printer lost.
  store::FiscalDocument Lost(const std::string& day) {
    auto p = Paid(day);
    // Jammed only around this one call. The driver's exception does not come out of RecordPayment;
    // it ends up as a document with status "failed", which is what the test needs.
    printer_->jammed = true;
    deps_.Fiscal->RecordPayment(ctx_, db(), sole_, store::GetEstablishment(ctx_, db(), sole_), p);
    printer_->jammed = false;
    // The document is found through its payment, since RecordPayment's result is not used here.
    auto doc = store::GetFiscalDocument(ctx_, db(), sole_, store::FiscalDocumentIDForPayment(ctx_, db(), sole_, p.ID));
    EXPECT_EQ(doc.Status, "failed");
    return doc;
  }

  std::string Reissue(const std::string& est, const std::string& id) {
    return "/api/admin/v1/establishments/" + est + "/fiscal/documents/" + id + "/reissue";
  }

  std::shared_ptr<Printer> printer_;
};

// A re-issue adds a second document for the same payment and leaves the failed one untouched. Its
// key adds the failed document's id to the payment's key, so a driver that remembers keys does not
// take it for a repeat of the first request.
TEST_P(ReissuePanel, AFailedReceiptIsIssuedAgainOnceUnderItsOwnKey) {
  auto failed = Lost("2026-07-01");
  auto a = Do("POST", Reissue(sole_.ID(), failed.ID), manager_);
  ASSERT_EQ(a.status, 201) << a.body;
  auto doc = JSON(a);
  EXPECT_NE(doc["id"], failed.ID);
  EXPECT_EQ(doc["payment_id"], failed.PaymentID);
  EXPECT_EQ(doc["status"], "issued");
  // The failed document came first that day; its replacement gets 0002, so the first sequence
  // number is not used again.
  EXPECT_EQ(doc["document_number"], "20260701-0002") << "the next number of the day";
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_EQ(printer_->keys,
            (std::vector<std::string>{"fiscal_" + failed.PaymentID, "fiscal_" + failed.PaymentID + "_" + failed.ID}));

  // Both stay on record: the failure and the receipt that replaced it.
  auto list = JSON(Do("GET", Path(sole_.ID()), manager_))["items"];
  ASSERT_EQ(list.size(), 2u);
  // The newest comes first, and the list shows the replacement exactly as the re-issue answered
  // it.
  EXPECT_EQ(list[0], doc);
  EXPECT_EQ(list[1]["status"], "failed");

  // A second failure that has not been re-issued. The permission and wrong-establishment cases use
  // it, so they cannot be refused merely because it was already replaced.
  const auto other = Lost("2026-07-01");
  // Belongs to the same organisation, so the owner may use it; the 404 comes from the document not
  // being there.
  const auto luna = Est(org_, "luna");
  struct Case {
    const char* name;
    std::string path;
    std::string* who;
    int status;
    std::string type;
    std::string detail;
  } cases[] = {
      {"again", Reissue(sole_.ID(), failed.ID), &owner_, 409, "conflict",
       "config: conflict: il documento fiscale è già stato riemesso"},
      {"an issued one", Reissue(sole_.ID(), doc["id"]), &owner_, 409, "conflict",
       "config: conflict: solo un documento fiscale non emesso può essere riemesso"},
      {"a cashier", Reissue(sole_.ID(), other.ID), &cashier_, 403, "forbidden", ""},
      {"unknown id", Reissue(sole_.ID(), store::NewID()), &owner_, 404, "not_found", ""},
      {"under another establishment", Reissue(luna.ID(), other.ID), &owner_, 404, "not_found", ""},
      {"another organisation", Reissue(sole_.ID(), failed.ID), &stranger_, 404, "not_found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", c.path, *c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(TypeOf(r), c.type);
    // An empty detail means the text is not checked for that case.
    if (!c.detail.empty()) {
      EXPECT_EQ(JSON(r)["detail"], c.detail);
    }
  }
  // Three requests in all: the first failure, its re-issue and the second failure. Any more would
  // mean that a refused call had printed a receipt.
  EXPECT_EQ(printer_->keys.size(), 3u) << "no refused re-issue reached the printer";
  // The replaced document keeps its failed status, so it is counted together with the second
  // failure.
  EXPECT_EQ(JSON(Do("GET", Path(sole_.ID(), "?status=failed"), manager_))["items"].size(), 2u);
}

// The derived fixture needs its own instantiation; the one for FiscalPanel does not cover it.
INSTANTIATE_TEST_SUITE_P(Dialects, ReissuePanel, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
