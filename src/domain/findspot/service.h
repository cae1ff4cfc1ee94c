#pragma once
// The desk's find-a-spot tool: checks a stay request, loads the candidate spots and their free
// half-days, ranks placements with the spot finder, prices them through the booking service's
// quote when a pack is named, and books the one the desk picks at the total it was shown.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/auth/auth.h"
#include "domain/availability/availability.h"
#include "domain/availability/placement.h"
#include "domain/configerr/configerr.h"
#include "domain/findspot/ports.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::findspot {

struct Query {
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
  std::optional<std::string> Formula;
  int Count = 0;
  std::vector<std::string> ZoneIDs;  // empty: every zone
  std::optional<std::string> PackID;
  std::vector<std::string> SpotKinds;
  std::vector<std::string> Attributes;
  int MaxSpotChanges = 0;
  std::optional<std::string> AgreementID;
  std::optional<std::string> CustomerID;
  int Limit = 0;
};

struct SpotInfo {
  std::string Label;
  std::string ZoneID;
  std::string PriceCategory;
  friend bool operator==(const SpotInfo&, const SpotInfo&) = default;
};

struct Candidates {
  std::vector<availability::Spot> Spots;
  availability::FreeSpots Free;
  std::map<std::string, SpotInfo> Info;  // by spot id
  std::string PreviousSpotID;            // empty: none
};

// The source of candidates.
class Occupancy {
 public:
  virtual ~Occupancy() = default;
  virtual Candidates FindSpotCandidates(const Context& ctx, const store::EstablishmentScope& scope,
                                        const Query& q) const = 0;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<findspot::Occupancy> Occupancy;  // none: the store's, over DB
  std::shared_ptr<findspot::Quoter> Quoter;        // none: proposals are not priced
  std::shared_ptr<findspot::Booker> Booker;        // none: Book answers ErrNotImplemented
  std::shared_ptr<Logger> Log;
};

struct Proposal {
  std::string ID;
  int Rank = 0;
  availability::Proposal Placement;
  std::optional<Cents> Total;
  bool AgreementApplied = false;
  std::optional<SimulateResult> Price;
};

struct Result {
  std::vector<findspot::Proposal> Proposals;
  bool Truncated = false;
  std::map<std::string, SpotInfo> Spots;  // every spot the proposals use
};

class Service {
 public:
  explicit Service(Deps deps);

  Result Search(const Context& ctx, const auth::Principal* p, std::string_view establishment, Query q) const;
  // With an expected total, a booking whose total moved is refused as a changed price.
  Detail Book(const Context& ctx, const auth::Principal* p, std::string_view establishment, CreateInput in,
              std::optional<Cents> expected_total) const;
  bool CanBook() const { return deps_.Booker != nullptr; }

 private:
  void price(const Context& ctx, const auth::Principal* p, std::string_view establishment, const Query& q,
             std::vector<findspot::Proposal>& proposals) const;

  Deps deps_;
};

// Checks the query, writes its defaults and trimmed features back, throws every field error at once.
void validate(Query& q);
// The formula to price with: the query's, or one that fits the stay.
std::string formulaOf(const Query& q);
// 16 lower-case hexadecimal digits of the SHA-256 of the placement's key.
std::string ProposalID(const availability::Proposal& p);
// The booking lines that book the placement with the pack.
std::vector<LineInput> ProposalLines(const availability::Proposal& p, std::string_view pack_id);

}  // namespace velmora::findspot
