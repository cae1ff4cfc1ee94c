-- migrate:up

-- Whether a line has a row off its own spot is two seeks, below and above that spot, instead of
-- a walk over every day of the line (a season pass has some three hundred); the days and spots
-- of given lines still come from the index alone.
DROP INDEX spot_allocations_establishment_line_idx;
CREATE INDEX spot_allocations_establishment_line_idx
    ON spot_allocations (establishment_id, booking_line_id, spot_id, date);

-- migrate:down

DROP INDEX spot_allocations_establishment_line_idx;
CREATE INDEX spot_allocations_establishment_line_idx
    ON spot_allocations (establishment_id, booking_line_id, date, spot_id);
