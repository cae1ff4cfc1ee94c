-- migrate:up

-- The public site's availability prices each spot by its zone's category unless the spot names
-- one of its own; those few are read on every answer, and only they are in this index.
CREATE INDEX spots_price_category_override_idx ON spots (establishment_id)
  WHERE price_category_override IS NOT NULL AND price_category_override <> '';

-- migrate:down

DROP INDEX spots_price_category_override_idx;
