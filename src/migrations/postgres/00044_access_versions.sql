-- migrate:up

-- Every committed change to a user's row or memberships gives the user a fresh random access
-- version, so a process that keeps what a session authenticates as needs to read only the session
-- row and this token to know it is still the stored one. A rolled-back change takes its token
-- with it, and a token is never handed out twice. An update that changes nothing keeps the token.
CREATE TABLE access_versions (
  user_id uuid PRIMARY KEY,
  version text NOT NULL
);

CREATE FUNCTION access_version_bump(u uuid) RETURNS void LANGUAGE sql AS $$
  INSERT INTO access_versions (user_id, version)
    VALUES (u, md5(random()::text || clock_timestamp()::text || u::text))
    ON CONFLICT (user_id) DO UPDATE SET version = excluded.version;
$$;

-- The trigger's argument names the column that holds the user: user_id, or id on the user's own row.
CREATE FUNCTION access_version_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    PERFORM access_version_bump((to_jsonb(OLD) ->> TG_ARGV[0])::uuid);
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    PERFORM access_version_bump((to_jsonb(NEW) ->> TG_ARGV[0])::uuid);
  END IF;
  RETURN NULL;
END;
$$;

CREATE FUNCTION access_version_forget() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM access_versions WHERE user_id = OLD.id;
  RETURN NULL;
END;
$$;

CREATE TRIGGER users_access_update AFTER UPDATE ON users
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION access_version_changed('id');
CREATE TRIGGER users_access_delete AFTER DELETE ON users
  FOR EACH ROW EXECUTE FUNCTION access_version_forget();
CREATE TRIGGER memberships_access_write AFTER INSERT OR DELETE ON memberships
  FOR EACH ROW EXECUTE FUNCTION access_version_changed('user_id');
CREATE TRIGGER memberships_access_update AFTER UPDATE ON memberships
  FOR EACH ROW WHEN (OLD.* IS DISTINCT FROM NEW.*) EXECUTE FUNCTION access_version_changed('user_id');

-- migrate:down

DROP TRIGGER memberships_access_update ON memberships;
DROP TRIGGER memberships_access_write ON memberships;
DROP TRIGGER users_access_delete ON users;
DROP TRIGGER users_access_update ON users;
DROP FUNCTION access_version_forget();
DROP FUNCTION access_version_changed();
DROP FUNCTION access_version_bump(uuid);
DROP TABLE access_versions;
