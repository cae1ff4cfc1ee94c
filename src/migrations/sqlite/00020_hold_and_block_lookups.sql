-- migrate:up

-- The panel pages an establishment's spot blocks in id order: read in that order, a page never
-- sorts the establishment's every block.
CREATE INDEX spot_blocks_establishment_id_idx ON spot_blocks (establishment_id, id);

-- migrate:down

DROP INDEX spot_blocks_establishment_id_idx;
