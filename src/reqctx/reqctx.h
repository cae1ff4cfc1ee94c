#pragma once
// What the HTTP layer knows about the request being served, carried by the context.
//
// The request-context middleware makes one Info per request; the authentication middleware
// later fills AuthMethod and SessionToken in place, so the context carries a shared
// reference and every reader sees those changes.
#include <memory>
#include <string>

#include "core/context.h"

namespace velmora::reqctx {

struct Info {
  std::string RequestID;
  std::string ClientIP;
  bool HTTPS = false;
  std::string AuthMethod;    // "cookie" or "bearer"; empty when anonymous
  std::string SessionToken;  // raw session cookie value when AuthMethod is "cookie"
};

// A context derived from parent that carries info (shared, not copied).
Context With(const Context& parent, std::shared_ptr<Info> info);
// Same, with info moved into a new shared Info.
Context With(const Context& parent, Info info);

// The Info carried by ctx, or a fresh empty one attached to nothing. Never null.
std::shared_ptr<Info> From(const Context& ctx);

}  // namespace velmora::reqctx
