-- migrate:up

-- The day board and the calendars read spots per map in display order without sorting.
CREATE INDEX spots_establishment_order_idx ON spots (establishment_id, map_id, row_label, number, label, id);
-- A board's setup extras are read for the bookings it shows.
CREATE INDEX booking_line_extras_establishment_booking_idx ON booking_line_extras (establishment_id, booking_id);
-- Split stays: the days and spots of given lines, from the index alone.
CREATE INDEX spot_allocations_establishment_line_idx ON spot_allocations (establishment_id, booking_line_id, date, spot_id);
-- Availability reads the taken half-days of given spots over a range from this index alone, in
-- spot, day and half-day order; calendars and the planning grid read their rows through it.
CREATE INDEX spot_allocations_establishment_spot_date_idx
    ON spot_allocations (establishment_id, spot_id, date, slot, kind, expires_at);
-- The spot a customer had last time: their bookings by status and end day.
CREATE INDEX bookings_establishment_customer_status_ends_idx ON bookings (establishment_id, customer_id, status, ends_on);

-- migrate:down

DROP INDEX bookings_establishment_customer_status_ends_idx;
DROP INDEX spot_allocations_establishment_spot_date_idx;
DROP INDEX spot_allocations_establishment_line_idx;
DROP INDEX booking_line_extras_establishment_booking_idx;
DROP INDEX spots_establishment_order_idx;
