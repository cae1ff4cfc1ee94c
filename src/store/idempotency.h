#pragma once
// The claimed Idempotency-Key a request runs under, handed by the HTTP layer to the operations it
// calls: an operation that creates something names its effect on the key in its own transaction,
// so that a process dying before the answer is kept leaves the effect findable, never made twice.
// The key's row holds response_status kEffectStored and the effect ("kind:id") as its body until
// the answer replaces them; ReleaseIdempotencyKey leaves such a row alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace velmora::store {

inline constexpr std::int64_t kEffectStored = 0;

// effect: the one stored by an earlier run of the request whose answer was lost; empty: none.
// collection: the last segment of the path the request posted to.
Context WithIdempotentRequest(const Context& ctx, std::string scope, std::string key, std::string effect,
                              std::string collection = "");
// For the operations a request runs as parts of its own (a customer per imported row): they
// neither name nor find an effect.
Context WithoutIdempotentRequest(const Context& ctx);
// Inside the transaction that makes the effect; nothing without a claimed key.
void RecordIdempotentEffect(const Context& ctx, Tx& tx, std::string_view kind, std::string_view id);
// A creation answered as its resource is read (the same body, 201): names the row it made in the
// collection the request posted to (the path's last segment), so that a repetition after a lost
// answer is answered by reading that row at the request's path + "/" + id. Nothing when the
// request posted elsewhere (a creation made as a part of another operation).
void RecordCreatedResource(const Context& ctx, Tx& tx, std::string_view collection, std::string_view id);
// The id of the effect of this kind an earlier run of the request stored; none: make it now.
std::optional<std::string> StoredIdempotentEffect(const Context& ctx, std::string_view kind);

}  // namespace velmora::store
