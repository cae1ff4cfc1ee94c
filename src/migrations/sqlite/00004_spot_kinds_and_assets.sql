-- migrate:no-transaction
-- migrate:up

-- SQLite cannot alter a CHECK, so spots is rebuilt. Foreign keys are off so that
-- dropping the old table does not cascade into the rows that refer to spots.
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

-- asset goes last, where ADD COLUMN puts it on PostgreSQL: one column order in both dialects.
CREATE TABLE spots_new (
  id TEXT PRIMARY KEY,
  establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  map_id TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE,
  zone_id TEXT NOT NULL REFERENCES zones (id) ON DELETE RESTRICT,
  label TEXT NOT NULL,
  row_label TEXT NOT NULL DEFAULT '',
  number INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'umbrella' CHECK (kind IN ('umbrella', 'gazebo', 'tent', 'palm', 'custom', 'sunbed', 'daybed', 'cabana', 'hammock')),
  x REAL NOT NULL DEFAULT 0,
  y REAL NOT NULL DEFAULT 0,
  rotation REAL NOT NULL DEFAULT 0,
  shape TEXT NOT NULL DEFAULT '{"type":"circle","w":1,"h":1}',
  capacity TEXT NOT NULL DEFAULT '{}',
  max_extra TEXT NOT NULL DEFAULT '{}',
  price_category_override TEXT,
  attributes TEXT NOT NULL DEFAULT '[]',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  asset TEXT
);
INSERT INTO spots_new (id, establishment_id, map_id, zone_id, label, row_label, number, kind, x, y, rotation, shape, capacity,
  max_extra, price_category_override, attributes, active, created_at, updated_at)
SELECT id, establishment_id, map_id, zone_id, label, row_label, number, kind, x, y, rotation, shape, capacity,
  max_extra, price_category_override, attributes, active, created_at, updated_at
FROM spots;
DROP TABLE spots;
ALTER TABLE spots_new RENAME TO spots;
CREATE UNIQUE INDEX spots_map_label_uidx ON spots (map_id, label);
CREATE INDEX spots_establishment_id_idx ON spots (establishment_id);
CREATE INDEX spots_zone_id_idx ON spots (zone_id);

ALTER TABLE map_decorations ADD COLUMN asset TEXT;
ALTER TABLE map_decorations ADD COLUMN variant TEXT;

-- Commit only if the rebuild left every reference resolvable.
CREATE TEMP TABLE migration_fk_check (violations INTEGER NOT NULL CHECK (violations = 0));
INSERT INTO migration_fk_check SELECT count(*) FROM pragma_foreign_key_check;
DROP TABLE migration_fk_check;
COMMIT;
PRAGMA foreign_keys = ON;

-- migrate:down

PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

ALTER TABLE map_decorations DROP COLUMN variant;
ALTER TABLE map_decorations DROP COLUMN asset;

CREATE TABLE spots_new (
  id TEXT PRIMARY KEY,
  establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
  map_id TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE,
  zone_id TEXT NOT NULL REFERENCES zones (id) ON DELETE RESTRICT,
  label TEXT NOT NULL,
  row_label TEXT NOT NULL DEFAULT '',
  number INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'umbrella' CHECK (kind IN ('umbrella', 'gazebo', 'tent', 'palm', 'custom')),
  x REAL NOT NULL DEFAULT 0,
  y REAL NOT NULL DEFAULT 0,
  rotation REAL NOT NULL DEFAULT 0,
  shape TEXT NOT NULL DEFAULT '{"type":"circle","w":1,"h":1}',
  capacity TEXT NOT NULL DEFAULT '{}',
  max_extra TEXT NOT NULL DEFAULT '{}',
  price_category_override TEXT,
  attributes TEXT NOT NULL DEFAULT '[]',
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
-- The kinds added here do not exist before it: they become 'custom'.
INSERT INTO spots_new (id, establishment_id, map_id, zone_id, label, row_label, number, kind, x, y, rotation, shape, capacity,
  max_extra, price_category_override, attributes, active, created_at, updated_at)
SELECT id, establishment_id, map_id, zone_id, label, row_label, number, CASE WHEN kind IN ('umbrella', 'gazebo', 'tent', 'palm', 'custom') THEN kind ELSE 'custom' END, x, y, rotation, shape, capacity,
  max_extra, price_category_override, attributes, active, created_at, updated_at
FROM spots;
DROP TABLE spots;
ALTER TABLE spots_new RENAME TO spots;
CREATE UNIQUE INDEX spots_map_label_uidx ON spots (map_id, label);
CREATE INDEX spots_establishment_id_idx ON spots (establishment_id);
CREATE INDEX spots_zone_id_idx ON spots (zone_id);

-- Commit only if the rebuild left every reference resolvable.
CREATE TEMP TABLE migration_fk_check (violations INTEGER NOT NULL CHECK (violations = 0));
INSERT INTO migration_fk_check SELECT count(*) FROM pragma_foreign_key_check;
DROP TABLE migration_fk_check;
COMMIT;
PRAGMA foreign_keys = ON;
