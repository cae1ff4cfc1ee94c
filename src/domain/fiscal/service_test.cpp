/*
 * Runs the fiscal service against real tables in each test dialect, with a clock that moves only
 * when told and a device driver whose answers the test sets. Most tests choose a driver through
 * the establishment's settings, record payments as the ledger would, run the job where a device is
 * involved, and then read back documents, outbox events and audit rows. The store is shared
 * between those steps, so the order of recording decides the indexes the checks use.
 */
#include "domain/fiscal/service.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "app/builtin/builtin.h"
#include "clock/clock.h"
#include "domain/fiscal/internal.h"
#include "errors/testing.h"
#include "ext/errors.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/tables_fixture_testing.h"
#include "store/users.h"

namespace velmora::fiscal {
namespace {

using calendar::Date;
using errors::ExpectIs;
using nlohmann::json;

// Tells the job that the answer is still to come. Such a document stays pending with no age limit,
// unlike one with a temporary fault.
class DeferredError : public errors::Error, public ext::Deferred {
 public:
  DeferredError() : errors::Error("bridge: waiting for the device") {}
  bool IsDeferred() const noexcept override { return true; }
};

// A device driver whose next answer the test sets.
class FakeDriver : public ext::FiscalDriver {
 public:
  explicit FakeDriver(std::string code) : code_(std::move(code)) {}
  std::string Code() const override { return code_; }
  // The call is recorded first, so refused calls are counted too. The hook runs before the error
  // is looked at and can therefore set the error for the very call it is in. It runs with the
  // mutex held, so it must not call Issue on this driver again.
  ext::FiscalDocumentResult Issue(const Context&, const ext::FiscalDocumentRequest& req) override {
    std::lock_guard lock(mu);
    calls.push_back(req);
    if (during) during(req);
    if (error) std::rethrow_exception(error);
    return result;
  }
  ext::DeviceStatus Status(const Context&) override { return {}; }
  void Void(const Context&, const std::string&) override {}

  std::mutex mu;
  std::vector<ext::FiscalDocumentRequest> calls;
  ext::FiscalDocumentResult result;
  std::exception_ptr error;
  std::function<void(const ext::FiscalDocumentRequest&)> during;

