// Crash safety and concurrent writers. A forked writer is killed at a random write (sometimes after
// a torn, page-aligned part of it) during appends, changes and deletes; the file must then open
// with every change committed before the kill, and the change in flight either whole or absent. Two
// writer processes appending at once lose nothing and never share an ID.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "store_test_util.h"

namespace kelvoro {
namespace {

using testing::CreateCollection;
using testing::ReadAll;
using testing::TempDir;
using testing::TFrozenTimestamps;
using testing::TRiff;
using testing::TRiffBuffers;

// Keeps a model of the table in memory beside the real file and checks that the two agree. MakeOps
// draws operations from a seed, Apply plays them on a TState, and Perform carries Apply's result
// over to the file. Forked children do the writing and report through a pipe or their exit code,
// while the parent reads the file back with ReadState and compares. The last test instead opens
// the file twice within one process. Write hooks apply to the whole process, so it matters where
// they are set and cleared.
struct TState {
    std::map<std::int32_t, TRiff> records;
    std::int32_t counter = 0;
};

// An operation holds a raw random pick instead of an ID, because the record it hits depends on the
// state at that moment. Parent and child resolve it to the same record as long as their models
// agree.
struct TOp {
    int kind;  // 0 append, 1 change, 2 delete
    std::uint32_t pick;
    std::string name;
    std::vector<std::uint8_t> data;
    bool newId;
};

std::vector<TOp> MakeOps(std::uint32_t seed, int count) {
    std::mt19937 random(seed);
    std::vector<TOp> ops;
    for (int i = 0; i < count; ++i) {
        TOp op;
        int roll = static_cast<int>(random() % 10);
        op.kind = roll < 5 ? 0 : (roll < 8 ? 1 : 2);
        op.pick = random();
        op.name = std::string(1, static_cast<char>('a' + random() % 26)) +
                  std::to_string(random() % 1000);
        op.data = testing::MidiLikeData(random, 20 + random() % 400);
        op.newId = random() % 4 == 0;
        ops.push_back(std::move(op));
    }
    return ops;
}

// What an op does to the model; returns the ID it touches.
std::int32_t Apply(TState& s, const TOp& op, TRiff* changed = nullptr) {
    // An empty table turns a change or delete into an append, since the modulo below would divide
    // by zero. Perform repeats this rule and must stay in step with it.
    int kind = s.records.empty() ? 0 : op.kind;
    if (kind == 0) {
        TRiff r{++s.counter, op.name, 80, 60, 1, 0, op.data};
        s.records[r.Id] = r;
        if (changed) *changed = r;
        return 0;
    }
    auto it = s.records.begin();
    std::advance(it, static_cast<long>(op.pick % s.records.size()));
    const std::int32_t target = it->first;
    if (kind == 2) {
        s.records.erase(it);
        return target;
    }
    TRiff r = it->second;
    r.Name = op.name;
    r.Data = op.data;
    r.High = static_cast<std::int16_t>(op.pick % 50);
    if (op.newId) {
        // The new ID lies 1 to 5 above the counter, so it clashes with no ID given out so far.
        // With the counter at 10 and a pick of 7 it becomes 13, and the counter follows.
        r.Id = s.counter + 1 + static_cast<std::int32_t>(op.pick % 5);
        s.counter = r.Id;
    }
    s.records.erase(it);
    s.records[r.Id] = r;
    if (changed) *changed = r;
    return target;
}

// Searches list 1, which is in ID order, and translates the hit into the physical position that
// ModifyRecord and DeleteRecord take. A missing ID throws, which makes a forked writer exit with
// an error code.
int PhysOf(TKvrTableIO& table, std::int32_t id) {
    TRiffBuffers key;
    PutI32(key.buffers.Items(0).Buffer, id);
    int result = 0;
    const TRecordList& list = table.RecordList(1);
    int pos = table.SearchKey(key.buffers, list, false, 0, result, 0);
    if (result != 0) throw Exception("missing ID " + std::to_string(id));
    return table.PhysicalPosOf(list, pos);
}

// Runs op on the file, mirroring Apply.
void Perform(TKvrTableIO& table, TState& s, const TOp& op) {
    TRiff changed;
    // Worked out before Apply runs, because Apply changes the record count this rule looks at.
    const int kind = s.records.empty() ? 0 : op.kind;
    // The model goes first: it yields the finished record and the ID the file still has it under.
    // A change that gives a new ID must be looked up by the old one.
    const std::int32_t target = Apply(s, op, &changed);
    TRiffBuffers b(&table);
    if (kind == 0) {
        // ID 0 makes the table number the record itself, so its counter is tested against the
        // model's prediction.
        changed.Id = 0;
        b.Set(changed);
        table.AppendRecord(b.buffers, false, {});
    } else if (kind == 1) {
        b.Set(changed);
        table.ModifyRecord(b.buffers, PhysOf(table, target), {}, false);
    } else {
        table.DeleteRecord(PhysOf(table, target), false);
    }
}

// The file's state, read the way the application would, with every list checked against the others.
TState ReadState(const std::string& path) {
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    TKvrTableIO table(io, "tblMidi");
    table.Open();
    TState s;
    s.counter = table.Header.AutoIncCounter();
    std::vector<TRiff> byId = ReadAll(table, 1);
    for (const auto& r : byId) s.records[r.Id] = r;
    // The map keeps one record per ID, so a repeated ID shows up as a smaller map. The order check
    // below would let equal neighbours pass.
    EXPECT_EQ(s.records.size(), byId.size()) << "duplicate IDs";
    EXPECT_TRUE(std::is_sorted(byId.begin(), byId.end(),
                               [](const TRiff& a, const TRiff& b) { return a.Id < b.Id; }));
    auto ids = [](const std::vector<TRiff>& v) {
        std::vector<std::int32_t> out;
        for (const auto& r : v) out.push_back(r.Id);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ids(ReadAll(table, 0, false)), ids(byId));
    std::vector<TRiff> byName = ReadAll(table, 2, false);
    EXPECT_EQ(ids(byName), ids(byId));
    EXPECT_TRUE(std::is_sorted(byName.begin(), byName.end(), [](const TRiff& a, const TRiff& b) {
        return std::strcoll(a.Name.c_str(), b.Name.c_str()) < 0;
    }));
    return s;
}

// Kills the writing process at its n-th write, after writing a page-aligned prefix of it when
// asked.
class TKillAtWrite : public TKvrWriteFault {
  public:
    TKillAtWrite(int n, bool torn) : left_(n), torn_(torn) {}
    // Counts down over the writes of the whole process: with n at 3, two go through and the third
    // is cut off. SIGKILL runs no destructors, yet bytes already written stay visible to the
    // parent because the kernel holds them.
    void BeforeWrite(int fd, std::int64_t position, const std::uint8_t* data,
                     std::size_t count) override {
        if (--left_ > 0) return;
        // The next page start after position, even if position is on one itself. A write of 4000
        // bytes at 5000 has its boundary at 8192, so 3192 bytes land; a write that does not cross
        // the boundary is dropped whole.
        const std::int64_t boundary = (position / 4096 + 1) * 4096;
        if (torn_ && position + static_cast<std::int64_t>(count) > boundary)
            (void)!::pwrite(fd, data, static_cast<std::size_t>(boundary - position), position);
        ::kill(::getpid(), SIGKILL);
    }

