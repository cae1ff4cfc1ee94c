#pragma once
// The manage area over stand-in bookings and manage links: booking "b1" (code "BK1", confirmed,
// first day 2026-07-20, 100 euro paid) behind the link "link-1" of establishment "sole".
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "domain/checkout/fixture_testing.h"
#include "store/errors.h"

namespace velmora::checkout::testing {

// A one-day booking: the last day equals the first. The amounts are left alone, so a test that
// needs something due has to set the total and the paid amount itself.
inline store::Booking B(std::string status, std::string_view first, bool pass = false) {
  store::Booking b;
  b.ID = "b1";
  b.Code = "BK1";
  b.Status = std::move(status);
  b.StartsOn = D(first);
  b.EndsOn = b.StartsOn;
  b.IsSeasonPass = pass;
  b.Slots = calendar::Slots("FULL");
  b.Formula = pass ? "season" : "day";
  return b;
}

// Keeps links by their token and records the link requests instead of sending them.
class FakeNotifier : public Notifier {
 public:
  std::string ICS(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view,
                  std::string_view) const override {
    return "BEGIN:VCALENDAR";
  }
  MagicLink IssueMagicLink(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view,
                           std::optional<std::string>) const override {
    return {};
  }
  QRImage QR(std::string_view text, std::string_view format) const override {
    // Wraps the text unchanged, so a test can read the payload back from the image. The format
    // changes the content type alone; a png still has this body.
    return {"<svg>" + std::string(text) + "</svg>", format == "png" ? "image/png" : "image/svg+xml"};
  }
  void RequestLink(const Context&, const store::EstablishmentScope&, std::string_view email,
                   std::string_view code) const override {
    // Called before the lock is taken, so a slow hook does not hold up a test that wants the
    // mutex.
    if (Sending) Sending();
    std::lock_guard lock(mu);
    Requests.emplace_back(email, code);
  }
  MagicLinkToken ResolveMagicLink(const Context&, store::Querier&, const store::EstablishmentScope&,
                                  std::string_view token) const override {
    // Hands back the stored link without looking at expiry, revocation or establishment. Those
    // checks are the service's, and the tests can see whether it makes them.
    auto it = Links.find(std::string(token));
    if (it == Links.end()) throw store::ErrNotFound;
    return it->second;
  }
  std::map<std::string, MagicLinkToken> Links;
  std::function<void()> Sending;  // runs on the send's own thread
  // Guards Requests, which is filled on the sending thread. The tests read it without the lock, so
  // they must wait for the sends first.
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::string>> Requests;  // e-mail, code
};

// Holds one booking. A real cancellation changes it in place, and the refund part of the answer is
// whatever the test put in Cancel.
class FakeBookings : public Bookings {
 public:
  // Marked noreturn so that methods with a result may end in this call without a return statement.
  [[noreturn]] static void no() { throw std::logic_error("not used here"); }
  void Abandon(const Context&, store::Tx&, const audit::Actor&, const store::EstablishmentScope&,
               std::string_view) const override {
    no();
  }
  booking::Detail AttachCustomer(const Context&, store::Tx&, const audit::Actor&, const store::EstablishmentScope&,
                                 std::string_view, booking::OnlineCustomerInput) const override {
    no();
  }
  booking::CancelResult CancelAsCustomer(const Context&, const audit::Actor& actor, const store::EstablishmentScope&,
                                         std::string_view, const booking::CancelInput& in) const override {
    Actor = actor;
    Inputs.push_back(in);
    // A real cancellation shows in the next DetailIn, so the refreshed view reads cancelled. A dry
    // run leaves the booking alone. A test that cancels repeatedly must put the status back.
    if (!in.DryRun) Detail.Booking.Status = "cancelled";
    auto r = Cancel;
    // Applied follows the request and overrides the value in Cancel; the other fields pass through
    // as prepared.
    r.Applied = !in.DryRun;
    return r;
  }
  booking::Detail ConfirmWithoutPayment(const Context&, store::Tx&, const audit::Actor&,
                                        const store::EstablishmentScope&, std::string_view) const override {
    no();
  }
  booking::Detail CreateOnline(const Context&, store::Tx&, const audit::Actor&, const store::EstablishmentScope&,
                               booking::CreateInput) const override {
    no();
  }
  booking::Detail DetailIn(const Context&, store::Querier&, const store::EstablishmentScope&,
                           std::string_view id) const override {
    // A link to another booking id fails here the way a missing booking does.
    if (id != Detail.Booking.ID) throw booking::ErrBookingNotFound;
    return Detail;
  }
  booking::ChangeResult ModifyAsCustomer(const Context&, const audit::Actor&, const store::EstablishmentScope&,
                                         std::string_view, std::optional<std::int64_t>,
                                         const booking::PatchInput&) const override {
    no();
  }
  booking::Detail StartPayment(const Context&, store::Tx&, const audit::Actor&, const store::EstablishmentScope&,
                               std::string_view, Instant) const override {
    no();
  }
  mutable booking::Detail Detail;
  booking::CancelResult Cancel;
  mutable audit::Actor Actor;
  mutable std::vector<booking::CancelInput> Inputs;
};

// The online settings with the payment flags the test sets.
class FlaggedSettings : public Settings {
 public:
  explicit FlaggedSettings(std::shared_ptr<const Settings> inner) : inner_(std::move(inner)) {}
  std::optional<online::TermsVersion> CurrentTerms(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope) const override {
    return inner_->CurrentTerms(ctx, q, scope);
  }
  PublicEstablishment ResolvePublic(const Context& ctx, std::string_view slug) const override {
    // The inner settings resolve the slug first, so an unknown establishment still fails there.
    // The flags are laid over the result on each call, so a test may flip them between two calls.
    auto pe = inner_->ResolvePublic(ctx, slug);
    pe.Online = Online;
    pe.LivePaymentsBlocked = LiveBlocked;
    return pe;
  }
  bool Online = true;
  bool LiveBlocked = false;

