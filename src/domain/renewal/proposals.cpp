#include "domain/renewal/service.h"

namespace velmora::renewal {

store::Page<Proposal> Service::ListProposals(const Context&, const auth::Principal*, std::string_view,
                                             std::string_view, int, const ProposalFilter&, std::string_view) const {
  throw ErrNotBuilt;
}

Proposal Service::GetProposal(const Context&, const auth::Principal*, std::string_view, std::string_view) const {
  throw ErrNotBuilt;
}

Proposal Service::Accept(const Context&, const auth::Principal*, std::string_view, std::string_view,
                         std::optional<std::int64_t>, const AcceptInput&) const {
  throw ErrNotBuilt;
}

Proposal Service::Decline(const Context&, const auth::Principal*, std::string_view, std::string_view,
                          std::optional<std::int64_t>, std::string_view, std::string_view) const {
  throw ErrNotBuilt;
}

Proposal Service::Send(const Context&, const auth::Principal*, std::string_view, std::string_view,
                       std::string_view) const {
  throw ErrNotBuilt;
}

BulkResult Service::Bulk(const Context&, const auth::Principal*, std::string_view, std::string_view,
                         const BulkInput&) const {
  throw ErrNotBuilt;
}

}  // namespace velmora::renewal
