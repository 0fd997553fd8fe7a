// The practice history on disk: passes come back as stats, a merged copy keeps its history and an
// edited riff starts anew; a first-version file is upgraded; a damaged, read-only, busy or newer
// file costs the history with one message; two processes writing at once lose nothing; a writer
// killed at random points leaves a sound file holding every pass it had reported written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "practice/history.h"
#include "practice/history_schema.h"
#include "practice/sqlite_db.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;

// Milliseconds since the epoch. Divided by 86,400,000 it gives 20833.3, so these passes fall
// around day 20833, well after the day 20000 used for the upgraded file.
constexpr std::int64_t kTime = 1'800'000'000'000;

// A recognisable hash: n in the first two bytes, low byte first, and 0xAB in the last. Hash(1000)
// is e8 03, 29 zero bytes, ab, which a query below spells out. Values of n from 0 to 65535 give
// different hashes; larger ones would repeat.
TRiffHash Hash(int n) {
    TRiffHash hash{};
    hash[0] = static_cast<std::uint8_t>(n);
    hash[1] = static_cast<std::uint8_t>(n >> 8);
    hash[31] = 0xAB;
    return hash;
}

TPracticePass Pass(const std::string& collection, std::int32_t id, int hash, bool clean,
                   std::int64_t time, int sax = 1) {
    TPracticePass pass;
    pass.Collection = collection;
    pass.RiffId = id;
    pass.Hash = Hash(hash);
    pass.RiffName = "Riff " + std::to_string(id);
    pass.Sax = sax;
    pass.Mark = clean ? pmGotIt : pmMissed;
    pass.TimeMs = time;
    return pass;
}

