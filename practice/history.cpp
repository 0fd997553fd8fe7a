/*
 * Records practice passes in an SQLite file from a writer thread, while the window thread keeps
 * the current riffs' stats in memory. Open prepares the file, makes one connection for the writer
 * and one for reads, then starts the thread. Record queues a pass and updates the stats;
 * WriterLoop writes batches through TPassWriter and takes them off the queue only once they are
 * committed or given up. mutex_ guards the queue and the flags, and is free while a batch is
 * written or a callback runs.
 */
#include "practice/history.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/i18n.h"
#include "base/user_dirs.h"
#include "practice/history_schema.h"
#include "practice/sqlite_db.h"

namespace kelvoro {
namespace {

// Reads on the window thread wait less for a locked file than the writer thread: a chart may come
// up empty, the window may not freeze.
constexpr int kReadBusyTimeoutMs = 1000;
// Bounds how long one transaction keeps other programs from writing: 300 queued passes go out as
// 256 and then 44.
constexpr std::size_t kBatchLimit = 256;

std::string ProblemMessage(const std::string& path, const std::exception& error) {
    if (dynamic_cast<const ENewerPracticeHistory*>(&error) != nullptr) {
        return FormatText(_("The practice history %s comes from a newer Kelvoro: this practice is "
                            "not recorded."),
                          {path});
    }
    if (const auto* sql = dynamic_cast<const ESqlite*>(&error)) {
        switch (sql->Code()) {
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
                return FormatText(
                    _("The practice history %s is damaged (%s): this practice is not recorded."),
                    {path, error.what()});
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_AUTH:
                return FormatText(
                    _("The practice history %s is read-only: this practice is not recorded."),
                    {path});
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                return FormatText(_("The practice history %s is busy in another program: practice "
                                    "is recorded once it is free."),
                                  {path});
            default:
                break;
        }
    }
    return FormatText(
        _("The practice history %s cannot be used (%s): this practice is not recorded."),
        {path, error.what()});
}

bool IsBusy(const ESqlite& error) {
    return error.Code() == SQLITE_BUSY || error.Code() == SQLITE_LOCKED;
}

// The riff_state columns after riff and sax, in the order TRiffStats lists them.
constexpr const char* kStateColumns =
    "tries, box, last_time_ms, last_clean, rung, full_streak, mastered_ms, recent, recent_count, "
    "best_clean_tempo";

// Reads ten columns from first on, in the order of kStateColumns, counted from 0. Null in the
// first one means that a LEFT JOIN found no state row, and gives default stats.
TRiffStats StatsFromColumns(const TSqliteStatement& row, int first) {
    TRiffStats s;
    if (row.IsNull(first)) return s;
    s.Tries = static_cast<int>(row.Int(first));
    s.Box = static_cast<int>(row.Int(first + 1));
    s.LastTimeMs = row.Int(first + 2);
    s.LastClean = row.Int(first + 3) != 0;
    s.Rung = static_cast<int>(row.Int(first + 4));
    s.FullTempoStreak = static_cast<int>(row.Int(first + 5));
    s.MasteredTimeMs = row.Int(first + 6);
    s.Recent = static_cast<std::uint32_t>(row.Int(first + 7));
    s.RecentCount = static_cast<int>(row.Int(first + 8));
    s.BestCleanTempo = static_cast<int>(row.Int(first + 9));
    return s;
}

// Binds the same ten values in the same order, with parameters counted from 1: first = 3 fills ?3
// to ?12. A column added to kStateColumns needs its place here, in StatsFromColumns and in the
// VALUES list of writeState_.
void BindStats(TSqliteStatement& statement, int first, const TRiffStats& s) {
    statement.Bind(first, std::int64_t{s.Tries})
        .Bind(first + 1, std::int64_t{s.Box})
        .Bind(first + 2, s.LastTimeMs)
        .Bind(first + 3, std::int64_t{s.LastClean ? 1 : 0})
        .Bind(first + 4, std::int64_t{s.Rung})
        .Bind(first + 5, std::int64_t{s.FullTempoStreak})
        .Bind(first + 6, s.MasteredTimeMs)
        .Bind(first + 7, std::int64_t{s.Recent})
        .Bind(first + 8, std::int64_t{s.RecentCount})
        .Bind(first + 9, std::int64_t{s.BestCleanTempo});
}

// The result is a temporary that lives to the end of the caller's full expression, so the c_str()
// pointers taken from it hold while the statement is constructed, and no longer.
std::string Sql(const char* head, const char* tail) {
    return std::string(head) + tail;
}

}  // namespace

// The writer thread's connection and statements.
class TPassWriter {
  public:
    // Prepares statements that name the tables, so the schema must be in place first. In
    // upsertRiff_, DO UPDATE matters even when the name is unchanged: RETURNING yields a row only
    // for a riff inserted or updated, so DO NOTHING would give no key for a known one.
    explicit TPassWriter(std::unique_ptr<TSqliteDb> db)
        : db_(std::move(db)),
          upsertRiff_(*db_,
                      "INSERT INTO riff(hash, name) VALUES (?1, ?2) ON CONFLICT(hash) DO UPDATE "
                      "SET name = excluded.name RETURNING riff"),
          upsertPlace_(*db_,
                       "INSERT INTO place(collection, riff_id, riff) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(collection, riff_id) DO UPDATE SET riff = excluded.riff"),
          readState_(*db_, Sql(Sql("SELECT ", kStateColumns).c_str(),
                               " FROM riff_state WHERE riff = ?1 AND sax = ?2")
                               .c_str()),
          writeState_(
              *db_, Sql(Sql("INSERT OR REPLACE INTO riff_state(riff, sax, ", kStateColumns).c_str(),
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
                        .c_str()),
          insertPass_(*db_,
                      "INSERT INTO pass(riff, collection, riff_id, sax, tempo, time_ms, mark, "
                      "notes, right_notes, wrong_notes, early_notes, late_notes, missed_notes, "
                      "mean_onset_ms, mean_cents, clean, day) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)") {}

    // One transaction for the whole batch; the riff's stats are read and written inside it, so
    // that two programs practising the same riff both count.
    void Write(const std::vector<TPracticeHistory::TQueued>& batch) {
        InTransaction(*db_, [&] {
            for (const auto& queued : batch) WriteOne(queued);
        });
    }

  private:
    // The riff's key comes first, as the other statements refer to it. A riff is known by its
    // hash: when the bytes behind a record ID change, the place row moves to another riff, while
    // the old one keeps its passes and state.
    void WriteOne(const TPracticeHistory::TQueued& queued) {
        const TPracticePass& pass = queued.Pass;
        upsertRiff_.BindBlob(1, pass.Hash.data(), pass.Hash.size()).Bind(2, pass.RiffName);
        upsertRiff_.Step();
        const std::int64_t riff = upsertRiff_.Int(0);
        upsertRiff_.Step();  // RETURNING gives its row before the statement is done
        upsertRiff_.Reset();

        upsertPlace_.Bind(1, pass.Collection).Bind(2, std::int64_t{pass.RiffId}).Bind(3, riff);
        upsertPlace_.Step();
        upsertPlace_.Reset();

        readState_.Bind(1, riff).Bind(2, std::int64_t{pass.Sax});
        TRiffStats stats = readState_.Step() ? StatsFromColumns(readState_, 0) : TRiffStats{};
        readState_.Reset();
        writeState_.Bind(1, riff).Bind(2, std::int64_t{pass.Sax});
        BindStats(writeState_, 3, NextRiffStats(stats, pass));
        writeState_.Step();
        writeState_.Reset();

        TSqliteStatement& p = insertPass_;
        p.Bind(1, riff).Bind(2, pass.Collection).Bind(3, std::int64_t{pass.RiffId});
        p.Bind(4, std::int64_t{pass.Sax}).Bind(5, std::int64_t{pass.TempoPercent});
        p.Bind(6, pass.TimeMs);
        // A pass has either listening counts and a null mark, or a mark and null counts. SQLite
        // keeps bindings over a reset, so both branches set all of ?7 to ?15; one left out could
        // carry over the previous pass's value.
        if (pass.Heard) {
            const TListenCounts& h = *pass.Heard;
            p.BindNull(7).Bind(8, std::int64_t{h.Notes}).Bind(9, std::int64_t{h.Right});
            p.Bind(10, std::int64_t{h.Wrong}).Bind(11, std::int64_t{h.Early});
            p.Bind(12, std::int64_t{h.Late}).Bind(13, std::int64_t{h.Missed});
            p.Bind(14, h.MeanOnsetMs).Bind(15, h.MeanCents);
        } else {
            p.Bind(7, std::int64_t{pass.Mark});
            for (int column = 8; column <= 15; ++column) p.BindNull(column);
        }
        p.Bind(16, std::int64_t{pass.Clean() ? 1 : 0}).Bind(17, std::int64_t{queued.Day});
        p.Step();
        p.Reset();
    }

    // Declared before the statements, so it exists when they are prepared and is destroyed after
    // them: SQLite wants statements finalized before their connection closes.
    std::unique_ptr<TSqliteDb> db_;
    TSqliteStatement upsertRiff_;
    TSqliteStatement upsertPlace_;
    TSqliteStatement readState_;
    TSqliteStatement writeState_;
    TSqliteStatement insertPass_;
};

std::string DefaultPracticeHistoryPath() {
    return UserDataHome() + "/Kelvoro/practice.sqlite3";
}

TPracticeHistory::TPracticeHistory() = default;

TPracticeHistory::~TPracticeHistory() {
    Close();
}

bool TPracticeHistory::Open(const std::string& path) {
    Close();
    path_ = path;
    {
        TMutexLock lock(mutex_);
        reported_ = false;
        problem_.clear();
        queue_.clear();
    }
    stats_ = {};
    try {
        std::error_code ignored;  // a folder that cannot be made shows as the file not opening
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        auto db = std::make_unique<TSqliteDb>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sqlite3_busy_timeout(db->Handle(), static_cast<int>(busyTimeout_.count()));
        // SQLite opens a write-protected file read-only instead of failing. That connection is
        // kept for queries, and the throw leads to the usual report and to false, with recording_
        // still off after Close.
        if (db->ReadOnly()) {
            readDb_ = std::move(db);
            throw ESqlite(SQLITE_READONLY, "read-only");
        }
        // A newer program's file is not even switched to our journal.
        const int version = PracticeSchemaVersion(*db);
        if (version > kPracticeSchemaVersion)
            throw ENewerPracticeHistory("user_version " + std::to_string(version));
        db->Exec("PRAGMA journal_mode = WAL");
        // In WAL mode FULL syncs the log at each commit; with NORMAL a power cut could undo a pass
        // already announced by OnWritten.
        db->Exec("PRAGMA synchronous = FULL");
        // A current file needs no write lock: another Kelvoro writing does not hold up the start.
        if (version < kPracticeSchemaVersion) MigratePracticeSchema(*db);
        readDb_ = std::make_unique<TSqliteDb>(path, SQLITE_OPEN_READWRITE);
        // The smaller limit counts: 1000 ms against the default 5000, but 200 ms if the busy
        // timeout is set to 200.
        sqlite3_busy_timeout(readDb_->Handle(),
                             std::min(kReadBusyTimeoutMs, static_cast<int>(busyTimeout_.count())));
        writer_ = std::make_unique<TPassWriter>(std::move(db));
    } catch (const std::exception& error) {
        ReportError(error);
        return false;
    }
    {
        // Set before the thread starts: stopping_ is still true after an earlier Close has stopped
        // a writer, and the loop would end at once on an empty queue.
        TMutexLock lock(mutex_);
        recording_ = true;
        stopping_ = false;
    }
    thread_ = std::thread(&TPracticeHistory::WriterLoop, this);
    return true;
}

void TPracticeHistory::Close() {
    // The writer goes first: WriterLoop leaves only once the queue is empty, written or given up,
    // and after the join no other thread uses the connections. With no thread, as after a failed
    // Open, only the rest is reset.
    if (thread_.joinable()) {
        {
            TMutexLock lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    TMutexLock lock(mutex_);
    recording_ = false;
    queue_.clear();
    settled_.notify_all();
    writer_.reset();
    readDb_.reset();
}

bool TPracticeHistory::Recording() const {
    TMutexLock lock(mutex_);
    return recording_;
}

std::string TPracticeHistory::Problem() const {
    TMutexLock lock(mutex_);
    return problem_;
}

// Must be called without mutex_ held. The handler runs after the lock is released, so it may call
// Problem or Recording, which take it.
void TPracticeHistory::Report(const std::string& message) {
    {
        TMutexLock lock(mutex_);
        if (reported_) return;
        reported_ = true;
        problem_ = message;
    }
    if (OnProblem) OnProblem(*this, message);
}

void TPracticeHistory::ReportError(const std::exception& error) {
    Report(ProblemMessage(path_, error));
}

void TPracticeHistory::WriterLoop() {
    TMutexLock lock(mutex_);
    for (;;) {
        while (!stopping_ && queue_.empty()) lock.Wait(wake_);
        if (queue_.empty()) break;  // stopping, and everything is written
        const std::size_t take = std::min(queue_.size(), kBatchLimit);
        // Copied, not taken out: the passes stay at the front until written, so a busy file can be
        // tried again and an empty queue tells Flush that nothing is outstanding.
        std::vector<TQueued> batch(queue_.begin(), queue_.begin() + static_cast<long>(take));
        lock.Unlock();

        bool written = false;
        bool busy = false;
        try {
            writer_->Write(batch);
            written = true;
        } catch (const ESqlite& error) {
            busy = IsBusy(error);
            ReportError(error);
        } catch (const std::exception& error) {
            ReportError(error);
        }
        if (written && OnWritten) {
            for (const TQueued& queued : batch) OnWritten(*this, queued.Sequence);
        }

        lock.Lock();
        if (written) {
            // Still the same passes at the front: Record only appends, and Open and Close clear
            // the queue after this thread has ended.
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(take));
        } else if (busy && !stopping_) {
            // Another program holds the file; tried again until it lets go or the history closes.
            const auto retry =
                std::min<std::chrono::milliseconds>(busyTimeout_, std::chrono::seconds(1));
            lock.WaitFor(wake_, retry, stopping_);
        } else {
            // The file cannot take passes (or is still locked as the history closes): they are
            // lost, the game is not.
            recording_ = false;
            queue_.clear();
        }
        settled_.notify_all();
    }
}

void TPracticeHistory::SelectRiffs(const std::string& collection, int sax) {
    // Passes still queued would be counted twice once written; they take milliseconds.
    Flush(std::chrono::milliseconds(500));
    // Replaced before the read, so a failure cannot leave the old selection's stats in use.
    stats_ = TRiffStatsTable(collection, sax);
    Read(0, [&] {
        // The LEFT JOIN keeps places whose riff has no state on this saxophone; their null columns
        // become default stats. The state columns start at 2, after the ID and the hash.
        TSqliteStatement rows(
            *readDb_, Sql(Sql("SELECT p.riff_id, r.hash, ", kStateColumns).c_str(),
                          " FROM place p JOIN riff r ON r.riff = p.riff LEFT JOIN riff_state s "
                          "ON s.riff = p.riff AND s.sax = ?2 WHERE p.collection = ?1")
                          .c_str());
        rows.Bind(1, collection).Bind(2, std::int64_t{sax});
        while (rows.Step()) {
            const std::optional<TRiffHash> hash = StoredRiffHash(rows.Blob(1));
            if (!hash) continue;
            stats_.Set(static_cast<std::int32_t>(rows.Int(0)), *hash, StatsFromColumns(rows, 2));
        }
        return 0;
    });
}

TRiffStats TPracticeHistory::RiffLoaded(std::int32_t riffId, const TRiffHash& hash) {
    const TRiffStatsTable::TEntry* known = stats_.Find(riffId);
    // The ID alone is not enough: an edited riff has other bytes under the same ID. The file is
    // then asked by hash, across collections, and the answer is kept so that the next load needs
    // no query.
    if (known != nullptr && known->Hash == hash) return known->Stats;
    TRiffStats stats = Read(TRiffStats{}, [&] {
        TSqliteStatement row(*readDb_, Sql(Sql("SELECT ", kStateColumns).c_str(),
                                           " FROM riff r JOIN riff_state s ON s.riff = r.riff "
                                           "AND s.sax = ?2 WHERE r.hash = ?1")
                                           .c_str());
        row.BindBlob(1, hash.data(), hash.size()).Bind(2, std::int64_t{stats_.Sax()});
        return row.Step() ? StatsFromColumns(row, 0) : TRiffStats{};
    });
    stats_.Set(riffId, hash, stats);
    return stats;
}

std::uint64_t TPracticeHistory::Record(const TPracticePass& pass) {
    TQueued queued{0, pass, LocalDay(pass.TimeMs)};
    std::uint64_t sequence;
    {
        TMutexLock lock(mutex_);
        if (!recording_) return 0;
        // Numbers start at 1, leaving 0 for a pass not taken, and go on across a reopen. OnWritten
        // for this pass can fire before Record returns, as the writer may wake at once.
        sequence = queued.Sequence = ++nextSequence_;
        queue_.push_back(std::move(queued));
    }
    wake_.notify_one();
    // Needs no lock, as stats_ belongs to the calling thread; a refused pass has returned above
    // and does not move it.
    stats_.Apply(pass);
    return sequence;
}

bool TPracticeHistory::Flush(std::chrono::milliseconds timeout) {
    // A fixed deadline: settled_ also fires after a batch that leaves passes queued, and those
    // wakes must not extend the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    TMutexLock lock(mutex_);
    while (!queue_.empty() && recording_) {
        if (!lock.WaitUntil(settled_, until)) break;
    }
    return queue_.empty() || !recording_;
}

}  // namespace kelvoro
