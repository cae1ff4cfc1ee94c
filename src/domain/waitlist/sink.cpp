/*
 * Turns events about freed places into waitlist offers and expires offers whose time has run out.
 * Handle maps the event type to a cause, resolves the establishment, reads its settings and
 * derives a date range, then hands these to match, which tries the queue entry by entry. A
 * customer's anonymisation takes its own branch, ahead of the settings check. ExpireDue is the
 * timed counterpart, started by the job that Jobs returns. Both loops collect failures and throw
 * them joined at the end, so that one bad entry or offer does not stop the rest.
 */
#include <chrono>
#include <map>

#include "domain/availability/availability.h"
#include "domain/waitlist/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"

namespace velmora::waitlist {

using namespace std::chrono_literals;

namespace {

// The views point at string literals, so they outlive the argument. An empty result means that the
// event frees no places, and Handle drops it unless it is an anonymisation.
std::string_view causeOf(std::string_view type) {
  if (type == "hold.released" || type == "booking.expired") return "expiry";
  if (type == "booking.cancelled") return "cancellation";
  if (type == "allocation.released" || type == "season.day_released") return "release";
  return {};
}

// A missing key and a value that is not a string both give an empty string, so callers have one
// case to test.
std::string text(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The refusals a candidate meets when the freed places went to someone earlier in the queue.
bool expectedRefusal(const std::exception_ptr& e) {
  return isConflict(e) || errors::Is(e, configerr::ErrConfigConflict) || errors::Is(e, configerr::ErrValidationFailed);
}

}  // namespace

// Gives the smallest range that covers the readable days, whatever their order, gaps included: 10
// July and 3 July give 3 to 10 July. The stay's two ends count only when no listed day could be
// read, and then both must parse.
std::optional<std::pair<Date, Date>> freedRange(const nlohmann::json& data) {
  std::optional<Date> first, last;
  if (auto it = data.find("dates"); it != data.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      const auto day = Date::TryParse(v.get<std::string>());
      if (!day) continue;
      if (!first || *day < *first) first = day;
      if (!last || *last < *day) last = day;
    }
  }
  // The first readable day fills both ends, so last is set whenever first is.
  if (first) return std::pair{*first, *last};
  const auto from = Date::TryParse(text(data, "starts_on"));
  const auto to = Date::TryParse(text(data, "ends_on"));
  if (from && to) return std::pair{*from, *to};
  return std::nullopt;
}

std::string Service::Name() const { return "waitlist"; }

void Service::Handle(const Context& ctx, const ext::Event& e) {
  const bool anonymized = e.Type == "customer.anonymized";
  const auto cause = causeOf(e.Type);
  // Other event types leave before their payload is parsed, so a malformed body in one of them
  // raises nothing.
  if (!anonymized && cause.empty()) return;
  nlohmann::json data = nlohmann::json::object();
  // Without a payload the empty object stays, and the lookups below simply find nothing.
  if (!e.Data.empty()) {
    data = errors::Prefixed("waitlist: decode " + e.Type, [&] { return nlohmann::json::parse(e.Data); });
    if (!data.is_object()) throw errors::Error("waitlist: decode " + e.Type + ": not an object");
  }
  const auto found = errors::Prefixed("waitlist", [&] {
    return store::IfFound([&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, e.EstablishmentID); });
  });
  // An event for an establishment that is not found is dropped without an error.
  if (!found) return;
  const auto& scope = *found;
  // Must stay ahead of the settings check: a customer's data is wiped even where the waitlist or
  // its automatic offers are switched off.
  if (anonymized) {
    forgetCustomer(ctx, scope, text(data, "customer_id"));
    return;
  }
  const auto s = settings(ctx, *deps_.DB, scope);
  if (!s.Enabled || !s.AutoOffer) return;
  const auto range = freedRange(data);
  if (!range) return;
  std::string skip;
  // The released hold may have belonged to a waitlist offer. Its entry is then passed over, so the
  // place goes to the next in the queue instead of straight back to the entry that just had it.
  if (e.Type == "hold.released") {
    if (const auto hold = text(data, "hold_id"); !hold.empty()) {
      const auto offer = errors::Prefixed("waitlist", [&] {
        return store::IfFound([&] { return store::GetWaitlistOfferByHold(ctx, *deps_.DB, scope, hold); });
      });
      if (offer) skip = offer->EntryID;
    }
  }
  std::vector<std::string> spots;
  if (auto it = data.find("spot_ids"); it != data.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) spots.push_back(v.get<std::string>());
    }
  }
  match(ctx, scope, cause, range->first, range->second, spots, skip, std::chrono::minutes(s.OfferHoldMinutes));
}

