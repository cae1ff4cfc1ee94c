/*
 * Runs the printing service against the test database and fake printers that listen on the
 * loopback address. Most tests add a printer, save routes, queue a job with Enqueue() or
 * TestPrint(), call DeliverDue() and then compare the stored job with the bytes the fake received.
 * Time comes from the fixture's clock, so retries and the purge fall due only when a test advances
 * it. Further Service objects with other settings work on the same database to show the server
 * edition or a stricter address rule. The last test needs no fixture and checks the Italian error
 * texts.
 */
#include <gtest/gtest.h>

#include "domain/auth/testing.h"
#include "domain/printing/fake_printer_testing.h"
#include "domain/printing/service.h"
#include "escpos/dump.h"
#include "store/cash.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/payments.h"

namespace velmora::printing {
namespace {

using auth::testing::kT0;
using testing::FakePrinter;

std::string str(const store::Bytes& b) { return std::string(b.data.begin(), b.data.end()); }
// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t Occurrences(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}
// The length is given because the third byte is zero; without it the string would end after two
// bytes and match far more than a drawer pulse.
const std::string kPulse2("\x1Bp\x00\x19\xFA", 5);

// Fixture with a printing service that is available, plus short ways to make printers, payments
// and job inputs.
class PrintingTest : public auth::testing::EstablishmentWorld {
 protected:
  void SetUp() override {
    EstablishmentWorld::SetUp();
    // The base may skip the test during its own set-up, and the service must not be built on a
    // world that is not ready.
    if (IsSkipped()) return;
    svc_ = std::make_unique<Service>(deps(true));
  }
  // Drivers stays empty, so the constructor supplies the network driver. AllowLoopback is needed
  // because input() points printers at 127.0.0.1. Passing false gives the server edition on the
  // same database.
  Deps deps(bool available) {
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Available = available;
    d.AllowLoopback = true;
    return d;
  }
  // A valid input with several fields left at zero or empty, so that normalize() has defaults to
  // fill in.
  PrinterInput input(std::string name, int port = 9100) {
    PrinterInput in;
    in.Name = std::move(name);
    in.Host = "127.0.0.1";
    in.Port = port;
    in.PaperWidthMM = 58;
    in.DrawerPin = 2;
    return in;
  }
  Printer add(std::string name, int port) { return svc_->CreatePrinter(ctx_, &owner_, est_.ID(), input(name, port)); }
  // Writes the payment straight into the store and returns its id, which the receipt jobs use as
  // document id.
  std::string payment(std::string method, std::string direction, money::Cents amount) {
    store::Payment p;
    p.ID = store::NewID();
    p.EstablishmentID = est_.ID();
    p.Provider = "manual";
    p.Method = std::move(method);
    p.Direction = std::move(direction);
    p.Amount = amount;
    p.Status = "succeeded";
    // The tax is what remains after the net part, so both add up to the amount: 1220 splits into
    // 1000 and 220.
    p.VATBreakdown = {{2200, amount, amount * 100 / 122, amount - amount * 100 / 122}};
    p.BusinessDate = calendar::Date::FromYMD(2026, 6, 1);
    p.CreatedAt = p.UpdatedAt = kT0;
    store::InsertPayment(ctx_, db(), est_, p);
    return p.ID;
  }
  // Without kick the field stays unset, which leaves the drawer to the route.
  JobInput receipt(const std::string& id, std::optional<bool> kick = std::nullopt) {
    JobInput in;
    in.DocumentKind = "payment_receipt";
    in.DocumentID = id;
    in.KickDrawer = kick;
    return in;
  }
  std::string jobStatus(const std::string& id) { return svc_->GetJob(ctx_, &owner_, est_.ID(), id).Status; }

