// Power cuts. A recording file layer, as the crash tests of LevelDB and SQLite have, notes every
// write and every flush of the collection file and flushes nothing to the device; from that record
// the test builds each file a power cut could leave behind: every write before some flush, plus any
// subset of the writes after it (sampled with a fixed seed where there are too many). Each one must
// pass the store's own check, open, and hold every change whose operation returned before that
// flush; the change in flight is there whole or not at all. A pack's copy must be on the device
// before it replaces the collection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "store/kvr_compact.h"
#include "store/kvr_verify.h"
#include "store_test_util.h"

namespace kelvoro {
namespace {

using testing::CreateCollection;
using testing::FileBytes;
using testing::ReadAll;
using testing::TempDir;
using testing::TRiff;
using testing::TRiffBuffers;

using TRiffs = std::map<std::int32_t, TRiff>;

bool SameFile(int fd, dev_t dev, ino_t ino) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Records the writes and flushes of one file and keeps its flushes from reaching the device.
class TPowerCutRecorder : public TKvrWriteFault {
  public:
    struct TWrite {
        std::int64_t Position;
        std::vector<std::uint8_t> Bytes;
    };

    explicit TPowerCutRecorder(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    void BeforeWrite(int fd, std::int64_t position, const std::uint8_t* data,
                     std::size_t count) override {
        if (SameFile(fd, dev_, ino_)) Writes.push_back({position, {data, data + count}});
    }
    bool BeforeSync(int fd) override {
        if (!SameFile(fd, dev_, ino_)) return true;
        Syncs.push_back(Writes.size());
        return false;
    }

    std::vector<TWrite> Writes;
    std::vector<std::size_t> Syncs;  // how many writes came before each flush

  private:
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

TRiffs ReadRiffs(const std::string& path) {
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    TKvrTableIO table(io, "tblMidi");
    table.Open();
    TRiffs riffs;
    for (const TRiff& r : ReadAll(table)) riffs[r.Id] = r;
    return riffs;
}

// A table layer on the collection with the operations of the test, each mirrored in a model.
class TPowerCutRun {
  public:
    TPowerCutRun(const std::string& path, std::uint32_t seed) : random_(seed) {
        io_.Open(path, mtDisk, false, false);
        table_ = std::make_unique<TKvrTableIO>(io_, "tblMidi");
        table_->Open();
        for (const TRiff& r : ReadAll(*table_)) model_[r.Id] = r;
    }

    const TRiffs& Model() const { return model_; }
    TKvrFileIO& FileIO() { return io_; }

    void Append(std::size_t size) {
        TRiff riff = testing::RandomRiff(random_, size);
        TRiffBuffers b(table_.get());
        b.Set(riff);
        table_->AppendRecord(b.buffers, false, {});
        riff.Id = GetI32(b.buffers.Items(0).Buffer);
        model_[riff.Id] = riff;
    }
    // A new name (the record moves in the name index) and, when asked, new data (a new area).
    void Change(std::int32_t id, bool newData) {
        TRiff riff = model_.at(id);
        riff.Name = "changed " + std::to_string(random_() % 1000);
        if (newData) riff.Data = testing::MidiLikeData(random_, 300);
        TRiffBuffers b(table_.get());
        b.Set(riff);
        b.buffers.Items(6).Active = newData;
        table_->ModifyRecord(b.buffers, PhysOf(id), {}, false);
        model_[id] = riff;
    }
    void Delete(std::int32_t id) {
        table_->DeleteRecord(PhysOf(id), false);
        model_.erase(id);
    }

  private:
    int PhysOf(std::int32_t id) {
        const TRecordList& physical = table_->RecordList(0);
        for (std::size_t p = 0; p < physical.size(); ++p) {
            TRiffBuffers b(table_.get());
            b.buffers.Items(6).Active = false;
            table_->ReadRecord(b.buffers, physical, static_cast<int>(p));
            if (b.Get().Id == id) return static_cast<int>(p);
        }
        throw Exception("no riff " + std::to_string(id));
    }

    std::mt19937 random_;
    TKvrFileIO io_;
    std::unique_ptr<TKvrTableIO> table_;
    TRiffs model_;
};

// Runs the steps on the collection at path while recording, then checks every file a power cut
// could leave. Up to maxSubsets subsets of the writes after each flush are tried.
void CheckEveryPowerCut(const std::string& path,
                        const std::vector<std::function<void(TPowerCutRun&)>>& steps,
                        std::size_t maxSubsets) {
    const std::vector<std::uint8_t> base = FileBytes(path);
    std::vector<TRiffs> states;         // states[m]: after m steps
    std::vector<std::size_t> returned;  // returned[m]: flushes done when step m returned
    TPowerCutRecorder recorder(path);
    {
        TPowerCutRun run(path, 99);
        states.push_back(run.Model());
        returned.push_back(0);
        TKvrFileStream::SetWriteFault(&recorder);
        try {
            for (const auto& step : steps) {
                step(run);
                states.push_back(run.Model());
                returned.push_back(recorder.Syncs.size());
            }
        } catch (...) {
            TKvrFileStream::SetWriteFault(nullptr);
            throw;
        }
        TKvrFileStream::SetWriteFault(nullptr);
    }
    ASSERT_FALSE(recorder.Syncs.empty());

    const std::string image = path + ".cut";
    std::mt19937 random(5);
    std::size_t images = 0;
    const std::size_t flushes = recorder.Syncs.size();
    for (std::size_t k = 0; k <= flushes; ++k) {
        // Cut after the k-th flush: what came before it is on the device, the rest may be.
        const std::size_t durable = k == 0 ? 0 : recorder.Syncs[k - 1];
        const std::size_t next = k < flushes ? recorder.Syncs[k] : recorder.Writes.size();
        const std::size_t pending = next - durable;
        std::vector<std::uint64_t> masks;
        if (pending < 63 && (std::uint64_t{1} << pending) <= maxSubsets) {
            for (std::uint64_t m = 0; m < (std::uint64_t{1} << pending); ++m) masks.push_back(m);
        } else {
            masks = {0, ~std::uint64_t{0}};
            for (std::size_t w = 0; w < pending && w < 64; ++w)
                masks.push_back(std::uint64_t{1} << w);  // each write alone
            while (masks.size() < maxSubsets)
                masks.push_back(random() | std::uint64_t{random()} << 32);
        }
        // Steps that returned by the k-th flush are durable; the next one may be there or not.
        std::size_t done = 0;
        while (done + 1 < returned.size() && returned[done + 1] <= k) ++done;
        for (std::uint64_t mask : masks) {
            std::vector<std::uint8_t> bytes = base;
            for (std::size_t w = 0; w < next; ++w) {
                if (w >= durable && !((mask >> ((w - durable) % 64)) & 1)) continue;
                const auto& write = recorder.Writes[w];
                const std::size_t end =
                    static_cast<std::size_t>(write.Position) + write.Bytes.size();
                if (bytes.size() < end) bytes.resize(end, 0);
                std::copy(write.Bytes.begin(), write.Bytes.end(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(write.Position));
            }
            TMemoryStream(bytes).SaveToFile(image);
            ++images;
            SCOPED_TRACE("cut after flush " + std::to_string(k) + ", subset " +
                         std::to_string(mask));
            const TKvrFileCheck check = VerifyDatabaseFile(image);
            ASSERT_TRUE(check.Ok()) << ::testing::PrintToString(check.Problems);
            const TRiffs riffs = ReadRiffs(image);
            const bool whole =
                riffs == states[done] || (done + 1 < states.size() && riffs == states[done + 1]);
            ASSERT_TRUE(whole) << riffs.size() << " riffs found, " << states[done].size()
                               << " after step " << done;
        }
    }
    ::testing::Test::RecordProperty("images", static_cast<int>(images));
}

class PowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("power.kvr");
        CreateCollection(path);
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        io.CreateIndex("tblMidi", "ByName", {"FNAME"}, 0);
    }
    // Riffs appended without recording (one batch, durable at its end).
    void Prefill(int count, std::size_t size) {
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        std::mt19937 random(3);
        TKvrBatch batch(io);
        for (int i = 0; i < count; ++i) {
            TRiffBuffers b(&table);
            b.Set(testing::RandomRiff(random, size));
            table.AppendRecord(b.buffers, false, {});
        }
        batch.Commit();
    }
    TempDir dir;
    std::string path;
};

TEST_F(PowerCut, EveryChangeThatReturnedSurvives) {
    Prefill(4, 200);
    CheckEveryPowerCut(path,
                       {
                           [](TPowerCutRun& r) { r.Append(400); },
                           [](TPowerCutRun& r) { r.Append(30); },
                           [](TPowerCutRun& r) { r.Change(2, true); },
                           [](TPowerCutRun& r) { r.Change(5, false); },
                           [](TPowerCutRun& r) { r.Delete(1); },
                           [](TPowerCutRun& r) { r.Append(600); },
                           [](TPowerCutRun& r) {
                               TKvrBatch batch(r.FileIO());
                               for (int i = 0; i < 3; ++i) r.Append(100);
                               batch.Commit();
                           },
                           [](TPowerCutRun& r) { r.Change(6, true); },
                       },
                       256);
}

// Records 1023 to 1025: the last item of the first blocks, then new record and index tab blocks.
TEST_F(PowerCut, AppendsAcrossABlockBoundarySurvive) {
    Prefill(1023, 0);
    CheckEveryPowerCut(path,
                       {
                           [](TPowerCutRun& r) { r.Append(50); },
                           [](TPowerCutRun& r) { r.Append(50); },
                           [](TPowerCutRun& r) { r.Append(50); },
                           [](TPowerCutRun& r) { r.Change(1025, true); },
                       },
                       12);
}

// Watches a pack: at the rename that puts the copy in place, nothing written to it may be waiting
// for the device.
class TPackWatcher : public TKvrWriteFault {
  public:
    void BeforeWrite(int fd, std::int64_t, const std::uint8_t*, std::size_t) override {
        struct stat st {};
        if (::fstat(fd, &st) == 0) pending[st.st_ino] = true;
    }
    bool BeforeSync(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) == 0) pending[st.st_ino] = false;
        return true;
    }
    void BeforeRename(const std::string& from, const std::string&) override {
        struct stat st {};
        ASSERT_EQ(::stat(from.c_str(), &st), 0);
        ++renames;
        unflushedAtRename = unflushedAtRename || pending[st.st_ino];
    }
    std::map<ino_t, bool> pending;
    int renames = 0;
    bool unflushedAtRename = false;
};

TEST_F(PowerCut, APacksCopyIsOnTheDeviceBeforeItReplacesTheCollection) {
    Prefill(20, 300);
    const TRiffs before = ReadRiffs(path);
    TPackWatcher watcher;
    TKvrFileStream::SetWriteFault(&watcher);
    bool packed = false;
    {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        packed = database.Compact();
    }
    TKvrFileStream::SetWriteFault(nullptr);
    ASSERT_TRUE(packed);
    EXPECT_EQ(watcher.renames, 1);
    EXPECT_FALSE(watcher.unflushedAtRename);
    EXPECT_EQ(ReadRiffs(path), before);
    EXPECT_TRUE(VerifyDatabaseFile(path).Ok());
}

}  // namespace
}  // namespace kelvoro
