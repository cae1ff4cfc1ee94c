// The outbox sink "notify": which e-mails an event asks for, queued in one transaction with a
// dedupe key made from the event, and the forgetting of an anonymised customer's messages.
#include <algorithm>
#include <cstdlib>

#include "core/text.h"
#include "domain/event/records.h"
#include "domain/notify/internal.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/booking_status.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/notify_messages.h"

namespace velmora::notify {

namespace {

// Turns domain events into queued e-mails. Sink wraps the shared service in this adapter, which
// drops events it has no use for and passes the rest to HandleEvent. That resolves the
// establishment, then within one transaction either forgets an anonymised customer's messages or
// lets plan decide the e-mails and enqueuePlan fill in recipient, locale and payload. The Plan
// carries the booking data already loaded from one step to the next, and Wake runs only once the
// transaction is over.
class NotifySink : public ext::EventSink {
 public:
  explicit NotifySink(std::shared_ptr<const Service> s) : s_(std::move(s)) {}
  std::string Name() const override { return "notify"; }
  void Handle(const Context& ctx, const event::Event& e) override {
    // Everything later is scoped to an establishment, so an event without one has nowhere to look
    // for settings or bookings.
    if (e.EstablishmentID.empty()) return;
    if (std::ranges::find(kHandledEventTypes, e.Type) == std::end(kHandledEventTypes)) return;
    s_->HandleEvent(ctx, e);
  }

 private:
  std::shared_ptr<const Service> s_;
};

// The event data as the family's record; nullopt when it is not JSON of that shape.
template <class T>
std::optional<T> readData(const event::Event& e) {
  // Both the parse and the conversion to T can throw. Valid JSON of the wrong shape, such as a
  // bare string, ends as nullopt too, so callers plan nothing instead of failing the event.
  try {
    return nlohmann::json::parse(e.Data).get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Payment amounts arrive signed, while the e-mails state a plain sum: -2500 becomes 2500, and a
// credit of 1425 stays 1425.
std::int64_t absolute(std::int64_t v) { return v < 0 ? -v : v; }

}  // namespace

bool isManagerKind(std::string_view kind) {
  return std::ranges::find(kManagerKinds, kind) != std::end(kManagerKinds);
}

std::shared_ptr<ext::EventSink> Sink(std::shared_ptr<const Service> s) {
  return std::make_shared<NotifySink>(std::move(s));
}

// The scope is resolved before the transaction opens; settings, plan and queue rows then share the
// one tx, so the e-mails of an event are queued together.
void Service::HandleEvent(const Context& ctx, const event::Event& e) const {
  const auto found = errors::Prefixed("notify: sink", [&] {
    return store::IfFound([&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, e.EstablishmentID); });
  });
  // An establishment that no longer exists ends the event quietly; other store errors leave with
  // the prefix.
  if (!found) return;
  const store::EstablishmentScope& scope = *found;
  // Carries the outcome out of the lambda, because Wake has to wait until RunInTx has returned. It
  // says that items were planned, not that rows were written: enqueuePlan may still skip them.
  bool planned_any = false;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // Handled before the settings are read, so no e-mail switch can hold back the forgetting.
    if (e.Type == "customer.anonymized") {
      auto c = readData<event::CustomerChange>(e);
      if (!c || c->CustomerID.empty()) return;
      store::ForgetCustomerMessages(ctx, tx, scope, c->CustomerID, deps_.Clock->Now());
      return;
    }
    const auto cfg = emailConfig(ctx, tx, scope);
    auto p = plan(ctx, tx, scope, cfg, e);
    if (p.Items.empty()) return;
    planned_any = true;
    enqueuePlan(ctx, tx, scope, cfg, e, p);
  });
  if (planned_any) Wake();
}