  std::unique_ptr<Service> svc_;
};

TEST_P(PrintingTest, PrinterSettingsAreChecked) {
  struct Case {
    std::function<void(PrinterInput&)> change;
    std::string field, message;
  };
  // Each change spoils one field of a valid input. "CP858" and "Full" show that case matters, and
  // the 61 accented letters that the name limit counts characters and not bytes.
  const Case cases[] = {
      {[](auto& in) { in.Name = "  "; }, "name", "Obbligatorio."},
      {[](auto& in) { in.Name.clear(); for (int i = 0; i < 61; ++i) in.Name += "è"; }, "name", "Al massimo 60 caratteri."},
      {[](auto& in) { in.Host = "bad_host"; }, "host", "Indirizzo IP o nome host non valido."},
      {[](auto& in) { in.Port = 65536; }, "port", "Deve essere tra 1 e 65535."},
      {[](auto& in) { in.PaperWidthMM = 0; }, "paper_width_mm", "Scegli 58 o 80 mm."},
      {[](auto& in) { in.CharsPerLine = 65; }, "chars_per_line", "Deve essere tra 24 e 64."},
      {[](auto& in) { in.Codepage = "CP858"; }, "codepage", "Codepage non supportata."},
      {[](auto& in) { in.CodepageTable = 256; }, "codepage_table", "Deve essere tra 0 e 255."},
      {[](auto& in) { in.CutMode = "Full"; }, "cut_mode", "Valore non valido."},
      {[](auto& in) { in.FeedLines = 11; }, "feed_lines", "Deve essere tra 0 e 10."},
      {[](auto& in) { in.DrawerPin = 3; }, "drawer_pin", "Scegli il pin 2 o 5."},
  };
  for (const auto& c : cases) {
    auto in = input("Banco");
    c.change(in);
    try {
      svc_->CreatePrinter(ctx_, &owner_, est_.ID(), in);
      ADD_FAILURE() << c.field;
    } catch (const configerr::ValidationError& e) {
      // Exactly one error is expected, so a bad value must not set off a second message. Width 0,
      // for example, still gets a line length within range.
      ASSERT_EQ(e.Fields().size(), 1u) << e.what();
      EXPECT_EQ(e.Fields()[0], (configerr::FieldError{c.field, c.message}));
    }
  }
  // Port 0 and the fields input() leaves out come back with their defaults; 32 characters follow
  // from the 58 mm paper.
  auto p = svc_->CreatePrinter(ctx_, &owner_, est_.ID(), input("  Banco  ", 0));
  EXPECT_EQ(p.Name, "Banco");
  EXPECT_EQ(p.Port, 9100);
  EXPECT_EQ(p.CharsPerLine, 32);
  EXPECT_EQ(p.Codepage, "cp858");
  EXPECT_EQ(p.CutMode, "partial");
  EXPECT_EQ(p.FeedLines, 3);
  EXPECT_TRUE(p.Active);
  // The name was trimmed to "Banco" when stored, so this plain "Banco" collides with it.
  ExpectIs([&] { svc_->CreatePrinter(ctx_, &owner_, est_.ID(), input("Banco")); }, configerr::ErrConfigConflict);
  // The host is well formed and passes normalize(); it is the address check that refuses it,
  // because it is a public address.
  auto public_host = input("Fuori");
  public_host.Host = "8.8.8.8";
  ExpectIs([&] { svc_->CreatePrinter(ctx_, &owner_, est_.ID(), public_host); }, ErrAddressNotAllowed);
  ExpectIs([&] { svc_->CreatePrinter(ctx_, &viewer_, est_.ID(), input("Altro")); }, auth::ErrForbidden);
  EXPECT_EQ(Actions().back(), "printer.created");
}

TEST_P(PrintingTest, UpdateKeepsOrClearsHealthAndLogo) {
  FakePrinter fp;
  auto p = add("Banco", fp.Port());
  svc_->CheckPrinter(ctx_, &owner_, est_.ID(), p.ID);
  // Puts a logo in place without rendering one. Neither this nor the health check raises the
  // version, since the update below still succeeds with version 1.
  store::SetPrinterLogo(ctx_, db(), p.ID, store::Bytes{{0, 1, 0, 1, 0xFF}}, std::string(64, 'a'));
  // Only the name changes. Address, width and logo setting stay the same, so health and logo must
  // survive.
  auto in = input("Banco 2", fp.Port());
  auto u = svc_->UpdatePrinter(ctx_, &owner_, est_.ID(), p.ID, 1, in);
  EXPECT_EQ(u.Version, 2);
  EXPECT_EQ(u.Status, "reachable");
  EXPECT_FALSE(u.LogoRaster.data.empty());
  // The new width drops the logo and the new port drops the health, so one update covers both
  // rules.
  in.PaperWidthMM = 80;
  in.Port = fp.Port() + 1;
  u = svc_->UpdatePrinter(ctx_, &owner_, est_.ID(), p.ID, std::nullopt, in);
  EXPECT_EQ(u.Status, "unknown");
  EXPECT_TRUE(u.LogoRaster.data.empty());
  EXPECT_FALSE(u.LogoSourceSHA256);
  // Two updates have taken the printer from version 1 to 3, so a caller that still expects 1 is
  // told that 3 is current.
  try {
    svc_->UpdatePrinter(ctx_, &owner_, est_.ID(), p.ID, 1, in);
    ADD_FAILURE();
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 3);
  }
}

TEST_P(PrintingTest, CheckStoresHealth) {
  FakePrinter fp;
  // Scripts the fake's status answer, from which the driver is expected to report an open cover
  // and low paper.
  fp.AnswerStatus({0x16, 0x1E});
  auto p = add("Banco", fp.Port());
  auto r = svc_->CheckPrinter(ctx_, &owner_, est_.ID(), p.ID);
  EXPECT_EQ(r.Status, "reachable");
  EXPECT_EQ(r.CoverOpen, true);
  EXPECT_EQ(r.PaperLow, true);
  // The fake takes a free port and gives it up at the end of the block, so connecting to that port
  // afterwards is refused.
  int closed = 0;
  {
    FakePrinter gone;
    closed = gone.Port();
  }
  auto dead = add("Spento", closed);
  r = svc_->CheckPrinter(ctx_, &owner_, est_.ID(), dead.ID);
  EXPECT_EQ(r.Status, "unreachable");
  EXPECT_EQ(r.Error, "printing: connect: connection refused");
  // Read again through the service, to show that the failure was stored and not only returned.
  auto stored = svc_->GetPrinter(ctx_, &owner_, est_.ID(), dead.ID);
  EXPECT_EQ(stored.Status, "unreachable");
  EXPECT_EQ(stored.LastError, "printing: connect: connection refused");
  ExpectIs([&] { Service(deps(false)).CheckPrinter(ctx_, &owner_, est_.ID(), p.ID); }, ErrPrintingUnavailable);
}

TEST_P(PrintingTest, RoutesVersionAndResolution) {
  FakePrinter fa, fb;
  auto a = add("A", fa.Port());
  auto b = add("B", fb.Port());
  const auto empty = svc_->GetRoutes(ctx_, &owner_, est_.ID());
  // With no rules nothing is hashed, so the version is the start value without its top bit.
  EXPECT_EQ(empty.Version, static_cast<std::int64_t>(0xcbf29ce484222325ULL & 0x7FFFFFFFFFFFFFFFULL));
  store::CashRegister reg{store::NewID(), est_.ID(), "R1", "Cassa 1"};
  reg.CreatedAt = reg.UpdatedAt = kT0;
  store::InsertCashRegister(ctx_, db(), est_, reg);
  // The first rule is the default with Copies 0, which is stored as 1; the second applies to one
  // register only.
  std::vector<Route> rules{{"payment_receipt", std::nullopt, a.ID, 0, true}, {"payment_receipt", reg.ID, b.ID, 2, false}};
  auto set = svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), empty.Version, rules);
  ASSERT_EQ(set.Routes.size(), 2u);
  EXPECT_EQ(set.Routes[0].Copies, 1);
  // Replacing the rules creates new rows, yet equal content must give an equal version. The next
  // call shows that the version from before the first save is refused.
  EXPECT_EQ(svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), set.Version, rules).Version, set.Version);
  ExpectIs([&] { svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), empty.Version, rules); }, configerr::ErrVersionConflict);

  // Item 2 breaks the copies limit and repeats the default rule of item 0; item 3 has an unknown
  // kind and a malformed printer id. All four errors must come back in one exception, in the order
  // of the checks.
  auto dup = rules;
  dup.push_back({"payment_receipt", std::nullopt, a.ID, 4, false});
  dup.push_back({"invoice", std::nullopt, "x", 1, false});
  try {
    svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), std::nullopt, dup);
    ADD_FAILURE();
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{
                              {"items[2].copies", "Da 1 a 3 copie."},
                              {"items[2]", "Regola duplicata per questo documento e questa cassa."},
                              {"items[3].document_kind", "Tipo di documento non valido."},
                              {"items[3].printer_id", "Identificativo non valido."}}));
  }
  // The id is well formed, so it passes validation and fails only at the lookup inside the
  // transaction. The earlier rules stay in force for the checks below.
  ExpectIs([&] { svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), std::nullopt, {{"cash_z", std::nullopt, store::NewID()}}); },
           ErrPrintingNotFound);

  auto via = [&](std::optional<std::string> r) {
    return svc_->ResolveRoute(ctx_, &owner_, est_.ID(), "payment_receipt", r);
  };
  EXPECT_EQ(via(reg.ID).Printer->ID, b.ID);
  EXPECT_EQ(via(reg.ID).Copies, 2);
  // A register without a rule of its own falls back to the default rule and so to printer a.
  EXPECT_EQ(via(store::NewID()).Printer->ID, a.ID);
  auto none = via(std::nullopt);
  // Ready needs the fake to be listening, because ResolveRoute() checks a printer that has no
  // health on record.
  EXPECT_TRUE(none.Ready) << none.Reason;
  EXPECT_TRUE(none.KickDrawer);
  EXPECT_EQ(svc_->ResolveRoute(ctx_, &owner_, est_.ID(), "cash_z", std::nullopt).Reason, "no_route");
  // A matching rule exists, but the missing availability is reported first.
  EXPECT_EQ(Service(deps(false)).ResolveRoute(ctx_, &owner_, est_.ID(), "payment_receipt", std::nullopt).Reason,
            "server_edition");
}