  private:
    int left_;
    bool torn_;
};

TEST(CrashSafety, AWriterKilledAtAnyWriteLosesNothingCommitted) {
    TempDir dir;
    const std::string path = dir.File("crash.kvr");
    CreateCollection(path);
    {
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        io.CreateIndex("tblMidi", "ByName", {"FNAME"}, 0);
    }
    std::mt19937 random(2024);
    const int kRounds =
        std::getenv("KVR_CRASH_ROUNDS") ? std::atoi(std::getenv("KVR_CRASH_ROUNDS")) : 200;
    TState state = ReadState(path);
    int kills = 0;
    // ReadState reports mismatches without ending the test, so the loop stops here before a wrong
    // state becomes the next starting point.
    for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
        const std::uint32_t seed = random();
        const std::vector<TOp> ops = MakeOps(seed, 6);
        const int killAt = 1 + static_cast<int>(random() % 25);
        const bool torn = random() % 2 == 0;
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on each path, so its copies of the parent's objects, such
        // as dir, are not destroyed a second time.
        if (child == 0) {
            ::close(pipeFds[0]);
            TKillAtWrite fault(killAt, torn);
            TKvrFileStream::SetWriteFault(&fault);
            try {
                TKvrFileIO io;
                io.Open(path, mtDisk, false, false);
                TKvrTableIO table(io, "tblMidi");
                table.Open();
                TState mine = state;
                mine.counter = table.Header.AutoIncCounter();
                // The index goes to the pipe only after Perform has returned, and the kill strikes
                // only inside a file write, so the parent's count of finished operations is exact.
                for (int i = 0; i < static_cast<int>(ops.size()); ++i) {
                    Perform(table, mine, ops[static_cast<std::size_t>(i)]);
                    (void)!::write(pipeFds[1], &i, sizeof i);
                }
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        // Reading ends when the last write end closes, which is why the parent closed its own copy
        // first. A last index of 3 means 4 finished operations.
        int done = 0, index = 0;
        while (::read(pipeFds[0], &index, sizeof index) == sizeof index) done = index + 1;
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool killed = WIFSIGNALED(status);
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "writer failed in round " << round;
        kills += killed;

        TState committed = state;
        for (int i = 0; i < done; ++i) Apply(committed, ops[static_cast<std::size_t>(i)]);
        TState inFlight = committed;
        if (done < static_cast<int>(ops.size()))
            Apply(inFlight, ops[static_cast<std::size_t>(done)]);
        TState now = ReadState(path);
        // The in-flight result is accepted only for a killed writer; one that exited normally must
        // match the committed state.
        const bool matches =
            now.records == committed.records || (killed && now.records == inFlight.records);
        ASSERT_TRUE(matches) << "round " << round << ": " << done << " ops committed, "
                             << now.records.size() << " records found, " << committed.records.size()
                             << " expected";
        // The counter may be ahead, because the operation in flight can raise it, but falling
        // behind would let an ID be given out again.
        EXPECT_GE(now.counter, committed.counter);
        state = now;
    }
    RecordProperty("kills", kills);
    std::printf("%d writers killed in %d rounds\n", kills, kRounds);
    // With few kills the rounds would prove little, so more than half must end in one: at least
    // 101 of 200.
    EXPECT_GT(kills, kRounds / 2);
}

struct TPatientOwner : TKvrFileIOOwner {
    int LockRetryCount() const override { return 0; }
    int LockWaitTime() const override { return 1; }
};

TEST(ConcurrentWriters, TwoProcessesAppendingAtOnceLoseNothing) {
    TempDir dir;
    const std::string path = dir.File("two.kvr");
    CreateCollection(path);
    {
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        io.CreateIndex("tblMidi", "ByName", {"FNAME"}, 0);
    }
    constexpr int kPerWriter = 150;
    // A starting gate through which nothing is sent. A child's read returns once no write end is
    // open, so each child must close its inherited copy and the parent its own.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> writers;
    for (char who : {'A', 'B'}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char go;
            (void)!::read(start[0], &go, 1);
            int code = 0;
            try {
                TPatientOwner owner;
                TKvrFileIO io(&owner);
                io.Open(path, mtDisk, false, false);
                TKvrTableIO table(io, "tblMidi");
                table.Open();  // loaded once: the other writer's records arrive while we hold stale
                               // lists
                std::mt19937 random(static_cast<unsigned>(who));
                for (int i = 0; i < kPerWriter; ++i) {
                    TRiffBuffers b(&table);
                    const std::int16_t seq = static_cast<std::int16_t>(i);
                    b.Set({0, std::string(1, who) + std::to_string(i), seq, 0, 0,
                           static_cast<std::int16_t>(who),
                           testing::MidiLikeData(random, 100 + random() % 2000)});
                    table.AppendRecord(b.buffers, false, {});
                    // Runs at i = 9, 19 and so on up to 149, which makes 15 changes per writer.
                    if (i % 10 == 9) {
                        // Change one of our own earlier records, which the other writer may have
                        // moved past.
                        const std::int32_t id = GetI32(b.buffers.Items(0).Buffer);
                        b.Set({id,
                               std::string(1, who) + std::to_string(i) + "x",
                               seq,
                               1,
                               0,
                               static_cast<std::int16_t>(who),
                               {1, 2, 3}});
                        table.ModifyRecord(b.buffers, PhysOf(table, id), {}, false);
                    }
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "writer %c: %s\n", who, e.what());
                code = 1;
            }
            ::_exit(code);
        }
        writers.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // both start now
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TState s = ReadState(path);
    ASSERT_EQ(s.records.size(), 2u * kPerWriter);
    std::set<std::string> names;
    // Each record is checked from its own fields: High is the sequence number and Channel the
    // writer. High 29 from writer A must be named A29x with Low 1, High 30 must be A30 with Low 0.
    for (const auto& [id, r] : s.records) {
        names.insert(r.Name);
        const char who = static_cast<char>(r.Channel);
        const bool changed = r.High % 10 == 9;
        EXPECT_EQ(r.Name, std::string(1, who) + std::to_string(r.High) + (changed ? "x" : ""));
        EXPECT_EQ(r.Low, changed ? 1 : 0);
        if (changed) {
            EXPECT_EQ(r.Data, (std::vector<std::uint8_t>{1, 2, 3}));
        }
    }
    EXPECT_EQ(names.size(), 2u * kPerWriter);
    // The 300 appends must have used up exactly 300 numbers; a higher counter would mean one was
    // spent without a record.
    EXPECT_EQ(s.counter, 2 * kPerWriter);
}

// One writer renames a riff (same size, no new area) and another, which loaded the table before,
// then changes the same riff's range: the rename must survive, so the second writer has to see the
// first one's change although size, times and inode look as before.
TEST(OtherWriters, AChangeThatLeavesSizeAndTimesAloneIsSeen) {
    TFrozenTimestamps frozen;
    TKvrFileStream::SetWriteFault(&frozen);
    TempDir dir;
    const std::string path = dir.File("tick.kvr");
    CreateCollection(path);
    TKvrFileIO first;
    first.Open(path, mtDisk, false, false);
    TKvrTableIO mine(first, "tblMidi");
    mine.Open();
    for (const char* name : {"one", "two", "three"}) {
        TRiffBuffers b(&mine);
        b.Set({0, name, 70, 60, 0, 0, {1, 2, 3}});
        mine.AppendRecord(b.buffers, false, {});
    }
    // Leaves one field active. The blanks and zeros passed for the other fields are then expected
    // not to reach the file.
    const auto only = [](TRiffBuffers& b, int field) {
        for (int k = 0; k < b.buffers.Count(); ++k) b.buffers.Items(k).Active = k == field;
    };
    {
        TKvrFileIO second;
        second.Open(path, mtDisk, false, false);
        TKvrTableIO theirs(second, "tblMidi");
        theirs.Open();
        TRiffBuffers rename(&theirs);
        rename.Set({2, "renamed", 0, 0, 0, 0, {}});
        only(rename, 1);
        theirs.ModifyRecord(rename.buffers, 1, {}, false);
    }
    TRiffBuffers range(&mine);
    // The name is empty and inactive here. Writing the record back from what was loaded earlier
    // would restore "two" as its name.
    range.Set({2, "", 99, 0, 0, 0, {}});
    only(range, 2);
    mine.ModifyRecord(range.buffers, 1, {}, false);
    TKvrFileStream::SetWriteFault(nullptr);

    TKvrFileIO reader;
    reader.Open(path, mtDisk, true, false);
    TKvrTableIO table(reader, "tblMidi");
    table.Open();
    const std::vector<TRiff> riffs = ReadAll(table);
    ASSERT_EQ(riffs.size(), 3u);
    EXPECT_EQ(riffs[1].Name, "renamed");
    EXPECT_EQ(riffs[1].High, 99);
}

}  // namespace
}  // namespace kelvoro
