-- migrate:up

-- Removing a terms version empties the settings rows that name it as current; without this
-- every such removal reads the whole settings table.
CREATE INDEX online_settings_current_terms_idx ON online_settings (current_terms_version_id);

-- migrate:down

DROP INDEX online_settings_current_terms_idx;