// A job queued under the request's own Idempotency-Key names itself on the request's claim in its
// commit, so that a repeat after a lost answer finds it at once; one under another key does not.
TEST_P(PrintingTest, AJobUnderTheRequestsKeyIsNamedOnItsClaim) {
  FakePrinter fp;
  auto p = add("Banco", fp.Port());
  svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), std::nullopt, {{"payment_receipt", std::nullopt, p.ID, 1, false}});
  // The claim has to be in the table before the context refers to it; the context then carries the
  // creation time of that very row.
  const auto claimed = store::ClaimIdempotencyKey(ctx_, db(),
                                                  {owner_.ID(), "print-key-1", "h", std::nullopt, std::nullopt,
                                                   std::nullopt, kT0, kT0 + std::chrono::hours(24)});
  ASSERT_TRUE(claimed.claimed);
  const auto ctx = store::WithIdempotentRequest(ctx_, {owner_.ID(), "print-key-1", claimed.row.CreatedAt}, "");
  // Reads the column directly and turns NULL into an empty string, so a claim without an effect
  // compares equal to "".
  auto effect = [&] {
    return db().QueryOne(ctx_, "SELECT effect FROM idempotency_keys WHERE key = 'print-key-1'")
        .Get<std::optional<std::string>>(0)
        .value_or("");
  };
  // This key differs from the one in the context, so the claim must stay without an effect.
  svc_->Enqueue(ctx, &owner_, est_.ID(), "print-key-2", receipt(payment("cash", "in", 500)));
  EXPECT_EQ(effect(), "");
  auto job = svc_->Enqueue(ctx, &owner_, est_.ID(), "print-key-1", receipt(payment("cash", "in", 700)));
  EXPECT_EQ(effect(), "print_job:" + job.Job.ID);
}

