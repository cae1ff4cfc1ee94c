/*
 * Checks a stay request, authorizes it, has the candidates loaded and the placements found, then
 * turns these into ranked proposals, priced when a pack is named. Booking is a separate call that
 * takes the lines back from the caller and keeps no state from the search. The order inside a
 * search matters: validation fills in the defaults that the later steps read, and authorization
 * yields the scope that the loading needs.
 */
#include "domain/findspot/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"
#include "crypto/hash.h"
#include "domain/auth/authorize.h"
#include "domain/booking/errors.h"
#include "domain/findspot/occupancy.h"
#include "domain/ticketing/errors.h"

namespace velmora::findspot {

namespace {

constexpr int kMaxDays = 92;
constexpr int kMaxCount = 20;
constexpr int kMaxChanges = 3;
constexpr int kMaxLimit = 50;
constexpr std::size_t kMaxAttributes = 10;
// Counted in bytes after trimming, so an accented letter in UTF-8 uses up two.
constexpr std::size_t kMaxAttributeBytes = 32;
constexpr std::string_view kFormulas[] = {"half_day", "day", "multi_day", "week", "fortnight", "month", "season"};

}  // namespace

void validate(Query& q) {
  configerr::ValidationError errs;
  constexpr std::string_view required = "Campo obbligatorio.";
  if (q.StartsOn.IsZero()) errs.Add("starts_on", std::string(required));
  if (q.EndsOn.IsZero()) errs.Add("ends_on", std::string(required));
  if (!q.StartsOn.IsZero() && !q.EndsOn.IsZero()) {
    // A reversed stay gets the ordering error alone. The length counts both end days: 1 July to 30
    // September is 91 days on, 92 days in all, and still passes; 1 October does not.
    if (q.EndsOn.Before(q.StartsOn))
      errs.Add("ends_on", "Deve essere successiva o uguale a starts_on.");
    else if (q.StartsOn.DaysUntil(q.EndsOn) > kMaxDays - 1)
      errs.Add("ends_on", fmt::format("Al massimo {} giorni.", kMaxDays));
  }
  if (!q.Slots.Valid()) errs.Add("slots", "Usa AM, PM o FULL.");
  // Left out or empty, the formula follows from the stay; any other text is no formula.
  if (q.Formula && !q.Formula->empty() && std::ranges::find(kFormulas, *q.Formula) == std::end(kFormulas))
    errs.Add("formula", "Formula sconosciuta.");
  // Zero means left out and must become the default before the range check, which would refuse it.
  if (q.Count == 0) q.Count = 1;
  if (q.Count < 1 || q.Count > kMaxCount) errs.Add("count", fmt::format("Tra 1 e {}.", kMaxCount));
  if (q.MaxSpotChanges < 0 || q.MaxSpotChanges > kMaxChanges)
    errs.Add("max_spot_changes", fmt::format("Tra 0 e {}.", kMaxChanges));
  if (q.Limit == 0) q.Limit = 10;
  if (q.Limit < 1 || q.Limit > kMaxLimit) errs.Add("limit", fmt::format("Tra 1 e {}.", kMaxLimit));
  if (q.Attributes.size() > kMaxAttributes)
    errs.Add("attributes", fmt::format("Al massimo {} attributi.", kMaxAttributes));
  // Trimming comes first, so a feature of blanks is refused as empty. Every entry is checked even
  // when there are too many, and each error names its index.
  for (std::size_t i = 0; i < q.Attributes.size(); ++i) {
    q.Attributes[i] = std::string(TrimSpace(q.Attributes[i]));
    if (q.Attributes[i].empty() || q.Attributes[i].size() > kMaxAttributeBytes)
      errs.Add(fmt::format("attributes[{}]", i), "Caratteristica non valida.");
  }
  errs.ThrowIfAny();
}

std::string formulaOf(const Query& q) {
  if (q.Formula && !q.Formula->empty()) return *q.Formula;
  // The dates decide before the slots: mornings only over two days are still "multi_day".
  if (q.StartsOn != q.EndsOn) return "multi_day";
  if (q.Slots.String() == calendar::Slots::kFull) return "day";
  return "half_day";
}

std::string ProposalID(const availability::Proposal& p) {
  // Eight bytes of the digest give the 16 digits. The same key always gives the same id, so a
  // placement can be recognised from one search to the next.
  return crypto::HexEncode(crypto::Sha256(p.Key()).substr(0, 8));
}

std::vector<LineInput> ProposalLines(const availability::Proposal& p, std::string_view pack_id) {
  std::vector<LineInput> lines;
  for (const auto& l : p.Lines) {
    LineInput in;
    in.PackID = std::string(pack_id);
    // A line that stays on s3 throughout becomes SpotID "s3" with no segments. One that moves from
    // s1 to s2 gets SpotID "s1" and both segments with their dates.
    if (!l.Segments.empty()) in.SpotID = l.Segments.front().SpotID;
    if (l.Segments.size() >= 2)
      for (const auto& s : l.Segments) in.Segments.push_back({s.SpotID, s.Interval.From, s.Interval.To});
    lines.push_back(std::move(in));
  }
  return lines;
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  // Must precede the occupancy default, which is handed this clock. That default also keeps a
  // reference to the database, so the database must outlive the service.
  if (!deps_.Clock) deps_.Clock = clock::System();
  if (!deps_.Occupancy && deps_.DB != nullptr)
    deps_.Occupancy = std::make_shared<StoreOccupancy>(*deps_.DB, deps_.Clock);
}

Result Service::Search(const Context& ctx, const auth::Principal* p, std::string_view establishment, Query q) const {
  // Comes before authorization, so a malformed query is answered with its field errors whoever
  // asks. The query is taken by value because this writes into it.
  validate(q);
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  Candidates c = deps_.Occupancy->FindSpotCandidates(ctx, scope, q);

  availability::FindInput in;
  in.Spots = std::move(c.Spots);
  // The finder gets a pointer into c, so c must stay in place until FindSpots returns; only its
  // spots are moved out.
  in.Free = &c.Free;
  in.Interval = availability::Interval{q.StartsOn, q.EndsOn, q.Slots};
  in.Count = q.Count;
  in.MaxSpotChanges = q.MaxSpotChanges;
  in.RequiredAttributes = q.Attributes;
  if (IsUUID(c.PreviousSpotID)) in.PreviousSpotID = c.PreviousSpotID;
  // One more than wanted shows whether the answer was cut. With a limit of 5, six placements found
  // means five returned and Truncated set; five found means nothing was left out.
  in.Limit = q.Limit + 1;
  auto found = availability::FindSpots(in);

  Result r;
  if (static_cast<int>(found.size()) > q.Limit) {
    found.resize(q.Limit);
    r.Truncated = true;
  }
  for (auto& placement : found) {
    findspot::Proposal fp;
    // The id and the spot list are read from the placement before it is moved into the proposal.
    fp.ID = ProposalID(placement);
    fp.Rank = static_cast<int>(r.Proposals.size()) + 1;
    // Keyed by spot id, so a spot used by several proposals is listed once.
    for (const auto& id : placement.SpotIDs()) {
      auto it = c.Info.find(id);
      r.Spots[id] = it == c.Info.end() ? SpotInfo{} : it->second;
    }
    fp.Placement = std::move(placement);
    r.Proposals.push_back(std::move(fp));
  }
  if (q.PackID && !q.PackID->empty() && deps_.Quoter) price(ctx, p, establishment, q, r.Proposals);
  return r;
}

// One quote request for the whole answer, so the booking service reads its price list once.
void Service::price(const Context& ctx, const auth::Principal* p, std::string_view establishment, const Query& q,
                    std::vector<findspot::Proposal>& proposals) const {
  // Request i belongs to proposal i; the outcomes are matched back by position alone.
  std::vector<CreateInput> ins;
  ins.reserve(proposals.size());
  for (const auto& fp : proposals) {
    CreateInput in;
    in.StartsOn = q.StartsOn;
    in.EndsOn = q.EndsOn;
    in.Slots = q.Slots;
    in.Formula = formulaOf(q);
    in.Lines = ProposalLines(fp.Placement, *q.PackID);
    if (q.CustomerID) in.CustomerID = *q.CustomerID;
    if (q.AgreementID) in.AgreementID = *q.AgreementID;
    ins.push_back(std::move(in));
  }
  auto outcomes = deps_.Quoter->QuoteAll(ctx, p, establishment, ins);
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    auto& fp = proposals[i];
    // A failed quote costs the proposal its price, not its place: Total and Price stay unset, the
    // reason goes to the debug log, and the others are still priced.
    if (i >= outcomes.size() || !outcomes[i].Quote) {
      std::exception_ptr err = i < outcomes.size() ? outcomes[i].Error : nullptr;
      deps_.Log->Debug("findspot: proposal not priced",
                       {{"proposal", fp.ID}, {"error", err ? errors::Text(err) : std::string("no quote")}});
      continue;
    }
    auto& res = outcomes[i].Quote->Result;
    // Total and discounts are read before the result is moved into Price.
    fp.Total = res.Breakdown.Total;
    for (const auto& d : res.Breakdown.Discounts)
      if (d.Source.starts_with("agreement:")) fp.AgreementApplied = true;
    fp.Price = std::move(res);
  }
}

