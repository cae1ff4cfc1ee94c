// Find-a-spot from the desk: ranked placements for a stay, priced for a pack; and the automatic
// assignment of waiting lines.
#include "http/admin/findspot.h"

#include "domain/booking/service.h"
#include "domain/findspot/service.h"
#include "http/admin/bookings.h"
#include "http/admin/breakdown.h"
#include "http/admin/operations_handlers.h"

namespace velmora::http::admin {

namespace {

// Only absent fields get a default here: one spot, no change of spot, ten proposals. A 0 sent by
// the client is passed on as 0 and left to the search service.
findspot::Query QueryFromAPI(const api::FindSpotRequest& b) {
  findspot::Query q;
  q.StartsOn = b.starts_on;
  q.EndsOn = b.ends_on;
  q.Slots = calendar::Slots(b.slots.Value());
  if (b.formula) q.Formula = std::string(b.formula->Value());
  q.Count = b.count.value_or(1);
  q.ZoneIDs = b.zone_ids.value_or(std::vector<std::string>{});
  q.PackID = b.pack_id;
  if (b.spot_kinds) q.SpotKinds = Texts(*b.spot_kinds);
  q.Attributes = b.attributes.value_or(std::vector<std::string>{});
  q.MaxSpotChanges = b.max_spot_changes.value_or(0);
  q.AgreementID = b.agreement_id;
  q.CustomerID = b.customer_id;
  q.Limit = b.limit.value_or(10);
  return q;
}

api::AutoAssignResult AutoAssignToAPI(const booking::AutoAssignResult& res) {
  api::AutoAssignResult out;
  out.applied = res.Applied;
  for (const auto& a : res.Assigned) out.assigned.push_back({a.BookingID, a.LineID, a.SpotID, NonEmpty(a.SpotLabel)});
  for (const auto& u : res.Unassigned) out.unassigned.push_back({u.BookingID, u.LineID, u.Reason});
  return out;
}

}  // namespace

// Optional flags are set only when they hold, so a field missing from the answer means no, not
// unknown.
api::FindSpotResult FindSpotResultToAPI(const findspot::Result& r) {
  api::FindSpotResult out;
  if (r.Truncated) out.truncated = true;
  for (const auto& p : r.Proposals) {
    api::FindSpotProposal ap;
    ap.id = p.ID;
    ap.rank = p.Rank;
    ap.spot_changes = p.Placement.SpotChanges;
    if (p.Placement.Adjacent) ap.adjacent = true;
    for (const auto& l : p.Placement.Lines) {
      api::FindSpotLine al;
      for (const auto& s : l.Segments) {
        api::FindSpotSegment as;
        as.spot_id = s.SpotID;
        // Label, zone and price category come from the result's own table of spots. A spot missing
        // there still goes out with its id and days.
        if (auto it = r.Spots.find(s.SpotID); it != r.Spots.end()) {
          as.spot_label = it->second.Label;
          as.zone_id = it->second.ZoneID;
          as.price_category = NonEmpty(it->second.PriceCategory);
        }
        as.starts_on = s.Interval.From;
        as.ends_on = s.Interval.To;
        al.segments.push_back(std::move(as));
      }
      ap.lines.push_back(std::move(al));
    }
    ap.spot_ids = p.Placement.SpotIDs();
    // Total and agreement_applied are set together. A false agreement_applied therefore means
    // priced without an agreement, while an unpriced proposal has neither field.
    if (p.Total) {
      ap.total = *p.Total;
      ap.agreement_applied = p.AgreementApplied;
    }
    if (p.Price) {
      ap.price = BreakdownToAPI(p.Price->Breakdown);
      // An empty list is left out of the answer altogether, so violations is present only with at
      // least one entry.
      if (!p.Price->Violations.empty()) {
        std::vector<api::PolicyViolation> list;
        for (const auto& v : p.Price->Violations) {
          api::PolicyViolation av;
          av.code = v.Code;
          if (!v.Params.empty()) av.params = v.Params;
          list.push_back(std::move(av));
        }
        ap.violations = std::move(list);
      }
    }
    out.proposals.push_back(std::move(ap));
  }
  return out;
}

void OperationsHandlers::FindSpot(ResponseWriter& w, Request& r, std::string establishmentId, api::FindSpotParams) {
  if (!SpotFinder) return notImplemented(w, r);
  run(w, r, [&] {
    api::FindSpotRequest body;
    if (!decode(w, r, body)) return;
    // Runs before Search is given the principal, so an unknown kind is refused whoever asks, and
    // it is not mistaken for a search without results.
    requireKnown("spot_kinds", body.spot_kinds);
    auto res = SpotFinder->Search(r.ctx, principalOf(r).get(), establishmentId, QueryFromAPI(body));
    writeJSON(w, 200, FindSpotResultToAPI(res));
  });
}

void OperationsHandlers::BookFindSpotProposal(ResponseWriter& w, Request& r, std::string establishmentId,
                                              api::BookFindSpotProposalParams) {
  if (!SpotFinder) return notImplemented(w, r);
  run(w, r, [&] {
    api::FindSpotBookRequest body;
    if (!decode(w, r, body)) return;
    auto in = bkCreateFromAPI(body.booking);
    // Completes the same input that is moved into Book on the next line, so it has to come first.
    // An error in either conversion ends the request before the service sees the booking.
    bkCreateAffiliation(in, body.booking);
    auto d = SpotFinder->Book(r.ctx, principalOf(r).get(), establishmentId, std::move(in), body.expected_total);
    writeVersioned(w, 201, d.Booking.Version, BookingDetailToAPI(d));
  });
}

void OperationsHandlers::AutoAssign(ResponseWriter& w, Request& r, std::string establishmentId, api::AutoAssignParams) {
  run(w, r, [&] {
    api::AutoAssignRequest body;
    if (!decode(w, r, body)) return;
    // An absent dry_run counts as false, so a client that wants only a preview has to send true.
    // An absent zone_id is passed on as empty text.
    booking::AutoAssignInput in{body.from, body.to, body.zone_id.value_or(""), body.dry_run.value_or(false)};
    writeJSON(w, 200, AutoAssignToAPI(Bookings->AutoAssign(r.ctx, principalOf(r).get(), establishmentId, in)));
  });
}

}  // namespace velmora::http::admin