TEST_P(PrintingTest, QueueIsIdempotentAndDelivers) {
  FakePrinter fp;
  auto p = add("Banco", fp.Port());
  svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), std::nullopt, {{"payment_receipt", std::nullopt, p.ID, 2, true}});
  // A refund in cash: it opens the drawer like a cash payment, and its 1220 cents are printed as
  // -12,20.
  const auto cash = payment("cash", "refund", 1220);
  auto first = svc_->Enqueue(ctx_, &owner_, est_.ID(), "key-1", receipt(cash));
  EXPECT_TRUE(first.Created);
  EXPECT_EQ(first.Job.Copies, 2);
  const auto dump = escpos::Dump(first.Job.Payload.data);
  // The dump shows bytes outside ASCII as escapes; 0xD5 is the euro sign in cp858, the default
  // codepage.
  EXPECT_NE(dump.find("\\xD5 -12,20"), std::string::npos) << dump;
  EXPECT_NE(dump.find("TEXT \"*** COPIA ***\""), std::string::npos);
  // First and last position agree, so the two copies share one pulse. The next line rules out that
  // both searches simply found nothing.
  EXPECT_EQ(dump.find("DRAWER 2"), dump.rfind("DRAWER 2"));
  EXPECT_NE(dump.find("DRAWER 2"), std::string::npos);

  // The same key and document return the job already queued. The same key with another document is
  // refused instead of silently answering with the wrong job.
  auto again = svc_->Enqueue(ctx_, &owner_, est_.ID(), "key-1", receipt(cash));
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(again.Job.ID, first.Job.ID);
  ExpectIs([&] { svc_->Enqueue(ctx_, &owner_, est_.ID(), "key-1", receipt(payment("card", "in", 500))); },
           ErrIdempotencyKeyReused);

  // DeliverDue() returns the number of jobs printed. The fake must have received exactly the
  // payload stored when the job was queued.
  EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 1);
  ASSERT_TRUE(fp.WaitStreams(1));
  EXPECT_EQ(fp.Streams()[0], str(first.Job.Payload));
  EXPECT_EQ(jobStatus(first.Job.ID), "printed");
  // The key still leads to its job after printing, so a late repeat does not print again, and the
  // next run finds nothing due.
  EXPECT_FALSE(svc_->Enqueue(ctx_, &owner_, est_.ID(), "key-1", receipt(cash)).Created);
  EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 0);

  // Another job for the printed receipt is a reprint: every copy is marked, no drawer pulse.
  auto reprint = svc_->Enqueue(ctx_, &owner_, est_.ID(), "key-2", receipt(cash, true));
  EXPECT_TRUE(reprint.Created);
  const auto copy = escpos::Dump(reprint.Job.Payload.data);
  EXPECT_EQ(Occurrences(copy, "TEXT \"*** COPIA ***\""), 2u) << copy;
  EXPECT_EQ(copy.find("DRAWER"), std::string::npos) << copy;
  EXPECT_NE(reprint.Job.Payload.data, first.Job.Payload.data);
  EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 1);

  // card never opens the drawer, whatever the route says
  auto card = svc_->Enqueue(ctx_, &owner_, est_.ID(), "", receipt(payment("card", "in", 500), true));
  EXPECT_EQ(str(card.Job.Payload).find(kPulse2), std::string::npos);
  // With an empty key the service makes its own, which starts with the document kind.
  EXPECT_TRUE(card.Job.IdempotencyKey.starts_with("payment_receipt:"));

  auto page = svc_->ListJobs(ctx_, &owner_, est_.ID(), "", 10, "", "");
  ASSERT_EQ(page.Items.size(), 3u);
  // Pages leave the payload out; the printer names come beside the jobs, keyed by printer id.
  EXPECT_TRUE(page.Items[0].Payload.data.empty());
  EXPECT_EQ(page.PrinterNames.at(p.ID), "Banco");
}

