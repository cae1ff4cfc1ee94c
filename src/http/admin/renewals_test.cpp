#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "domain/pass/adapters.h"
#include "domain/pass/service.h"
#include "domain/renewal/adapters.h"
#include "domain/renewal/service.h"
#include "http/admin/bookings_fixture_testing.h"
#include "store/renewals.h"
#include "store/seasons.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using ::testing::ElementsAre;

// The booking port, except that confirming the chosen booking fails as a broken store would.
class BrokenConfirm : public renewal::Bookings {
 public:
  explicit BrokenConfirm(std::shared_ptr<const renewal::Bookings> inner) : in_(std::move(inner)) {}
  std::string broken;

  booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view e,
                       booking::CreateInput in) const override {
    return in_->Quote(ctx, p, e, std::move(in));
  }
  booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                             const store::EstablishmentScope& s, booking::CreateInput in) const override {
    return in_->CreateInTx(ctx, tx, p, s, std::move(in));
  }
  void ExtendHold(const Context& ctx, store::Tx& tx, const audit::Actor& a, const store::EstablishmentScope& s,
                  std::string_view id, Instant until) const override {
    in_->ExtendHold(ctx, tx, a, s, id, until);
  }
  booking::Detail EndRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& a,
                             const store::EstablishmentScope& s, std::string_view id, bool declined,
                             std::string_view reason) const override {
    return in_->EndRenewal(ctx, tx, a, s, id, declined, reason);
  }
  booking::Detail ConfirmRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& a,
                                 const store::EstablishmentScope& s, std::string_view id,
                                 std::string_view note) const override {
    if (id == broken) throw std::runtime_error("pq: disk full at /var/lib/secret");
    return in_->ConfirmRenewal(ctx, tx, a, s, id, note);
  }
  booking::Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& a,
                               const store::EstablishmentScope& s, std::string_view id, Instant until) const override {
    return in_->StartPayment(ctx, tx, a, s, id, until);
  }
  void AcceptRenewalTerms(const Context& ctx, store::Tx& tx, const audit::Actor& a, const store::EstablishmentScope& s,
                          std::string_view id, std::string_view terms) const override {
    in_->AcceptRenewalTerms(ctx, tx, a, s, id, terms);
  }
  booking::Detail DetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& s,
                           std::string_view id) const override {
    return in_->DetailIn(ctx, q, s, id);
  }

 private:
  std::shared_ptr<const renewal::Bookings> in_;
};

class Queued : public renewal::Notifier {
 public:
  store::Message Enqueue(const Context&, store::Querier&, const store::EstablishmentScope&,
                         const notify::Enqueue& req) const override {
    store::Message m;
    m.DedupeKey = req.DedupeKey;
    return m;
  }
};

class RenewalsOverHTTP : public paneltest::BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    if (IsSkipped()) return;
    logs_ = std::make_shared<MemorySink>();
    deps_.Log = std::make_shared<Logger>(logs_, LogLevel::Debug);
    target_ = store::NewID();
    store::Season target{target_, "", 2027, calendar::Date::Parse("2027-05-01"),
                         calendar::Date::Parse("2027-09-30"), "draft", 1, paneltest::kT0, paneltest::kT0};
    store::InsertSeason(ctx_, db(), sole_, target);
    campaign_ = store::RenewalCampaign{store::NewID(), "", "Rinnovi 2027", "open", season_, target_,
                                       clock_->Now() + std::chrono::minutes(5), "", std::nullopt, std::nullopt, 1,
                                       paneltest::kT0, paneltest::kT0};
    store::InsertRenewalCampaign(ctx_, db(), sole_, campaign_);
    port_ = std::make_shared<BrokenConfirm>(renewal::BookingsPort(deps_.Bookings));
    renewal::Deps rd;
    rd.DB = &db();
    rd.Clock = clock_;
    rd.Audit = audit_;
    rd.Outbox = outbox_;
    rd.Log = deps_.Log;
    rd.Bookings = port_;
    rd.Notify = std::make_shared<Queued>();
    Serve(renewal::NewService(rd));
  }
  void Serve(std::shared_ptr<renewal::Service> s) {
    deps_.Renewals = std::move(s);
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  std::string Base() const { return "/api/admin/v1/establishments/" + sole_.ID(); }
  std::string Campaign(const std::string& rest = "") const { return Base() + "/renewal-campaigns/" + campaign_.ID + rest; }
  std::string Proposal(const std::string& id, const std::string& rest = "") const {
    return Base() + "/renewal-proposals/" + id + rest;
  }

  // A proposal on the spot: its pass confirmed on 1 July, its held booking on 1 August.
  store::RenewalProposal Propose(const std::string& spot) {
    auto pass = Create(Body(spot, "2026-07-01"));
    auto body = Body(spot, "2026-08-01");
    body["status"] = "held";
    auto held = Create(body);
    store::RenewalProposal p;
    p.ID = store::NewID();
    p.CampaignID = campaign_.ID;
    p.SourceBookingID = pass["id"];
    p.BookingID = held["id"];
    p.CustomerID = customer_;
    p.SpotID = spot;
    p.PackID = pack_;
    p.PreviousAmount = 2500;
    p.TotalAmount = 2600;
    p.DepositDue = 1000;
    p.DeadlineAt = campaign_.DeadlineAt;
    p.CreatedAt = p.UpdatedAt = paneltest::kT0;
    store::InsertRenewalProposal(ctx_, db(), sole_, p);
    return store::GetRenewalProposal(ctx_, db(), sole_, p.ID);
  }

  std::shared_ptr<MemorySink> logs_;
  std::shared_ptr<BrokenConfirm> port_;
  std::string target_;
  store::RenewalCampaign campaign_;
};

