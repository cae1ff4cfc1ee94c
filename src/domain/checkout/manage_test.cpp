// The manage area: what a customer may do, the refund summary, link resolution and cancellation.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "domain/checkout/manage_fixture_testing.h"
#include "errors/testing.h"

namespace velmora::checkout {
namespace {

using testing::B;
using testing::D;
using testing::kToken;
using testing::ManageArea;


// Rules that allow a change until n days before the first day, with the second setting left empty.
policy::Rules ModifyDays(std::int64_t n) {
  policy::Rules r;
  r.Modification = policy::Modification{n, std::nullopt};
  return r;
}

// The first day still allows a cancellation and the day after does not. With three days' notice,
// 20 July gives 17 July as the last day for a change: the 17th passes, the 18th is late. That date
// is reported even where the status forbids the change, but not for a season pass and not without
// rules.
TEST(ManageActions, FollowStatusDaysAndRules) {
  const policy::Rules none;
  struct Case {
    const char* name;
    store::Booking b;
    const char* today;
    policy::Rules rules;
    bool cancel, modify;
    std::optional<Date> modify_until;
  } cases[] = {
      {"confirmed starting today", B("confirmed", "2026-07-20"), "2026-07-20", none, true, false, {}},
      {"the day after the first", B("confirmed", "2026-07-20"), "2026-07-21", none, false, false, {}},
      {"awaiting approval", B("awaiting_approval", "2026-07-20"), "2026-07-01", ModifyDays(3), true, false,
       D("2026-07-17")},
      {"change on the last day", B("confirmed", "2026-07-20"), "2026-07-17", ModifyDays(3), true, true,
       D("2026-07-17")},
      {"change a day late", B("confirmed", "2026-07-20"), "2026-07-18", ModifyDays(3), true, false, D("2026-07-17")},
      {"checked in", B("checked_in", "2026-07-20"), "2026-07-10", ModifyDays(3), false, false, D("2026-07-17")},
      {"season pass", B("confirmed", "2026-07-20", true), "2026-07-10", ModifyDays(3), true, false, {}},
      {"cancelled", B("cancelled", "2026-07-20"), "2026-07-10", ModifyDays(3), false, false, D("2026-07-17")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Online payment is on in each case, so PayBalance is false because the bookings have no
    // amount due.
    const Actions a = manageActions(c.b, D(c.today), true, c.rules);
    EXPECT_EQ(a.Cancel, c.cancel);
    EXPECT_EQ(a.Modify, c.modify);
    EXPECT_EQ(a.ModifyUntil, c.modify_until);
    EXPECT_FALSE(a.PayBalance);  // nothing due
  }
}

TEST(ManageActions, PayBalanceNeedsSomethingDueAndOnlinePayment) {
  auto b = B("confirmed", "2026-07-20");
  b.TotalAmount = 10000;
  b.PaidAmount = 4000;
  // 10000 - 4000 = 6000 is due, the status is confirmed and online payment is on. The checks below
  // take away one of these conditions at a time.
  EXPECT_TRUE(manageActions(b, D("2026-07-01"), true, {}).PayBalance);
  EXPECT_FALSE(manageActions(b, D("2026-07-01"), false, {}).PayBalance);
  b.PaidAmount = 10000;
  EXPECT_FALSE(manageActions(b, D("2026-07-01"), true, {}).PayBalance);
  b.PaidAmount = 4000;
  // The 6000 is due again, so the refusal comes from the status alone.
  b.Status = "awaiting_approval";
  EXPECT_FALSE(manageActions(b, D("2026-07-01"), true, {}).PayBalance);
}

TEST(ManageActions, FreeCancellationIsTheLongestFullRefundTier) {
  const auto b = B("confirmed", "2026-07-31");
  policy::Rules r;
  // The 30-day tier counts: 31 July minus 30 days is 1 July. The 14-day tier also gives 100
  // percent, but as credit, so it must not move the date to 17 July.
  r.Cancellation = std::vector<policy::CancellationTier>{{30, 100, "refund"}, {14, 100, "credit"}, {7, 50, ""}};
  EXPECT_EQ(manageActions(b, D("2026-06-01"), true, r).CancelUntilFree, D("2026-07-01"));
  // Without the tier that refunds money in full there is no free cancellation date at all,
  // although the credit tier still gives 100 percent.
  r.Cancellation = std::vector<policy::CancellationTier>{{14, 100, "credit"}, {7, 50, ""}};
  EXPECT_EQ(manageActions(b, D("2026-06-01"), true, r).CancelUntilFree, std::nullopt);
}

TEST(ManageActions, ReleaseDaysOnlyForAPassWhoseRulesAllowIt) {
  policy::Rules r;
  r.CustomerCanReleaseSeasonDays = true;
  // The stay began in June and the pass is checked in, yet days may still be given back. The two
  // calls below drop the pass and then the rule, and either one is enough to refuse.
  EXPECT_TRUE(manageActions(B("checked_in", "2026-06-01", true), D("2026-07-01"), true, r).ReleaseDays);
  EXPECT_FALSE(manageActions(B("checked_in", "2026-06-01", false), D("2026-07-01"), true, r).ReleaseDays);
  EXPECT_FALSE(manageActions(B("checked_in", "2026-06-01", true), D("2026-07-01"), true, {}).ReleaseDays);
}

store::RefundRequest R(std::string status, money::Cents amount, std::string_view created, std::string_view updated) {
  store::RefundRequest r;
  r.Status = std::move(status);
  r.Amount = amount;
  // The parsed time is dereferenced unchecked, so both texts must be valid RFC 3339.
  r.CreatedAt = *ParseRFC3339(created);
  r.UpdatedAt = *ParseRFC3339(updated);
  return r;
}

TEST(ManageRefundSummary, WorstStatusTotalEarliestRequestAndCompletionOnlyWhenAllSucceeded) {
  EXPECT_FALSE(ManageRefundOf({}));
  // A cancelled request counts as none, so a list of nothing else has no summary.
  EXPECT_FALSE(ManageRefundOf({R("cancelled", 100, "2026-07-01T10:00:00Z", "2026-07-01T10:00:00Z")}));

  // The cancelled request is left out of each part of the summary. The amount is 3000 + 2000 =
  // 5000 without its 900, and the earliest request is that of 1 July, not its 1 June.
  const auto mixed = ManageRefundOf({R("succeeded", 3000, "2026-07-02T10:00:00Z", "2026-07-02T11:00:00Z"),
                                     R("pending", 2000, "2026-07-01T10:00:00Z", "2026-07-01T10:00:00Z"),
                                     R("cancelled", 900, "2026-06-01T10:00:00Z", "2026-06-01T10:00:00Z")});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Status, "pending");
  EXPECT_EQ(mixed->Amount, 5000);
  EXPECT_EQ(mixed->RequestedAt, *ParseRFC3339("2026-07-01T10:00:00Z"));
  // One request is still pending, so there is no completion time even though the other has
  // succeeded.
  EXPECT_FALSE(mixed->CompletedAt);

  const auto done = ManageRefundOf({R("succeeded", 3000, "2026-07-02T10:00:00Z", "2026-07-02T11:00:00Z"),
                                    R("succeeded", 2000, "2026-07-01T10:00:00Z", "2026-07-03T09:00:00Z")});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "succeeded");
  // Completion is the latest update among the requests. Here it belongs to the one made first, so
  // taking the last request made would give the wrong day.
  EXPECT_EQ(done->CompletedAt, *ParseRFC3339("2026-07-03T09:00:00Z"));