TEST_P(PrintingTest, EnqueueInputErrors) {
  FakePrinter fp;
  auto p = add("Banco", fp.Port());
  // Three mistakes at once: no document id, Copies explicitly 0 and a key of 256 characters.
  // Unlike in a route, a given 0 is an error here, because the optional already has a way to say
  // unset.
  JobInput in;
  in.DocumentKind = "cash_z";
  in.Copies = 0;
  try {
    svc_->Enqueue(ctx_, &owner_, est_.ID(), std::string(256, 'k'), in);
    ADD_FAILURE();
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"document_id", "Obbligatorio per questo documento."},
                                                             {"copies", "Da 1 a 3 copie."},
                                                             {"Idempotency-Key", "Al massimo 255 caratteri."}}));
  }
  // No rules are saved, so the call ends in ErrNoRoute although the payment does not exist either.
  ExpectIs([&] { svc_->Enqueue(ctx_, &owner_, est_.ID(), "", receipt(store::NewID())); }, ErrNoRoute);
  auto r = receipt(store::NewID());
  // A malformed register id is answered as not found and not as a field error.
  r.RegisterID = "not-a-uuid";
  ExpectIs([&] { svc_->Enqueue(ctx_, &owner_, est_.ID(), "", r); }, ErrPrintingNotFound);
  r = receipt(store::NewID());
  // Naming the printer makes a route unnecessary, so now it is the unknown payment that fails.
  r.PrinterID = p.ID;
  ExpectIs([&] { svc_->Enqueue(ctx_, &owner_, est_.ID(), "", r); }, ErrPrintingNotFound);
  auto off = input("Banco", fp.Port());
  // Sent without an expected version, so the update applies to whatever version is stored.
  off.Active = false;
  svc_->UpdatePrinter(ctx_, &owner_, est_.ID(), p.ID, std::nullopt, off);
  ExpectIs([&] { svc_->TestPrint(ctx_, &owner_, est_.ID(), p.ID, ""); }, ErrPrinterInactive);
  Service server(deps(false));
  ExpectIs([&] { server.TestPrint(ctx_, &owner_, est_.ID(), p.ID, ""); }, ErrPrintingUnavailable);
  // The server edition offers no background jobs, while the service that can print offers two.
  EXPECT_TRUE(server.Jobs().empty());
  EXPECT_EQ(svc_->Jobs().size(), 2u);
}

