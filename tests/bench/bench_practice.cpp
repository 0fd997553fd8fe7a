// The practice history's figures:
//  - recording a pass, as the window thread sees it (Record), against the peer of writing the
//    same pass synchronously with SQLite on that thread; and the time until the pass is durable;
//  - the weak-first draw over a 10,000-riff collection, against the uniform draw on the same list;
//  - what the progress view asks when it opens, on a history of 100,000 passes, with the loading
//    of the stats of a 10,000-riff collection and the CSV export beside it.
// Usage: bench_practice [folder] (default: bench-practice in the current folder, on the disk).

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "practice/history.h"
#include "practice/practice_order.h"

namespace {

using namespace kelvoro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The type is 64-bit because products such as 365 * kDayMs, about 31.5 billion, don't fit in 32
// bits.
constexpr std::int64_t kDayMs = 86'400'000;
// A fixed start instead of the current time gives the generated passes the same times in each run.
constexpr std::int64_t kStart = 1'780'000'000'000;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of the calling thread, ms: what a draw costs apart from the machine's other work.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct TFigures {
    double P50, P99, Max;
};

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured.
// There must be at least one sample: on an empty vector size() - 1 wraps round and back() has
// nothing to return.
TFigures Summary(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // The index is q * n cut to a whole number and held to the last sample. 2,000 samples give
        // indexes 1000 and 1980; 10 samples give 5 and 9, so p99 is then the maximum itself.
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    return {at(0.5), at(0.99), samples.back()};
}

// Prints one row of a Markdown table; the callers print the matching header first.
void Print(const char* what, const TFigures& f) {
    std::printf("| %s | %.3f ms | %.3f ms | %.3f ms |\n", what, f.P50, f.P99, f.Max);
}

// Makes a random pass at the given time. It takes six draws from the generator whatever their
// outcome, so the same seed gives the same sequence of passes.
TPracticePass MakePass(std::mt19937_64& random, int riffs, std::int64_t time) {
    TPracticePass pass;
    pass.Collection = "/home/player/Riffs.kvr";
    pass.RiffId = static_cast<std::int32_t>(random() % riffs) + 1;
    // The hash is derived from the id, so a riff has the same hash in each of its passes. Id 300
    // is 0x012C and gives the bytes 2C and 01; two bytes tell ids apart up to 65535.
    pass.Hash[0] = static_cast<std::uint8_t>(pass.RiffId);
    pass.Hash[1] = static_cast<std::uint8_t>(pass.RiffId >> 8);
    pass.RiffName = "Riff " + std::to_string(pass.RiffId);
    pass.Sax = static_cast<int>(random() % 4);
    // 23 steps of 5: from 40 to 40 + 5 * 22 = 150 percent.
    pass.TempoPercent = 40 + 5 * static_cast<int>(random() % 23);
    // One pass in three on average is marked missed.
    pass.Mark = random() % 3 == 0 ? pmMissed : pmGotIt;
    if (random() % 2 == 0) pass.Ladder = TTempoLadder{};
    if (random() % 4 == 0) pass.Heard = TListenCounts{12, 11, 1, 0, 0, 0, 8.5, -3.0};
    pass.TimeMs = time;
    return pass;
}

