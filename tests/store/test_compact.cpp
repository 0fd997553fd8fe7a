// Compaction: live data only, keys and counters kept, read-only files untouched, other holders of
// the old file reopen it, and a compaction killed at any moment leaves a whole collection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "store/kvr_compact.h"
#include "tests/store/test_table_util.h"

namespace kelvoro::testing {
namespace {

bool Pack(const std::string& path) {
    TKvrDatabase database;
    database.SetDatabaseName(path);
    return database.Compact();
}

std::int32_t AutoIncCounter(const std::string& path) {
    TKvrFileIO io;
    io.Open(path, mtDisk, true, false);
    TTableHeader header;
    io.ReadTableHeader(0, header);
    return header.AutoIncCounter();
}

int LeftoverTempFiles(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().rfind("KVR", 0) == 0;
    return count;
}

class CompactTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("riffs.kvr");
        MakeCollection(path);
    }
    // count riffs; every third deleted, every fourth rewritten larger. Returns the live ones in ID
    // order.
    std::vector<TRiff> Fill(int count) {
        TKvrTable table;
        OpenCollection(table, path);
        std::vector<TRiff> live;
        for (int i = 0; i < count; ++i) {
            TRiff riff = RandomRiff(random, 200 + random() % 400);
            riff.Id = AddRiff(table, riff);
            if (i % 3 == 2) {
                table.Delete();
                continue;
            }
            if (i % 4 == 1) {
                table.Edit();
                riff.Data = MidiLikeData(random, 1500);
                TMemoryStream data(riff.Data);
                table.FieldByName("FDATA").LoadFromStream(data);
                table.Post();
            }
            live.push_back(riff);
        }
        return live;
    }

    TempDir dir;
    std::string path;
    std::mt19937 random{11};
};

TEST_F(CompactTest, KeepsLiveRecordsInKeyOrderAndShrinks) {
    const std::vector<TRiff> live = Fill(40);
    const auto before = std::filesystem::file_size(path);
    const std::int32_t changes = GetI32(&FileBytes(path)[kvr::kChangeCounterOffset]);
    int progressCalls = 0;
    {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        database.OnOperationProgress = [&](TKvrDatabase&, int percent) {
            EXPECT_GE(percent, 0);
            EXPECT_LE(percent, 100);
            ++progressCalls;
        };
        ASSERT_TRUE(database.Compact());
        EXPECT_FALSE(database.Connected());
    }
    EXPECT_EQ(progressCalls, static_cast<int>(live.size()));
    EXPECT_LT(std::filesystem::file_size(path), before);
    EXPECT_EQ(GetI32(&FileBytes(path)[kvr::kChangeCounterOffset]), changes + 1);
    EXPECT_EQ(ReadCollection(path), live);
    EXPECT_EQ(WalkEverything(path, true), live.size() * 2);
    EXPECT_EQ(LeftoverTempFiles(dir.File("")), 0);
}

TEST_F(CompactTest, LinkedCollectionKeepsItsLinkAndPermissions) {
    const std::vector<TRiff> live = Fill(6);
    ::chmod(path.c_str(), 0640);
    const std::string link = dir.File("link.kvr");
    std::filesystem::create_symlink(path, link);
    ASSERT_TRUE(Pack(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadCollection(link), live);
}

TEST_F(CompactTest, RebuildWithOtherSettingsRecodesEveryValue) {
    const std::vector<TRiff> live = Fill(8);
    {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        database.Open();
        ASSERT_TRUE(RebuildDatabase(database, false, 1, true, "", "", "", false, "ZLIB"));
    }
    {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        database.Open();
        EXPECT_FALSE(database.IsCompressed());
        EXPECT_TRUE(database.IsCrcCheck());
    }
    EXPECT_EQ(ReadCollection(path), live);
    ASSERT_TRUE(Pack(path));
    EXPECT_EQ(ReadCollection(path), live);
}

// The disk fills up while the copy is written: the error passes on, the collection is untouched and
// no half-built copy is left beside it.
class FillsUp : public TKvrWriteFault {
  public:
    void BeforeWrite(int, std::int64_t, const std::uint8_t*, std::size_t) override {
        if (--left < 0) throw EFileError("Cannot write file. No space left on device");
    }
    int left = 0;
};

TEST_F(CompactTest, FullDiskDuringTheCopyLeavesTheCollection) {
    const std::vector<TRiff> live = Fill(10);
    const auto bytes = FileBytes(path);
    for (int writes : {0, 5, 40}) {
        FillsUp disk;
        disk.left = writes;
        TKvrFileStream::SetWriteFault(&disk);
        std::string message;
        try {
            Pack(path);
        } catch (const EDatabaseError& e) {
            message = e.what();
        }
        TKvrFileStream::SetWriteFault(nullptr);
        EXPECT_EQ(message, "Cannot write file. No space left on device") << writes;
        EXPECT_EQ(FileBytes(path), bytes);
        EXPECT_EQ(LeftoverTempFiles(dir.File("")), 0);
    }
    EXPECT_EQ(ReadCollection(path), live);
}

TEST_F(CompactTest, CounterFollowsTheLargestLiveId) {
    {
        TKvrTable table;
        OpenCollection(table, path);
        for (int i = 0; i < 9; ++i) AddRiff(table, RandomRiff(random, 30));
        for (int id = 9; id > 5; --id) {
            ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{id}), 0));
            table.Delete();
        }
    }
    EXPECT_EQ(AutoIncCounter(path), 9);
    ASSERT_TRUE(Pack(path));
    EXPECT_EQ(AutoIncCounter(path), 5);
    TKvrTable table;
    OpenCollection(table, path);
    EXPECT_EQ(AddRiff(table, RandomRiff(random, 30)), 6);
}

