/*
 * Brings a SQLite history file up to a wanted layout by running, in order, the SQL scripts that
 * lie between the file's own user_version and the target. The version check, the scripts and the
 * new version number share one transaction, so the number and the tables change together.
 */
#include "practice/history_schema.h"

#include <string>

namespace kelvoro {
namespace {

// Step n takes a file of version n - 1 to version n.
constexpr const char* kSteps[] = {
    // 1
    "CREATE TABLE riff ("
    "  riff INTEGER PRIMARY KEY,"
    "  hash BLOB NOT NULL UNIQUE,"
    "  name TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE place ("
    "  collection TEXT NOT NULL,"
    "  riff_id INTEGER NOT NULL,"
    "  riff INTEGER NOT NULL REFERENCES riff(riff),"
    "  PRIMARY KEY (collection, riff_id)) WITHOUT ROWID;"
    "CREATE TABLE pass ("
    "  pass INTEGER PRIMARY KEY,"
    "  riff INTEGER NOT NULL REFERENCES riff(riff),"
    "  collection TEXT NOT NULL,"
    "  riff_id INTEGER NOT NULL,"
    "  sax INTEGER NOT NULL,"
    "  tempo INTEGER NOT NULL,"
    "  time_ms INTEGER NOT NULL,"
    "  mark INTEGER,"
    "  notes INTEGER, right_notes INTEGER, wrong_notes INTEGER, early_notes INTEGER,"
    "  late_notes INTEGER, missed_notes INTEGER, mean_onset_ms REAL, mean_cents REAL,"
    "  clean INTEGER NOT NULL);"
    "CREATE INDEX pass_riff ON pass(riff, sax, time_ms);"
    "CREATE TABLE riff_state ("
    "  riff INTEGER NOT NULL REFERENCES riff(riff),"
    "  sax INTEGER NOT NULL,"
    "  tries INTEGER NOT NULL, box INTEGER NOT NULL, last_time_ms INTEGER NOT NULL,"
    "  last_clean INTEGER NOT NULL, rung INTEGER NOT NULL, full_streak INTEGER NOT NULL,"
    "  mastered_ms INTEGER NOT NULL, recent INTEGER NOT NULL, recent_count INTEGER NOT NULL,"
    "  best_clean_tempo INTEGER NOT NULL,"
    "  PRIMARY KEY (riff, sax)) WITHOUT ROWID;",
    // 2
    "ALTER TABLE pass ADD COLUMN day INTEGER NOT NULL DEFAULT 0;"
    "UPDATE pass SET day = CAST(julianday(time_ms / 1000, 'unixepoch', 'localtime')"
    "                           - 2440587.5 AS INTEGER);"
    "CREATE INDEX pass_day ON pass(day, sax, clean);",
};
// Adding a script without raising the constant, or the reverse, stops the build; the default
// target therefore matches the last index used below.
static_assert(std::size(kSteps) == kPracticeSchemaVersion);

}  // namespace

int PracticeSchemaVersion(TSqliteDb& db) {
    TSqliteStatement version(db, "PRAGMA user_version");
    // SQLite reports 0 where the number was never set, which makes a new file start at step 1.
    return version.Step() ? static_cast<int>(version.Int(0)) : 0;
}

void MigratePracticeSchema(TSqliteDb& db, int target) {
    // Read and raised under the write lock, so that two programs starting at once upgrade once.
    InTransaction(db, [&] {
        const int version = PracticeSchemaVersion(db);
        if (version > kPracticeSchemaVersion) {
            throw ENewerPracticeHistory("user_version " + std::to_string(version));
        }
        // A file at version 1 with target 2 runs kSteps[1] alone; a new file runs kSteps[0] first,
        // since step 2 alters the table that step 1 creates.
        for (int step = version + 1; step <= target; ++step) db.Exec(kSteps[step - 1]);
        // Only ever raised: an earlier target leaves a later file's number, like its tables, as it
        // is.
        if (target > version) db.Exec(("PRAGMA user_version = " + std::to_string(target)).c_str());
    });
}

}  // namespace kelvoro