// Decides what to send and only reads from the store. Each branch picks the record type that fits
// the event's family; a record that is unreadable or lacks a required id returns an empty plan, on
// which HandleEvent stops.
notify::Plan Service::plan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const EmailConfig& cfg, const event::Event& e) const {
  notify::Plan out;
  const auto& to_customer = cfg.ToCustomer;
  const auto& to_staff = cfg.ToManager;
  auto add = [&](std::string kind, bool manager, std::optional<nlohmann::json> payload = std::nullopt) {
    out.Items.push_back({std::move(kind), manager, std::move(payload)});
  };

  if (e.Type.starts_with("booking.")) {
    auto b = readData<event::BookingChange>(e);
    if (!b || b->BookingID.empty()) return {};
    out.BookingID = b->BookingID;
    if (e.Type == "booking.confirmed") {
      if (to_customer.Confirmation) {
        // Called here for the fingerprint and for its side effect: it also puts the loaded
        // booking, customer and establishment into out for enqueuePlan.
        auto [changed, fingerprint] = customerVisibleChange(ctx, q, scope, b->BookingID, out);
        (void)changed;  // a confirmation goes out whatever the last e-mail showed
        // The fingerprint is stored with the message, so that a later booking.modified has
        // something to compare against.
        add("booking_confirmed", false, nlohmann::json{{"fingerprint", fingerprint}});
      }
      if (b->Channel == "online" && to_staff.NewOnlineBooking) add("manager_new_booking", true);
    } else if (e.Type == "booking.modified") {
      // The status tested is the one the event carries, not the one now in the store. A
      // modification reported as pending_payment sends nothing, whatever has changed.
      if (to_customer.Confirmation && store::BookingStatus(b->Status).IsConfirmedOrCheckedIn()) {
        auto [changed, fingerprint] = customerVisibleChange(ctx, q, scope, b->BookingID, out);
        if (changed) add("booking_modified", false, nlohmann::json{{"fingerprint", fingerprint}});
      }
    } else if (e.Type == "booking.cancelled") {
      // The event does not tell whether the booking was ever confirmed, so ConfirmedAt comes from
      // the store. A booking that is gone plans nothing.
      const auto bk = errors::Prefixed(
          "notify: sink", [&] { return store::IfFound([&] { return store::GetBooking(ctx, q, scope, b->BookingID); }); });
      if (!bk) return {};
      // Cancelling a booking that went from held to cancelled without a confirmation sends no
      // e-mail. One that was awaiting approval does, even without ConfirmedAt.
      if ((bk->ConfirmedAt || b->PreviousStatus == "awaiting_approval") && to_customer.Cancellation) {
        add("booking_cancelled", false);
      }
    } else if (e.Type == "booking.rejected") {
      // A rejection follows the cancellation switch, while the approval notice to the customer
      // below follows the confirmation switch.
      if (to_customer.Cancellation) add("booking_rejected", false);
    } else if (e.Type == "booking.approval_requested") {
      if (to_customer.Confirmation) add("booking_approval_pending", false);
      if (to_staff.ApprovalRequested) add("manager_approval_requested", true);
    }
  } else if (e.Type.starts_with("payment.")) {
    auto pm = readData<event::PaymentChange>(e);
    if (!pm || pm->BookingID.empty()) return {};
    out.BookingID = pm->BookingID;
    const nlohmann::json payload{{"amount", absolute(pm->Amount)}, {"payment_id", pm->PaymentID}};
    if (e.Type == "payment.refunded" && to_customer.Refund) {
      // A refund settled as credit stays with the establishment: the e-mail must not promise the card.
      auto refund = payload;
      refund["settlement"] = pm->Method == "credit" ? "credit" : "refund";
      // Cash at the desk and a bank transfer come back otherwise than a card: the e-mail says how.
      refund["method"] = pm->Method;
      add("refund_issued", false, std::move(refund));
    }
    // Failures of manual payments are not reported to the staff.
    if (e.Type == "payment.failed" && to_staff.PaymentFailed && pm->Provider != "manual") {
      add("manager_payment_failed", true, payload);
    }
  } else if (e.Type == "message.failed") {
    auto m = readData<event::MessageChange>(e);
    if (!m) return {};
    // Unlike in the other families the booking may be empty here; enqueuePlan then looks up no
    // recipient, and the staff e-mail still goes out.
    out.BookingID = m->BookingID;
    // No e-mail about a staff e-mail that failed: it would go to the same address.
    if (!isManagerKind(m->Template) && to_staff.WebhookError) {
      add("manager_delivery_failed", true,
          nlohmann::json{{"failed_template", m->Template}, {"attempts", m->Attempts}, {"failed_message_id", m->MessageID}});
    }
  }
  return out;
}