  // A failed request outranks one still in progress, so the customer is not told to wait.
  EXPECT_EQ(ManageRefundOf({R("failed", 1, "2026-07-01T10:00:00Z", "2026-07-01T10:00:00Z"),
                            R("processing", 1, "2026-07-01T10:00:00Z", "2026-07-01T10:00:00Z")})
                ->Status,
            "failed");
}

// Eight ways for a link to be unusable must look alike from outside, so that an answer does not
// tell which links or bookings exist.
TEST_P(ManageArea, EveryUnusableLinkIsTheSameNotFound) {
  auto expired = Link(est());
  expired.ExpiresAt = clock_->Now();  // exactly now: no longer valid
  // Not expired, so it can be refused for the revocation alone. The foreign and the gone link
  // likewise differ from a good one in one respect.
  auto revoked = Link(est());
  revoked.RevokedAt = clock_->Now();
  auto gone = Link(est());
  gone.BookingID = "b-missing";
  // One character short of a token. The token with an exclamation mark is one too long, so neither
  // has the right length.
  const std::string bad_shape(42, 'a');
  // These have the full 43 characters, so they get past the shape check and fail at a later one.
  const std::string t_expired(43, 'e'), t_revoked(43, 'r'), t_foreign(43, 'f'), t_gone(43, 'g'), t_unknown(43, 'u');
  notifier_->Links[t_expired] = expired;
  notifier_->Links[t_revoked] = revoked;
  notifier_->Links[t_foreign] = Link(b_.ID());
  notifier_->Links[t_gone] = gone;
  const std::pair<std::string, std::string> cases[] = {
      {"sole", bad_shape}, {"sole", std::string(kToken) + "!"}, {"sole", t_unknown}, {"sole", t_expired},
      {"sole", t_revoked}, {"sole", t_foreign},                 {"sole", t_gone},    {"nessuno", std::string(kToken)},
  };
  std::set<std::string> texts;
  for (const auto& [slug, token] : cases) {
    SCOPED_TRACE(slug + " " + token);
    try {
      svc_->Manage(ctx_, slug, token);
      ADD_FAILURE() << "resolved";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrLinkNotFound)) << e.what();
      texts.insert(e.what());
    }
  }
  // The message must be the same too, not just the kind of error.
  EXPECT_EQ(texts.size(), 1u);
}