 private:
  std::shared_ptr<const Settings> inner_;
};

// Starts provider payments on a page named by the attempt; the latest intent is the test's.
class FakePayments : public Payments {
 public:
  store::PaymentIntent LatestForBooking(const Context&, store::Querier&, const store::EstablishmentScope&,
                                        std::string_view) const override {
    // With no intent set this fails as for a booking that was never paid online.
    if (!Latest) throw store::ErrNotFound;
    return *Latest;
  }
  store::PaymentIntent RefundViaProvider(const Context&, const store::EstablishmentScope&,
                                         gateway::RefundRequest) const override {
    throw std::logic_error("not used here");
  }
  gateway::StartResult Start(const Context&, store::Querier&, const store::EstablishmentScope&,
                             gateway::StartRequest req) const override {
    // A hook that throws leaves Started as it was.
    if (OnStart) OnStart();
    Started.push_back(req);
    gateway::StartResult r;
    r.Mode = "redirect";
    // Numbered after the attempt is stored, so the first page ends in 1. Latest is not updated, so
    // a test that wants an open attempt has to set it.
    r.RedirectURL = "https://pay.example/" + std::to_string(Started.size());
    r.Amount = req.Amount;
    return r;
  }
  std::optional<store::PaymentIntent> Latest;
  std::function<void()> OnStart;  // runs before the start is recorded
  mutable std::vector<gateway::StartRequest> Started;
};

// The shape of a valid token: 26 + 10 + 7 = 43 characters. A test that wants a lookup to fail, and
// not the shape check, needs this length too.
inline constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

// Starts from a confirmed booking paid in full. The service has neither a pass service nor a
// refund sender, so a test that needs one adds it.
class ManageArea : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (IsSkipped()) return;
    notifier_ = std::make_shared<FakeNotifier>();
    payments_ = std::make_shared<FakePayments>();
    settings_ = std::make_shared<FlaggedSettings>(SettingsFrom(online_));
    bookings_ = std::make_shared<FakeBookings>();
    bookings_->Detail.Booking = B("confirmed", "2026-07-20");
    bookings_->Detail.Booking.ID = "b1";
    // The total equals the paid amount, so nothing is due until a test lowers PaidAmount.
    bookings_->Detail.Booking.TotalAmount = 10000;
    bookings_->Detail.Booking.PaidAmount = 10000;
    notifier_->Links[std::string(kToken)] = Link(est());
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Settings = settings_;
    d.Inventory = inventory_;
    d.Bookings = bookings_;
    d.Payments = payments_;
    d.BaseURL = "https://spiaggia.example";
    d.Notifier = notifier_;
    svc_ = std::make_shared<Service>(std::move(d));
  }

  // Valid for 24 hours by the test clock. The establishment is a parameter so that a test can make
  // a link that belongs elsewhere.
  MagicLinkToken Link(std::string establishment) {
    MagicLinkToken l;
    l.ID = "link-1";
    l.EstablishmentID = std::move(establishment);
    l.BookingID = "b1";
    l.ExpiresAt = clock_->Now() + std::chrono::hours(24);
    return l;
  }

  // Adds a successful incoming payment to the detail and leaves the booking's PaidAmount as it is.
  // Repeated calls add up, so a booking can have payments from several providers.
  void Paid(std::string provider, money::Cents amount) {
    store::Payment p;
    p.Direction = "in";
    p.Status = "succeeded";
    p.Provider = std::move(provider);
    p.Amount = amount;
    bookings_->Detail.Payments.push_back(p);
  }

  std::shared_ptr<FakeNotifier> notifier_;
  std::shared_ptr<FakePayments> payments_;
  std::shared_ptr<FlaggedSettings> settings_;
  std::shared_ptr<FakeBookings> bookings_;
  std::shared_ptr<Service> svc_;
};

}  // namespace velmora::checkout::testing
