/*
 * Finds an agreement by its code on the establishment's current day, turning two kinds of lookup
 * failure into one not-found error.
 */
#include "domain/checkout/service.h"

namespace velmora::checkout {

agreements::PublicAgreement Service::GetAgreement(const Context& ctx, std::string_view slug,
                                                  std::string_view code) const {
  const auto pe = establishment(ctx, slug, true);
  try {
    return agreements::OnlineAgreement(ctx, *deps_.DB, pe.Scope, code, today(pe.Establishment));
  } catch (...) {
    // An unknown code and one that does not apply look alike to the caller; every other error
    // passes on unchanged.
    const auto e = std::current_exception();
    if (errors::Is(e, agreements::ErrAgreementCodeUnknown) || errors::Is(e, pricingcfg::ErrAgreementNotApplicable)) {
      throw ErrAgreementNotFound;
    }
    throw;
  }
}

}  // namespace velmora::checkout