// Compares what the customer would see now with what the last confirmation or modification showed.
// Returns whether they differ and the current fingerprint, and fills seen with the loaded records.
std::pair<bool, std::string> Service::customerVisibleChange(const Context& ctx, store::Querier& q,
                                                            const store::EstablishmentScope& scope,
                                                            std::string_view booking_id, notify::Plan& seen) const {
  bookingData d;
  try {
    d = loadBooking(ctx, q, scope, booking_id, MoneyBack::Skipped);
  } catch (...) {
    const auto e = std::current_exception();
    // A booking that cannot be loaded counts as unchanged, with an empty fingerprint and seen left
    // as it was.
    if (errors::Is(e, store::ErrNotFound) || errors::Is(e, ErrBooking)) return {false, ""};
    throw;
  }
  // Must come before the moves below, which empty d.
  auto fingerprint = bookingFingerprint(d);
  seen.Est = std::move(d.Est);
  seen.Booking = std::move(d.Booking);
  seen.Customer = std::move(d.Customer);
  const auto last = errors::Prefixed("notify: sink", [&] {
    return store::IfFound([&] {
      return store::LatestBookingMessage(ctx, q, scope, booking_id, {"booking_confirmed", "booking_modified"});
    });
  });
  // With no earlier e-mail to compare with, the customer has seen nothing yet, so any state counts
  // as changed.
  if (!last) return {true, fingerprint};
  // an unreadable payload counts as no fingerprint
  const auto before = internal::payloadText(internal::payloadOf(*last), "fingerprint");
  return {before != fingerprint, fingerprint};
}

void Service::enqueuePlan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          const EmailConfig& cfg, const event::Event& e, const notify::Plan& p) const {
  std::optional<BookingRecipient> r;
  // Set when customerVisibleChange has loaded the records, which saves a second lookup. The
  // customer is dropped here if canReceive refuses, and customer items are then skipped below.
  if (p.Booking) {
    r = BookingRecipient{*p.Booking, canReceive(p.Customer) ? p.Customer : std::nullopt};
  } else if (!p.BookingID.empty()) {
    try {
      r = bookingRecipient(ctx, q, scope, p.BookingID);
    } catch (...) {
      // Gives up the whole plan, staff items included.
      if (errors::Is(std::current_exception(), ErrBooking)) return;
      throw;
    }
  }
  std::optional<store::Establishment> est = p.Est;
  // Loads the establishment on first use and at most once, and not at all if the plan brought it
  // along or no staff item needs it.
  auto establishment = [&]() -> const store::Establishment& {
    if (!est) {
      errors::Prefixed("notify: sink", [&] { est = store::GetEstablishment(ctx, q, scope); });
    }
    return *est;
  };
  for (const auto& item : p.Items) {
    notify::Enqueue req;
    req.Template = item.Template;
    req.BookingID = p.BookingID;
    // The same event handed over twice gives the same key, while the template keeps its e-mails
    // apart: booking.confirmed:evt_1:booking_confirmed and
    // booking.confirmed:evt_1:manager_new_booking.
    req.DedupeKey = e.Type + ":" + e.ID + ":" + item.Template;
    nlohmann::json payload = item.Payload ? *item.Payload : nlohmann::json::object();
    payload["event_id"] = e.ID;
    req.Payload = std::move(payload);
    if (item.Manager) {
      req.Recipient = cfg.Manager;
      // A blank manager address falls back to the establishment's contact address. If that is
      // blank too, only this item is skipped.
      if (TrimSpace(req.Recipient).empty()) req.Recipient = establishment().ContactEmail;
      if (TrimSpace(req.Recipient).empty()) continue;
      req.Locale = establishment().DefaultLocale;
    } else {
      if (!r || !r->Customer) continue;
      req.Recipient = r->Customer->Email.value_or("");
      req.CustomerID = r->Customer->ID;
      req.Locale = bookingLocale(r->Booking, r->Customer);
    }
    try {
      enqueue(ctx, q, scope, req);
    } catch (...) {
      // An unusable address skips this e-mail only.
      if (errors::Is(std::current_exception(), ErrRecipient)) continue;
      throw;
    }
  }
}

}  // namespace velmora::notify