TEST_P(ManageArea, ViewOfAConfirmedBookingHasItsQRActionsAndCancelPreview) {
  bookings_->Cancel.Refund.Amount = 5000;
  bookings_->Cancel.Refund.As = "refund";
  const Managed m = svc_->Manage(ctx_, "sole", kToken);
  EXPECT_EQ(m.Link.ID, "link-1");
  EXPECT_EQ(m.QRPayload, "VELMORA:BK1");
  EXPECT_EQ(m.QRSVG, "<svg>VELMORA:BK1</svg>");
  EXPECT_TRUE(m.Allowed.Cancel);
  ASSERT_TRUE(m.CancelPreview);
  EXPECT_EQ(m.CancelPreview->Amount, 5000);
  // The preview is a cancellation asked for as a dry run, in the customer's name. Opening the page
  // must therefore leave the booking as it was.
  ASSERT_EQ(bookings_->Inputs.size(), 1u);
  EXPECT_TRUE(bookings_->Inputs[0].DryRun);
  EXPECT_EQ(bookings_->Actor.Type, "customer");
  EXPECT_EQ(bookings_->Actor.ID, "link-1");
  EXPECT_TRUE(m.Releases.empty());

  // A booking that still waits for its payment has neither a code to show at the entrance nor a
  // cancellation preview.
  bookings_->Detail.Booking.Status = "pending_payment";
  const Managed held = svc_->Manage(ctx_, "sole", kToken);
  EXPECT_EQ(held.QRPayload, "");
  EXPECT_EQ(held.QRSVG, "");
  EXPECT_FALSE(held.CancelPreview);
}

