/*
 * Adapts the customer and pass services to the writer interfaces the importer calls. A factory
 * captures a shared service and returns a function; that function takes a querier, asks the
 * service for a copy bound to it through WithDB, and wraps the copy in an adapter. The shared
 * service itself is left unchanged, so writers for different queriers can exist side by side.
 * Calls then go straight through to the bound copy, with only the pass input rebuilt on the way.
 */
#include "domain/importer/writers.h"

namespace velmora::importer {

namespace {

class customerWriter final : public CustomerWriter {
 public:
  explicit customerWriter(customer::Service s) : s_(std::move(s)) {}
  store::Customer Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, const customer::Input& in,
                         bool no_duplicate_check) const override {
    return s_.Create(ctx, p, ip, establishment, in, no_duplicate_check);
  }
  store::Customer Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::string_view id, std::optional<std::int64_t> expected,
                         const customer::Input& in) const override {
    return s_.Update(ctx, p, ip, establishment, id, expected, in);
  }

 private:
  customer::Service s_;
};

class passWriter final : public PassWriter {
 public:
  explicit passWriter(pass::Service s) : s_(std::move(s)) {}
  void Create(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
              const PassInput& in) const override {
    // Fields of CreateInput not assigned here keep their defaults, so a new PassInput field has no
    // effect until it is copied too.
    pass::CreateInput c;
    c.CustomerID = in.CustomerID;
    c.SeasonID = in.SeasonID;
    c.SpotID = in.SpotID;
    c.PackID = in.PackID;
    c.StartsOn = in.StartsOn;
    c.EndsOn = in.EndsOn;
    c.Slots = in.Slots;
    c.NotesInternal = in.NotesInternal;
    s_.Create(ctx, p, ip, establishment, std::move(c));
  }

 private:
  pass::Service s_;
};

}  // namespace

std::function<std::shared_ptr<const CustomerWriter>(store::Querier*)> CustomerWriters(
    std::shared_ptr<const customer::Service> customers) {
  return [customers = std::move(customers)](store::Querier* q) -> std::shared_ptr<const CustomerWriter> {
    return std::make_shared<customerWriter>(customers->WithDB(q));
  };
}

std::function<std::shared_ptr<const PassWriter>(store::Querier*)> PassWriters(
    std::shared_ptr<const pass::Service> passes) {
  return [passes = std::move(passes)](store::Querier* q) -> std::shared_ptr<const PassWriter> {
    return std::make_shared<passWriter>(passes->WithDB(q));
  };
}

}  // namespace velmora::importer