 private:
  std::string code_;
};

// The map is public and shared with the service, so an entry a test replaces is used from the next
// lookup on.
class MapDrivers : public Drivers {
 public:
  std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const override {
    auto it = by_code.find(std::string(code));
    return it == by_code.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<ext::FiscalDriver>> by_code;
};

class FiscalService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // The base set-up may skip the test, and the fixture must not touch the database then.
    if (IsSkipped()) return;
    // The driver "none", the audit writer, the outbox and the service all get this one clock, so
    // times can be compared exactly.
    clock_ = std::make_shared<clock::FakeClock>(created_);
    drivers_ = std::make_shared<MapDrivers>();
    drivers_->by_code["none"] = std::make_shared<app::builtin::NoneFiscal>(clock_);
    bridge_ = std::make_shared<FakeDriver>("bridge");
    drivers_->by_code["bridge"] = bridge_;
    log_ = std::make_shared<MemorySink>();
    // The log sink and the driver map are kept as members as well, so tests can read the log and
    // change the drivers after the service is built.
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, std::make_shared<audit::Writer>(clock_),
                                          std::make_shared<event::Outbox>(clock_),
                                          std::make_shared<Logger>(log_, LogLevel::Debug), drivers_});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    store::InsertUser(ctx_, db(), store::User{.ID = owner_.UserID, .Email = "owner@example.com", .Name = "Owner",
                                              .Locale = "it", .CreatedAt = created_, .UpdatedAt = created_});
  }

  // Replaces the whole settings text. Record reads the establishment anew in its own transaction,
  // so the change applies from the next payment.
  void Settings(const store::EstablishmentScope& s, std::string settings) {
    db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2", {settings, s.ID()});
  }

  // Builds a payment in memory without storing it. The amount is given as positive for refunds
  // too, since the direction carries the sign.
  store::Payment Payment(money::Cents amount, std::string direction = "in",
                         std::vector<store::VATShare> split = {{2200, 0, 0, 0}}) {
    store::Payment p;
    p.ID = store::NewID();
    p.Provider = "manual";
    p.Method = "cash";
    p.Direction = std::move(direction);
    p.Amount = amount;
    p.Status = "succeeded";
    // A single share with no gross stands for the whole amount: Payment(1220) gets one 22% share
    // of 1220. An empty split stays empty, and a split of two is used as given.
    if (split.size() == 1 && split[0].Gross == 0) split[0].Gross = amount;
    p.VATBreakdown = std::move(split);
    p.BusinessDate = day_;
    p.CreatedAt = p.UpdatedAt = created_;
    return p;
  }

  // The ledger's part: the row and its document in one transaction.
  void Record(const store::EstablishmentScope& s, const store::Payment& p, store::Querier* on = nullptr) {
    // An exception from RecordPayment leaves through the transaction, so the payment row inserted
    // just before goes with it.
    store::RunInTx(ctx_, on ? *on : db(), [&](store::Tx& tx) {
      store::InsertPayment(ctx_, tx, s, p);
      svc_->RecordPayment(ctx_, tx, s, store::GetEstablishment(ctx_, tx, s), p);
    });
  }

  std::vector<store::FiscalDocument> Docs(const store::EstablishmentScope& s) {
    auto items = store::ListFiscalDocuments(ctx_, db(), s, 200, {}, "").Items;
    // The store lists the newest first; reversed, index 0 is the first document recorded and
    // back() the latest.
    std::reverse(items.begin(), items.end());
    return items;
  }

  // Keeps only the fiscal event, in the store's order. The tests index into it, so they count on
  // nothing taking events out of the outbox meanwhile.
  std::vector<json> Events() {
    std::vector<json> out;
    for (const auto& e : store::ListPendingOutboxEvents(ctx_, db(), 500)) {
      if (e.Type == EventDocumentRecorded) out.push_back(json::parse(e.Payload.Text()));
    }
    return out;
  }

  std::vector<std::pair<std::string, json>> Audits() {
    std::vector<std::pair<std::string, json>> out;
    // Ordered by id so that the rows can be compared with an exact list.
    auto rs = db().Query(ctx_, "SELECT action, diff FROM audit_log WHERE entity_type = 'fiscal_document' ORDER BY id");
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), json::parse(r->Get<std::string>(1)));
    return out;
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::shared_ptr<MapDrivers> drivers_;
  std::shared_ptr<FakeDriver> bridge_;
  std::shared_ptr<MemorySink> log_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_;
  Date day_ = Date::Parse("2026-07-01");
};

TEST_P(FiscalService, WithoutDeviceEachPaymentIsIssuedWithTheNumberOfItsDay) {
  // Amounts of 1000, 2000 and 3000, so the third document can be told by its total.
  for (int i = 0; i < 3; ++i) Record(a_, Payment(1000 * (i + 1)));
  auto test = Payment(500);
  test.Test = true;
  Record(a_, test);
  Record(b_, Payment(700));

  auto docs = Docs(a_);
  ASSERT_EQ(docs.size(), 3u) << "a test payment gets no document";
  const auto& third = docs[2];
  EXPECT_EQ(third.Status, "issued");
  EXPECT_EQ(third.Driver, "none");
  EXPECT_EQ(third.DocumentNumber, "20260701-0003");
  EXPECT_EQ(third.BusinessDate, day_);
  auto response = json::parse(third.Response.Text());
  EXPECT_TRUE(response.at("ref").get<std::string>().starts_with("none_"));
  // The driver "none" gave no number of its own, which is why the document above carries the day's
  // sequence number.
  EXPECT_FALSE(response.contains("number"));
  EXPECT_EQ(response.at("issued_at"), FormatRFC3339Nano(created_));
  auto payload = readPayload(third.Payload);
  EXPECT_EQ(payload.Sequence, 3);
  EXPECT_EQ(payload.Request.IdempotencyKey, "fiscal_" + third.PaymentID);
  EXPECT_EQ(payload.Request.Currency, "EUR");
  EXPECT_EQ(payload.Request.IssuedAt, created_);
  EXPECT_EQ(Docs(b_).at(0).DocumentNumber, "20260701-0001") << "numbered per establishment";

  auto events = Events();
  // Three events for the first establishment and one for the second; the test payment adds none.
  ASSERT_EQ(events.size(), 4u);
  // Compared as text, which works because this JSON type sorts its keys. It also proves that there
  // is no "booking_id" key for a payment without a booking.
  EXPECT_EQ(events[2].dump(), json({{"business_date", "2026-07-01"},
                                     {"document_id", third.ID},
                                     {"document_number", "20260701-0003"},
                                     {"driver", "none"},
                                     {"payment_id", third.PaymentID},
                                     {"sequence", 3},
                                     {"status", "issued"},
                                     {"total", 3000}})
                                   .dump());
  EXPECT_TRUE(Audits().empty()) << "recording writes no audit row";
}

