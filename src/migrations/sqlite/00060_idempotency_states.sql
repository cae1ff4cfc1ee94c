-- migrate:up

-- Where a key's request is, told in one word: running (claimed, nothing kept), effect_stored (its
-- creation committed and named in effect as "kind:id", no answer kept yet) or answered (the
-- answer kept for every repeat). Rows kept before name a stored effect with response_status 0
-- and the effect as response_body: they are moved to the new columns.
ALTER TABLE idempotency_keys ADD COLUMN state TEXT NOT NULL DEFAULT 'running'
    CHECK (state IN ('running', 'effect_stored', 'answered'));
ALTER TABLE idempotency_keys ADD COLUMN effect TEXT;

UPDATE idempotency_keys SET state = 'answered' WHERE response_status IS NOT NULL AND response_status <> 0;
UPDATE idempotency_keys
   SET state = 'effect_stored', effect = CAST(response_body AS TEXT), response_status = NULL,
       response_content_type = NULL, response_body = NULL
 WHERE response_status = 0;

-- migrate:down

UPDATE idempotency_keys SET response_status = 0, response_body = CAST(effect AS BLOB)
 WHERE state = 'effect_stored';
ALTER TABLE idempotency_keys DROP COLUMN effect;
ALTER TABLE idempotency_keys DROP COLUMN state;
