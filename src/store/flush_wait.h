#pragma once
// Commits that need not wait for their WAL flush on PostgreSQL.
#include "core/context.h"

namespace velmora::store {

// ctx under which every transaction RunInTx opens on PostgreSQL commits without waiting for its
// WAL flush: for work whose loss in a crash of the database server is harmless or redone, such as
// an event's sinks before the dispatcher's own commit marks it. What other sessions see is the
// same; the first commit after it that does wait makes it durable too, as WAL is flushed in order.
// Nothing changes on SQLite.
Context WithoutFlushWait(const Context& ctx);
bool SkipsFlushWait(const Context& ctx);

}  // namespace velmora::store
