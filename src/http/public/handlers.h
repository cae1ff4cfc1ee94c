#pragma once
// The public booking site under /api/public/v1/{slug}: anonymous operations, one method each,
// on one set built at start and only read afterwards.
#include <memory>

#include "core/log.h"
#include "http/api/contract/public_types.h"
#include "http/api/contract/server.h"
#include "http/public/kit.h"

namespace velmora {
namespace establishment { class Service; }
namespace ext { class TenantResolver; }
}  // namespace velmora

namespace velmora::http::public_site {

// Every service but Log may be absent; a handler that needs an absent one answers
// "not_implemented". The online-booking services join this set as they are built.
class Handlers : public api::Unimplemented {
 public:
  std::shared_ptr<establishment::Service> Establishments;
  std::shared_ptr<ext::TenantResolver> TenantResolver;
  std::shared_ptr<Logger> Log;

 protected:
  template <class F>
  void run(ResponseWriter& w, Request& r, F&& body) const {
    Run(w, r, Log.get(), std::forward<F>(body));
  }
};

}  // namespace velmora::http::public_site
