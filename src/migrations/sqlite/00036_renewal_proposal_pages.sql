-- migrate:up

-- A campaign's proposals are read in id order, whole or by status (desk pages, bulk
-- selections, closing): the keys end in the id so the pages come straight off the index.
CREATE INDEX renewal_proposals_campaign_id_idx ON renewal_proposals (campaign_id, id);
CREATE INDEX renewal_proposals_campaign_status_id_idx ON renewal_proposals (campaign_id, status, id);
DROP INDEX renewal_proposals_campaign_status_idx;

-- migrate:down

CREATE INDEX renewal_proposals_campaign_status_idx ON renewal_proposals (campaign_id, status);
DROP INDEX renewal_proposals_campaign_status_id_idx;
DROP INDEX renewal_proposals_campaign_id_idx;
