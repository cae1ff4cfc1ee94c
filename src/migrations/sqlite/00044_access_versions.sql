-- migrate:up

-- Every committed change to a user's row or memberships gives the user a fresh random access
-- version, so a process that keeps what a session authenticates as needs to read only the session
-- row and this token to know it is still the stored one. A rolled-back change takes its token
-- with it, and a token is never handed out twice.
CREATE TABLE access_versions (
  user_id TEXT PRIMARY KEY,
  version TEXT NOT NULL
);

CREATE TRIGGER users_access_upd AFTER UPDATE ON users
BEGIN
  INSERT INTO access_versions (user_id, version) VALUES (NEW.id, lower(hex(randomblob(16))))
    ON CONFLICT (user_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER users_access_del AFTER DELETE ON users
BEGIN
  DELETE FROM access_versions WHERE user_id = OLD.id;
END;

CREATE TRIGGER memberships_access_ins AFTER INSERT ON memberships
BEGIN
  INSERT INTO access_versions (user_id, version) VALUES (NEW.user_id, lower(hex(randomblob(16))))
    ON CONFLICT (user_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER memberships_access_upd AFTER UPDATE ON memberships
BEGIN
  INSERT INTO access_versions (user_id, version) VALUES (OLD.user_id, lower(hex(randomblob(16))))
    ON CONFLICT (user_id) DO UPDATE SET version = excluded.version;
  INSERT INTO access_versions (user_id, version) VALUES (NEW.user_id, lower(hex(randomblob(16))))
    ON CONFLICT (user_id) DO UPDATE SET version = excluded.version;
END;

CREATE TRIGGER memberships_access_del AFTER DELETE ON memberships
BEGIN
  INSERT INTO access_versions (user_id, version) VALUES (OLD.user_id, lower(hex(randomblob(16))))
    ON CONFLICT (user_id) DO UPDATE SET version = excluded.version;
END;

-- migrate:down

DROP TRIGGER memberships_access_del;
DROP TRIGGER memberships_access_upd;
DROP TRIGGER memberships_access_ins;
DROP TRIGGER users_access_del;
DROP TRIGGER users_access_upd;
DROP TABLE access_versions;
