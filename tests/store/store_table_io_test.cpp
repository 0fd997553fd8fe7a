// The record layer: autoincrement, unique keys, searches, chains and where changed blobs go.
#include <gtest/gtest.h>

#include "store_test_util.h"

namespace kelvoro {
namespace {

using testing::CreateCollection;
using testing::FileBytes;
using testing::ReadAll;
using testing::TempDir;
using testing::TRiff;
using testing::TRiffBuffers;

// Checks the record layer from three sides: what the calls return, which raw bytes change in the
// file, and what a newly opened table finds. SetUp adds two indexes before a table is loaded, so
// list 0 is physical order, list 1 the ID, list 2 the name regardless of case and list 3 Low
// descending. Tests call OpenTable first, add records with Append and reset the table to read it
// again from disk. Where compression or CRC settings matter, a test builds its own database.
class RecordLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("r.kvr");
        CreateCollection(path);
        io.Open(path, mtDisk, false, false);
        io.CreateIndex("tblMidi", "ByName", {"FNAME"}, tiCaseInsensitive);
        io.CreateIndex("tblMidi", "ByLowDesc", {"FLOW"}, tiDescending);
    }
    // The assignment builds the new object before it destroys the old one, so a test that wants
    // the old table gone first resets it beforehand.
    void OpenTable() {
        table = std::make_unique<TKvrTableIO>(io, "tblMidi");
        table->Open();
    }
    std::int32_t Append(TRiff r) {
        TRiffBuffers b(table.get());
        b.Set(r);
        table->AppendRecord(b.buffers, false, {});
        return GetI32(b.buffers.Items(0).Buffer);
    }
    // Positions found in ID order must be translated, because changes and deletes count in
    // physical order. A missing ID gives -1.
    int PhysOf(std::int32_t id) {
        const auto list = table->RecordList(1);  // "ID" order
        TRiffBuffers key;
        PutI32(key.buffers.Items(0).Buffer, id);
        int result = 0;
        int pos = table->SearchKey(key.buffers, list, false, 0, result, 0);
        return result == 0 ? table->PhysicalPosOf(list, pos) : -1;
    }
    // Members are destroyed in reverse order: the table before the io it uses, and the directory
    // last.
    TempDir dir;
    std::string path;
    TKvrFileIO io;
    std::unique_ptr<TKvrTableIO> table;
};

TEST_F(RecordLayer, AutoIncrementFollowsTheCounter) {
    OpenTable();
    EXPECT_EQ(Append({0, "a", 1, 1, 1, 1, {}}), 1);
    EXPECT_EQ(table->Header.RecordTotal(), 1);
    EXPECT_EQ(table->Header.AutoIncCounter(), 1);
    EXPECT_EQ(Append({3, "b", 1, 1, 1, 1, {}}), 3);
    EXPECT_EQ(Append({10, "c", 1, 1, 1, 1, {}}), 10);
    EXPECT_EQ(table->Header.AutoIncCounter(), 10);
    EXPECT_EQ(Append({0, "d", 1, 1, 1, 1, {}}), 11);
    EXPECT_EQ(Append({5, "e", 1, 1, 1, 1, {}}), 5);  // below the counter: kept, counter unchanged
    EXPECT_EQ(table->Header.AutoIncCounter(), 11);

    // The refused append carries a blob too, so equal bytes show that neither the record nor its
    // data were written.
    const auto before = FileBytes(path);
    try {
        Append({5, "dup", 1, 1, 1, 1, {1, 2, 3}});
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Invalid unique field value '5'");
    }
    EXPECT_EQ(FileBytes(path), before);

    // With 11 gone the largest ID left is 10, so numbering by live records would hand out 11
    // again.
    table->DeleteRecord(PhysOf(11), false);
    EXPECT_EQ(Append({0, "f", 1, 1, 1, 1, {}}),
              12);  // the counter decides, not the largest live ID
}

