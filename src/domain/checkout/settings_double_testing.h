#pragma once
// The checkout's Settings port answering one public establishment the test shapes.
#include "domain/checkout/service.h"

namespace velmora::checkout::testing {

class FixedSettings : public Settings {
 public:
  PublicEstablishment pe;
  std::optional<online::TermsVersion> CurrentTerms(const Context&, store::Querier&,
                                                   const store::EstablishmentScope&) const override {
    return pe.Terms;
  }
  PublicEstablishment ResolvePublic(const Context&, std::string_view slug) const override {
    if (slug != pe.Establishment.Slug) throw online::ErrEstablishmentNotFound;
    return pe;
  }
};

}  // namespace velmora::checkout::testing
