-- migrate:up

-- The claim's lock end is compared for equality with the instant its holder wrote, so it is an
-- instant like every other time column, not text.
ALTER TABLE print_jobs ALTER COLUMN locked_until TYPE timestamptz USING locked_until::timestamptz;

-- migrate:down

ALTER TABLE print_jobs ALTER COLUMN locked_until TYPE text USING locked_until::text;