TEST_P(ManageArea, CancelSettlementIsCheckedAndMapped) {
  // An unknown settlement gives a field error and does not fall back to the policy.
  EXPECT_EQ(FieldsOf([&] { svc_->ManageCancel(ctx_, "sole", kToken, std::nullopt, {true, "", "cash"}); }),
            (std::vector<configerr::FieldError>{{"settlement", "Usa refund o credit."}}));
  // An empty settlement, refund and policy all reach the booking service as policy; asking for a
  // refund does not override the rules. The version and the reason are passed on as given.
  for (const char* s : {"", "refund", "policy"}) {
    svc_->ManageCancel(ctx_, "sole", kToken, 7, {true, "r", s});
    EXPECT_EQ(bookings_->Inputs.back().Settlement, "policy");
    EXPECT_EQ(bookings_->Inputs.back().ExpectedVersion, 7);
    EXPECT_EQ(bookings_->Inputs.back().Reason, "r");
  }
  // Credit is the one choice that reaches the booking service under its own name.
  svc_->ManageCancel(ctx_, "sole", kToken, std::nullopt, {true, "", "credit"});
  EXPECT_EQ(bookings_->Inputs.back().Settlement, "credit");
}

TEST_P(ManageArea, DryRunRefundStatusFollowsThePaymentsProvider) {
  bookings_->Cancel.Refund.Amount = 5000;
  bookings_->Cancel.Refund.As = "refund";
  Paid("manual", 10000);
  EXPECT_EQ(svc_->ManageCancel(ctx_, "sole", kToken, std::nullopt, {true, "", ""}).RefundStatus, "manual_due");
  // The manual payment stays in the list, so this booking has one of each kind. A single payment
  // through a provider is enough for provider_pending.
  Paid("stripe", 10000);
  const auto out = svc_->ManageCancel(ctx_, "sole", kToken, std::nullopt, {true, "", ""});
  EXPECT_EQ(out.RefundStatus, "provider_pending");
  EXPECT_FALSE(out.Result.Applied);
  EXPECT_FALSE(out.Managed);
  // Both calls were dry runs, so the booking must still be confirmed.
  EXPECT_EQ(bookings_->Detail.Booking.Status, "confirmed");
}

