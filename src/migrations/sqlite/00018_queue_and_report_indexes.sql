-- migrate:up

-- The lock end of a print job is already an instant text here, as on PostgreSQL from this version on.
SELECT 1;

-- migrate:down

SELECT 1;
