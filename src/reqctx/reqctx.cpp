/*
 * Stores a shared request record in a context and reads it back, putting an empty record wherever
 * none is given or found.
 */
#include "reqctx/reqctx.h"

namespace velmora::reqctx {

Context With(const Context& parent, std::shared_ptr<Info> info) {
  if (!info) info = std::make_shared<Info>();
  return WithValue<Info>(parent, std::move(info));
}

Context With(const Context& parent, Info info) {
  return With(parent, std::make_shared<Info>(std::move(info)));
}

std::shared_ptr<Info> From(const Context& ctx) {
  if (auto info = ctx.Value<Info>()) return info;
  return std::make_shared<Info>();
}

}  // namespace velmora::reqctx