int Service::match(const Context& ctx, const store::EstablishmentScope& scope, std::string_view cause, Date first,
                   Date last, const std::vector<std::string>& freed_spots, std::string_view skip_entry,
                   std::chrono::seconds hold) const {
  const Date day = today(ctx, *deps_.DB, scope);
  // The skipped entry is filtered out after this query, so it still takes up one of the
  // kSinkCandidates places.
  std::vector<store::WaitlistEntry> candidates = errors::Prefixed("waitlist: candidates", [&] {
    return store::WaitlistCandidates(ctx, *deps_.DB, scope, first, last, day, kSinkCandidates);
  });
  int offers = 0;
  std::vector<std::exception_ptr> failures;
  const offerRequest req{"", std::string(cause), freed_spots, audit::SystemActor()};
  for (const auto& c : candidates) {
    if (c.ID == skip_entry) continue;
    try {
      offerEntry(ctx, scope, c, hold, req);
      ++offers;
    } catch (...) {
      // A refusal is normal once the places have gone to an earlier entry, so the loop moves on.
      // Other errors are kept with the entry's ID and thrown after the loop.
      const auto err = std::current_exception();
      if (!expectedRefusal(err)) failures.push_back(std::make_exception_ptr(errors::Prefix("entry " + c.ID, err)));
    }
    // Checked after each attempt, so a cancelled context ends the loop, and its error joins those
    // already collected.
    if (ctx.Done()) {
      failures.push_back(ctx.Err());
      break;
    }
  }
  // Logged before the throw below, so the offers that were made show up even when other entries
  // failed.
  if (offers > 0) {
    deps_.Log->Info("waitlist offers created",
                    {{"establishment_id", scope.ID()}, {"offers", offers}, {"cause", std::string(cause)}});
  }
  if (!failures.empty()) throw errors::Join(std::move(failures));
  return offers;
}

void Service::forgetCustomer(const Context& ctx, const store::EstablishmentScope& scope,
                             std::string_view customer_id) const {
  if (customer_id.empty()) return;
  // Removal and wiping share one transaction, so a failure in either undoes both. The open entries
  // are removed before the customer's data is wiped.
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    std::vector<store::WaitlistEntry> open = errors::Prefixed(
        "waitlist: forget", [&] { return store::CustomerWaitlistEntries(ctx, tx, scope, customer_id); });
    for (auto& e : open) remove(ctx, tx, scope, std::move(e), audit::SystemActor(), "anonymized");
    errors::Prefixed("waitlist: forget",
                     [&] { store::WipeCustomerWaitlist(ctx, tx, scope, customer_id, deps_.Clock->Now()); });
  });
}

// Works in two passes, first the due offers, up to kDuePerRun of them, then the entries whose stay
// has ended. The result adds both counts.
int Service::ExpireDue(const Context& ctx) const {
  const Instant at = deps_.Clock->Now();
  std::vector<store::DueWaitlistOffer> due =
      errors::Prefixed("waitlist: expire", [&] { return store::DueWaitlistOffers(ctx, *deps_.DB, at, kDuePerRun); });
  // Shared by both passes, so each establishment's scope is loaded once. scopeOf hands out
  // references into the map, which std::map keeps valid while more scopes are added.
  std::map<std::string, store::EstablishmentScope> scopes;
  auto scopeOf = [&](const std::string& id) -> const store::EstablishmentScope& {
    auto it = scopes.find(id);
    if (it != scopes.end()) return it->second;
    return errors::Prefixed("waitlist: expire", [&]() -> const store::EstablishmentScope& {
      return scopes.emplace(id, store::SystemEstablishmentScope(ctx, *deps_.DB, id)).first->second;
    });
  };
  int count = 0;
  std::vector<std::exception_ptr> failures;
  for (const auto& o : due) {
    // Stands outside the try, so cancellation ends the run instead of being recorded as this
    // offer's failure.
    ctx.Check();
    try {
      const auto& scope = scopeOf(o.EstablishmentID);
      const Date day = today(ctx, *deps_.DB, scope);
      bool closed = false;
      store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
        // Read again inside the transaction, because the offer may have been accepted or revoked
        // since the due list was fetched. One that is no longer pending is left alone and not
        // counted.
        store::WaitlistOffer row =
            errors::Prefixed("waitlist: expire", [&] { return store::GetWaitlistOffer(ctx, tx, scope, o.ID); });
        if (row.Status != "pending") return;
        closeOffer(ctx, tx, scope, row, "expired", audit::SystemActor());
        reopenEntry(ctx, tx, scope, row.EntryID, day);
        closed = true;
      });
      // Counted after the transaction returns, so a closing that was rolled back does not add to
      // the total.
      if (closed) ++count;
    } catch (...) {
      const auto err = std::current_exception();
      if (errors::Is(err, ErrOfferExpired)) continue;
      // One offer that keeps failing must not hold up every later expiry: it is logged and
      // passed by, and the run reports it at the end.
      deps_.Log->Error("waitlist: offer expiry failed", {{"offer_id", o.ID}, {"error", errors::Text(err)}});
      failures.push_back(std::make_exception_ptr(errors::Prefix("offer " + o.ID, err)));
    }
  }
  std::vector<std::string> establishments =
      errors::Prefixed("waitlist: expire", [&] { return store::EstablishmentsWithWaitlist(ctx, *deps_.DB); });
  for (const auto& id : establishments) {
    errors::Prefixed("waitlist: expire", [&] {
      const auto& scope = scopeOf(id);
      const Date day = today(ctx, *deps_.DB, scope);
      count +=
          static_cast<int>(store::ExpireEndedWaitlistEntries(ctx, *deps_.DB, scope, day, deps_.Clock->Now()).size());
    });
  }
  // Thrown after both passes, so a failing offer does not keep ended entries from expiring.
  if (!failures.empty()) {
    throw errors::Prefix("waitlist: expire", std::make_exception_ptr(errors::Join(std::move(failures))));
  }
  return count;
}

std::vector<jobs::Job> Service::Jobs() const {
  // The job captures this, so the service must outlive it.
  return {jobs::Job{"waitlist.expire", 60s, true, 120s, nullptr, [this](const Context& ctx) { ExpireDue(ctx); }}};
}

}  // namespace velmora::waitlist
