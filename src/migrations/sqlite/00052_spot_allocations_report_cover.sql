-- migrate:up

-- The day board and the planning grid read every live row of a range of days with its owners:
-- the report index, widened by them (same leading columns, so the reports keep their plans),
-- answers those reads without visiting the table.
DROP INDEX spot_allocations_report_idx;
CREATE INDEX spot_allocations_report_idx ON spot_allocations
    (establishment_id, date, kind, slot, spot_id, booking_id, booking_line_id, hold_id, block_id, expires_at);

-- migrate:down

DROP INDEX spot_allocations_report_idx;
CREATE INDEX spot_allocations_report_idx ON spot_allocations (establishment_id, date, kind, slot, spot_id, booking_id);