TEST_F(CompactTest, EverythingDeletedLeavesTheBareTable) {
    Fill(3);
    {
        TKvrTable table;
        OpenCollection(table, path);
        while (table.RecordCount() > 0) table.Delete();
    }
    ASSERT_TRUE(Pack(path));
    EXPECT_EQ(std::filesystem::file_size(path),
              std::uintmax_t{kvr::kFixedAreaSize + kvr::kTableHeaderSize});
    EXPECT_TRUE(ReadCollection(path).empty());
}

TEST_F(CompactTest, ReadOnlyCollectionIsLeftAlone) {
    Fill(4);
    const auto bytes = FileBytes(path);
    {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        database.SetReadOnly(true);
        EXPECT_EQ(MessageOf([&] { database.Compact(); }), "Cannot modify a read-only database");
        database.Open();
        EXPECT_FALSE(CompactFile(database, ""));
    }
    if (::geteuid() != 0) {
        ::chmod(path.c_str(), 0444);
        EXPECT_EQ(MessageOf([&] { Pack(path); }), "Cannot modify a read-only database");
        ::chmod(path.c_str(), 0644);
    }
    EXPECT_EQ(FileBytes(path), bytes);
}

// A cursor holds the collection while another database object (as another process would) packs it;
// the cursor's next writes land in the new file, on the right records.
TEST_F(CompactTest, HolderOfTheOldFileReopensBeforeWriting) {
    std::vector<TRiff> live = Fill(12);
    TKvrTable table;
    OpenCollection(table, path);
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{live[3].Id}), 0));

    TKvrSession other("Packer");
    {
        TKvrDatabase packer(&other);
        packer.SetDatabaseName(path);
        ASSERT_TRUE(packer.Compact());
    }

    table.Edit();
    table.FieldByName("FNAME").SetAsString("edited after pack");
    table.Post();
    live[3].Name = "edited after pack";
    EXPECT_EQ(CurrentRiff(table), live[3]);
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{live[0].Id}), 0));

    TKvrDatabase packer2(&other);
    packer2.SetDatabaseName(path);
    ASSERT_TRUE(packer2.Compact());
    table.Delete();
    live.erase(live.begin());

    ASSERT_TRUE(packer2.Compact());
    TRiff added = RandomRiff(random, 100);
    added.Id = AddRiff(table, added);
    live.push_back(added);

    // The same with the pack in another process.
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{live[1].Id}), 0));
    pid_t child = ::fork();
    if (child == 0) {
        // The child's copy of this process' sessions knows the cursor's database; a session of its
        // own stands for a process that knows nothing.
        bool packed = false;
        try {
            TKvrSession own("Child");
            TKvrDatabase packer(&own);
            packer.SetDatabaseName(path);
            packed = packer.Compact();
        } catch (...) {
        }
        ::_exit(packed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    table.Delete();
    live.erase(live.begin() + 1);
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), live[1].Id);
    table.Close();
    EXPECT_EQ(ReadCollection(path), live);
}

// A database object that lets another one pack the collection each time it is about to take the
// file lock, while packs are left: packs elsewhere that land while this one reopens the file after
// the pack before.
class TRacedDatabase : public TKvrDatabase {
  public:
    explicit TRacedDatabase(TKvrSession& racer) : racer_(racer) {}
    int LockRetryCount() const override {
        if (packsLeft > 0) {
            --packsLeft;
            TKvrDatabase packer(&racer_);
            packer.SetDatabaseName(DatabaseName());
            if (!packer.Compact()) throw Exception("the racing pack failed");
        }
        return TKvrDatabase::LockRetryCount();
    }
    mutable int packsLeft = 0;

