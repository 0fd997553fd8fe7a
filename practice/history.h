#pragma once
// The practice history of the user: every response pass with its riff, saxophone, tempo and
// outcome, in an SQLite file of its own ($XDG_DATA_HOME/Kelvoro/practice.sqlite3), never in a
// collection (collections are shared with other programs and peers, and their format stays as it
// is). WAL journal, full sync: a pass whose OnWritten has fired is on the disk.
//
// Recording never waits on the disk: Record queues the pass for a writer thread of this object's
// own and returns in microseconds. Several Kelvoro processes of the same user may write at once:
// each pass is one short transaction, and a writer that finds the file locked waits for it. A file
// that cannot be used (damaged, read-only, busy for long, made by a newer program) costs the
// history and never the game: the problem is reported once, through OnProblem, and the calls go on
// doing nothing harmful (passes are dropped, queries answer empty).
//
// The stats of the riffs of the collection and saxophone in use are held in memory (Stats), so the
// practice order and the tempo ladder never query the file per draw.
//
// Thread-safety: the public methods are called from one thread (the window thread); the writer
// thread is internal. OnProblem fires on the thread that met the problem (the caller's or the
// writer's), OnWritten on the writer thread: a window hands either over to its own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "practice/practice_order.h"
#include "practice/practice_pass.h"
#include "practice/progress.h"

namespace kelvoro {

class TSqliteDb;
class TPassWriter;

// $XDG_DATA_HOME/Kelvoro/practice.sqlite3 (~/.local/share when XDG_DATA_HOME is unset).
std::string DefaultPracticeHistoryPath();

class TPracticeHistory {
  public:
    using TOnProblem = std::function<void(TPracticeHistory& sender, const std::string& message)>;
    using TOnWritten = std::function<void(TPracticeHistory& sender, std::uint64_t sequence)>;

    TPracticeHistory();
    ~TPracticeHistory();
    TPracticeHistory(const TPracticeHistory&) = delete;
    TPracticeHistory& operator=(const TPracticeHistory&) = delete;

    // The translated message of the first problem since Open; fires at most once per Open.
    TOnProblem OnProblem;
    // A pass is durable: its sequence number as Record gave it.
    TOnWritten OnWritten;

    // Opens the file, creating it and its folder, and brings its layout up to date. False (after
    // OnProblem) when passes cannot be recorded; queries may still answer from a read-only file.
    bool Open(const std::string& path = DefaultPracticeHistoryPath());
    // Writes what is queued (waiting for a locked file up to its busy timeout), then closes.
    void Close();

    // How long a write waits for another program's transaction before the file counts as busy
    // (5 s); a busy file is tried again at this pace, at most every second. Set before Open.
    void SetBusyTimeout(std::chrono::milliseconds timeout) { busyTimeout_ = timeout; }

    const std::string& Path() const { return path_; }
    bool Recording() const;
    // The message OnProblem gave, or empty.
    std::string Problem() const;

    // ---- the riffs in use, for the practice order and the tempo ladder ----

    // Loads the stats of the riffs of one collection (CollectionIdentity) on one saxophone.
    void SelectRiffs(const std::string& collection, int sax);
    const TRiffStatsTable& Stats() const { return stats_; }
    // A riff of the selected collection was loaded for play with the bytes of hash: its stats
    // (those of the same bytes met elsewhere, for a merged copy; none for an edited riff), which
    // Stats now holds for it as well.
    TRiffStats RiffLoaded(std::int32_t riffId, const TRiffHash& hash);

    // Queues one response pass and moves Stats on. Returns its sequence number, or 0 when the
    // history is not recording (nothing is kept).
    std::uint64_t Record(const TPracticePass& pass);
    // Waits until every pass queued so far is written or dropped; false on time-out.
    bool Flush(std::chrono::milliseconds timeout);

    // ---- progress ----

    // Passes and clean answers of each local day from firstDay to lastDay (LocalDay numbers) on
    // one saxophone, or all with sax -1; days without passes are left out.
    std::vector<TDayPasses> PassesPerDay(std::int32_t firstDay, std::int32_t lastDay, int sax = -1);
    // Riffs mastered (clean at full tempo twice in a row) on each saxophone that has any.
    std::vector<TSaxMastered> MasteredPerSax();
    // Riffs that became mastered on each day from firstDay to lastDay, per saxophone.
    std::vector<TMasteredDay> MasteredPerDay(std::int32_t firstDay, std::int32_t lastDay);
    // The ladder's rung and the fastest clean answer of every riff played on sax, by name.
    std::vector<TRiffTempo> TemposReached(int sax);
    // The riffs with misses among their last answers on sax, weakest first, at most count; with a
    // collection, only riffs it holds, with their record IDs in it.
    std::vector<TWeakRiff> WeakestRiffs(int sax, const std::string& collection, int count = 10);
    // Every pass, oldest first, as CSV with a header line (UTF-8, comma-separated, RFC 4180
    // quoting). The file is replaced whole or not at all; false with error set otherwise.
    bool ExportCsv(const std::string& path, std::string& error);

  private:
    friend class TPassWriter;

    struct TQueued {
        std::uint64_t Sequence = 0;
        TPracticePass Pass;
        std::int32_t Day = 0;
    };

    void WriterLoop();
    void Report(const std::string& message);
    void ReportError(const std::exception& error);
    // Runs a window-thread read; a failure is reported once and gives fallback.
    template <typename Result, typename Body>
    Result Read(Result fallback, Body body) {
        if (!readDb_) return fallback;
        try {
            return body();
        } catch (const std::exception& error) {
            ReportError(error);
            return fallback;
        }
    }

    std::string path_;
    std::chrono::milliseconds busyTimeout_{5000};
    std::unique_ptr<TSqliteDb> readDb_;
    std::unique_ptr<TPassWriter> writer_;
    TRiffStatsTable stats_;

    mutable TMutex mutex_;
    std::condition_variable wake_;     // the writer: work or stop
    std::condition_variable settled_;  // Flush: the queue moved
    std::deque<TQueued> queue_ GUARDED_BY(mutex_);
    std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
    bool recording_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool reported_ GUARDED_BY(mutex_) = false;
    std::string problem_ GUARDED_BY(mutex_);
    std::thread thread_;
};

}  // namespace kelvoro
