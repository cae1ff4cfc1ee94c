-- migrate:up

-- A print request asks whether its document was printed before (a reprint is marked as a copy
-- and never opens the cash drawer); the establishment's jobs of one document come off this index.
CREATE INDEX print_jobs_document_idx ON print_jobs (establishment_id, document_kind, document_id);

-- migrate:down

DROP INDEX print_jobs_document_idx;
