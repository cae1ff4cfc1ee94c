-- migrate:up

-- The occupancy counts read every allocation of a season and the spot of each: with the columns
-- they filter and group by in the two indexes, they never visit either table.
CREATE INDEX spot_allocations_report_idx ON spot_allocations (establishment_id, date, kind, slot, spot_id, booking_id);
CREATE INDEX spots_report_idx ON spots (id, active, zone_id, row_label, map_id);
-- The booked-window reports select by confirmation instant.
CREATE INDEX bookings_establishment_confirmed_idx ON bookings (establishment_id, confirmed_at)
    WHERE confirmed_at IS NOT NULL;

-- migrate:down

DROP INDEX bookings_establishment_confirmed_idx;
DROP INDEX spots_report_idx;
DROP INDEX spot_allocations_report_idx;