Detail Service::Book(const Context& ctx, const auth::Principal* p, std::string_view establishment, CreateInput in,
                     std::optional<Cents> expected_total) const {
  if (in.Lines.empty()) throw configerr::ValidationError(std::vector<configerr::FieldError>{{"booking.lines", "Almeno una riga."}});
  // Stops at the first line that names a spot neither directly nor through segments, before
  // anything reaches the booking service.
  for (std::size_t i = 0; i < in.Lines.size(); ++i) {
    if (in.Lines[i].SpotID.empty() && in.Lines[i].Segments.empty())
      throw configerr::ValidationError(std::vector<configerr::FieldError>{
          {fmt::format("booking.lines[{}].segments", i), "Ogni riga della proposta ha una postazione."}});
  }
  if (!deps_.Booker) throw errors::Prefix("findspot: book", std::make_exception_ptr(configerr::ErrNotImplemented));
  // Replaces whatever total the caller's input carried, also when none is expected.
  in.ExpectedTotal = expected_total;
  try {
    return deps_.Booker->Create(ctx, p, establishment, in);
  } catch (const errors::Error& e) {
    // Only a moved total is translated; any other error goes on unchanged, so callers can still
    // tell what it was.
    if (!errors::Is(e, booking::ErrTotalChanged)) throw;
    throw errors::Prefix("findspot", std::make_exception_ptr(ticketing::ErrPriceChanged));
  }
}

}  // namespace velmora::findspot