TEST_P(PrintingTest, FailuresBackOffThenFailAndRetryDropsThePulse) {
  int closed = 0;
  {
    FakePrinter gone;
    closed = gone.Port();
  }
  auto p = add("Spento", closed);
  svc_->UpdateRoutes(ctx_, &owner_, est_.ID(), std::nullopt, {{"payment_receipt", std::nullopt, p.ID, 1, true}});
  // Cash on a route that kicks the drawer, so the payload holds a pulse that the retry must later
  // lose.
  auto job = svc_->Enqueue(ctx_, &owner_, est_.ID(), "", receipt(payment("cash", "in", 1000))).Job;
  // another dead printer: its second job waits behind the first for a later run
  auto p2 = add("Spento 2", closed);
  auto first = svc_->TestPrint(ctx_, &owner_, est_.ID(), p2.ID, "").Job;
  auto second = svc_->TestPrint(ctx_, &owner_, est_.ID(), p2.ID, "").Job;
  // Nothing is printed, yet the first job of each printer has used up one attempt.
  EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 0);
  EXPECT_EQ(svc_->GetJob(ctx_, &owner_, est_.ID(), first.ID).Attempts, 1);
  EXPECT_EQ(svc_->GetJob(ctx_, &owner_, est_.ID(), second.ID).Attempts, 0);
  // A job that is still queued cannot be retried; the end of the test does it with a failed one.
  ExpectIs([&] { svc_->RetryJob(ctx_, &owner_, est_.ID(), second.ID); }, ErrInvalidJobTransition);
  // Deleting the printer cancels the jobs waiting for it, which also keeps them out of the runs
  // below.
  svc_->DeletePrinter(ctx_, &owner_, est_.ID(), p2.ID, std::nullopt);
  EXPECT_EQ(jobStatus(second.ID), "cancelled");

  // The waits after attempts 1 to 4. The fifth failure is final and needs none.
  const std::chrono::seconds delays[] = {std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(60),
                                         std::chrono::minutes(5)};
  // Attempt 1 was made by the run above, so the first round only looks at it. Later rounds first
  // advance the clock by the wait that the previous attempt set, for example 15 s before attempt
  // 3.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1) {
      clock_->Advance(delays[attempt - 2]);
      EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 0);
    }
    auto j = svc_->GetJob(ctx_, &owner_, est_.ID(), job.ID);
    EXPECT_EQ(j.Attempts, attempt);
    EXPECT_EQ(j.LastError, "printing: connect: connection refused");
    if (attempt < 5) {
      EXPECT_EQ(j.Status, "queued");
      // Can be compared exactly, because the clock stands still between the attempt and this line.
      EXPECT_EQ(*j.NextAttemptAt - clock_->Now(), delays[attempt - 1]);
    } else {
      EXPECT_EQ(j.Status, "failed");
      EXPECT_FALSE(j.NextAttemptAt);
    }
  }

  // The printer comes back on another port. The queued job keeps its printer id, so updating the
  // printer is enough to redirect it.
  FakePrinter back;
  auto in = input("Spento", back.Port());
  svc_->UpdatePrinter(ctx_, &owner_, est_.ID(), p.ID, std::nullopt, in);
  auto retried = svc_->RetryJob(ctx_, &owner_, est_.ID(), job.ID);
  EXPECT_EQ(retried.Status, "queued");
  // The retry starts counting from zero, so the job gets its full series of attempts again.
  EXPECT_EQ(retried.Attempts, 0);
  EXPECT_EQ(str(retried.Payload).find(kPulse2), std::string::npos);
  EXPECT_GE(svc_->DeliverDue(ctx_, 20), 1);
  ASSERT_TRUE(back.WaitStreams(1));
  for (const auto& stream : back.Streams()) EXPECT_EQ(stream.find(kPulse2), std::string::npos);
  // The original payload did hold the pulse; otherwise its absence above would prove nothing.
  EXPECT_NE(str(job.Payload).find(kPulse2), std::string::npos);
  EXPECT_EQ(jobStatus(job.ID), "printed");
}

