/*
 * Adapts the domain's test mode service to the TestMode interface that the public handlers call,
 * copying its state and translating its one expected error.
 */
#include "http/public/test_mode_gate.h"

#include "domain/testmode/service.h"

namespace velmora::http::public_site {

namespace {

class Gate final : public TestMode {
 public:
  explicit Gate(std::shared_ptr<const testmode::Service> t) : t_(std::move(t)) {}
  PublicState Public(const Context& ctx, std::string_view slug, std::string_view preview) const override {
    auto st = t_->Public(ctx, slug, preview);
    return PublicState{st.Active, st.Allowed};
  }
  void CheckPublicCreate(const Context& ctx, std::string_view slug, std::string_view preview) const override {
    try {
      t_->CheckPublicCreate(ctx, slug, preview);
    } catch (const std::exception& e) {
      // The two errors share a name: the qualified one is the domain's, the bare one is found
      // outside testmode. Every other exception passes through unchanged.
      if (errors::Is(e, testmode::ErrPreviewTokenRequired)) throw ErrPreviewTokenRequired;
      throw;
    }
  }

 private:
  std::shared_ptr<const testmode::Service> t_;
};

}  // namespace

std::shared_ptr<const TestMode> TestModeGate(std::shared_ptr<const testmode::Service> service) {
  return std::make_shared<Gate>(std::move(service));
}

}  // namespace velmora::http::public_site
