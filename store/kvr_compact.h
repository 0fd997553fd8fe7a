#pragma once
// Compaction: rebuilds a database file with its live data only (no deleted records, no moved blob
// areas), through database objects and table cursors, and puts the copy in place of the file.
// Not thread-safe: used from the window thread only.
//
// The copy is built in a new file in the collection's own folder ("KVRxxxxxx.kvrpack", held by the
// pack from its creation, see kvr_file_io.h), synced, and renamed over the collection while the
// collection's file lock is held; then the folder is synced. A process stopped at any point leaves
// either the old collection or the new one, whole, and at most its copy, which the next pack or
// writable open of a collection in that folder removes once nobody holds it. A writer
// elsewhere that changed the collection while the copy was being built makes the copy stale: it is
// thrown away and built again. Other holders of the old file find, when they next take its lock,
// that the path names another file, and reopen it (EKvrFileReplaced).

#include <cstdint>
#include <string>

#include "store/kvr_database.h"

namespace kelvoro {

// Rebuilds the file of database (connected) with the given settings. False, with nothing changed,
// for a read-only database or file, when the copy cannot be created, or when writers kept changing
// the file. Errors while the copy is built pass on; the collection is then untouched.
bool RebuildDatabase(TKvrDatabase& database, bool compressBlob, std::uint8_t compressLevel,
                     bool crcCheck, const std::string& newPassword, const std::string& oldPassword,
                     const std::string& encryptAlgoName, bool encrypt,
                     const std::string& compressAlgoName);

// RebuildDatabase with the file's own settings and one password as old and new.
bool CompactFile(TKvrDatabase& database, const std::string& password);

}  // namespace kelvoro
