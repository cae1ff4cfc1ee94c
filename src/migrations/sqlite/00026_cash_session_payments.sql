-- migrate:up

-- Every read of an open cash session, every closing and every cash withdrawal lists the session's
-- payments in id order. Keyed by establishment, session and id, the list is one range of the
-- index; the planners otherwise walk all of the establishment's payments in id order to avoid
-- the sort.
CREATE INDEX payments_establishment_session_id_idx ON payments (establishment_id, cash_session_id, id)
    WHERE cash_session_id IS NOT NULL;

-- migrate:down

DROP INDEX payments_establishment_session_id_idx;
