// A file is outside input: single-byte damages and truncations give a database error, never a
// crash, a hang or an unjustified allocation; a broken index chain (what a killed writer may leave)
// is rebuilt from the keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/kvr_verify.h"
#include "store_test_util.h"

namespace kelvoro {
namespace {

using testing::CreateCollection;
using testing::FileBytes;
using testing::TempDir;
using testing::TRiff;
using testing::TRiffBuffers;
using testing::WalkEverything;

// These positions depend on how the file was built and how well its blobs compressed, so SetUp
// reads them from the healthy file instead of fixing them as numbers.
struct TLayout {
    std::int32_t recTab = 0, data0 = 0, blob0 = 0, indexTab0 = 0;
    std::size_t size = 0;
};

// SetUp runs before each test and builds a fresh healthy file of four records, one of them
// deleted, with a second index by name. Tests damage copies of it through Damaged and use layout
// to aim at a particular field.
class Corruption : public ::testing::Test {
  protected:
    void SetUp() override {
        base = dir.File("base.kvr");
        CreateCollection(base);
        TKvrFileIO io;
        io.Open(base, mtDisk, false, false);
        io.CreateIndex("tblMidi", "ByName", {"FNAME"}, 0);
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        std::mt19937 random(11);
        // Records 0 to 3 get the IDs 1 to 4, while their names are out of order. File order and
        // name order thus differ, and a mix-up of the two lists would show.
        for (const char* name : {"d", "b", "a", "c"}) {
            TRiffBuffers b(&table);
            b.Set({0, name, 1, 2, 3, 4, testing::MidiLikeData(random, 700)});
            table.AppendRecord(b.buffers, false, {});
        }
        // This deletes "c", record 3 with ID 4. The record keeps its tab item and its place in the
        // chains, so the count of written records stays 4 with 3 live.
        table.DeleteRecord(3, false);
        layout.recTab = table.Header.RecTabOffset();
        layout.data0 = table.RecordList(0)[0].DataOffset;
        std::uint8_t ref[20];
        // The reference to the blob lies 63 bytes into the record's fixed part. The damages below
        // rely on its layout: offset at 63, size at 67.
        io.ReadBytes(ref, layout.data0 + 63, 20);
        layout.blob0 = TBlobRef::Parse(ref).Offset;
        layout.indexTab0 = table.Header.IndexTabOffset(0);
        layout.size = FileBytes(base).size();
    }
    // The damage is applied to a copy in memory, so base stays healthy. Each call overwrites the
    // same damaged.kvr, so a test must be done with one damaged file before it asks for the next.
    std::string Damaged(const std::function<void(std::vector<std::uint8_t>&)>& damage) {
        auto bytes = FileBytes(base);
        damage(bytes);
        const std::string path = dir.File("damaged.kvr");
        TMemoryStream(bytes).SaveToFile(path);
        return path;
    }
    TempDir dir;
    std::string base;
    TLayout layout;
};

// The values are captured by copy, so the returned function can be stored in a case table and run
// later. It overwrites four bytes in place and leaves the file size alone.
auto Set32(std::size_t at, std::int32_t v) {
    return [at, v](std::vector<std::uint8_t>& b) { PutI32(&b[at], v); };
}
auto SetByte(std::size_t at, std::uint8_t v) {
    return [at, v](std::vector<std::uint8_t>& b) { b[at] = v; };
}
auto Cut(std::size_t size) {
    return [size](std::vector<std::uint8_t>& b) { b.resize(size); };
}

TEST_F(Corruption, EveryDamageGivesADatabaseError) {
    // The first table header starts at 3821, and the index headers follow 4181 bytes later, 78
    // bytes apart: 8002 and 8080. Within the table header the record tab offset is at 33, the
    // record total at 37, the field count at 45, the 43-byte field entries from 49 and the index
    // count at 4177. An index header holds its first key field at 34 and its tab offset at 66.
    const std::size_t hdr = 3821, idx0 = hdr + 4181, idx1 = idx0 + 78;
    const std::int32_t big = 0x7fffffff;
    // Both kinds of wrong total are covered: 5 is just one above the four records written, so the
    // items would still lie within the tab block, while the largest Int32 cannot fit the file at
    // all.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    } cases[] = {
        {"table count above 256", Set32(2789, 300)},
        {"negative table count", Set32(2789, -1)},
        {"table header past the end", Set32(2797, static_cast<std::int32_t>(layout.size))},
        {"table header inside the fixed area", Set32(2797, 100)},
        {"no fields", Set32(hdr + 45, 0)},
        {"too many fields", Set32(hdr + 45, 96)},
        {"unknown field type", SetByte(hdr + 49 + 43 + 33, 8)},
        {"string size out of range", Set32(hdr + 49 + 43 + 34, 9000)},
        {"too many indexes", Set32(hdr + 4177, 9)},
        {"index on a missing field", Set32(idx1 + 34, 40)},
        {"index without key fields", Set32(idx1 + 34, -1)},
        {"record total beyond the file", Set32(hdr + 37, big)},
        {"record total past the written items", Set32(hdr + 37, 5)},
        {"negative record total", Set32(hdr + 37, -3)},
        {"record tab past the end", Set32(hdr + 33, static_cast<std::int32_t>(layout.size))},
        {"record tab inside the fixed area", Set32(hdr + 33, 12)},
        {"record data past the end", Set32(static_cast<std::size_t>(layout.recTab) + 4,
                                           static_cast<std::int32_t>(layout.size) - 10)},
        {"blob area past the end", Set32(static_cast<std::size_t>(layout.data0) + 63,
                                         static_cast<std::int32_t>(layout.size) - 8)},
        {"negative blob size", Set32(static_cast<std::size_t>(layout.data0) + 67, -5)},
        {"blob size beyond the file", Set32(static_cast<std::size_t>(layout.data0) + 67, big)},
        {"absurd plain length", Set32(static_cast<std::size_t>(layout.blob0), big)},
        {"minimum Int32 plain length",
         Set32(static_cast<std::size_t>(layout.blob0), std::numeric_limits<std::int32_t>::min())},
        {"corrupt zlib header", SetByte(static_cast<std::size_t>(layout.blob0) + 4, 0)},
        {"index tab past the end", Set32(idx0 + 66, static_cast<std::int32_t>(layout.size) - 10)},
        {"cut inside the file header", Cut(11)},
        {"cut inside the fixed area", Cut(3000)},
        {"cut inside the table header", Cut(hdr + 2000)},
        {"cut inside the record tab", Cut(static_cast<std::size_t>(layout.recTab) + 100)},
        {"cut inside the first blob", Cut(static_cast<std::size_t>(layout.blob0) + 10)},
        {"cut inside the last index block", Cut(layout.size - 8196 + 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Damaged(c.damage);
        // The check runs before the file is opened for writing, so it sees exactly the damage made
        // here.
        EXPECT_FALSE(VerifyDatabaseFile(path).Ok());
        // The writable pass matters because opening that way can repair index chains; none of
        // these damages may be taken for something repairable. Read-only goes first as it leaves
        // the file unchanged.
        for (bool readOnly : {true, false})
            EXPECT_THROW(WalkEverything(path, readOnly), EDatabaseError);
    }
    // The control: the undamaged file has neither problems nor repairs, so the findings above come
    // from the damage and not from the way the file was built.
    const TKvrFileCheck healthy = VerifyDatabaseFile(base);
    EXPECT_TRUE(healthy.Ok()) << ::testing::PrintToString(healthy.Problems);
    EXPECT_TRUE(healthy.Repairs.empty());
}

// Damage that opening does not notice but that gives wrong answers: the check names it.
TEST_F(Corruption, TheCheckFindsWhatReadingWouldGetWrong) {
    const std::size_t idx1 = 3821 + 4181 + 78;
    const auto bytes = FileBytes(base);
    const std::size_t nameBlock = static_cast<std::size_t>(GetI32(&bytes[idx1 + 66]));
    // The "ByName" chain on disk: a (record 2) -> b (1) -> c (3, deleted) -> d (0).
    const auto next = [&](int record) {
        return nameBlock + 4 + 8 * static_cast<std::size_t>(record) + 4;
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* finding;
    } cases[] = {
        {"complete chain out of key order",
         [&](std::vector<std::uint8_t>& b) {
             // The head moves to record 1 and the links are rewired so that each live record is
             // still reached once. The chain thus looks complete and gives no reason for a
             // rebuild; only comparing "b" with the following "a" exposes it.
             PutI32(&b[idx1 + 70], 1);  // b -> a -> d
             PutI32(&b[next(1)], 2);
             PutI32(&b[next(2)], 0);
         },
         "comes before a larger key"},
        {"blob area reaching into the next record",
         Set32(static_cast<std::size_t>(layout.data0) + 71, 4096), "overlaps"},
        {"two records sharing a fixed part",
         [&](std::vector<std::uint8_t>& b) {
             // Record tab items are 5 bytes, a 4-byte data offset and a 1-byte deleted flag,
             // behind the block's 4-byte link. This is the offset of record 1, now pointing at the
             // data of record 0.
             PutI32(&b[static_cast<std::size_t>(layout.recTab) + 4 + 5], layout.data0);
         },
         "overlaps"},
        {"deleted flag neither 0 nor 1", SetByte(static_cast<std::size_t>(layout.recTab) + 8, 7),
         "deleted flag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TKvrFileCheck check = VerifyDatabaseFile(Damaged(c.damage));
        ASSERT_FALSE(check.Ok());
        // The whole list of problems is searched as text, so a damage may cause further findings
        // as long as the expected one is among them.
        EXPECT_NE(::testing::PrintToString(check.Problems).find(c.finding), std::string::npos)
            << ::testing::PrintToString(check.Problems);
    }
}

TEST_F(Corruption, ADamagedCounterNeverHandsOutATakenID) {
    // The counter holds the last ID given out, so 1 would make the next append hand out 2, which
    // record 1 already has.
    const std::string path = Damaged(Set32(3821 + 41, 1));  // AutoIncCounter 1 with IDs 1..3 live
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    TKvrTableIO table(io, "tblMidi");
    table.Open();
    TRiffBuffers b(&table);
    b.Set({0, "new", 1, 1, 1, 1, {}});
    table.AppendRecord(b.buffers, false, {});
    // AppendRecord writes the new ID back into the caller's buffer, which was set to 0. The
    // highest live ID is 3, so the result is 4, the number the deleted record once had.
    EXPECT_EQ(GetI32(b.buffers.Items(0).Buffer), 4);
    EXPECT_EQ(table.Header.AutoIncCounter(), 4);
    EXPECT_EQ(testing::ReadAll(table).size(), 4u);
}

// What a writer killed between linking and committing leaves: chains that miss records, point past
// RecordTotal or loop. They are rebuilt from the keys, on disk when the file is writable.
TEST_F(Corruption, BrokenChainsAreRebuiltFromTheKeys) {
    const std::size_t idx0 = 3821 + 4181, idx1 = idx0 + 78;
    // Gives the file position of a record's next link in the chosen index. It is worked out on the
    // healthy file, which is valid for the damaged copy because these damages do not move any
    // block.
    const auto itemNext = [&](int index, int record) {
        std::vector<std::uint8_t> b = FileBytes(base);
        return static_cast<std::size_t>(GetI32(&b[index == 0 ? idx0 + 66 : idx1 + 66])) + 4 +
               8 * record + 4;
    };
    // Record numbers run from 0 to 3, so 4 is the first one past RecordTotal, and -1 as head means
    // no records. In the ID chain 0, 1, 2, 3 the last case sends record 1 back to 0, so following
    // it without a limit would never end.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    } cases[] = {
        {"head past RecordTotal", Set32(idx0 + 70, 4)},
        {"empty chain", Set32(idx1 + 70, -1)},
        {"link past RecordTotal", Set32(itemNext(1, 2), 4)},
        {"loop", Set32(itemNext(0, 1), 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Damaged(c.damage);
        // A broken chain counts as a repair and not as a problem, and one entry means that the
        // other index was left alone. The check has to come before the writable walk, which may
        // rebuild the chain on disk and leave nothing to report.
        const TKvrFileCheck check = VerifyDatabaseFile(path);
        EXPECT_TRUE(check.Ok()) << ::testing::PrintToString(check.Problems);
        EXPECT_EQ(check.Repairs.size(), 1u);
        EXPECT_EQ(WalkEverything(path, true), 9u);  // 3 live records in 3 lists
        EXPECT_EQ(WalkEverything(path, false), 9u);
        TKvrFileIO io;
        io.Open(path, mtDisk, true, false);
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        std::vector<std::string> byName;
        // List 2 follows the ByName index and list 1 the ID index. Both are compared in full
        // because a count of 9 alone would not show a wrong order. The deleted "c" must not come
        // back through the rebuild.
        for (const TRiff& r : testing::ReadAll(table, 2)) byName.push_back(r.Name);
        EXPECT_EQ(byName, (std::vector<std::string>{"a", "b", "d"}));
        std::vector<std::int32_t> ids;
        for (const TRiff& r : testing::ReadAll(table, 1)) ids.push_back(r.Id);
        EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3}));
    }
}

// Tab blocks are written whole, unused items included; a file cut inside one is damaged even when
// no item in use is missing, or the next append would put its record where later items go. Two
// files where a tab block ends the file: a table without indexes whose records were all deleted
// (its record tab block), and a collection with one riff (its index tab block).
TEST(TabBlocks, ACutInsideTheUnusedItemsOfABlockIsDamage) {
    TempDir dir;
    const std::string plain = dir.File("plain.kvr");
    {
        TKvrFileIO creator;
        ASSERT_TRUE(creator.CreateDatabase(plain, true, 1, "ZLIB", false, "", "", false));
        TKvrFileIO io;
        io.Open(plain, mtDisk, false, false);
        // No index is created for this table, so a cut in its file can only be noticed through the
        // record tab.
        io.CreateTable("tblMidi", {{"N", ftInteger, 0, 0}});
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        for (int i = 0; i < 2; ++i) {
            TFieldBuffers b;
            b.AddOwned(ftInteger, 4);
            table.AppendRecord(b, false, {});
        }
        table.DeleteRecord(1, false);
        table.DeleteRecord(0, false);
    }
    const std::string one = dir.File("one.kvr");
    CreateCollection(one);
    {
        TKvrFileIO io;
        io.Open(one, mtDisk, false, false);
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        TRiffBuffers b(&table);
        b.Set({0, "only", 1, 2, 3, 4, {1, 2, 3}});
        table.AppendRecord(b.buffers, false, {});
        // A block is 4 + 8 * 1024 = 8196 bytes. The cut below relies on this block being the last
        // thing in the file; if it were not, removing 100 bytes would damage something else and
        // prove nothing here.
        ASSERT_EQ(table.IndexTabBlockOffsets[0][0] + 8196,
                  static_cast<std::int32_t>(FileBytes(one).size()));
    }
    const std::size_t plainBlock = static_cast<std::size_t>(GetI32(&FileBytes(plain)[3821 + 33]));
    // The first cut falls 114 bytes into the block: the 4-byte link, two used items of 5 bytes and
    // 100 bytes of unused ones. In the second file only item 0 is used, so the missing 100 bytes
    // at the end hold no item in use either.
    struct Case {
        const char* what;
        std::string path;
        std::size_t cut;
    } cases[] = {
        {"record tab block", plain, plainBlock + 4 + 5 * 2 + 100},
        {"index tab block", one, FileBytes(one).size() - 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = FileBytes(c.path);
        bytes.resize(c.cut);
        TMemoryStream(bytes).SaveToFile(c.path);
        for (bool readOnly : {true, false}) {
            TKvrFileIO io;
            // Opening the file itself must still succeed, as its headers are whole; the damage is
            // to be found when the table is opened.
            io.Open(c.path, mtDisk, readOnly, false);
            TKvrTableIO table(io, "tblMidi");
            EXPECT_THROW(table.Open(), EDatabaseError);
        }
        // The bytes must be exactly those of the cut file: a refused open, even a writable one,
        // may not pad or repair the block.
        EXPECT_EQ(FileBytes(c.path), bytes);
    }
}

// Record and index tab blocks are appended as the table grows, so each one lies behind the end of
// the one before. A link back to itself or to an earlier block would serve other records' items
// for the records past it.
TEST(TabBlocks, ChainsThatLoopOrLinkBackwardsAreDamage) {
    TempDir dir;
    const std::string path = dir.File("three.kvr");
    CreateCollection(path);
    TIntegerAry recBlocks, indexBlocks;
    {
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        // Each tab block has room for 1024 items, so 2049 records fill two blocks and put one item
        // in a third. That gives a middle block whose link can be turned back.
        for (int i = 0; i < 2 * 1024 + 1; ++i) {
            TRiffBuffers b(&table);
            b.Set({0, "r" + std::to_string(i), 1, 2, 3, 4, {}});
            table.AppendRecord(b.buffers, false, {});
        }
        // The offsets are copied out because the table object that holds them ends with this
        // scope.
        recBlocks = table.RecTabBlockOffsets;
        indexBlocks = table.IndexTabBlockOffsets[0];
    }
    // The cases below use entries 0 and 1 of both lists, so a wrong block count must stop the test
    // before they are read.
    ASSERT_EQ(recBlocks.size(), 3u);
    ASSERT_EQ(indexBlocks.size(), 3u);
    const auto pristine = FileBytes(path);
    const std::string damaged = dir.File("damaged.kvr");
    // The link into a block's own middle points forwards, so comparing it with the block's start
    // is not enough. A record tab block is 4 + 5 * 1024 = 5124 bytes long, and a link 1000 bytes
    // in must be refused as well.
    struct Case {
        const char* what;
        std::int32_t block, next;
    } cases[] = {
        {"record tab: first block links to itself", recBlocks[0], recBlocks[0]},
        {"record tab: second block links to itself", recBlocks[1], recBlocks[1]},
        {"record tab: second block links back to the first", recBlocks[1], recBlocks[0]},
        {"record tab: link into the middle of its own block", recBlocks[1], recBlocks[1] + 1000},
        {"index tab: first block links to itself", indexBlocks[0], indexBlocks[0]},
        {"index tab: second block links back to the first", indexBlocks[1], indexBlocks[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the untouched bytes, so the damages do not add up.
        auto bytes = pristine;
        // The first four bytes of a block hold the offset of the next one, so this changes the
        // link and leaves the items as they were.
        PutI32(&bytes[static_cast<std::size_t>(c.block)], c.next);
        TMemoryStream(bytes).SaveToFile(damaged);
        for (bool readOnly : {true, false})
            EXPECT_THROW(WalkEverything(damaged, readOnly), EDatabaseError);
    }
    // The control: the same path with the original bytes reads completely. This collection has no
    // ByName index, so the 2049 records appear in two lists, 4098 in all.
    TMemoryStream(pristine).SaveToFile(damaged);
    EXPECT_EQ(WalkEverything(damaged, true), 2u * (2 * 1024 + 1));
}

}  // namespace
}  // namespace kelvoro