TEST_P(RenewalsOverHTTP, CampaignsAreReadAndTheirStatusChecked) {
  auto p = Propose(spots_[0]);
  auto list = Do("GET", Base() + "/renewal-campaigns?status=open", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto items = JSON(list)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["counts"],
            json::parse(R"({"proposed":1,"accepted":0,"declined":0,"expired":0,"converted":0,"sent":0})"));
  EXPECT_EQ(items[0]["total_amount"], 2600);
  EXPECT_FALSE(items[0].contains("notes"));
  EXPECT_FALSE(items[0].contains("closed_at"));
  EXPECT_FALSE(JSON(list).contains("next_cursor"));

  auto got = Do("GET", Campaign(), viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  EXPECT_EQ(JSON(got)["name"], "Rinnovi 2027");

  EXPECT_THAT(Fields(Do("GET", Base() + "/renewal-campaigns?limit=0", viewer_)),
              ElementsAre("limit: Deve essere tra 1 e 200."));
  EXPECT_EQ(TypeOf(Do("GET", Base() + "/renewal-campaigns/" + store::NewID(), viewer_)), "not_found");
  EXPECT_EQ(Do("GET", Campaign(), stranger_).status, 404);
  for (const char* status : {R"({"status":"Closed"})", R"({"status":"reopen"})"}) {
    EXPECT_THAT(Fields(Do("PATCH", Campaign(), owner_, status)), ElementsAre("status: Usa open o closed.")) << status;
  }
  EXPECT_THAT(Fields(Do("PATCH", Campaign(), owner_, "{}", IfMatch("W/x"))),
              ElementsAre("If-Match: Versione non valida: usa il valore dell'header ETag."));
}

TEST_P(RenewalsOverHTTP, ClosingUnderItsVersionAndNeverReopening) {
  auto p = Propose(spots_[0]);
  EXPECT_EQ(TypeOf(Do("PATCH", Campaign(), owner_, R"({"status":"closed"})", IfMatch("\"3\""))), "version_conflict");
  auto closed = Do("PATCH", Campaign(), owner_, R"({"status":"closed","notes":" fine stagione "})", IfMatch("\"1\""));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.Header("ETag"), "\"2\"");
  auto c = JSON(closed);
  EXPECT_EQ(c["status"], "closed");
  EXPECT_EQ(c["notes"], "fine stagione");
  EXPECT_TRUE(c.contains("closed_at"));
  EXPECT_EQ(c["counts"]["expired"], 1);
  EXPECT_EQ(store::GetRenewalProposal(ctx_, db(), sole_, p.ID).Status, "expired");

  // "open" is accepted and changes nothing about the status.
  auto open = Do("PATCH", Campaign(), owner_, R"({"status":"open"})");
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(JSON(open)["status"], "closed");
}

