// The customer's manage area behind a link: the booking's view and its cancellation.
#include "domain/booking/guest_part.h"
#include "domain/checkout/service.h"
#include "domain/credit/service.h"
#include "http/public/handlers.h"
#include "reqctx/reqctx.h"

namespace velmora::http::public_site {

namespace {

// An extra without a label still appears, with its id, its quantity and an empty name.
api::PublicBookingExtra extraToAPI(const store::BookingLineExtra& e, const checkout::Labels& labels) {
  const auto name = labels.Extras.find(e.ExtraID);
  return {e.ExtraID, name == labels.Extras.end() ? api::I18nText{} : name->second, e.Quantity};
}

api::RefundPreview previewToAPI(const booking::RefundPreview& p) {
  api::RefundPreview out;
  out.amount = p.Amount;
  // An empty kind is given as "refund" here, whereas the tier below leaves its own kind unset when
  // it is empty.
  out.as = api::RefundPreviewAs(p.As.empty() ? std::string("refund") : p.As);
  out.paid_amount = p.PaidAmount;
  out.refund_percent = static_cast<int>(p.RefundPercent);
  if (const auto& t = p.Tier) {
    api::PolicyCancellationTier tier;
    tier.until_days_before = static_cast<int>(t->UntilDaysBefore);
    tier.refund_percent = static_cast<int>(t->RefundPercent);
    if (!t->As.empty()) tier.as = api::PolicyCancellationTierAs(t->As);
    out.tier = std::move(tier);
  }
  return out;
}

bool statusIn(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

// Adds to a view that is already built. Without a service, or when the summary throws,
// credit_available stays as it was and the rest of the page is still answered.
void withCredit(const credit::Service* credits, Request& r, const checkout::Managed& m, api::ManageBooking& view) {
  if (!credits) return;
  try {
    view.credit_available =
        credits->Summary(r.ctx, m.Booking.Booking.EstablishmentID, m.Booking.Booking.CustomerID).Available;
  } catch (...) {
    // the booking shows without the credit it cannot read
  }
}

api::ManageRelease releaseToAPI(const store::SeasonRelease& r) {
  // Only whether the day was resold is passed on, not the id of the booking line that took it.
  return {r.CreditAmount, r.Date, r.ResoldBookingLineID.has_value(), api::Slot(r.Slot)};
}

// The quote may be null and supplies only the currency, which is then empty. The amounts come from
// the booking itself.
api::PublicBookingSummary manageSummaryToAPI(const booking::Detail& d, const checkout::Quote* quote,
                                             const checkout::Labels& labels) {
  const auto& b = d.Booking;
  api::PublicBookingSummary out;
  out.starts_on = b.StartsOn;
  out.ends_on = b.EndsOn;
  out.slots = api::Slots(b.Slots.String());
  out.formula = api::Formula(b.Formula);
  out.total = b.TotalAmount;
  // The guest's deposit, the partner's share beside it: the split as agreed, also once ended.
  const booking::Shares shares = booking::SharesOf(b);
  out.deposit_due = shares.Guest.Deposit;
  // Left unset when the partner has no share, so a zero is not shown as an amount.
  if (shares.Partner > 0) out.partner_amount = shares.Partner;
  out.paid = b.PaidAmount;
  out.balance_due = b.BalanceDue();
  out.currency = quote ? quote->Currency : "";
  // In any other status the summary carries no code. managedToAPI sets it again afterwards,
  // whatever the status.
  if (statusIn(b.Status, {"confirmed", "checked_in", "completed", "awaiting_approval", "cancelled"})) out.code = b.Code;
  for (const auto& l : d.Lines) {
    api::PublicBookingLine line;
    line.pack_id = l.PackID;
    const auto pack = labels.Packs.find(l.PackID);
    line.pack_name = pack == labels.Packs.end() ? api::I18nText{} : pack->second;
    line.quantity = l.Quantity;
    line.assignment = api::AssignmentStatus(l.AssignmentStatus);
    for (const auto& e : d.Extras) {
      // An extra without a line id equals no line here and is listed once, on the booking as a
      // whole, by the loop after this one.
      if (e.BookingLineID == l.ID) line.extras.push_back(extraToAPI(e, labels));
    }
    if (!l.ZoneID.empty()) {
      line.zone_id = l.ZoneID;
      const auto zone = labels.Zones.find(l.ZoneID);
      line.zone_name = zone == labels.Zones.end() ? api::I18nText{} : zone->second;
    }
    // Unlike pack and zone names, which fall back to an empty text, a spot without a known label
    // leaves the field unset.
    if (l.SpotID) {
      const auto label = d.SpotLabels.find(*l.SpotID);
      if (label != d.SpotLabels.end()) line.spot_label = label->second;
    }
    out.lines.push_back(std::move(line));
  }
  for (const auto& e : d.Extras) {
    if (!e.BookingLineID) out.extras.push_back(extraToAPI(e, labels));
  }
  return out;
}

api::ManageBooking managedToAPI(const checkout::Managed& m) {
  const auto& b = m.Booking.Booking;
  api::ManageBooking out;
  out.booking_id = b.ID;
  out.code = b.Code;
  out.status = api::BookingStatus(b.Status);
  out.is_season_pass = b.IsSeasonPass;
  out.version = b.Version;
  out.link_expires_at = m.Link.ExpiresAt;
  out.qr_payload = m.QRPayload;
  if (!m.QRSVG.empty()) out.qr_svg = m.QRSVG;
  out.summary = manageSummaryToAPI(m.Booking, &m.Quote, m.Labels);
  // Must follow the summary call, which assigns the whole object and may have left the code out.
  out.summary.code = b.Code;
  out.allowed.pay_balance = m.Allowed.PayBalance;
  out.allowed.modify = m.Allowed.Modify;
  out.allowed.cancel = m.Allowed.Cancel;
  out.allowed.release_days = m.Allowed.ReleaseDays;
  out.allowed.modify_until = m.Allowed.ModifyUntil;
  out.allowed.cancel_until_free = m.Allowed.CancelUntilFree;
  const auto& c = m.Booking.Customer;
  out.customer.first_name = c.FirstName;
  out.customer.last_name = c.LastName;
  // The check for empty text matters because MaskEmail gives "***" for it, which would look like a
  // stored address. The phone below is guarded for the same reason.
  if (c.Email && !c.Email->empty()) out.customer.email_masked = MaskEmail(*c.Email);
  if (c.Phone && !c.Phone->empty()) out.customer.phone_masked = maskPhone(*c.Phone);
  if (m.CancelPreview) out.cancellation_preview = previewToAPI(*m.CancelPreview);
  if (m.Refund) {
    api::ManageRefundStatus r;
    r.amount = m.Refund->Amount;
    r.status = api::RefundRequestStatus(m.Refund->Status);
    r.requested_at = m.Refund->RequestedAt;
    r.completed_at = m.Refund->CompletedAt;
    out.refund = std::move(r);
  }
  if (b.IsSeasonPass) {
    // A season pass with no releases gets an empty list; any other booking gets no list at all.
    out.releases.emplace();
    for (const auto& r : m.Releases) out.releases->push_back(releaseToAPI(r));
  }
  return out;
}

// The view is built from one Manage call, then credit and renewal are added to it. The version
// sent with the answer comes from that same read, so it belongs to the data shown.
void Handlers::GetManagedBooking(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    const checkout::Managed m = Checkout->Manage(r.ctx, slug, token);
    api::ManageBooking view = managedToAPI(m);
    withCredit(Credits.get(), r, m, view);
    attachRenewal(r, slug, token, view);
    writeVersioned(w, 200, m.Booking.Booking.Version, view);
  });
}

void Handlers::CancelManagedBooking(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                    api::CancelManagedBookingParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Read before the body, so a malformed version is reported first. Without a value,
    // ManageCancel receives no expected version.
    const auto expected = ParseIfMatch(params.IfMatch);
    api::ManageCancelRequest body;
    if (!decode(w, r, body)) return;
    checkout::CancelInput in;
    // A body without dry_run, such as {}, asks for a dry run; a client must send false explicitly
    // to have the cancellation carried out.
    in.DryRun = body.dry_run.value_or(true);
    in.Reason = body.reason.value_or("");
    in.Settlement = body.settlement ? body.settlement->Value() : "";
    const checkout::CancelOutcome out = Checkout->ManageCancel(r.ctx, slug, token, expected, in);
    api::ManageCancelResult res;
    res.applied = out.Result.Applied;
    res.refund = previewToAPI(out.Result.Refund);
    res.refund_status = api::ManageCancelResultRefundStatus(out.RefundStatus);
    // The booking is included only when the outcome carries one. It goes through managedToAPI
    // alone, so credit and renewal are not added as they are in GetManagedBooking.
    if (out.Managed) res.booking = managedToAPI(*out.Managed);
    writeJSON(w, 200, res);
  });
}