// Each case records one payment and reads the request back from the stored payload, so the
// payload's round trip is covered as well.
TEST_P(FiscalService, TheRequestFollowsDirectionDescriptionAndSplit) {
  // The default rate of 10% differs from the 22% of the usual split, so a fallback to the default
  // shows in the line.
  Settings(a_, R"({"pricing":{"default_vat_rate_bp":1000}})");
  struct Line {
    std::string Description;
    money::Cents Gross;
    std::int64_t Rate;
  };
  struct Case {
    const char* name;
    store::Payment payment;
    std::string description;
    money::Cents total;
    std::vector<Line> lines;
  };
  auto two = Payment(1000, "in", {{2200, 600, 0, 0}, {550, 400, 0, 0}});
  // The two fallback cases are the split of 600 and 300, which makes 900 against 1000, and the
  // empty split. Both must give one line of the full amount at 10%.
  Case cases[] = {
      {"refund", Payment(1000, "refund"), "", -1000, {{"Reso IVA 22%", -1000, 2200}}},
      {"described refund", Payment(1000, "refund"), "Storno ombrellone", -1000,
       {{"Storno ombrellone IVA 22%", -1000, 2200}}},
      {"payment", Payment(1220), "", 1220, {{"Corrispettivo IVA 22%", 1220, 2200}}},
      {"two rates", two, "Prenotazione AB12", 1000,
       {{"Prenotazione AB12 IVA 22%", 600, 2200}, {"Prenotazione AB12 IVA 5,5%", 400, 550}}},
      {"split short of the amount", Payment(1000, "in", {{2200, 600, 0, 0}, {1000, 300, 0, 0}}), "", 1000,
       {{"Corrispettivo IVA 10%", 1000, 1000}}},
      {"no split", Payment(800, "in", {}), "", 800, {{"Corrispettivo IVA 10%", 800, 1000}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.payment.Description = c.description;
    c.payment.BookingID = std::nullopt;
    Record(a_, c.payment);
    auto req = readPayload(Docs(a_).back().Payload).Request;
    EXPECT_EQ(req.PaymentID, c.payment.ID);
    EXPECT_EQ(req.Total, c.total);
    ASSERT_EQ(req.Payments.size(), 1u);
    EXPECT_EQ(req.Payments[0].Method, "cash");
    EXPECT_EQ(req.Payments[0].Amount, c.total);
    ASSERT_EQ(req.Lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(req.Lines[i].Description, c.lines[i].Description);
      EXPECT_EQ(req.Lines[i].Quantity, 1);
      EXPECT_EQ(req.Lines[i].UnitGross, c.lines[i].Gross);
      EXPECT_EQ(req.Lines[i].Gross, c.lines[i].Gross);
      EXPECT_EQ(req.Lines[i].VATRateBP, c.lines[i].Rate);
    }
  }
}

// Sets two failures side by side: a driver that is not registered stops the payment, while the
// driver "none" failing only marks the document.
TEST_P(FiscalService, AnUnknownDriverRefusesThePaymentAndAFailingNoneDriverDoesNot) {
  Settings(a_, R"({"fiscal":{"driver":"ghost"}})");
  auto p = Payment(1000);
  try {
    Record(a_, p);
    ADD_FAILURE() << "recorded with an unknown driver";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrUnknownDriver)) << e.what();
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
    // Only the end is compared, which leaves room for a prefix in front of the message.
    EXPECT_TRUE(std::string_view(e.what()).ends_with("driver fiscale sconosciuto")) << e.what();
  }
  ExpectIs([&] { store::GetPayment(ctx_, db(), a_, p.ID); }, store::ErrNotFound, "the payment is rolled back");

  // Members of the wrong shape leave the default driver.
  Settings(a_, R"({"fiscal":"ghost","pricing":{"default_vat_rate_bp":"x"}})");
  auto failing = std::make_shared<FakeDriver>("none");
  failing->error = std::make_exception_ptr(errors::Error("none: printer on fire"));
  // Takes the place of the built-in driver under the same code, so recording asks it at once,
  // without the job.
  drivers_->by_code["none"] = failing;
  Record(a_, Payment(1000));
  auto doc = Docs(a_).at(0);
  EXPECT_EQ(doc.Status, "failed");
  EXPECT_EQ(doc.Error, "none: printer on fire");
  // The sequence was taken, but a failed document shows no number.
  EXPECT_FALSE(doc.DocumentNumber);
  EXPECT_EQ(Events().at(0).at("status"), "failed");
}