  private:
    TKvrSession& racer_;
};

TEST_F(CompactTest, PacksLandingWhileTheFileIsReopenedAreWaitedOut) {
    std::vector<TRiff> live = Fill(8);
    TKvrSession racer("Racer");
    TRacedDatabase database(racer);
    database.SetDatabaseName(path);
    TKvrTable table;
    OpenCollection(table, path);
    ASSERT_EQ(table.Database(), &database);
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{live[2].Id}), 0));

    struct Step {
        const char* what;
        std::function<void()> run;
    } steps[] = {
        {"refresh",
         [&] {
             table.Refresh();
             EXPECT_EQ(WalkRiffs(table), live);
         }},
        {"post",
         [&] {
             ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{live[2].Id}), 0));
             table.Edit();
             table.FieldByName("FNAME").SetAsString("posted between packs");
             table.Post();
             live[2].Name = "posted between packs";
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        {
            TKvrDatabase packer(&racer);
            packer.SetDatabaseName(path);
            ASSERT_TRUE(packer.Compact());
        }
        database.packsLeft = 3;  // each reopen meets one more pack
        step.run();
        EXPECT_EQ(database.packsLeft, 0);
        EXPECT_TRUE(table.Active());
    }
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{live[2].Id}), 0));
    EXPECT_EQ(CurrentRiff(table), live[2]);
    table.Close();
    EXPECT_EQ(ReadCollection(path), live);
}

// Packs the collection; when the copy has its first record, change runs once on a table layer of
// its own, as another process would.
bool PackChangedDuringTheCopy(const std::string& path,
                              const std::function<void(TKvrTableIO&)>& change) {
    TKvrDatabase database;
    database.SetDatabaseName(path);
    bool changed = false;
    database.OnOperationProgress = [&](TKvrDatabase&, int) {
        if (changed) return;
        changed = true;
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        TKvrTableIO layer(io, "tblMidi");
        layer.Open();
        change(layer);
    };
    return database.Compact();
}

// Writes that reach the collection while the copy is built are not lost: the copy is built again.
TEST_F(CompactTest, WriterDuringTheCopyIsKept) {
    std::vector<TRiff> live = Fill(6);
    TRiff late = RandomRiff(random, 100);
    ASSERT_TRUE(PackChangedDuringTheCopy(path, [&](TKvrTableIO& layer) {
        TRiffBuffers b;
        b.Set(late);
        layer.AppendRecord(b.buffers, true, {});
        late.Id = GetI32(b.buffers.Items(0).Buffer);
    }));
    live.push_back(late);
    EXPECT_EQ(ReadCollection(path), live);
}

// A riff deleted elsewhere while the copy is built (one byte written, file times that do not move,
// as within one tick of a coarse clock) stays deleted: the pack sees the change and copies again.
TEST_F(CompactTest, DeleteDuringTheCopyIsKeptWhenFileTimesStandStill) {
    std::vector<TRiff> live = Fill(6);
    TFrozenTimestamps frozen;
    TKvrFileStream::SetWriteFault(&frozen);
    const bool packed = PackChangedDuringTheCopy(path, [](TKvrTableIO& layer) {
        layer.DeleteRecord(static_cast<int>(layer.RecordList(0).size()) - 1, false);
    });
    TKvrFileStream::SetWriteFault(nullptr);
    ASSERT_TRUE(packed);
    live.pop_back();
    EXPECT_EQ(ReadCollection(path), live);
}

// The files in folder whose names begin with "KVR".
std::set<std::string> KvrFiles(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("KVR", 0) == 0)
            names.insert(entry.path().filename().string());
    return names;
}

// Stops the process at its first write to a file whose name begins with "KVR" (a pack's copy).
class TStopAtCopyWrite : public TKvrWriteFault {
  public:
    void BeforeWrite(int fd, std::int64_t, const std::uint8_t*, std::size_t) override {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) return;
        if (std::filesystem::path(target).filename().string().rfind("KVR", 0) == 0)
            ::kill(::getpid(), SIGKILL);
    }
};