TEST_P(PrintingTest, APrinterThatDropsTheConnectionHasNotPrinted) {
  for (auto mode : {FakePrinter::Mode::Drop, FakePrinter::Mode::Reset}) {
    FakePrinter fp(mode);
    // The mode goes into the name because both rounds use the same establishment, where a printer
    // name can be taken only once.
    auto p = add("Banco " + std::to_string(static_cast<int>(mode)), fp.Port());
    auto job = svc_->TestPrint(ctx_, &owner_, est_.ID(), p.ID, "").Job;
    // The connection was accepted but not read to the end, so the job must go back to the queue
    // and not count as printed.
    EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 0);
    auto j = svc_->GetJob(ctx_, &owner_, est_.ID(), job.ID);
    EXPECT_EQ(j.Status, "queued");
    EXPECT_EQ(j.Attempts, 1);
    EXPECT_FALSE(j.PrintedAt);
    // A reset can also beat the end of the connect on a busy machine: a failed attempt all the same.
    ASSERT_TRUE(j.LastError);
    if (mode == FakePrinter::Mode::Reset && *j.LastError == "printing: connect: connection reset") {
      EXPECT_EQ(PanelError(*j.LastError), "La stampante ha chiuso la connessione.");
    } else {
      EXPECT_EQ(j.LastError, "printing: write: connection reset");
      EXPECT_EQ(PanelError(*j.LastError), "La stampante ha interrotto la ricezione dei dati.");
    }

    // the retry reaches a printer that reads the stream
    fp.SetMode(FakePrinter::Mode::Record);
    // 5 s is the wait after the first failed attempt; without it the job would not be due yet.
    clock_->Advance(std::chrono::seconds(5));
    EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 1);
    // The broken connection counts as the first stream, so the retry is the second, at index 1. It
    // must carry the whole payload again and not just the rest.
    ASSERT_TRUE(fp.WaitStreams(2));
    EXPECT_EQ(fp.Streams()[1], str(job.Payload));
    j = svc_->GetJob(ctx_, &owner_, est_.ID(), job.ID);
    EXPECT_EQ(j.Status, "printed");
    EXPECT_EQ(j.Attempts, 2);
  }
}

TEST_P(PrintingTest, RefusedAddressIsFinal) {
  FakePrinter fp;
  auto p = add("Banco", fp.Port());
  // Same database but no loopback: the printer was accepted by svc_, and this service applies the
  // address rule again when it delivers.
  Service strict([&] {
    auto d = deps(true);
    d.AllowLoopback = false;
    return d;
  }());
  auto job = svc_->TestPrint(ctx_, &owner_, est_.ID(), p.ID, "t1").Job;
  EXPECT_EQ(strict.DeliverDue(ctx_, 20), 0);
  auto j = svc_->GetJob(ctx_, &owner_, est_.ID(), job.ID);
  // One attempt is enough to fail the job, without the waits used for network errors. The count of
  // accepted connections shows that the address was refused before connecting.
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.LastError, "address not allowed (not a private network address)");
  EXPECT_EQ(fp.Accepted(), 0);
}

