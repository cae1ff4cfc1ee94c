#pragma once
// What the find-a-spot service asks of the booking service: a quote of a booking request and its
// creation. The records hold the members this service fills or reads; the booking service's own
// records take their place once it exists.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "core/context.h"
#include "domain/auth/auth.h"
#include "domain/policy/validate.h"
#include "domain/pricing/breakdown.h"
#include "money/money.h"

namespace velmora::findspot {

using money::Cents;

// One spot for part of a split line.
struct SegmentInput {
  std::string SpotID;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  friend bool operator==(const SegmentInput&, const SegmentInput&) = default;
};

struct LineInput {
  std::string PackID;
  std::string ZoneID;
  std::string SpotID;
  std::int64_t Quantity = 0;
  std::vector<SegmentInput> Segments;
  friend bool operator==(const LineInput&, const LineInput&) = default;
};

// A booking request.
struct CreateInput {
  std::string CustomerID;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
  std::string Formula;
  std::vector<LineInput> Lines;
  std::string AgreementID;
  std::optional<Cents> ExpectedTotal;
};

// The pricing result of a full quote.
struct SimulateResult {
  std::string SeasonID;
  pricing::PriceBreakdown Breakdown;
  std::vector<policy::Violation> Violations;
  bool ApprovalRequired = false;
  std::optional<Cents> DepositDue;
};

struct Quote {
  SimulateResult Result;
};

// The created booking, handed back unchanged.
struct Detail {
  std::string ID;
  std::int64_t Version = 0;
};

// One request's quote, or why it has none.
struct QuoteOutcome {
  std::optional<findspot::Quote> Quote;
  std::exception_ptr Error;
};

class Quoter {
 public:
  virtual ~Quoter() = default;
  virtual findspot::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                const CreateInput& in) const = 0;
  // Every request of one search, in order, each answered on its own. A quoter that loads the
  // price list overrides this to load it once for the lot.
  virtual std::vector<QuoteOutcome> QuoteAll(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment,
                                             const std::vector<CreateInput>& ins) const {
    std::vector<QuoteOutcome> out;
    out.reserve(ins.size());
    for (const auto& in : ins) {
      try {
        out.push_back({Quote(ctx, p, establishment, in), nullptr});
      } catch (...) {
        out.push_back({std::nullopt, std::current_exception()});
      }
    }
    return out;
  }
};

class Booker {
 public:
  virtual ~Booker() = default;
  virtual Detail Create(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        const CreateInput& in) const = 0;
};

}  // namespace velmora::findspot