// Follows two documents through a deferred run, a run with one success and one failure, and a run
// that finds nothing left to do.
TEST_P(FiscalService, DeviceDocumentsWaitForTheJobWhichStoresEachOutcomeOnce) {
  Settings(a_, R"({"fiscal":{"driver":"bridge"}})");
  Record(a_, Payment(1000));
  Record(a_, Payment(2000, "refund"));
  EXPECT_TRUE(bridge_->calls.empty()) << "no device call inside the payment's transaction";
  for (const auto& d : Docs(a_)) EXPECT_EQ(d.Status, "pending");

  // The deferral is wrapped in a prefix, so the job has to recognise it beneath the wrapper.
  bridge_->error = std::make_exception_ptr(errors::Prefix("bridge", std::make_exception_ptr(DeferredError())));
  svc_->IssuePending(ctx_);
  EXPECT_EQ(bridge_->calls.size(), 2u);
  for (const auto& d : Docs(a_)) EXPECT_EQ(d.Status, "pending") << "deferred: asked again later";
  EXPECT_TRUE(Audits().empty());

  // The device answers: the first with its own number, the second with a failure.
  bridge_->error = nullptr;
  bridge_->result = {"r-1", "F-77", created_ + std::chrono::minutes(1), R"({"z":1})"};
  // The job asks for the oldest first, so the payment of 1000 is answered before the refund of
  // -2000 sets the error. The error then stays set for later calls.
  bridge_->during = [&](const ext::FiscalDocumentRequest& req) {
    if (req.Total < 0) bridge_->error = std::make_exception_ptr(errors::Error("bridge: paper out"));
  };
  // Moves the clock off the creation time, so the outcome's UpdatedAt can be told from the one set
  // at recording.
  clock_->Advance(std::chrono::minutes(2));
  svc_->IssuePending(ctx_);
  // Two calls from the deferred run and two from this one.
  ASSERT_EQ(bridge_->calls.size(), 4u);
  EXPECT_EQ(bridge_->calls[2].IdempotencyKey, bridge_->calls[0].IdempotencyKey) << "the same request every run";
  auto docs = Docs(a_);
  EXPECT_EQ(docs[0].Status, "issued");
  EXPECT_EQ(docs[0].DocumentNumber, "F-77");
  EXPECT_EQ(json::parse(docs[0].Response.Text()),
            json::parse(R"({"ref":"r-1","number":"F-77","issued_at":")" +
                        FormatRFC3339Nano(created_ + std::chrono::minutes(1)) + R"(","raw":{"z":1}})"));
  EXPECT_EQ(docs[0].UpdatedAt, created_ + std::chrono::minutes(2));
  EXPECT_EQ(docs[1].Status, "failed");
  EXPECT_EQ(docs[1].Error, "bridge: paper out");
  // The audit entry writes a null number for the failed document, whereas the event leaves the key
  // out.
  EXPECT_EQ(Audits(), (std::vector<std::pair<std::string, json>>{
                          {"fiscal_document.issued", {{"driver", "bridge"}, {"status", "issued"}, {"document_number", "F-77"}}},
                          {"fiscal_document.failed", {{"driver", "bridge"}, {"status", "failed"}, {"document_number", nullptr}}}}));
  auto events = Events();
  // The deferred run published nothing, so there are two events from recording and two from the
  // outcomes.
  ASSERT_EQ(events.size(), 4u) << "recorded twice, then each outcome";
  EXPECT_EQ(events[2].at("status"), "issued");
  EXPECT_FALSE(events[2].contains("booking_id"));
  EXPECT_EQ(events[3].at("total"), -2000);
  EXPECT_FALSE(events[3].contains("document_number"));

  svc_->IssuePending(ctx_);
  EXPECT_EQ(bridge_->calls.size(), 4u) << "failed and issued are final";

  // A device that gives no number leaves the day's sequence number.
  bridge_->result = {"r-3", "", created_, ""};
  // The hook left this error set, and without the reset the next document would fail too.
  bridge_->error = nullptr;
  bridge_->during = nullptr;
  Record(a_, Payment(500));
  svc_->IssuePending(ctx_);
  // The third document of the day gets number 3, although the first was issued under the device's
  // own number and the second failed.
  EXPECT_EQ(Docs(a_).back().DocumentNumber, "20260701-0003");
}