// Runs body in a child process, bounded by an alarm; gives its exit code (-1 when it died).
int InChild(const std::function<int()>& body) {
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t child = fork();
    if (child == 0) {
        // A hung child is ended by SIGALRM, which the parent sees as -1 instead of waiting
        // forever.
        alarm(60);
        int code = 1;
        try {
            code = body();
        } catch (...) {
            // An exception must not leave this function in the child, or a second copy of the test
            // runner would carry on from here.
            code = 2;
        }
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first column of the first row. No row at all gives -1, which can't be mistaken for a count
// of 0.
std::int64_t Count(TSqliteDb& db, const std::string& sql) {
    TSqliteStatement row(db, sql.c_str());
    return row.Step() ? row.Int(0) : -1;
}

std::string IntegrityCheck(const std::string& path) {
    TSqliteDb db(path, SQLITE_OPEN_READWRITE);
    TSqliteStatement row(db, "PRAGMA integrity_check");
    return row.Step() ? row.Text(0) : "no answer";
}

// Gives each test a directory of its own, named after the process and the test. The file lies in a
// subdirectory that SetUp does not create: the history makes it when it opens, while tests that
// build a file by hand must create it first.
class History : public ::testing::Test {
  protected:
    void SetUp() override {
        // Memory-backed when the machine has it: process kills test what survives a crash, not
        // the disk, and the syncs are then free.
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        dir = base / ("kelvoro-practice-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Others may enter and read, so that the child that gives up root in the read-only test
        // can still reach the file.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        path = (dir / "Kelvoro" / "practice.sqlite3").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A history whose problems are counted.
    void Watch(TPracticeHistory& history) {
        // The message may come from another thread than the test's, hence the atomic count and the
        // lock around the text. The callback uses the fixture, which outlives the histories
        // because they are locals of the test bodies.
        history.OnProblem = [this](TPracticeHistory&, const std::string& message) {
            problems.fetch_add(1);
            std::lock_guard lock(mutex);
            lastProblem = message;
        };
    }

    fs::path dir;
    std::string path;
    std::atomic<int> problems{0};
    std::mutex mutex;
    std::string lastProblem;
};

TEST_F(History, PassesComeBackAsStatsAMergedCopyKeepsThemAndAnEditStartsAnew) {
    std::vector<std::uint64_t> written;
    {
        // The scope closes this history, so the one opened below can know the passes only from the
        // disk.
        TPracticeHistory history;
        Watch(history);
        history.OnWritten = [&](TPracticeHistory&, std::uint64_t sequence) {
            std::lock_guard lock(mutex);
            written.push_back(sequence);
        };
        ASSERT_TRUE(history.Open(path)) << history.Problem();
        history.SelectRiffs("/a.kvr", 1);
        TPracticePass first = Pass("/a.kvr", 7, 1, false, kTime);
        // Missed at 70 percent on the ladder, this pass leaves the rung at 65, which is checked
        // after reopening. The next pass is given no ladder and leaves that rung alone.
        first.Ladder = TTempoLadder{};
        first.TempoPercent = 70;
        EXPECT_EQ(history.Record(first), 1u);
        TPracticePass heard = Pass("/a.kvr", 7, 1, true, kTime + 1000);
        heard.Heard = TListenCounts{12, 12, 0, 0, 0, 0, -4.5, 7.25};
        EXPECT_EQ(history.Record(heard), 2u);
        // Played on saxophone 0 while 1 is selected. Riff 8 will therefore have an entry in the
        // table, but with no tries.
        EXPECT_EQ(history.Record(Pass("/a.kvr", 8, 2, true, kTime + 2000, 0)), 3u);
        // The table moved on at once, before anything reached the disk.
        EXPECT_EQ(history.Stats().Find(7)->Stats.Tries, 2);
        // Waits until the queue is written, so all three sequence numbers have been reported
        // before the list is compared.
        ASSERT_TRUE(history.Flush(std::chrono::seconds(10)));
        EXPECT_EQ(written, (std::vector<std::uint64_t>{1, 2, 3}));
    }
    TPracticeHistory history;
    Watch(history);
    ASSERT_TRUE(history.Open(path));
    history.SelectRiffs("/a.kvr", 1);
    ASSERT_EQ(history.Stats().Size(), 2u);
    EXPECT_EQ(history.Stats().Find(8)->Stats.Tries, 0) << "riff 8 was played on another saxophone";
    const TRiffStatsTable::TEntry* riff = history.Stats().Find(7);
    ASSERT_NE(riff, nullptr);
    EXPECT_EQ(riff->Hash, Hash(1));
    EXPECT_EQ(riff->Stats.Tries, 2);
    EXPECT_EQ(riff->Stats.Box, 1);
    EXPECT_EQ(riff->Stats.Rung, 65);
    EXPECT_EQ(riff->Stats.LastTimeMs, kTime + 1000);

    // The same bytes under another ID and in another collection: the same history.
    history.SelectRiffs("/b.kvr", 1);
    // Nothing was ever recorded in this collection, so ID 3 is unknown until RiffLoaded ties it to
    // a hash. The stats then follow the hash, not the collection or the ID.
    EXPECT_EQ(history.Stats().Find(3), nullptr);
    EXPECT_EQ(history.RiffLoaded(3, Hash(1)).Tries, 2);
    EXPECT_EQ(history.Stats().Find(3)->Stats.Tries, 2);
    // Record 7 of the first collection, edited: its new bytes have no history.
    history.SelectRiffs("/a.kvr", 1);
    EXPECT_EQ(history.RiffLoaded(7, Hash(99)).Tries, 0);
    EXPECT_EQ(history.Stats().Find(7)->Hash, Hash(99));
    EXPECT_EQ(problems.load(), 0) << lastProblem;
}

TEST_F(History, AFirstVersionFileIsUpgradedWithItsPassesKept) {
    fs::create_directories(fs::path(path).parent_path());
    {
        TSqliteDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // Stops at version 1 instead of the current schema, so that opening the history has an
        // upgrade to do.
        MigratePracticeSchema(db, 1);
        // The hash is 01 and 62 zero digits, 32 bytes in all. The pass is dated noon of day 20000,
        // and the riff_state row holds the matching single try, from which the stats are read
        // after the upgrade.
        db.Exec(("INSERT INTO riff VALUES (1, x'01" + std::string(62, '0') +
                 "', 'Old riff');"
                 "INSERT INTO place VALUES ('/a.kvr', 4, 1);"
                 "INSERT INTO pass(riff, collection, riff_id, sax, tempo, time_ms, mark, clean) "
                 "VALUES (1, '/a.kvr', 4, 1, 100, 86400000 * 20000 + 43200000, 1, 1);"
                 "INSERT INTO riff_state VALUES (1, 1, 1, 1, 86400000 * 20000, 1, 0, 1, 0, 1, 1, "
                 "100);")
                    .c_str());
        EXPECT_EQ(PracticeSchemaVersion(db), 1);
    }
    TPracticeHistory history;
    Watch(history);
    ASSERT_TRUE(history.Open(path)) << history.Problem();
    {
        // A separate connection reads the version from the file itself while the history has it
        // open.
        TSqliteDb db(path, SQLITE_OPEN_READONLY);
        EXPECT_EQ(PracticeSchemaVersion(db), kPracticeSchemaVersion);
    }
    // Noon of day 20000 is that day in every time zone within twelve hours of UTC.
    EXPECT_EQ(history.PassesPerDay(20000, 20000), (std::vector<TDayPasses>{{20000, 1, 1}}));
    history.SelectRiffs("/a.kvr", 1);
    ASSERT_NE(history.Stats().Find(4), nullptr);
    EXPECT_EQ(history.Stats().Find(4)->Stats.Tries, 1);
    // Riff 4 with another hash counts as edited. Recording it shows that the upgraded file takes
    // new riffs as well as new passes.
    EXPECT_NE(history.Record(Pass("/a.kvr", 4, 5, true, kTime)), 0u);
    EXPECT_TRUE(history.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(problems.load(), 0) << lastProblem;
    EXPECT_EQ(IntegrityCheck(path), "ok");
}

// Everything a window would call, on a history that could not open.
void UseEveryCall(TPracticeHistory& history) {
    history.SelectRiffs("/a.kvr", 1);
    history.RiffLoaded(1, Hash(1));
    // The results are left unchecked, since some damage shows only once the writer touches the
    // file, and until then a pass may still be accepted.
    for (int i = 0; i < 3; ++i) history.Record(Pass("/a.kvr", 1, 1, true, kTime));
    // Has to come before the check of Recording: it waits until the writer has dealt with the
    // queue and so has met the damage. With nothing left to write it returns true.
    EXPECT_TRUE(history.Flush(std::chrono::seconds(5)));
    EXPECT_FALSE(history.Recording());
    EXPECT_EQ(history.Record(Pass("/a.kvr", 1, 1, true, kTime)), 0u);
    EXPECT_TRUE(history.PassesPerDay(0, 100000).empty());
    // For these queries only returning normally matters. Had one of them reported the trouble
    // again, the callers' check for exactly one message would fail.
    history.MasteredPerSax();
    history.MasteredPerDay(0, 100000);
    history.TemposReached(1);
    history.WeakestRiffs(1, "/a.kvr");
    std::string error;
    // The target lies beside the history file, where the read-only test forbids writing. The
    // export may fail, but must neither throw nor add a message.
    history.ExportCsv((fs::path(history.Path()).parent_path() / "out.csv").string(), error);
}

TEST_F(History, ADamagedFileCostsTheHistoryWithOneMessageAndIsLeftAsItWas) {
    // A good file first, to damage in several ways.
    {
        TPracticeHistory history;
        ASSERT_TRUE(history.Open(path));
        // Two hundred different riffs make the file longer than four pages of 4096 bytes, so there
        // is something behind the first page to damage.
        for (int i = 0; i < 200; ++i) history.Record(Pass("/a.kvr", i, i, i % 3 == 0, kTime + i));
        ASSERT_TRUE(history.Flush(std::chrono::seconds(10)));
    }
    std::ifstream in(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(good.size(), 4096u * 4);
    struct Damage {
        const char* what;
        std::function<std::string(std::string)> make;
    };
    // A fixed seed gives the same noise in every run.
    std::mt19937 random(3);
    for (const Damage& damage : {
             Damage{"not a database at all",
                    [&](std::string) {
                        std::string noise(20000, '\0');
                        for (char& c : noise) c = static_cast<char>(random());
                        return noise;
                    }},
             Damage{"header overwritten",
                    [](std::string bytes) { return std::string(100, 'x') + bytes.substr(100); }},
             Damage{"pages inside overwritten",
                    [](std::string bytes) {
                        // Keeps the first 4096 bytes, header included, so the file still looks
                        // like a database and the damage may show only when a later page is read.
                        return bytes.substr(0, 4096) + std::string(bytes.size() - 4096, '\x5a');
                    }},
         }) {
        SCOPED_TRACE(damage.what);
        const std::string bytes = damage.make(good);
        // A log left over from the round before belongs to other contents, and SQLite could apply
        // it to the bytes written here.
        fs::remove(path + "-wal");
        fs::remove(path + "-shm");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        problems = 0;
        {
            TPracticeHistory history;
            Watch(history);
            history.SetBusyTimeout(std::chrono::milliseconds(100));
            // The result is ignored on purpose: depending on the damage, the trouble shows here or
            // in a later call. What counts is one message in total, checked after the history is
            // destroyed.
            history.Open(path);
            UseEveryCall(history);
        }
        EXPECT_EQ(problems.load(), 1);
        EXPECT_NE(lastProblem.find("damaged"), std::string::npos) << lastProblem;
        std::ifstream after(path, std::ios::binary);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), std::istreambuf_iterator<char>(after)))
            << "the damaged file was changed";
    }
}

TEST_F(History, AReadOnlyFileCostsTheHistoryWithOneMessage) {
    {
        TPracticeHistory history;
        ASSERT_TRUE(history.Open(path));
        history.Record(Pass("/a.kvr", 1, 1, true, kTime));
        ASSERT_TRUE(history.Flush(std::chrono::seconds(10)));
    }
    // The directory loses its write permission too, because SQLite creates its journal files
    // beside the database.
    fs::permissions(fs::path(path).parent_path(),
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Needs a process of its own, since root rights given up can't be taken back and the runner
    // needs them later. The group changes before the user, as afterwards the right to do so is
    // gone. Exit codes 10 to 14 tell which step failed.
    const int code = InChild([&] {
        // Root writes whatever the permissions say: the child becomes nobody.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        TPracticeHistory history;
        Watch(history);
        if (history.Open(path)) return 11;
        UseEveryCall(history);
        if (problems.load() != 1) return 12;
        if (lastProblem.find("read-only") == std::string::npos) return 13;
        // Failed expectations inside UseEveryCall are noted only in the child's copy of the test
        // framework, so they have to travel back in the exit code.
        return ::testing::Test::HasFailure() ? 14 : 0;
    });
    // TearDown can't delete the file while its directory is not writable.
    fs::permissions(fs::path(path).parent_path(), fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(code, 0);
}

TEST_F(History, ABusyFileIsReportedOnceAndWrittenWhenItIsFree) {
    TPracticeHistory history;
    Watch(history);
    history.SetBusyTimeout(std::chrono::milliseconds(50));
    ASSERT_TRUE(history.Open(path));
    {
        TSqliteDb other(path, SQLITE_OPEN_READWRITE);
        // Takes the write lock at once without changing anything, so the history's writer runs
        // into its 50 ms limit for as long as this transaction stays open.
        other.Exec("BEGIN IMMEDIATE");
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(history.Record(Pass("/a.kvr", i, i, true, kTime)), 0u);
        while (problems.load() == 0) std::this_thread::yield();
        // Being busy does not end the recording: passes that arrive after the message are still
        // queued and get a sequence number.
        for (int i = 3; i < 6; ++i)
            EXPECT_NE(history.Record(Pass("/a.kvr", i, i, true, kTime)), 0u);
        other.Exec("COMMIT");
    }
    // Both batches, three passes from before the message and three from after it, must now reach
    // the file without a second message.
    ASSERT_TRUE(history.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(problems.load(), 1);
    EXPECT_NE(lastProblem.find("busy"), std::string::npos) << lastProblem;
    TSqliteDb db(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM pass"), 6);
}

TEST_F(History, AFileFromANewerProgramIsLeftAlone) {
    fs::create_directories(fs::path(path).parent_path());
    {
        TSqliteDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // The user_version field of the file is where PracticeSchemaVersion finds the version, and
        // 99 is above the one this program knows.
        db.Exec("CREATE TABLE future(x); PRAGMA user_version = 99");
    }
    TPracticeHistory history;
    Watch(history);
    EXPECT_FALSE(history.Open(path));
    EXPECT_EQ(history.Record(Pass("/a.kvr", 1, 1, true, kTime)), 0u);
    // The failed Open gave the one message; the refused Record adds none.
    EXPECT_EQ(problems.load(), 1);
    EXPECT_NE(lastProblem.find("newer"), std::string::npos) << lastProblem;
    TSqliteDb db(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(PracticeSchemaVersion(db), 99);
}

TEST_F(History, TwoProcessesWritingAThousandPassesEachLoseNone) {
    constexpr int kPasses = 1000;
    auto writer = [&](int process) {
        return [&, process] {
            TPracticeHistory history;
            std::atomic<int> written{0};
            history.OnWritten = [&](TPracticeHistory&, std::uint64_t) { written.fetch_add(1); };
            if (!history.Open(path)) return 20;
            for (int i = 0; i < kPasses; ++i) {
                // Half the passes go to one riff both practise, so its stats count both.
                const int hash = i % 2 == 0 ? 1000 : process * 10000 + i;
                // The IDs tell the writers apart: 10000 to 10999 for the first, 20000 to 20999 for
                // the second. Odd passes use the ID as hash too, which stays below 65536 and so
                // never collides with another.
                history.Record(Pass("/a.kvr", process * 10000 + i, hash, i % 3 != 0, kTime + i, 1));
                // Flushing every tenth pass spreads the writing over many transactions, so the two
                // processes compete for the file all along.
                if (i % 10 == 9) history.Flush(std::chrono::seconds(30));
            }
            history.Flush(std::chrono::seconds(30));
            return written.load() == kPasses && history.Problem().empty() ? 0 : 21;
        };
    };
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int process = 1; process <= 2; ++process) {
        // Both children are started before either is waited for, otherwise they would run one
        // after the other.
        const pid_t child = fork();
        if (child == 0) {
            alarm(60);
            _exit(writer(process)());
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(IntegrityCheck(path), "ok");
    TSqliteDb db(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM pass WHERE riff_id BETWEEN 10000 AND 19999"),
              kPasses);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM pass WHERE riff_id BETWEEN 20000 AND 29999"),
              kPasses);
    // Each process gives the shared riff its 500 even passes, so 1000 tries are expected. If one
    // writer overwrote the other's update of the row, the number would be lower.
    EXPECT_EQ(Count(db,
                    "SELECT tries FROM riff_state s JOIN riff r ON r.riff = s.riff "
                    "WHERE r.hash = x'e803" +
                        std::string(58, '0') + "ab'"),
              kPasses);
}

TEST_F(History, AWriterKilledAtRandomPointsLeavesASoundFileWithEveryPassItReported) {
    constexpr int kKills = 300;
    std::mt19937 random(11);
    // What the writers claimed, gathered over all rounds. The round serves as riff ID, so equal
    // sequence numbers from different rounds stay apart.
    std::set<std::pair<std::int64_t, std::int64_t>> reported;  // (riff_id, time_ms)
    for (int round = 0; round < kKills; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            alarm(30);
            TPracticeHistory history;
            std::vector<TPracticePass> passes;
            history.OnWritten = [&](TPracticeHistory&, std::uint64_t sequence) {
                const std::int64_t record[2] = {round, static_cast<std::int64_t>(sequence)};
                // Reports go through a pipe because the child's memory is lost with it. A record
                // of 16 bytes is written in one piece, so the kill can't leave half of one behind.
                if (write(fds[1], record, sizeof record) != sizeof record) _exit(3);
            };
            if (!history.Open(path)) _exit(4);
            // Passes until killed: the time field carries the sequence Record will give.
            for (std::int64_t n = 1;; ++n) {
                // Only 50 hashes are used, again in every round, so most transactions also change
                // the stats of riffs already stored.
                TPracticePass pass = Pass("/a.kvr", round, static_cast<int>(n % 50), n % 2 == 0, n);
                history.Record(pass);
                if (n % 4 == 0) history.Flush(std::chrono::seconds(10));
            }
        }
        // Without this the parent would hold the writing end open itself, and the last reads after
        // the child's death would wait forever instead of finding the end.
        close(fds[1]);
        // Killed once it has reported 0 to 6 passes written: while it opens the file, between
        // transactions, or in the middle of one.
        const int wanted = std::uniform_int_distribution<int>(0, 6)(random);
        int got = 0;
        std::int64_t record[2];
        while (got < wanted) {
            pollfd ready{fds[0], POLLIN, 0};
            ASSERT_GT(poll(&ready, 1, 20000), 0) << "the writer reported nothing for 20 s";
            ASSERT_EQ(read(fds[0], record, sizeof record), static_cast<ssize_t>(sizeof record));
            reported.insert({record[0], record[1]});
            ++got;
        }
        // SIGKILL can't be caught, so no destructor runs and nothing is closed or flushed in an
        // orderly way.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Reports that were on their way when it died count as well.
        while (read(fds[0], record, sizeof record) == static_cast<ssize_t>(sizeof record))
            reported.insert({record[0], record[1]});
        close(fds[0]);
        // A child that left through one of its own exits, codes 3 and 4, was not killed while
        // writing, and its round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    }
    ASSERT_EQ(IntegrityCheck(path), "ok");
    TSqliteDb db(path, SQLITE_OPEN_READONLY);
    std::set<std::pair<std::int64_t, std::int64_t>> stored;
    TSqliteStatement rows(db, "SELECT riff_id, time_ms FROM pass");
    while (rows.Step()) stored.insert({rows.Int(0), rows.Int(1)});
    std::size_t lost = 0;
    // Checks one direction only. A stored pass that was not reported is fine, as the kill may fall
    // between the commit and the report.
    for (const auto& record : reported) lost += stored.count(record) == 0 ? 1 : 0;
    EXPECT_EQ(lost, 0u) << "of " << reported.size() << " passes reported written";
    // Guards against an empty success: with 0 to 6 reports awaited per round, about 900 are
    // expected over the 300 rounds.
    EXPECT_GT(reported.size(), static_cast<std::size_t>(kKills));
    // The file still takes passes.
    TPracticeHistory history;
    ASSERT_TRUE(history.Open(path));
    EXPECT_NE(history.Record(Pass("/a.kvr", 1, 1, true, kTime)), 0u);
    EXPECT_TRUE(history.Flush(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kelvoro
