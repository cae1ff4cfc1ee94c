// Find-a-spot's quotes and bookings through the booking service.
#include "domain/findspot/booking_ports.h"

#include <mutex>

namespace velmora::findspot {

namespace {

// The pricing of one search: the first quote loads the price list with every spot the search
// will name; the others price over it.
class SearchPricer final : public booking::Pricer {
 public:
  SearchPricer(std::shared_ptr<const pricingcfg::Service> pricing, std::vector<std::string> spots)
      : pricing_(std::move(pricing)), spots_(std::move(spots)) {}

  pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const pricingcfg::SimulateInput& in) const override {
    // Held through loading and pricing, so concurrent quotes take turns and the list is not
    // replaced while another quote reads it.
    std::lock_guard lock(mu_);
    if (!list_ || scope_ != scope.ID()) {
      // Comes before the load, so invalid input throws without reading a price list.
      pricingcfg::ValidateSimulate(in);
      list_ = pricing_->QuotePriceList(ctx, q, scope, in, spots_);
      // Set only after the load has succeeded. If the load throws, the condition above still holds
      // and the next quote tries again.
      scope_ = scope.ID();
    }
    return pricing_->QuoteWith(ctx, q, scope, *list_, in);
  }

 private:
  std::shared_ptr<const pricingcfg::Service> pricing_;
  std::vector<std::string> spots_;
  mutable std::mutex mu_;
  mutable std::optional<pricingcfg::PriceList> list_;
  mutable std::string scope_;
};

// Serves both ports over one booking service. Only QuoteAll uses pricing_; the other methods pass
// straight through to bookings_.
class BookingService final : public Quoter, public Booker {
 public:
  BookingService(std::shared_ptr<const booking::Service> bookings, std::shared_ptr<const pricingcfg::Service> pricing)
      : bookings_(std::move(bookings)), pricing_(std::move(pricing)) {}

  findspot::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        const CreateInput& in) const override {
    return bookings_->Quote(ctx, p, establishment, in);
  }

  std::vector<QuoteOutcome> QuoteAll(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     const std::vector<CreateInput>& ins) const override {
    // Gathers the spots of every request up front, from the lines and their segments, since the
    // price list is loaded during the first quote and must cover the later ones too. Duplicates
    // are kept.
    std::vector<std::string> spots;
    for (const auto& in : ins)
      for (const auto& l : in.Lines) {
        if (!l.SpotID.empty()) spots.push_back(l.SpotID);
        for (const auto& s : l.Segments) spots.push_back(s.SpotID);
      }
    // deps is a local copy, so replacing its Pricer affects only the temporary service below and
    // leaves bookings_ with its own.
    auto deps = bookings_->Dependencies();
    deps.Pricer = std::make_shared<SearchPricer>(pricing_, std::move(spots));
    const booking::Service search(std::move(deps));
    std::vector<QuoteOutcome> out;
    out.reserve(ins.size());
    for (const auto& in : ins) {
      try {
        out.push_back({search.Quote(ctx, p, establishment, in), nullptr});
      } catch (...) {
        // Keeps the failure as the outcome of this request and goes on, so out[i] always answers
        // ins[i]. If the second of three requests throws, the result is a quote, an exception and
        // a quote.
        out.push_back({std::nullopt, std::current_exception()});
      }
    }
    return out;
  }

  Detail Create(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                const CreateInput& in) const override {
    return bookings_->Create(ctx, p, establishment, in);
  }

 private:
  std::shared_ptr<const booking::Service> bookings_;
  std::shared_ptr<const pricingcfg::Service> pricing_;
};

}  // namespace

std::shared_ptr<Quoter> BookingQuoter(std::shared_ptr<const booking::Service> bookings,
                                      std::shared_ptr<const pricingcfg::Service> pricing) {
  return std::make_shared<BookingService>(std::move(bookings), std::move(pricing));
}

std::shared_ptr<Booker> BookingBooker(std::shared_ptr<const booking::Service> bookings) {
  // The null pricing is never used: the object is handed out as a Booker, and Create does not
  // touch it.
  return std::make_shared<BookingService>(std::move(bookings), nullptr);
}

}  // namespace velmora::findspot