void Handlers::PayManagedBookingBalance(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                        api::PayManagedBookingBalanceParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // A missing idempotency key reaches the service as an empty string, the same as a blank one.
    writeJSON(w, 200, payToAPI(Checkout->ManagePay(r.ctx, slug, token, params.IdempotencyKey.value_or(""))));
  });
}

void Handlers::GetManagedBookingQr(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                   api::GetManagedBookingQrParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Only the exact value "png" selects the PNG; a missing format gives the SVG.
    const bool png = params.Format && params.Format->Value() == "png";
    const auto doc = Checkout->ManageDocument(r.ctx, slug, token, png ? "qr_png" : "qr_svg");
    // The true asks for "inline", so a browser can show the code in the page; the calendar file
    // below passes false and is offered as a download.
    writeDocument(w, doc.ContentType, true, doc.Filename, doc.Body);
  });
}

void Handlers::GetManagedBookingIcs(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    const auto doc = Checkout->ManageDocument(r.ctx, slug, token, "ics");
    writeDocument(w, doc.ContentType, false, doc.Filename, doc.Body);
  });
}

void Handlers::RequestManageLink(ResponseWriter& w, Request& r, std::string slug) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    api::ManageLinkRequest body;
    if (!decode(w, r, body)) return;
    const auto info = reqctx::From(r.ctx);
    // The client address comes from the request context; when the context holds no such data, an
    // empty string is passed.
    Checkout->RequestLink(r.ctx, slug, body.email, body.code, info ? info->ClientIP : std::string());
    // The answer is a bare 202: nothing RequestLink returns is read, so the caller is not told
    // whether the e-mail and code matched a booking.
    w.WriteHeader(202);
  });
}

}  // namespace velmora::http::public_site