TEST_F(RecordLayer, IndexesKeepKeyOrderAndBoundSearchesFindTheEnds) {
    OpenTable();
    const char* names[] = {"delta", "Alpha", "charlie", "bravo", "alpha", "ALPHA", "echo"};
    for (const char* n : names) Append({0, n, 1, 1, 1, 1, {}});
    auto namesIn = [&](int listIdx) {
        std::vector<std::string> out;
        for (const auto& r : ReadAll(*table, listIdx)) out.push_back(r.Name);
        return out;
    };
    std::vector<std::string> byName = namesIn(2);
    for (std::size_t i = 0; i + 1 < byName.size(); ++i) {
        std::string a = byName[i], b = byName[i + 1];
        for (auto* s : {&a, &b})
            for (char& c : *s) c = static_cast<char>(std::tolower(c));
        EXPECT_LE(a, b);
    }
    TRiffBuffers key;
    std::memcpy(key.buffers.Items(1).Buffer, "aLpHa", 5);
    const auto list = table->RecordList(2);
    int result = 0;
    // The three spellings of alpha fill positions 0 to 2, so the lower bound is 0 and the upper
    // one 2, which is the last match and not the place after it.
    EXPECT_EQ(table->SearchKeyBound(key.buffers, list, false, 0, result, true, 1), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(table->SearchKeyBound(key.buffers, list, false, 0, result, false, 1), 2);
    // Five bytes are copied so that the zeros wipe the rest of the earlier key; otherwise it would
    // read "chpHa".
    std::memcpy(key.buffers.Items(1).Buffer, "ch\0\0\0", 5);
    int pos = table->SearchKey(key.buffers, list, true, 0, result, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(byName[static_cast<std::size_t>(pos)], "charlie");
    pos = table->SearchKey(key.buffers, list, false, 0, result, 1);
    EXPECT_NE(result, 0);

    // Reopening walks the chains on disk and finds the same orders.
    std::vector<std::string> physical = namesIn(0);
    table.reset();
    OpenTable();
    // The spellings are compared unfolded, so records with equal keys must also keep their
    // relative order.
    EXPECT_EQ(namesIn(2), byName);
    EXPECT_EQ(namesIn(0), physical);
}

TEST_F(RecordLayer, ChangesWithoutAKeyChangeLeaveTheChainsAlone) {
    OpenTable();
    for (int i = 0; i < 5; ++i) Append({0, "n" + std::to_string(i), 1, 1, 1, 1, {1, 2, 3}});
    // Takes the raw bytes of each index's first block and of the table header, so a changed link
    // shows up even where the order read through the lists would look the same.
    auto chains = [&] {
        std::vector<std::uint8_t> out;
        for (const auto& blocks : table->IndexTabBlockOffsets) {
            std::vector<std::uint8_t> b(8196);
            io.ReadBytes(b.data(), blocks[0], b.size());
            out.insert(out.end(), b.begin(), b.end());
        }
        std::vector<std::uint8_t> header(4821);
        io.ReadBytes(header.data(), io.TableHeaderOffset(0), header.size());
        out.insert(out.end(), header.begin(), header.end());
        return out;
    };
    const auto before = chains();
    TRiffBuffers b(table.get());
    // Name and Low keep their values because they are indexed; High and the data are free to
    // change.
    b.Set({3, "n2", 7, 1, 7, 7, {9, 9}});
    std::vector<int> moves;
    table->ModifyRecord(
        b.buffers, PhysOf(3), [&](int, int, int) { moves.push_back(1); }, false);
    EXPECT_TRUE(moves.empty());
    EXPECT_EQ(chains(), before);

    // Renaming "n0" to "zz" moves it to the end of the name index: reported and linked on disk.
    b.Set({1, "zz", 1, 1, 1, 1, {1, 2, 3}});
    std::vector<std::array<int, 3>> reported;
    table->ModifyRecord(
        b.buffers, PhysOf(1),
        [&](int i, int o, int n) {
            reported.push_back({i, o, n});
        },
        false);
    // Index 1 is the name index, counted from 0 for the ID. The 5 is the insertion point counted
    // while the old entry is still among the five; once that is removed, the record sits at 4.
    EXPECT_EQ(reported, (std::vector<std::array<int, 3>>{{1, 0, 5}}));
    table.reset();
    OpenTable();
    EXPECT_EQ(ReadAll(*table, 2).back().Name, "zz");
    EXPECT_EQ(ReadAll(*table, 2).front().Name, "n1");
}

// A changed blob is written to a fresh area at the end of the file, so the old value stays whole
// until the record points at the new one.
TEST_F(RecordLayer, ChangedBlobsGoToAFreshAreaAndTheOldOneStaysWhole) {
    OpenTable();
    std::mt19937 random(9);
    TRiff r{0, "riff", 1, 1, 1, 1, testing::MidiLikeData(random, 4000)};
    r.Id = Append(r);
    Append({0, "after", 1, 1, 1, 1, {}});
    std::uint8_t ref[20];
    const std::int32_t dataOffset = table->RecordList(0)[0].DataOffset;
    io.ReadBytes(ref, dataOffset + 63, 20);
    const TBlobRef old = TBlobRef::Parse(ref);
    std::vector<std::uint8_t> oldArea(static_cast<std::size_t>(old.AreaSize));
    io.ReadBytes(oldArea.data(), old.Offset, oldArea.size());
    const auto sizeBefore = FileBytes(path).size();

    // The 10 bytes would fit into the old area, yet neither change may reuse it.
    for (std::size_t newSize : {std::size_t{10}, std::size_t{9000}}) {
        r.Data = testing::MidiLikeData(random, newSize);
        TRiffBuffers b(table.get());
        b.Set(r);
        table->ModifyRecord(b.buffers, 0, {}, false);
    }
    // Read at the same offset as before: the record stays in place and its blob reference is
    // replaced.
    io.ReadBytes(ref, dataOffset + 63, 20);
    const TBlobRef now = TBlobRef::Parse(ref);
    EXPECT_GE(now.Offset, static_cast<std::int32_t>(sizeBefore));
    // A size that is already a multiple of 64 still gains a full block: 100 gives 128, 64 also
    // gives 128, and 0 gives 64.
    EXPECT_EQ(now.AreaSize, now.Size - now.Size % 64 + 64);
    std::vector<std::uint8_t> stillOld(oldArea.size());
    io.ReadBytes(stillOld.data(), old.Offset, stillOld.size());
    EXPECT_EQ(stillOld, oldArea);
    table.reset();
    OpenTable();
    EXPECT_EQ(ReadAll(*table)[0], r);
}

TEST_F(RecordLayer, BlobAreasRoundUpToSixtyFour) {
    OpenTable();
    // With compression off the stored size is the value's size.
    TempDir other;
    const std::string plainPath = other.File("plain.kvr");
    TKvrFileIO creator;
    ASSERT_TRUE(creator.CreateDatabase(plainPath, false, 0, "", false, "", "", false));
    TKvrFileIO plainIo;
    plainIo.Open(plainPath, mtDisk, false, false);
    plainIo.CreateTable("tblMidi", testing::MidiSpecs());
    TKvrTableIO plain(plainIo, "tblMidi");
    plain.Open();
    for (std::size_t size : {std::size_t{0}, std::size_t{64}, std::size_t{100}}) {
        TRiffBuffers b(&plain);
        b.Set({0, "x", 1, 1, 1, 1, std::vector<std::uint8_t>(size, 7)});
        plain.AppendRecord(b.buffers, false, {});
        std::uint8_t ref[20];
        plainIo.ReadBytes(ref, plain.RecordList(0).back().DataOffset + 63, 20);
        TBlobRef r = TBlobRef::Parse(ref);
        EXPECT_EQ(r.Size, static_cast<std::int32_t>(size));
        EXPECT_EQ(r.AreaSize, size == 0 ? 64 : 128);
    }
    std::vector<TRiff> all = ReadAll(plain);
    EXPECT_EQ(all[1].Data, std::vector<std::uint8_t>(64, 7));
}

TEST(RecordLayerOptions, CrcCheckedAndUncompressedFilesRoundTrip) {
    TempDir dir;
    for (bool compress : {false, true}) {
        const std::string path = dir.File(compress ? "crc-z.kvr" : "crc.kvr");
        TKvrFileIO creator;
        ASSERT_TRUE(
            creator.CreateDatabase(path, compress, 1, compress ? "ZLIB" : "", false, "", "", true));
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        // Asked of a second object, which shows that the setting was stored in the file and not
        // just kept by the creator.
        ASSERT_TRUE(io.CrcCheck());
        io.CreateTable("tblMidi", testing::MidiSpecs());
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        std::mt19937 random(4);
        TRiff r{0, "crc", 1, 2, 3, 4, testing::MidiLikeData(random, 5000)};
        TRiffBuffers b(&table);
        b.Set(r);
        table.AppendRecord(b.buffers, true, {});
        r.Id = 1;
        r.Data = testing::MidiLikeData(random, 7000);
        b.Set(r);
        table.ModifyRecord(b.buffers, 0, {}, true);
        table.Close();
        table.Open();
        EXPECT_EQ(ReadAll(table), std::vector<TRiff>{r});
        EXPECT_TRUE(io.IsFlushed());
    }
}

TEST_F(RecordLayer, PositionsTranslateBetweenLists) {
    OpenTable();
    for (const char* n : {"c", "a", "b"}) Append({0, n, 1, 1, 1, 1, {}});
    // Name order: a(2) b(3) c(1); physical: 1 2 3.
    EXPECT_EQ(table->TranslatePosition(1, 0, -1), 1);
    // Index numbers start at 0 for the ID, with -1 for physical order, one less than the numbers
    // RecordList takes. Physical position 0 is "c", which stands at 2 by name.
    EXPECT_EQ(table->TranslatePosition(-1, 0, 1), 2);
    EXPECT_EQ(table->TranslatePosition(1, 2, 1), 2);
    EXPECT_EQ(table->TranslatePosition(1, 3, -1), -1);
    // Position 0 by name is "a" with ID 2, which stands at 1 in the ID list.
    EXPECT_EQ(table->ListPosOf(1, 0, table->RecordList(1)), 1);
    EXPECT_EQ(table->PhysicalPosOf(table->RecordList(2), 2), 0);
    EXPECT_EQ(table->PrimaryIndexIdx(), 0);
}

}  // namespace
}  // namespace kelvoro
