/*
 * Writes a client key onto a checkout session and counts the sessions with a given key that are
 * still live at a given time. Both statements are bound to the scope's establishment, so the same
 * key in two establishments is counted separately.
 */
#include "store/checkout_caps.h"

#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {

void SetCheckoutSessionClientKey(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view session_id, std::string_view client_key) {
  scope.MustBeValid();
  if (!PlausibleID(session_id)) throw ErrNotFound;
  const auto n = Write("mark checkout session", [&] {
    return q.Exec(ctx, "UPDATE checkout_sessions SET client_key = $1 WHERE id = $2 AND establishment_id = $3",
                  {client_key, session_id, scope.ID()});
  });
  // No row changed means that the establishment has no session with this id.
  if (n != 1) throw ErrNotFound;
}

OpenCheckouts CountOpenCheckouts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view client_key, Instant now) {
  scope.MustBeValid();
  // An aggregate without GROUP BY yields one row even when nothing matches, so an unknown key
  // gives a count of 0 and an empty FirstExpiry instead of ErrNotFound.
  return Read("count open checkouts", [&] {
    const auto r = q.QueryOne(ctx,
                              "SELECT COUNT(*), MIN(expires_at) FROM checkout_sessions WHERE establishment_id = $1 "
                              "AND client_key = $2 AND state IN ('open', 'paying') AND expires_at > $3",
                              {scope.ID(), client_key, now});
    return OpenCheckouts{r.Get<std::int64_t>(0), r.Get<std::optional<Instant>>(1)};
  });
}

}  // namespace velmora::store