void BenchRecording(const fs::path& folder) {
    const std::string path = (folder / "record.sqlite3").string();
    // Starts from an empty history, as a file left by an earlier run would add its passes to this
    // one.
    fs::remove(path);
    TPracticeHistory history;
    std::mutex mutex;
    // Indexed by the sequence number Record returns. The figures use slots 1 to 2000, so slot 0
    // stays unused and the size is one more than the number of passes.
    std::vector<Clock::time_point> queuedAt(2001), writtenAt(2001);
    // Set before Open, so it is in place before the first pass is queued. It notes the time at
    // which each sequence number was reported written.
    history.OnWritten = [&](TPracticeHistory&, std::uint64_t sequence) {
        std::lock_guard lock(mutex);
        if (sequence < writtenAt.size()) writtenAt[sequence] = Clock::now();
    };
    if (!history.Open(path)) {
        std::printf("cannot open %s: %s\n", path.c_str(), history.Problem().c_str());
        return;
    }
    history.SelectRiffs("/home/player/Riffs.kvr", 1);
    std::mt19937_64 random(5);
    std::vector<double> record;
    for (int i = 1; i <= 2000; ++i) {
        TPracticePass pass = MakePass(random, 500, kStart + i * 5000);
        const auto before = Clock::now();
        const std::uint64_t sequence = history.Record(pass);
        const auto after = Clock::now();
        record.push_back(Ms(after - before));
        // The time from before the call is kept, so the durable figure includes Record itself as
        // well as the wait for the writer.
        if (sequence < queuedAt.size()) queuedAt[sequence] = before;
        // A pass every few seconds in play; here every 2 ms, so that calls meet the writer at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The subtraction below needs both times of each pass, so the writer has to finish first. A
    // slot never filled would still hold the clock's zero point and spoil the percentiles.
    history.Flush(std::chrono::seconds(60));
    std::vector<double> durable;
    for (std::size_t s = 1; s < queuedAt.size(); ++s)
        durable.push_back(Ms(writtenAt[s] - queuedAt[s]));

    // The peer: the same passes written on the calling thread, one synchronous transaction each.
    const std::string peerPath = (folder / "peer.sqlite3").string();
    fs::remove(peerPath);
    sqlite3* db = nullptr;
    sqlite3_open(peerPath.c_str(), &db);
    // With synchronous=FULL in WAL mode, SQLite syncs the log at each commit. There is no BEGIN,
    // so each insert below commits on its own and bears the cost of that sync.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE pass(riff BLOB, "
                 "collection TEXT, riff_id INTEGER, sax INTEGER, tempo INTEGER, time_ms INTEGER, "
                 "mark INTEGER, clean INTEGER, day INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // Prepared once, outside the timing, so the samples don't include parsing the SQL.
    sqlite3_prepare_v2(db, "INSERT INTO pass VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", -1,
                       &insert, nullptr);
    std::vector<double> peer;
    // The generator runs on from the loop above, so these are new passes drawn in the same way,
    // not copies of the first 500.
    for (int i = 1; i <= 500; ++i) {
        TPracticePass pass = MakePass(random, 500, kStart + i * 5000);
        const auto before = Clock::now();
        // The length is fixed, so Hash must hold at least 32 bytes. SQLITE_TRANSIENT makes SQLite
        // take its own copy while binding.
        sqlite3_bind_blob(insert, 1, pass.Hash.data(), 32, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, pass.Collection.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, pass.RiffId);
        sqlite3_bind_int(insert, 4, pass.Sax);
        sqlite3_bind_int(insert, 5, pass.TempoPercent);
        sqlite3_bind_int64(insert, 6, pass.TimeMs);
        sqlite3_bind_int(insert, 7, pass.Mark);
        sqlite3_bind_int(insert, 8, pass.Clean() ? 1 : 0);
        sqlite3_bind_int(insert, 9, LocalDay(pass.TimeMs));
        sqlite3_step(insert);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        peer.push_back(Ms(Clock::now() - before));
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized one.
    sqlite3_finalize(insert);
    sqlite3_close(db);

    std::printf("\nRecording a pass (2,000 passes; the peer 500):\n\n");
    std::printf("| | p50 | p99 | max |\n|---|---|---|---|\n");
    Print("Record, on the calling thread", Summary(record));
    Print("Record to durable (OnWritten), writer thread, synchronous=FULL", Summary(durable));
    Print("peer: one synchronous SQLite insert on the calling thread", Summary(peer));
}

// Works on a table in memory, without a database. Both orders draw from the same ids and stats
// with the same previous riff and time, so the difference lies in the choice itself.
void BenchDraw() {
    constexpr int kRiffs = 10000;
    std::vector<std::int32_t> ids;
    TRiffStatsTable stats("/home/player/Riffs.kvr", 1);
    std::mt19937_64 random(9);
    // Later than kStart by more than the 90 days subtracted below, so the last tries still fall
    // after kStart.
    const std::int64_t now = kStart + 400 * kDayMs;
    for (int i = 1; i <= kRiffs; ++i) {
        ids.push_back(i);
        // Ids divisible by 3 stay in the list but get no stats, so the draw also meets riffs the
        // table has no entry for.
        if (i % 3 == 0) continue;  // a third never tried
        TRiffStats s;
        s.Tries = 1 + static_cast<int>(random() % 20);
        s.Box = static_cast<int>(random() % 6);
        s.LastTimeMs = now - static_cast<std::int64_t>(random() % (90 * kDayMs));
        stats.Set(i, {}, s);
    }
    std::vector<double> weak, weakCpu, uniform;
    std::optional<std::int32_t> previous;
    for (int n = 0; n < 2000; ++n) {
        auto before = Clock::now();
        // Read inside the wall-clock span, so the wall figure also carries the small cost of the
        // two CPU clock readings.
        const double cpu = ThreadCpuMs();
        const int at = DrawPosition(poWeakFirst, ids, stats, previous, now, random);
        weakCpu.push_back(ThreadCpuMs() - cpu);
        weak.push_back(Ms(Clock::now() - before));
        // DrawPosition returns a position in ids, while previous takes a riff id: position 0
        // stands for riff 1.
        previous = ids[at];
        before = Clock::now();
        DrawPosition(poRandom, ids, stats, previous, now, random);
        uniform.push_back(Ms(Clock::now() - before));
    }
    std::printf("\nDrawing the next riff among 10,000 (2,000 draws):\n\n");
    std::printf("| | p50 | p99 | max |\n|---|---|---|---|\n");
    Print("Weak riffs first", Summary(weak));
    Print("Weak riffs first, CPU time of the thread", Summary(weakCpu));
    Print("peer: Random (uniform)", Summary(uniform));
}

void BenchProgress(const fs::path& folder) {
    constexpr int kPasses = 100000;
    constexpr int kRiffs = 10000;
    const std::string path = (folder / "progress.sqlite3").string();
    const std::string collection = "/home/player/Riffs.kvr";
    // Filling happens only when the file is missing; later runs in the same folder reuse it. After
    // a change to MakePass or to the counts here, delete progress.sqlite3, or the old passes will
    // be measured.
    if (!fs::exists(path)) {
        TPracticeHistory history;
        if (!history.Open(path)) {
            std::printf("cannot open %s: %s\n", path.c_str(), history.Problem().c_str());
            return;
        }
        std::mt19937_64 random(13);
        const auto before = Clock::now();
        // A year of practice: 100,000 passes over 365 days on a 10,000-riff collection.
        for (int i = 0; i < kPasses; ++i) {
            // The passes are spread evenly: 365 * 86,400,000 / 100,000 = 315,360 ms apart, so the
            // last falls just inside the year.
            history.Record(MakePass(random, kRiffs, kStart + i * (365 * kDayMs / kPasses)));
            // Waits for the writer after each 5,000 passes, so the queue doesn't grow to the full
            // 100,000.
            if (i % 5000 == 4999) history.Flush(std::chrono::seconds(120));
        }
        history.Flush(std::chrono::seconds(120));
        std::printf("\nFilled %d passes in %.1f s\n", kPasses, Ms(Clock::now() - before) / 1000);
    }
    // The queries look back 365 days from here, which spans the year the passes were spread over.
    const std::int32_t lastDay = LocalDay(kStart + 365 * kDayMs);
    std::vector<double> open, queries, select;
    std::vector<double> perQuery[5];
    std::size_t rows = 0;
    for (int run = 0; run < 10; ++run) {
        auto before = Clock::now();
        // A new object for each run, so that opening is measured ten times. It is destroyed at the
        // end of the run, outside the timed spans.
        TPracticeHistory history;
        history.Open(path);
        open.push_back(Ms(Clock::now() - before));
        before = Clock::now();
        auto days = history.PassesPerDay(lastDay - 365, lastDay);
        // Computed from the daily rows just fetched; its time counts with theirs.
        auto weeks = PassesPerWeek(days);
        perQuery[0].push_back(Ms(Clock::now() - before));
        auto mastered = history.MasteredPerSax();
        // The clock isn't restarted between the first three queries, so the earlier parts are
        // subtracted. Readings of 5, 7 and 12 ms give 5, 2 and 5 ms. A query added between them
        // has to be subtracted from those after it.
        perQuery[1].push_back(Ms(Clock::now() - before) - perQuery[0].back());
        auto masteredDays = history.MasteredPerDay(lastDay - 365, lastDay);
        perQuery[2].push_back(Ms(Clock::now() - before) - perQuery[0].back() - perQuery[1].back());
        const auto beforeTempos = Clock::now();
        auto tempos = history.TemposReached(1);
        perQuery[3].push_back(Ms(Clock::now() - beforeTempos));
        const auto beforeWeakest = Clock::now();
        auto weakest = history.WeakestRiffs(1, collection);
        perQuery[4].push_back(Ms(Clock::now() - beforeWeakest));
        // Still measured from the start of the first query, so this is the total of the five as
        // the view would wait for them.
        queries.push_back(Ms(Clock::now() - before));
        // Overwritten in each run, so the printed count is that of the last one.
        rows = days.size() + weeks.size() + mastered.size() + masteredDays.size() + tempos.size() +
               weakest.size();
        before = Clock::now();
        history.SelectRiffs(collection, 1);
        select.push_back(Ms(Clock::now() - before));
    }
    TPracticeHistory history;
    // Opened before the clock starts, so the export figure leaves out the opening.
    history.Open(path);
    std::string error;
    const auto before = Clock::now();
    const bool exported = history.ExportCsv((folder / "export.csv").string(), error);
    const double exportMs = Ms(Clock::now() - before);

    std::printf("\nOn 100,000 passes of 10,000 riffs (10 runs; %zu rows for the charts):\n\n",
                rows);
    std::printf("| | p50 | p99 | max |\n|---|---|---|---|\n");
    Print("open the history", Summary(open));
    Print("the progress view's queries (per day, per week, mastered, tempos, weakest ten)",
          Summary(queries));
    const char* names[5] = {"  passes and clean answers per day and per week, a year",
                            "  riffs mastered per saxophone", "  riffs mastered per day, a year",
                            "  the tempo each riff reached (one saxophone)",
                            "  the weakest ten riffs"};
    for (int q = 0; q < 5; ++q) Print(names[q], Summary(perQuery[q]));
    Print("load the stats of a 10,000-riff collection for the draw", Summary(select));
    // The export runs once, so its row has a single time and no percentiles. If it fails, the
    // error text stands in place of "written".
    std::printf("| CSV export of every pass | %.0f ms (%s) | | |\n", exportMs,
                exported ? "written" : error.c_str());
}

}  // namespace

// The three parts don't depend on each other: the first and last use their own database files in
// the folder, and the draw uses none. The folder stays afterwards, which lets the next run skip
// filling the progress history.
int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? argv[1] : "bench-practice";
    fs::create_directories(folder);
    BenchRecording(folder);
    BenchDraw();
    BenchProgress(folder);
    return 0;
}