TEST_P(RenewalsOverHTTP, ProposalsListedReadAcceptedAndDeclined) {
  auto a = Propose(spots_[0]);
  auto b = Propose(spots_[1]);
  auto list = JSON(Do("GET", Campaign("/proposals?sent=false&q=A1"), viewer_));
  ASSERT_EQ(list["items"].size(), 1u);
  auto item = list["items"][0];
  EXPECT_EQ(item["id"], a.ID);
  EXPECT_EQ(item["source_pass_id"], a.SourceBookingID);
  EXPECT_EQ(item["booking_status"], "held");
  EXPECT_EQ(item["customer_has_email"], false);
  EXPECT_EQ(item["starts_on"], "2026-08-01");
  EXPECT_EQ(item["zone_id"], zone_);
  EXPECT_FALSE(item.contains("response_channel"));
  EXPECT_FALSE(item.contains("decline_reason"));
  EXPECT_EQ(JSON(Do("GET", Campaign("/proposals?sent=true"), viewer_))["items"], json::array());

  auto got = Do("GET", Proposal(a.ID), viewer_);
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  EXPECT_EQ(JSON(got), item);

  EXPECT_EQ(Do("POST", Proposal(a.ID, "/accept"), viewer_, "{}").status, 403);
  auto stale = Do("POST", Proposal(a.ID, "/accept"), owner_, "{}", IfMatch("\"4\""));
  EXPECT_EQ(TypeOf(stale), "version_conflict");
  EXPECT_EQ(JSON(stale)["current_version"], 1);
  EXPECT_EQ(TypeOf(Do("POST", Proposal(a.ID, "/accept"), owner_, "")), "bad_request");

  // No confirm member: the desk's acceptance confirms.
  auto accepted = Do("POST", Proposal(a.ID, "/accept"), owner_, "{}", IfMatch("1"));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(accepted)["status"], "converted");
  EXPECT_EQ(JSON(accepted)["booking_status"], "confirmed");
  EXPECT_EQ(JSON(accepted)["response_channel"], "desk");
  auto again = Do("POST", Proposal(a.ID, "/decline"), owner_, "{}");
  EXPECT_EQ(TypeOf(again), "conflict");
  EXPECT_EQ(JSON(again)["detail"], "config: conflict: la proposta di rinnovo non è più aperta");

  auto declined = JSON(Do("POST", Proposal(b.ID, "/decline"), owner_, R"({"reason":" costa troppo "})"));
  EXPECT_EQ(declined["status"], "declined");
  EXPECT_EQ(declined["decline_reason"], "costa troppo");

  // The customer has no address to send to.
  auto c = Propose(spots_[2]);
  EXPECT_EQ(TypeOf(Do("POST", Proposal(c.ID, "/send"), owner_)), "conflict");
  clock_->Advance(std::chrono::minutes(6));
  auto lapsed = Do("POST", Proposal(c.ID, "/accept"), owner_, R"({"confirm":false})");
  EXPECT_EQ(lapsed.status, 410);
  EXPECT_EQ(TypeOf(lapsed), "renewal_expired");
}

TEST_P(RenewalsOverHTTP, BulkReportsEachProposalAndHidesUnexpectedFailures) {
  auto ok = Propose(spots_[0]);
  auto broken = Propose(spots_[1]);
  auto lapsed_hold = Propose(spots_[2]);
  port_->broken = broken.BookingID;
  db().Exec(ctx_, "UPDATE bookings SET hold_expires_at = $1 WHERE id = $2",
            {clock_->Now() - std::chrono::seconds(1), lapsed_hold.BookingID});

  // Neither confirm nor only_unsent: both true.
  json body{{"action", "accept"}, {"status", "proposed"}};
  auto a = Do("POST", Campaign("/proposals/bulk"), owner_, body.dump(), "X-Request-ID: bulk-1\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  auto r = JSON(a);
  EXPECT_EQ(r["action"], "accept");
  EXPECT_EQ(r["matched"], 3);
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(r["skipped"], 0);
  std::map<std::string, json> failed;
  for (const auto& f : r["failed"]) failed[f["proposal_id"]] = f;
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[broken.ID], json({{"proposal_id", broken.ID}, {"type", "internal_error"}}));
  EXPECT_EQ(failed[lapsed_hold.ID]["type"], "hold_expired");
  EXPECT_EQ(store::GetRenewalProposal(ctx_, db(), sole_, ok.ID).Status, "converted");
  EXPECT_EQ(store::GetRenewalProposal(ctx_, db(), sole_, broken.ID).Status, "proposed");

  // The hidden cause is logged with the request and the proposal.
  std::vector<LogRecord> records;
  for (const auto& rec : logs_->Records())
    if (rec.message == "renewal bulk item failed") records.push_back(rec);
  ASSERT_EQ(records.size(), 1u);
  std::map<std::string, std::string> fields;
  for (const auto& f : records[0].fields) fields[f.key] = std::get<std::string>(f.value);
  EXPECT_EQ(fields["proposal_id"], broken.ID);
  EXPECT_EQ(fields["request_id"], "bulk-1");
  EXPECT_THAT(fields["error"], ::testing::HasSubstr("disk full"));

  // Nothing the action fits: all skipped.
  auto none = JSON(Do("POST", Campaign("/proposals/bulk"), owner_, R"({"action":"send","status":"converted"})"));
  EXPECT_EQ(none, json::parse(R"({"action":"send","matched":1,"succeeded":0,"skipped":1,"failed":[]})"));
  EXPECT_THAT(Fields(Do("POST", Campaign("/proposals/bulk"), owner_, R"({"action":"send","status":"sent"})")),
              ElementsAre("status: Valore non ammesso: usa uno tra proposed, accepted, declined, expired, converted."))
      << "a status no proposal can have matches nothing by mistake";
  EXPECT_THAT(Fields(Do("POST", Campaign("/proposals/bulk"), owner_, R"({"action":"shout"})")),
              ElementsAre("action: Azione sconosciuta.",
                          "proposal_ids: Indica le offerte di rinnovo o lo stato."));
  EXPECT_EQ(TypeOf(Do("POST", Base() + "/renewal-campaigns/" + store::NewID() + "/proposals/bulk", owner_,
                      R"({"action":"send","status":"proposed"})")),
            "not_found");
}

