#pragma once
// The practice history's tables and how a file of any earlier version is brought up to date. The
// version lives in the file itself (PRAGMA user_version); each step takes a file from one version
// to the next, and a new file runs them all. A released step is never changed: a new layout is a
// new step.
//
// Version 1:
//   riff(riff, hash, name)          one row per riff content: SHA-256 of its MIDI bytes, last name
//   place(collection, riff_id, riff) where each riff was last met: collection identity, record ID
//   pass(pass, riff, collection, riff_id, sax, tempo, time_ms, mark, notes, right_notes,
//        wrong_notes, early_notes, late_notes, missed_notes, mean_onset_ms, mean_cents, clean)
//                                   every response pass; mark is 1 "Got it", 0 "Missed", NULL when
//                                   the listener's counts are filled instead
//   riff_state(riff, sax, tries, box, last_time_ms, last_clean, rung, full_streak, mastered_ms,
//              recent, recent_count, best_clean_tempo)
//                                   the stats of each riff on each saxophone (TRiffStats), kept
//                                   with every pass so that nothing has to replay the passes
// Version 2: pass.day, the local calendar day of the pass (days since 1970-01-01), indexed with
//   the saxophone and the outcome, so that the progress charts count days without converting
//   100,000 times; files of version 1 get it from time_ms in the local time zone of the upgrade.
// Not thread-safe: run on the connection that opens the file.

#include "practice/sqlite_db.h"

namespace kelvoro {

inline constexpr int kPracticeSchemaVersion = 2;

// A file written by a newer program: this one leaves it alone.
class ENewerPracticeHistory : public Exception {
  public:
    using Exception::Exception;
};

int PracticeSchemaVersion(TSqliteDb& db);

// Brings the file up to target (the current version unless a test asks for an earlier one) in one
// transaction. Raises ESqlite, or ENewerPracticeHistory for a file above this program's version.
void MigratePracticeSchema(TSqliteDb& db, int target = kPracticeSchemaVersion);

}  // namespace kelvoro
