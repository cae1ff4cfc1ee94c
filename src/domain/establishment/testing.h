#pragma once
// For tests of the configuration services.
#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/db.h"

namespace velmora::establishment {

// Makes every outbox insert of db fail (on) or work again (off), so a test can show that a
// change whose event cannot be written leaves nothing behind.
inline void FailOutboxWrites(const Context& ctx, store::DB& db, bool on) {
  if (db.IsPostgres()) {
    db.ExecScript(ctx, on ? "CREATE FUNCTION fail_outbox() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected "
                            "failure'; END $$ LANGUAGE plpgsql; CREATE TRIGGER fail_outbox BEFORE INSERT ON "
                            "outbox_events FOR EACH ROW EXECUTE FUNCTION fail_outbox();"
                          : "DROP TRIGGER fail_outbox ON outbox_events; DROP FUNCTION fail_outbox();");
  } else {
    db.ExecScript(ctx, on ? "CREATE TRIGGER fail_outbox BEFORE INSERT ON outbox_events BEGIN SELECT "
                            "RAISE(ABORT, 'injected failure'); END;"
                          : "DROP TRIGGER fail_outbox;");
  }
}

using errors::ExpectIs;

}  // namespace velmora::establishment