// Three pending documents, of which the first has no driver, the second an unreadable payload, and
// the third changes while the device is working. None of them may stop the run or be overwritten.
TEST_P(FiscalService, TheJobSkipsWhatItCannotIssueAndWhatChangedMeanwhile) {
  Settings(a_, R"({"fiscal":{"driver":"bridge"}})");
  Record(a_, Payment(1000));
  Record(a_, Payment(1000));
  Record(a_, Payment(1000));
  auto docs = Docs(a_);
  db().Exec(ctx_, "UPDATE fiscal_documents SET driver = 'ghost' WHERE id = $1", {docs[0].ID});
  // The sequence is text where a number is expected, so reading the payload throws before the
  // driver is called.
  db().Exec(ctx_, "UPDATE fiscal_documents SET payload = '{\"sequence\":\"x\"}' WHERE id = $1", {docs[1].ID});
  // Another writer stores the third document's outcome while the device works on it.
  bridge_->result = {"r", "N-1", created_, ""};
  // Runs inside the driver call, after the job has read the document as pending and before it
  // stores the outcome. The write can go through because the job holds no transaction during the
  // call.
  bridge_->during = [&](const ext::FiscalDocumentRequest&) {
    db().Exec(ctx_, "UPDATE fiscal_documents SET status = 'void' WHERE id = $1", {docs[2].ID});
  };
  const auto events_before = Events().size();
  svc_->IssuePending(ctx_);

  // Only the third document reached the device.
  EXPECT_EQ(bridge_->calls.size(), 1u);
  docs = Docs(a_);
  EXPECT_EQ(docs[0].Status, "pending");
  EXPECT_EQ(docs[1].Status, "pending");
  EXPECT_EQ(docs[2].Status, "void");
  // The device did answer with "N-1", but the update found the document no longer pending, so the
  // number, the audit row and the event were all left out.
  EXPECT_FALSE(docs[2].DocumentNumber);
  EXPECT_TRUE(Audits().empty());
  EXPECT_EQ(Events().size(), events_before);
  EXPECT_TRUE(log_->Has("fiscal driver not registered"));
  EXPECT_TRUE(log_->Has("fiscal document payload"));
}

// Six threads record four payments each on the same day, and the 24 documents must carry the
// numbers 1 to 24 with no gap and no repeat.
TEST_P(FiscalService, ParallelPaymentsOfADayGetOneToN) {
  // On PostgreSQL under repeatable read too: a payment that loses the day's counter to a
  // concurrent one is refused as busy and, tried again, gets the next number.
  constexpr int kDesks = 6, kEach = 4;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> desks;
  for (int w = 0; w < kDesks; ++w) {
    desks.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Each attempt builds a new payment in a new transaction. Only a busy store is tried
        // again, up to 200 times for one payment; any other error ends that payment and is
        // reported.
        for (int attempt = 0;; ++attempt) {
          try {
            auto p = Payment(1000);
            store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
              // PostgreSQL accepts the isolation level only before the transaction's first query,
              // so this has to stay ahead of the count below.
              if (tx.IsPostgres()) tx.Exec(ctx_, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
              store::CountFiscalDocumentsOn(ctx_, tx, a_, day_);  // the snapshot is taken before numbering
              store::InsertPayment(ctx_, tx, a_, p);
              svc_->RecordPayment(ctx_, tx, a_, store::GetEstablishment(ctx_, tx, a_), p);
            });
            break;
          } catch (const std::exception& e) {
            if (errors::Is(e, store::ErrBusy) && attempt < 200) continue;
            // The threads share the list of failures. They collect messages here, and the main
            // thread asserts after the join.
            std::lock_guard lock(mu);
            failures.push_back(e.what());
            break;
          }
        }
      }
    });
  }
  for (auto& t : desks) t.join();
  ASSERT_TRUE(failures.empty()) << failures.front();
  std::vector<std::string> got, want;
  // The number can be read without a check because the default driver "none" issues each document
  // as it is recorded.
  for (const auto& d : Docs(a_)) got.push_back(*d.DocumentNumber);
  for (int n = 1; n <= kDesks * kEach; ++n) want.push_back(sequenceNumber(day_, n));
  // Sorting as text gives the numeric order here, since all the numbers share the day and have
  // four digits.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Covers the filter, the page limit and the four ways a listing is refused: a bad status, an