TEST_P(PrintingTest, FourPrintersAtOnceOneUnreachable) {
  int closed = 0;
  {
    FakePrinter gone;
    closed = gone.Port();
  }
  std::vector<std::unique_ptr<FakePrinter>> fakes;
  // P0 has nobody listening, while P1 to P4 each get a fake of their own.
  std::vector<Printer> printers{add("P0", closed)};
  for (int i = 1; i < 5; ++i) {
    fakes.push_back(std::make_unique<FakePrinter>());
    printers.push_back(add("P" + std::to_string(i), fakes.back()->Port()));
  }
  // Two rounds over five printers queue 10 jobs. The four live printers take 8 of them, and P0
  // keeps its two.
  for (int round = 0; round < 2; ++round)
    for (const auto& p : printers) svc_->TestPrint(ctx_, &owner_, est_.ID(), p.ID, "");
  // the unreachable printer's second job waits for a later run
  EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 8);
  for (const auto& f : fakes) EXPECT_TRUE(f->WaitStreams(2));
  auto page = svc_->ListJobs(ctx_, &owner_, est_.ID(), "", 50, "queued", printers[0].ID);
  ASSERT_EQ(page.Items.size(), 2u);
  // The sum is checked so that the order of the page does not matter: one job was tried once, the
  // other not at all.
  EXPECT_EQ(page.Items[0].Attempts + page.Items[1].Attempts, 1);
}

TEST_P(PrintingTest, PurgeKeepsRecentPayloads) {
  FakePrinter fp;
  auto p = add("Banco", fp.Port());
  auto job = svc_->TestPrint(ctx_, &owner_, est_.ID(), p.ID, "").Job;
  svc_->DeliverDue(ctx_, 20);
  // The payload of a printed job is kept for 30 days: it is still there after 29, and gone one day
  // and one second later.
  clock_->Advance(std::chrono::hours(24 * 29));
  EXPECT_EQ(svc_->PurgePayloads(ctx_), 0);
  clock_->Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(svc_->PurgePayloads(ctx_), 1);
}

// Repeats each PrintingTest case for every dialect that TestDialects() returns.
INSTANTIATE_TEST_SUITE_P(Dialects, PrintingTest, ::testing::ValuesIn(store::TestDialects()));

TEST(PanelErrorTest, EveryStoredFailureReadsInItalian) {
  // Pairs of stored text and what the panel shows. The last two are unknown to the rules and come
  // back wrapped in a general message; "printer deleted!" shows that one extra character is enough
  // for that.
  const std::pair<const char*, const char*> cases[] = {
      {"printing: connect: timeout", "La stampante non risponde: controlla che sia accesa e collegata alla rete."},
      {"printing: connect: connection refused",
       "La stampante rifiuta la connessione: controlla indirizzo e porta (di solito 9100)."},
      {"printing: connect: host unreachable", "Stampante non raggiungibile: controlla l'indirizzo e la rete."},
      {"printing: write: timeout", "La stampante non ha ricevuto i dati in tempo: controlla carta e coperchio."},
      {"printing: write: connection reset", "La stampante ha interrotto la ricezione dei dati."},
      {"address not allowed (not a private network address)",
       "Indirizzo non ammesso: la stampante deve stare nella rete locale."},
      {"printer deleted", "La stampante è stata eliminata."},
      {"printer inactive", "La stampante è disattivata."},
      {"no driver serial", "Nessun driver per questa stampante."},
      {"printing: no driver \"serial\"", "Nessun driver per questa stampante."},  // the health check's
      {"printing: status: host unreachable", "Stampante non raggiungibile: controlla l'indirizzo e la rete."},
      {"printing: status: connection refused",
       "La stampante rifiuta la connessione: controlla indirizzo e porta (di solito 9100)."},
      {"printing: connect: host name not found", "Nome della stampante non trovato nella rete: usa il suo indirizzo IP."},
      {"printing: write: network error", "Errore di rete verso la stampante: controlla il collegamento."},
      // A text no rule knows keeps its technical words for whoever helps the desk.
      {"printing: connect: lookup failed", "Errore di stampa (printing: connect: lookup failed)."},
      {"printer deleted!", "Errore di stampa (printer deleted!)."},
  };
  for (const auto& [technical, italian] : cases) EXPECT_EQ(PanelError(technical), italian) << technical;
  // Whatever step of the network driver fails, in whichever of its words, the panel reads Italian.
  for (const char* step : {"connect", "write", "status"}) {
    // Combines 3 steps with 6 words into 18 texts. Only the general fallback is ruled out here,
    // not the exact wording, so a new word of the driver needs adding to this list.
    for (const char* word :
         {"timeout", "connection refused", "host unreachable", "connection reset", "host name not found", "network error"}) {
      const auto technical = std::string("printing: ") + step + ": " + word;
      EXPECT_FALSE(PanelError(technical).starts_with("Errore di stampa (")) << technical;
    }
  }
}

}  // namespace
}  // namespace velmora::printing
