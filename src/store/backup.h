#pragma once
// SQLite backup, validation and restore (the desktop edition's data file).
#include <cstdint>
#include <string>

#include "core/context.h"

namespace velmora::store {

// A consistent, compacted copy of the database file (VACUUM INTO) on a connection of its own;
// the server's connections keep working. Refuses an existing target
// ("store: backup: <target> already exists"); creates the target's folder (0750); a failed copy
// leaves no file ("store: backup: <cause>"); the copy is made owner read/write only (0600).
void BackupSQLite(const Context& ctx, const std::string& dbPath, const std::string& targetPath);

// A sound SQLite file holding this program's schema. An unopenable file fails with the opening
// error; every content refusal matches ErrNotBackup:
// "store: not an Velmora SQLite backup: <name> is not a SQLite database",
// "...: integrity check: <answer or cause>", "...: missing Velmora tables".
void ValidateSQLiteBackup(const Context& ctx, const std::string& path);

// The highest migration applied to a SQLite file (0 for none).
std::int64_t SQLiteSchemaVersion(const Context& ctx, const std::string& path);

// Validates source, removes the database's -wal and -shm files and copies source over the
// database atomically. Every connection to the database must be closed first.
void RestoreSQLiteFile(const Context& ctx, const std::string& sourcePath, const std::string& dbPath);

// Copies into target + ".tmp" (0600), syncs, renames over target, syncs the folder. The target
// is either untouched or wholly replaced.
void CopyFileAtomic(const std::string& source, const std::string& target);

}  // namespace velmora::store