// The outcome depends on the amount, the form of the refund and what was set aside. Credit is
// recognised from the form or from a recorded credit payment. An amount of 2000 still due by hand
// gives manual_due even though a request was reserved as well.
TEST_P(ManageArea, AppliedRefundStatus) {
  store::Payment credit;
  credit.Method = "credit";
  credit.Amount = 5000;
  struct Case {
    const char* name;
    money::Cents amount;
    std::string as, settlement;
    std::optional<store::Payment> recorded;
    money::Cents due;
    std::vector<std::string> ids;
    const char* want;
  } cases[] = {
      {"nothing back", 0, "refund", "", std::nullopt, 0, {}, "none"},
      {"policy gives none", 5000, "none", "", std::nullopt, 0, {}, "none"},
      {"credit settlement", 5000, "credit", "credit", std::nullopt, 0, {}, "credited"},
      {"recorded as credit", 5000, "refund", "", credit, 0, {}, "credited"},
      {"refund due by hand", 5000, "refund", "", std::nullopt, 2000, {"r1"}, "manual_due"},
      {"nothing reserved", 5000, "refund", "", std::nullopt, 0, {}, "manual_due"},
      {"reserved, no sender", 5000, "refund", "", std::nullopt, 0, {"r1"}, "provider_pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has cancelled the shared booking, so it is put back, and the prepared answer
    // is cleared before the new one is filled in.
    bookings_->Detail.Booking.Status = "confirmed";
    bookings_->Cancel = {};
    bookings_->Cancel.Refund.Amount = c.amount;
    bookings_->Cancel.Refund.As = c.as;
    bookings_->Cancel.Recorded = c.recorded;
    bookings_->Cancel.RefundDue = c.due;
    bookings_->Cancel.RefundRequestIDs = c.ids;
    const auto out = svc_->ManageCancel(ctx_, "sole", kToken, std::nullopt, {false, "", c.settlement});
    // The service here has no refund sender. A reserved request with nothing due by hand therefore
    // stays at provider_pending and does not reach a final state.
    EXPECT_EQ(out.RefundStatus, c.want);
    ASSERT_TRUE(out.Managed);
    EXPECT_EQ(out.Managed->Booking.Booking.Status, "cancelled");
    EXPECT_FALSE(out.Managed->Allowed.Cancel);
  }
}

TEST_P(ManageArea, PayBalanceStartsOneProviderPaymentOfWhatIsDue) {
  auto& b = bookings_->Detail.Booking;
  b.PaidAmount = 4000;
  b.Locale = "de";
  const PayOutcome out = svc_->ManagePay(ctx_, "sole", kToken, "k1");
  EXPECT_EQ(out.RedirectURL, "https://pay.example/1");
  ASSERT_EQ(payments_->Started.size(), 1u);
  const auto& req = payments_->Started[0];
  EXPECT_EQ(req.Purpose, "balance");
  // 10000 - 4000 = 6000: the amount is worked out from the booking and not given by the caller.
  EXPECT_EQ(req.Amount, 6000);
  EXPECT_EQ(req.Locale, "de");
  // Built from the configured base URL, the slug and the booking id. The link's token is not part
  // of the address handed to the provider.
  EXPECT_EQ(req.ReturnURL, "https://spiaggia.example/b/sole/m?paid=1&booking=b1");

  // A second click while that attempt is open starts nothing; once it has lapsed, a new one.
  store::PaymentIntent open;
  open.Kind = "payment";
  open.Status = "pending";
  open.Amount = 6000;
  // Twenty minutes ahead, so the attempt may still be paid. A further start could make the
  // customer pay the 6000 twice.
  open.ExpiresAt = clock_->Now() + std::chrono::minutes(20);
  payments_->Latest = open;
  errors::ExpectIs([&] { svc_->ManagePay(ctx_, "sole", kToken, "k2"); }, ErrPaymentInProgress);
  EXPECT_EQ(payments_->Started.size(), 1u);
  // An attempt that expires exactly now counts as lapsed. The status is still pending, so the time
  // alone decides.
  payments_->Latest->ExpiresAt = clock_->Now();
  svc_->ManagePay(ctx_, "sole", kToken, "k3");
  // A failed attempt does not block a new one, even with no expiry time set.
  payments_->Latest->Status = "failed";
  payments_->Latest->ExpiresAt.reset();
  svc_->ManagePay(ctx_, "sole", kToken, "k4");
  // k1, k3 and k4 were started; k2 was refused.
  EXPECT_EQ(payments_->Started.size(), 3u);
}

TEST_P(ManageArea, PayBalanceRefusals) {
  auto& b = bookings_->Detail.Booking;
  b.PaidAmount = 4000;
  settings_->Online = false;
  errors::ExpectIs([&] { svc_->ManagePay(ctx_, "sole", kToken, ""); }, ErrOnlinePaymentUnavailable);
  // Online is still off from the step above, so this also fixes the order: the block on live
  // payments is reported before the general lack of online payment.
  settings_->LiveBlocked = true;
  errors::ExpectIs([&] { svc_->ManagePay(ctx_, "sole", kToken, ""); }, gateway::ErrTestModeRealBooking);
  settings_->Online = true;
  settings_->LiveBlocked = false;
  b.PaidAmount = 10000;
  errors::ExpectIs([&] { svc_->ManagePay(ctx_, "sole", kToken, ""); }, ErrNothingToPay);
  b.PaidAmount = 4000;
  // 6000 is due and online payment is on, so the status is what refuses the payment here.
  b.Status = "awaiting_approval";
  EXPECT_THROW(svc_->ManagePay(ctx_, "sole", kToken, ""), booking::TransitionError);
  EXPECT_TRUE(payments_->Started.empty());
}

TEST_P(ManageArea, LinkRequestsAreNormalisedCheckedAndLimited) {
  const auto ip = "203.0.113.9";
  // Blanks are trimmed, the e-mail is put in lower case and the code in upper case before anything
  // is sent.
  svc_->RequestLink(ctx_, "sole", "  Maria@Example.COM ", " bk1 ", ip);
  // The send runs on its own thread, so Requests may be read only after this wait.
  svc_->Wait();
  ASSERT_EQ(notifier_->Requests.size(), 1u);
  EXPECT_EQ(notifier_->Requests[0], (std::pair<std::string, std::string>{"maria@example.com", "BK1"}));

  // Both fields are wrong and both are reported, in the order of the form. The calls refused up to
  // the next accepted one do not use up the address's limit.
  EXPECT_EQ(FieldsOf([&] { svc_->RequestLink(ctx_, "sole", "maria.example.com", "", ip); }),
            (std::vector<configerr::FieldError>{{"email", "Indirizzo email non valido."},
                                                {"code", "Codice prenotazione non valido."}}));
  EXPECT_EQ(FieldsOf([&] { svc_->RequestLink(ctx_, "sole", "a@b.it", std::string(41, 'A'), ip); }),
            (std::vector<configerr::FieldError>{{"code", "Codice prenotazione non valido."}}));
  errors::ExpectIs([&] { svc_->RequestLink(ctx_, "nessuno", "a@b.it", "BK1", ip); },
                   online::ErrEstablishmentNotFound);

  // The same pair counts whatever its spelling: the fourth within the hour is refused.
  // Each send is awaited: with four in flight a further request is dropped, not queued.
  svc_->RequestLink(ctx_, "sole", "maria@example.com", "BK1", "198.51.100.1");
  svc_->Wait();
  svc_->RequestLink(ctx_, "sole", "MARIA@example.com", "bk1", "198.51.100.2");
  svc_->Wait();
  EXPECT_THROW(svc_->RequestLink(ctx_, "sole", "maria@example.com", "BK1", "198.51.100.3"), auth::RateLimitError);
  // One address: the sixth within 15 minutes is refused.
  for (int i = 0; i < 4; ++i) {
    // A new e-mail each time keeps the limit per pair out of play. With the very first request
    // these four make five from this address, so the next one is the sixth.
    svc_->RequestLink(ctx_, "sole", "x" + std::to_string(i) + "@b.it", "BK9", ip);
    svc_->Wait();
  }
  EXPECT_THROW(svc_->RequestLink(ctx_, "sole", "y@b.it", "BK9", ip), auth::RateLimitError);
  svc_->Wait();
  // Three for the first pair and four from the loop; the refused requests were not sent.
  EXPECT_EQ(notifier_->Requests.size(), 7u);
  // The addresses of one IPv6 network count as one.
  for (int i = 1; i <= 5; ++i) {
    svc_->RequestLink(ctx_, "sole", "v" + std::to_string(i) + "@b.it", "BK8", "2001:db8:5:6::" + std::to_string(i));
    svc_->Wait();
  }
  // The first four groups equal those of the five before, so this counts as the sixth from one
  // network although the address is new.
  EXPECT_THROW(svc_->RequestLink(ctx_, "sole", "w@b.it", "BK8", "2001:db8:5:6:ff::1"), auth::RateLimitError);
  // The fourth group differs, so this is another network with a count of its own. The same e-mail
  // and code pass now, so the refusal above was for the address.
  svc_->RequestLink(ctx_, "sole", "w@b.it", "BK8", "2001:db8:5:7::1");
  svc_->Wait();
  // 7 + 5 + 1 = 13, again without the refused ones.
  EXPECT_EQ(notifier_->Requests.size(), 13u);
}

TEST_P(ManageArea, TheServiceOutlivesItsLinkSends) {
  std::atomic<bool> sent = false;
  notifier_->Sending = [&] {
    // Long enough that the send is normally still running when the service is destroyed below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sent = true;
  };
  svc_->RequestLink(ctx_, "sole", "maria@example.com", "BK1", "203.0.113.9");
  // The fixture holds the last reference, so this destroys the service, and its destructor must
  // wait for the send. The hook writes to a local of this test, which a thread left running could
  // outlive.
  svc_.reset();
  EXPECT_TRUE(sent);
  EXPECT_EQ(notifier_->Requests.size(), 1u);
}

// Runs the ManageArea tests once for each dialect. The ManageActions and ManageRefundSummary tests
// are plain ones without a database and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, ManageArea, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::checkout
