-- migrate:up

-- An entry ticket type may be deleted only while no booking line of its establishment uses its
-- pack; without this the test reads every line of the establishment.
CREATE INDEX booking_lines_establishment_pack_idx ON booking_lines (establishment_id, pack_id);

-- migrate:down

DROP INDEX booking_lines_establishment_pack_idx;