// unknown establishment, a bad cursor and a missing permission.
TEST_P(FiscalService, ListingChecksItsStatusAndEstablishment) {
  Record(a_, Payment(1000));
  Record(a_, Payment(2000));
  // A limit of 0 still returns both rows.
  EXPECT_EQ(svc_->ListDocuments(ctx_, &owner_, a_.ID(), {}, "", 0).Items.size(), 2u);
  EXPECT_EQ(svc_->ListDocuments(ctx_, &owner_, a_.ID(), {.Status = "issued"}, "", 1).Items.size(), 1u);
  try {
    // "cancelled" is not a document status; the service rejects it before it queries any
    // documents.
    svc_->ListDocuments(ctx_, &owner_, a_.ID(), {.Status = "cancelled"}, "", 0);
    ADD_FAILURE() << "status accepted";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"status", "Stato non valido."}}));
  }
  ExpectIs([&] { svc_->ListDocuments(ctx_, &owner_, store::NewID(), {}, "", 0); }, ErrEstablishmentNotFound);
  ExpectIs([&] { svc_->ListDocuments(ctx_, &owner_, a_.ID(), {}, "bad!", 0); }, store::ErrInvalidCursor);
  // The same user with another role in the same organisation, so only the role can cause the
  // refusal.
  auth::Principal cashier = owner_;
  cashier.Grants = {{org_.ID, "", "cashier"}};
  ExpectIs([&] { svc_->ListDocuments(ctx_, &cashier, a_.ID(), {}, "", 0); }, auth::ErrForbidden);
}

// Pins the job's name and interval, and that the service leaves the start and timeout options at
// their defaults.
TEST_P(FiscalService, TheJob) {
  auto jobs = svc_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Name, "fiscal.issue_pending");
  EXPECT_EQ(jobs[0].Interval, std::chrono::seconds(60));
  EXPECT_FALSE(jobs[0].RunOnStart);
  EXPECT_EQ(jobs[0].Timeout, std::chrono::nanoseconds(0));
}

// A passing fault of a local device.
class PaperOut : public errors::Error, public ext::Temporary {
 public:
  PaperOut() : errors::Error("printer: paper out") {}
  bool IsTemporary() const noexcept override { return true; }
};

// Walks one document to the edge of the one-hour window and a newer one well inside it, with the
// same fault for both.
TEST_P(FiscalService, TemporaryDeviceFaultsStayPendingForAnHour) {
  Settings(a_, R"({"fiscal":{"driver":"bridge"}})");
  Record(a_, Payment(1000));
  bridge_->error = std::make_exception_ptr(errors::Prefix("bridge", std::make_exception_ptr(PaperOut())));
  svc_->IssuePending(ctx_);
  // At 59 minutes the age is still below the hour, so the second run leaves the document pending
  // as well.
  clock_->Advance(std::chrono::minutes(59));
  svc_->IssuePending(ctx_);
  EXPECT_EQ(bridge_->calls.size(), 2u);
  EXPECT_EQ(Docs(a_)[0].Status, "pending");
  EXPECT_TRUE(Audits().empty());

  // The fault lasts: the first fails once an hour old, a newer one waits on.
  Record(a_, Payment(2000));
  // The first document is now exactly 60 minutes old, which is no longer below the limit, so it
  // fails. The second was created at minute 59 and is one minute old.
  clock_->Advance(std::chrono::minutes(1));
  svc_->IssuePending(ctx_);
  auto docs = Docs(a_);
  EXPECT_EQ(docs[0].Status, "failed") << "an hour old: the fault did not pass";
  // The stored error is the whole text, with the prefix the driver's error was wrapped in.
  EXPECT_EQ(docs[0].Error, "bridge: printer: paper out");
  EXPECT_EQ(docs[1].Status, "pending");
  // The fault passes: the waiting one is issued.
  bridge_->error = nullptr;
  // Only the second document is still pending. The failed one is final and is not asked again,
  // even though the device works now.
  svc_->IssuePending(ctx_);
  EXPECT_EQ(Docs(a_)[1].Status, "issued");
}

// Runs each test of the fixture once for every dialect the store's test helper returns.
INSTANTIATE_TEST_SUITE_P(Dialects, FiscalService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::fiscal