// A pack stopped before its rename leaves its copy: the next writable open or pack removes it, but
// never a copy that a live pack holds, nor files that only look alike.
TEST_F(CompactTest, StoppedPacksLeaveNoCopyBehindTheNextOpenOrPack) {
    const std::vector<TRiff> live = Fill(5);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const auto stopPack = [&] {
        pid_t child = ::fork();
        if (child == 0) {
            TStopAtCopyWrite stop;
            TKvrFileStream::SetWriteFault(&stop);
            try {
                // A session of its own: the parent's database objects are copied into the child.
                TKvrSession own("Child");
                TKvrDatabase packer(&own);
                packer.SetDatabaseName(path);
                packer.Compact();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status);
    };
    // What a pack that is still running holds, and names that only look like a copy's.
    const std::string held = "KVRheld01.kvrpack";
    const int holder = ::open(dir.File(held).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);
    for (const char* other : {"KVRuser01", "KVRuser01.kvrpack.txt", "KVRiffs.kvr"})
        TMemoryStream(std::vector<std::uint8_t>{1, 2, 3}).SaveToFile(dir.File(other));
    const std::set<std::string> kept = KvrFiles(folder);

    ASSERT_TRUE(stopPack());
    ASSERT_EQ(KvrFiles(folder).size(), kept.size() + 1);
    {
        TKvrDatabase reader;
        reader.SetDatabaseName(path);
        reader.SetReadOnly(true);
        reader.Open();
    }
    EXPECT_EQ(KvrFiles(folder).size(), kept.size() + 1) << "a read-only open changes nothing";
    EXPECT_EQ(ReadCollection(path), live);  // a writable open
    EXPECT_EQ(KvrFiles(folder), kept);

    ASSERT_TRUE(stopPack());
    ASSERT_EQ(KvrFiles(folder).size(), kept.size() + 1);
    {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        database.Open();
        EXPECT_EQ(KvrFiles(folder), kept);
        // Stopped while this database was already open: its own pack removes the copy.
        ASSERT_TRUE(stopPack());
        ASSERT_EQ(KvrFiles(folder).size(), kept.size() + 1);
        ASSERT_TRUE(database.Compact());
    }
    EXPECT_EQ(KvrFiles(folder), kept);
    ::close(holder);
    EXPECT_EQ(ReadCollection(path), live);
}

// Two hundred compactions, each in a child process stopped by an alarm at a random moment of its
// pack: the collection always opens with every record, as it was before the pack or as the pack
// left it.
TEST_F(CompactTest, KilledAtAnyMomentLeavesAWholeCollection) {
    // A kill loses no written page, so a memory-backed folder (no sync costs) shows the same
    // outcomes.
    std::unique_ptr<TempDir> shm;
    if (std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
        const char* saved = std::getenv("TMPDIR");
        ::setenv("TMPDIR", "/dev/shm", 1);
        shm = std::make_unique<TempDir>();
        if (saved)
            ::setenv("TMPDIR", saved, 1);
        else
            ::unsetenv("TMPDIR");
        path = shm->File("riffs.kvr");
        MakeCollection(path);
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const std::vector<TRiff> live = Fill(9);
    const auto pristine = FileBytes(path);

    // A child packs the collection; with an alarm set, the alarm stops it at that moment. A child
    // that finishes reports how long its pack took (a forked child runs slower than its parent).
    auto runChild = [&](long alarmAt, long* took) {
        int channel[2];
        if (::pipe(channel) != 0) return -1;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(channel[0]);
            if (alarmAt > 0) {
                itimerval timer{};
                timer.it_value.tv_sec = alarmAt / 1000000;
                timer.it_value.tv_usec = alarmAt % 1000000;
                ::setitimer(ITIMER_REAL, &timer, nullptr);
            }
            const auto start = std::chrono::steady_clock::now();
            bool done = false;
            try {
                done = Pack(path);
            } catch (...) {
            }
            const long elapsed =
                static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
            if (::write(channel[1], &elapsed, sizeof elapsed) != sizeof elapsed) ::_exit(2);
            ::_exit(done ? 0 : 1);
        }
        ::close(channel[1]);
        long elapsed = 0;
        if (::read(channel[0], &elapsed, sizeof elapsed) == sizeof elapsed && took) *took = elapsed;
        ::close(channel[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    };

    long full = 1;
    for (int i = 0; i < 3; ++i) {
        TMemoryStream(pristine).SaveToFile(path);
        long took = 0;
        ASSERT_EQ(runChild(0, &took), 0);
        full = std::max(full, took);
    }
    const auto packed = FileBytes(path);
    ASSERT_NE(packed, pristine);

    std::uniform_int_distribution<long> when(1, full + full / 5);
    int killed = 0;
    for (int round = 0; round < 200; ++round) {
        TMemoryStream(pristine).SaveToFile(path);
        const int status = runChild(when(random), nullptr);
        killed += WIFSIGNALED(status);
        const auto now = FileBytes(path);
        ASSERT_TRUE(now == pristine || now.size() == packed.size()) << "round " << round;
        ASSERT_EQ(ReadCollection(path), live) << "round " << round;
        // Opening the collection for writing removed whatever copy the stopped pack left.
        ASSERT_EQ(LeftoverTempFiles(folder), 0) << "round " << round;
    }
    EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace kelvoro::testing