TEST_P(RenewalsOverHTTP, CreationAsADryRunThenForReal) {
  // A priced 2028 season, and a whole-season pass sold on A4.
  const std::string later = store::NewID();
  store::Season season{later, "", 2028, calendar::Date::Parse("2028-05-01"), calendar::Date::Parse("2028-09-30"),
                       "draft", 1, paneltest::kT0, paneltest::kT0};
  store::PricingInsertSeason(ctx_, db(), sole_, season);
  const auto owner = UserPrincipal(AddUser("seller@example.com").ID, org_.ID, "owner");
  pricingcfg::RuleInput base;
  base.SeasonID = later;
  base.Name = "Base";
  base.TargetType = "pack";
  base.Stage = "base";
  base.TargetIDs = {pack_};
  base.Action.Type = "set";
  base.Action.Amount = 3000;
  deps_.Pricing->CreateRule(ctx_, &owner, "", sole_.ID(), base);
  pass::Deps pd;
  pd.DB = &db();
  pd.Clock = clock_;
  pd.Audit = audit_;
  pd.Outbox = outbox_;
  pd.Bookings = pass::BookingsPort(deps_.Bookings);
  pd.Inventory = pass::InventoryPort(deps_.Inventory);
  pd.Credits = pass::CreditsPort(deps_.Customers);
  const auto sold = pass::NewService(pd)->Create(ctx_, &owner, "", sole_.ID(),
                                                 pass::CreateInput{customer_, season_, spots_[3], pack_});
  const std::string pass_id = sold.Pass.Booking.ID;

  json body{{"source_season_id", season_}, {"target_season_id", later}, {"deadline_at", "2026-12-01T00:00:00Z"},
            {"dry_run", true}};
  auto dry = Do("POST", Base() + "/renewal-campaigns", owner_, body.dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Header("ETag"), "");
  auto d = JSON(dry);
  EXPECT_EQ(d["dry_run"], true);
  EXPECT_FALSE(d.contains("campaign"));
  EXPECT_EQ(d["skipped"], json::array());
  ASSERT_EQ(d["proposals"].size(), 1u);
  auto preview = d["proposals"][0];
  EXPECT_EQ(preview["source_pass_id"], pass_id);
  EXPECT_EQ(preview["spot_label"], "A4");
  EXPECT_EQ(preview["starts_on"], "2028-05-01");
  EXPECT_EQ(preview["ends_on"], "2028-09-30");
  EXPECT_EQ(preview["slots"], "FULL");
  EXPECT_GT(preview["total_amount"].get<std::int64_t>(), 0);

  body.erase("dry_run");
  auto real = Do("POST", Base() + "/renewal-campaigns", owner_, body.dump());
  ASSERT_EQ(real.status, 201) << real.body;
  EXPECT_EQ(real.Header("ETag"), "");
  auto r = JSON(real);
  EXPECT_EQ(r["dry_run"], false);
  EXPECT_EQ(r["campaign"]["status"], "open");
  EXPECT_EQ(r["campaign"]["counts"]["proposed"], 1);
  EXPECT_EQ(r["proposals"][0]["source_pass_id"], pass_id);

  auto twice = Do("POST", Base() + "/renewal-campaigns", owner_, body.dump());
  EXPECT_EQ(TypeOf(twice), "conflict");
}

TEST_P(RenewalsOverHTTP, WithoutTheServiceEveryOperationIsNotImplemented) {
  Serve(nullptr);
  const std::string p = Proposal(store::NewID());
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", Base() + "/renewal-campaigns"},
           {"POST", Base() + "/renewal-campaigns"},
           {"GET", Campaign()},
           {"PATCH", Campaign()},
           {"GET", Campaign("/proposals")},
           {"POST", Campaign("/proposals/bulk")},
           {"GET", p},
           {"POST", p + "/accept"},
           {"POST", p + "/decline"},
           {"POST", p + "/send"}}) {
    EXPECT_EQ(TypeOf(Do(method, target, owner_, method == "GET" ? "" : "{}")), "not_implemented") << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RenewalsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
