#pragma once
// What the find-a-spot service asks of the booking service: a quote of a booking request and its
// creation, in the booking service's own records.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "domain/auth/auth.h"
#include "domain/booking/records.h"
#include "money/money.h"

namespace velmora::findspot {

using money::Cents;

// The booking service's own records.
using booking::CreateInput;
using booking::Detail;
using booking::LineInput;
using booking::SegmentInput;
using pricingcfg::SimulateResult;
using Quote = booking::Quote;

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
