// Browsing operations still to come.
#include "domain/checkout/service.h"

namespace velmora::checkout {

// The five free functions here throw ErrNotBuilt for any input. Their parameters are unnamed
// because nothing reads them.
std::string DefaultFormula(Date, Date, std::string_view) { throw ErrNotBuilt; }
std::vector<LegendEntry> LegendTones(const std::map<std::string, Cents>&) { throw ErrNotBuilt; }
std::string AvailabilityLevel(std::int64_t, std::int64_t) { throw ErrNotBuilt; }
bool InSeason(const std::vector<store::Season>&, Date) { throw ErrNotBuilt; }
bool ClosedFor(const std::vector<store::ClosureDay>&, Date, std::string_view) { throw ErrNotBuilt; }

// Construction succeeds and takes a share of the clock; the error appears only when a method is
// called.
PriceCache::PriceCache(std::shared_ptr<clock::Clock> clock, std::chrono::nanoseconds ttl)
    : clock_(std::move(clock)), ttl_(ttl) {}
// Throws instead of returning null, so a caller cannot take the result for an ordinary cache miss.
std::shared_ptr<const PriceTable> PriceCache::get(const std::string&) const { throw ErrNotBuilt; }
void PriceCache::put(const std::string&, std::shared_ptr<const PriceTable>) { throw ErrNotBuilt; }
std::size_t PriceCache::size() const { throw ErrNotBuilt; }

// Throws before any cache or database access, so a call leaves no partial work behind.
std::shared_ptr<const PriceTable> Service::priceTable(const Context&, const PublicEstablishment&,
                                                      const OnlineCatalog&, Date, Date, std::string_view,
                                                      std::string_view) const {
  throw ErrNotBuilt;
}
// This and the remaining service methods throw before resolving the slug, so an unknown
// establishment gives the same error as a known one.
checkout::Profile Service::Profile(const Context&, std::string_view) const { throw ErrNotBuilt; }
std::optional<int> Service::onlineMaxLeadDays(const Context&, const store::EstablishmentScope&,
                                              const store::Establishment&, const std::vector<store::Season>&) const {
  throw ErrNotBuilt;
}
checkout::Catalog Service::Catalog(const Context&, std::string_view, const CatalogQuery&) const { throw ErrNotBuilt; }
MapView Service::Map(const Context&, std::string_view, std::string_view) const { throw ErrNotBuilt; }
checkout::Availability Service::Availability(const Context&, std::string_view, AvailabilityQuery) const {
  throw ErrNotBuilt;
}
checkout::Calendar Service::Calendar(const Context&, std::string_view, const CalendarQuery&) const {
  throw ErrNotBuilt;
}

}  // namespace velmora::checkout
