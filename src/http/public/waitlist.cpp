// The public waitlist: joining from the booking site, and the page behind the personal link.
#include "domain/customer/normalize.h"
#include "domain/waitlist/service.h"
#include "http/middleware/idempotency.h"
#include "http/public/handlers.h"
#include "reqctx/reqctx.h"

namespace velmora::http::public_site {

// Zone name and offer are set only when they have a value, so an entry without either has no such
// key in its JSON. An offer without a spot label leaves that key out in the same way.
api::PublicWaitlistEntry publicWaitlistToAPI(const waitlist::PublicEntry& e) {
  api::PublicWaitlistEntry out;
  out.status = api::WaitlistEntryStatus(e.Item.Status);
  out.starts_on = e.Item.StartsOn;
  out.ends_on = e.Item.EndsOn;
  out.slots = api::Slots(e.Item.Slots);
  out.quantity = e.Item.Quantity;
  out.pack_name = e.PackName;
  if (!e.ZoneName.empty()) out.zone_name = e.ZoneName;
  if (e.ActiveOffer) {
    api::PublicWaitlistOffer o;
    o.status = api::WaitlistOfferStatus(e.ActiveOffer->Status);
    o.expires_at = e.ActiveOffer->ExpiresAt;
    if (!e.ActiveOffer->SpotLabel.empty()) o.spot_label = e.ActiveOffer->SpotLabel;
    out.offer = std::move(o);
  }
  return out;
}

void Handlers::JoinWaitlist(ResponseWriter& w, Request& r, std::string slug, api::JoinWaitlistParams) {
  // noStore comes first so that the early not-implemented answer is kept out of caches too.
  noStore(w);
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicWaitlistJoin body;
    if (!decode(w, r, body)) return;
    // The normalized form is what gets tested, but in.Email below takes the address as it was
    // typed.
    if (!customer::ValidEmail(customer::NormalizeEmail(body.customer.email))) {
      return problem::Write(w, &r, "bad_request", {problem::Detail(kBodyInvalid)});
    }
    waitlist::PublicJoinInput in;
    in.StartsOn = body.starts_on;
    in.EndsOn = body.ends_on;
    in.Slots = std::string(body.slots.Value());
    in.PackID = body.pack_id;
    in.ZoneID = body.zone_id.value_or("");
    // Optional fields left out of the body become "" or 0; a join without a quantity then reads
    // back as 1 on the personal link.
    in.Quantity = body.quantity.value_or(0);
    in.FirstName = body.customer.first_name;
    in.LastName = body.customer.last_name;
    in.Email = body.customer.email;
    in.Phone = body.customer.phone.value_or("");
    in.Locale = body.customer.locale.value_or("");
    in.AcceptTermsVersion = body.customer.accept_terms_version;
    in.IP = reqctx::From(r.ctx)->ClientIP;
    // Nothing about the result reaches the client: a new address and one already queued both get
    // 202 with an empty body, so the answer does not tell who is on the list.
    Waitlist->Join(r.ctx, slug, std::move(in));
    w.WriteHeader(202);
  });
}

void Handlers::GetPublicWaitlistEntry(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken) {
  noStore(w);
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] { writeJSON(w, 200, publicWaitlistToAPI(Waitlist->GetByToken(r.ctx, slug, waitlistToken))); });
}

void Handlers::LeaveWaitlist(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken) {
  noStore(w);
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    Waitlist->LeaveByToken(r.ctx, slug, waitlistToken);
    w.WriteHeader(204);
  });
}

void Handlers::AcceptWaitlistOffer(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken,
                                   api::AcceptWaitlistOfferParams) {
  noStore(w);
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    checkout::Session s;
    try {
      s = Waitlist->AcceptByToken(r.ctx, slug, waitlistToken);
    } catch (...) {
      // A service wired without a checkout ends here. Other exceptions are rethrown for run to
      // deal with, as in the other handlers.
      if (errors::Is(std::current_exception(), configerr::ErrNotImplemented)) return notImplemented(w, r);
      throw;
    }
    // The checkout token is shown once: a repeated request never gets it again.
    middleware::NoReplay(w);
    writeJSON(w, 201, sessionToAPI(s));
  });
}

void Handlers::DeclineWaitlistOffer(ResponseWriter& w, Request& r, std::string slug, std::string waitlistToken) {
  noStore(w);
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicWaitlistDeclineRequest body;
    // The body may be missing: leave is then false and the entry goes back to waiting. With true
    // the answer is 200 as well, showing the entry as removed.
    if (!decodeOptional(w, r, body)) return;
    writeJSON(w, 200,
              publicWaitlistToAPI(Waitlist->DeclineByToken(r.ctx, slug, waitlistToken, body.leave.value_or(false))));
  });
}

}  // namespace velmora::http::public_site
