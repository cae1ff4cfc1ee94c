-- migrate:up

-- The last number given to a fiscal document per establishment and business day. A document
-- takes its number by raising this row in its payment's transaction, so concurrent payments of
-- one day wait for each other on the row instead of counting documents they cannot see yet.
-- Days that already hold documents go on after their count.
CREATE TABLE fiscal_sequences (
    establishment_id TEXT NOT NULL REFERENCES establishments (id) ON DELETE CASCADE,
    business_date TEXT NOT NULL,
    last_sequence INTEGER NOT NULL CHECK (last_sequence > 0),
    PRIMARY KEY (establishment_id, business_date)
);
INSERT INTO fiscal_sequences (establishment_id, business_date, last_sequence)
SELECT establishment_id, business_date, COUNT(*) FROM fiscal_documents GROUP BY establishment_id, business_date;

-- Keyset pages of an establishment's documents, newest first.
CREATE INDEX fiscal_documents_establishment_id_idx ON fiscal_documents (establishment_id, id);

-- migrate:down

DROP INDEX fiscal_documents_establishment_id_idx;
DROP TABLE fiscal_sequences;
