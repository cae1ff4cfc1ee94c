// Placeholders of the release and resale area until it lands; that area replaces this file.
#include "domain/pass/service.h"

namespace velmora::pass {

namespace {
// Being noreturn, it lets the functions below that return a value end on this call without a
// return statement.
[[noreturn]] void notBuilt(std::string_view what) {
  throw errors::Error("pass: " + std::string(what) + ": not built yet");
}
}  // namespace

// Throws before touching any argument, so a caller gets a named error and not an empty list that
// would read as nothing to release.
std::vector<store::SeasonRelease> Service::Release(const Context&, const auth::Principal*, std::string_view,
                                                   std::string_view, std::string_view, const ReleaseInput&) const {
  notBuilt("release");
}

void Service::Revoke(const Context&, const auth::Principal*, std::string_view, std::string_view, std::string_view,
                     std::string_view) const {
  notBuilt("revoke");
}

std::vector<store::SeasonRelease> Service::ReleaseAsCustomer(const Context&, const audit::Actor&,
                                                             const store::EstablishmentScope&, std::string_view,
                                                             const ReleaseInput&) const {
  notBuilt("release");
}

// Has its own text, so a failed preview can be told from a failed release, which the desk and the
// holder share.
std::vector<store::SeasonRelease> Service::PreviewReleaseAsCustomer(const Context&, const audit::Actor&,
                                                                    const store::EstablishmentScope&,
                                                                    std::string_view, const ReleaseInput&) const {
  notBuilt("preview");
}

Resale::Resale(ResaleDeps deps) : d(std::move(deps)) {
  // Log may be left null by the caller; a logger that discards its input then takes its place.
  if (!d.Log) d.Log = DiscardLogger();
}

// Construction succeeds, so services can be wired with this hook; just the two calls below throw.
std::shared_ptr<Resale> NewResale(ResaleDeps deps) { return std::make_shared<Resale>(std::move(deps)); }

void Resale::MarkResold(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view,
                        std::string_view, const std::vector<Date>&, const calendar::Slots&) const {
  notBuilt("mark resold");
}

// Fails loudly, like marking, so its caller cannot go on as if the resale had been undone.
void Resale::UnmarkResold(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view) const {
  notBuilt("unmark resold");
}

}  // namespace velmora::pass
