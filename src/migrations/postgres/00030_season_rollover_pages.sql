-- migrate:up

-- The rollover list reads an establishment's records newest first in pages by id.
CREATE INDEX season_rollovers_establishment_id_idx ON season_rollovers (establishment_id, id);

-- migrate:down

DROP INDEX season_rollovers_establishment_id_idx;
