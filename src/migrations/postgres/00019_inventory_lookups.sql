-- migrate:up

-- A booking's or a hold's own hold rows (confirm, extend, lock, reclaim by owner): owner and kind
-- first, so the statements never walk the establishment's other allocations.
CREATE INDEX spot_allocations_booking_kind_idx ON spot_allocations (establishment_id, booking_id, kind, expires_at);
CREATE INDEX pool_allocations_booking_kind_idx ON pool_allocations (establishment_id, booking_id, kind, expires_at);
CREATE INDEX spot_allocations_hold_kind_idx ON spot_allocations (establishment_id, hold_id, kind, expires_at);
CREATE INDEX pool_allocations_hold_kind_idx ON pool_allocations (establishment_id, hold_id, kind, expires_at);
-- The expired holds standing on the resources an allocation is about to take, over its dates.
CREATE INDEX spot_allocations_kind_spot_idx ON spot_allocations (establishment_id, kind, spot_id, date, expires_at);
CREATE INDEX pool_allocations_kind_pool_idx ON pool_allocations (establishment_id, kind, pool_id, date, expires_at);

-- migrate:down

DROP INDEX pool_allocations_kind_pool_idx;
DROP INDEX spot_allocations_kind_spot_idx;
DROP INDEX pool_allocations_hold_kind_idx;
DROP INDEX spot_allocations_hold_kind_idx;
DROP INDEX pool_allocations_booking_kind_idx;
DROP INDEX spot_allocations_booking_kind_idx;
