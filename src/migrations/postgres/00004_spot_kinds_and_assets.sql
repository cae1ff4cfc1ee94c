-- migrate:up

ALTER TABLE spots DROP CONSTRAINT spots_kind_check;
ALTER TABLE spots ADD CONSTRAINT spots_kind_check
  CHECK (kind IN ('umbrella', 'gazebo', 'tent', 'palm', 'custom', 'sunbed', 'daybed', 'cabana', 'hammock'));
ALTER TABLE spots ADD COLUMN asset text;

ALTER TABLE map_decorations ADD COLUMN asset text;
ALTER TABLE map_decorations ADD COLUMN variant text;

-- migrate:down

ALTER TABLE map_decorations DROP COLUMN variant;
ALTER TABLE map_decorations DROP COLUMN asset;

ALTER TABLE spots DROP COLUMN asset;
ALTER TABLE spots DROP CONSTRAINT spots_kind_check;
-- The kinds added here do not exist before it: they become 'custom'.
UPDATE spots SET kind = 'custom' WHERE kind NOT IN ('umbrella', 'gazebo', 'tent', 'palm', 'custom');
ALTER TABLE spots ADD CONSTRAINT spots_kind_check
  CHECK (kind IN ('umbrella', 'gazebo', 'tent', 'palm', 'custom'));
