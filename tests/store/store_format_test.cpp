// The bytes of a collection file: the fresh collection and its first record byte for byte, new
// blocks at record 1025, and reopening after every kind of change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "store_test_util.h"

namespace kelvoro {
namespace {

using testing::CreateCollection;
using testing::FileBytes;
using testing::ReadAll;
using testing::TempDir;
using testing::TRiff;
using testing::TRiffBuffers;

constexpr std::int32_t kE = 3821 + 4821;

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v) {
    PutI32(&b[at], v);
}
void PutStr(std::vector<std::uint8_t>& b, std::size_t at, const char* s) {
    std::memcpy(&b[at], s, std::strlen(s));
}

// The fresh collection as a reader of the format sees it, built from offsets alone.
std::vector<std::uint8_t> ExpectedFresh(const std::vector<std::uint8_t>& actual) {
    std::vector<std::uint8_t> b(kE, 0);
    PutStr(b, 0, "KvrDB");
    PutStr(b, 7, "2.0");
    b[2317] = 1;
    b[2318] = 1;
    PutStr(b, 2319, "ZLIB");
    std::copy(actual.begin() + 2388, actual.begin() + 2388 + 256, b.begin() + 2388);  // random fill
    std::copy(actual.begin() + 2644, actual.begin() + 2644 + 129, b.begin() + 2644);  // digest text
    Put32(b, 2773, 2);  // change counter: two changes, the table and its index
    Put32(b, 2789, 1);
    Put32(b, 2797, 3821);
    PutStr(b, 3821, "tblMidi");
    Put32(b, 3866, 7);
    const char* names[] = {"ID", "FNAME", "FHIGH", "FLOW", "FTRACK", "FCHANNEL", "FDATA"};
    const std::uint8_t types[] = {14, 1, 2, 2, 2, 2, 15};
    for (int k = 0; k < 7; ++k) {
        std::size_t at = 3870 + 43 * k;
        PutStr(b, at, names[k]);
        b[at + 33] = types[k];
        Put32(b, at + 34, k == 1 ? 50 : 0);
    }
    Put32(b, 7998, 1);
    std::size_t idx = 3821 + 4181;
    PutStr(b, idx, "ID");
    b[idx + 33] = 1;
    Put32(b, idx + 34, 0);
    for (int j = 1; j < 8; ++j) Put32(b, idx + 34 + 4 * j, -1);
    Put32(b, idx + 66, kE);
    Put32(b, idx + 70, 0);
    return b;
}

TEST(StoreFormat, FreshCollectionMatchesTheWorkedPictureByteForByte) {
    TempDir dir;
    const std::string path = dir.File("fresh.kvr");
    TKvrFileIO creator;
    ASSERT_TRUE(creator.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false));
    EXPECT_EQ(FileBytes(path).size(), 3821u);
    CreateCollection(path);
    const auto actual = FileBytes(path);
    ASSERT_EQ(actual.size(), static_cast<std::size_t>(kE));
    EXPECT_EQ(actual, ExpectedFresh(actual));
    for (int i = 0; i < 256; ++i) {
        EXPECT_GE(actual[2388 + i], 20);
        EXPECT_LE(actual[2388 + i], 122);
    }
    const std::string digest = GetText(&actual[2644], 129);
    EXPECT_EQ(digest, PasswordDigestText(""));
    EXPECT_EQ(digest, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");  // SHA-1 of nothing, Base64
}

TEST(StoreFormat, FirstRecordIsLaidOutAsDocumented) {
    TempDir dir;
    const std::string path = dir.File("first.kvr");
    CreateCollection(path);
    const auto fresh = FileBytes(path);
    std::mt19937 random(7);
    TRiff riff{0, "Blue riff", 80, 60, 1, 0, testing::MidiLikeData(random, 3000)};
    {
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        TRiffBuffers b(&table);
        b.Set(riff);
        table.AppendRecord(b.buffers, false, {});
        EXPECT_EQ(GetI32(b.buffers.Items(0).Buffer), 1);  // the buffer receives the new ID
    }
    const auto bytes = FileBytes(path);
    auto at = [&](std::size_t pos) { return GetI32(&bytes[pos]); };
    // Header: RecTabOffset, RecordTotal, AutoIncCounter.
    EXPECT_EQ(at(3854), kE);
    EXPECT_EQ(at(3858), 1);
    EXPECT_EQ(at(3862), 1);
    // Record tab block: NextBlock 0, item 0, the rest zero.
    EXPECT_EQ(at(kE), 0);
    EXPECT_EQ(at(kE + 4), kE + 5124);
    EXPECT_EQ(bytes[kE + 8], 0);
    EXPECT_TRUE(std::all_of(bytes.begin() + kE + 9, bytes.begin() + kE + 5124,
                            [](std::uint8_t c) { return c == 0; }));
    // Fixed part.
    const std::size_t fixed = kE + 5124;
    EXPECT_EQ(at(fixed), 1);
    EXPECT_EQ(GetText(&bytes[fixed + 4], 51), "Blue riff");
    EXPECT_TRUE(std::all_of(bytes.begin() + fixed + 4 + 9, bytes.begin() + fixed + 55,
                            [](std::uint8_t c) { return c == 0; }));
    EXPECT_EQ(bytes[fixed + 55], 80);
    EXPECT_EQ(bytes[fixed + 57], 60);
    EXPECT_EQ(bytes[fixed + 59], 1);
    const std::int32_t blobOffset = at(fixed + 63), size = at(fixed + 67), area = at(fixed + 71);
    EXPECT_EQ(blobOffset, static_cast<std::int32_t>(fixed + 83));
    EXPECT_EQ(area, size - size % 64 + 64);
    EXPECT_TRUE(std::all_of(bytes.begin() + fixed + 75, bytes.begin() + fixed + 83,
                            [](std::uint8_t c) { return c == 0; }));
    // The blob: CompressedBlob with a zlib stream that an independent inflater accepts.
    EXPECT_EQ(at(blobOffset), 3000);
    std::vector<std::uint8_t> plain(3000);
    uLongf plainSize = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &plainSize, &bytes[blobOffset + 4], size - 4), Z_OK);
    EXPECT_EQ(plain, riff.Data);
    EXPECT_TRUE(std::all_of(bytes.begin() + blobOffset + size, bytes.begin() + blobOffset + area,
                            [](std::uint8_t c) { return c == 0; }));
    // The first index tab block of "ID" right behind the area.
    const std::int32_t indexBlock = blobOffset + area;
    EXPECT_EQ(at(3821 + 4181 + 66), indexBlock);
    EXPECT_EQ(at(3821 + 4181 + 70), 0);
    EXPECT_EQ(at(indexBlock), 0);
    EXPECT_EQ(at(indexBlock + 4), 0);
    EXPECT_EQ(at(indexBlock + 8), -1);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(indexBlock + 8196));
    EXPECT_TRUE(std::all_of(bytes.begin() + indexBlock + 12, bytes.end(),
                            [](std::uint8_t c) { return c == 0; }));
    // Nothing else changed.
    std::vector<std::uint8_t> rest(bytes.begin(), bytes.begin() + kE);
    std::vector<std::uint8_t> expected = fresh;
    PutI32(&expected[3854], kE);
    PutI32(&expected[3858], 1);
    PutI32(&expected[3862], 1);
    PutI32(&expected[3821 + 4181 + 66], indexBlock);
    PutI32(&expected[2773], GetI32(&fresh[2773]) + 1);  // one more change
    EXPECT_EQ(rest, expected);
}

class StoreTable : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("t.kvr");
        CreateCollection(path);
        Reopen();
    }
    void Reopen() {
        table.reset();
        io.reset();
        io = std::make_unique<TKvrFileIO>();
        io->Open(path, mtDisk, false, false);
        table = std::make_unique<TKvrTableIO>(*io, "tblMidi");
        table->Open();
    }
    std::int32_t Append(TRiff riff) {
        TRiffBuffers b(table.get());
        b.Set(riff);
        table->AppendRecord(b.buffers, false, {});
        return GetI32(b.buffers.Items(0).Buffer);
    }
    TempDir dir;
    std::string path;
    std::unique_ptr<TKvrFileIO> io;
    std::unique_ptr<TKvrTableIO> table;
};

TEST_F(StoreTable, Record1025StartsNewBlocksAndEverythingReadsBackAfterReopen) {
    std::mt19937 random(3);
    std::vector<TRiff> riffs;
    for (int i = 0; i < 1025; ++i) {
        TRiff r{0,
                "riff " + std::to_string(i),
                70,
                50,
                0,
                0,
                testing::MidiLikeData(random, 20 + i % 90)};
        r.Id = Append(r);
        riffs.push_back(r);
    }
    Reopen();
    EXPECT_EQ(table->Header.RecordTotal(), 1025);
    ASSERT_EQ(table->RecTabBlockOffsets.size(), 2u);
    ASSERT_EQ(table->IndexTabBlockOffsets[0].size(), 2u);
    std::uint8_t next[4];
    io->ReadBytes(next, table->RecTabBlockOffsets[0], 4);
    EXPECT_EQ(GetI32(next), table->RecTabBlockOffsets[1]);
    io->ReadBytes(next, table->IndexTabBlockOffsets[0][0], 4);
    EXPECT_EQ(GetI32(next), table->IndexTabBlockOffsets[0][1]);
    EXPECT_EQ(ReadAll(*table, 1), riffs);
    EXPECT_EQ(ReadAll(*table, 0), riffs);
}

TEST_F(StoreTable, EveryKindOfChangeSurvivesReopen) {
    std::mt19937 random(5);
    std::map<std::int32_t, TRiff> model;
    auto check = [&] {
        Reopen();
        std::vector<TRiff> expected;
        for (auto& [id, r] : model) expected.push_back(r);
        EXPECT_EQ(ReadAll(*table), expected);
    };
    for (int i = 0; i < 20; ++i) {
        TRiff r{
            0, "r" + std::to_string(i), 70, 50, 1, 2, testing::MidiLikeData(random, 200 + 50 * i)};
        r.Id = Append(r);
        model[r.Id] = r;
    }
    check();

    auto modify = [&](std::int32_t id, TRiff changed) {
        const auto& list = table->RecordList(0);
        int phys = -1;
        TRiffBuffers probe(table.get());
        for (int p = 0; p < static_cast<int>(list.size()); ++p) {
            table->ReadRecord(probe.buffers, list, p);
            if (probe.Get().Id == id) phys = p;
        }
        ASSERT_GE(phys, 0);
        TRiffBuffers b(table.get());
        b.Set(changed);
        table->ModifyRecord(b.buffers, phys, {}, false);
    };
    // Name and a longer blob.
    TRiff r = model[3];
    r.Name = "renamed";
    r.Data = testing::MidiLikeData(random, 9000);
    modify(3, r);
    model[3] = r;
    check();
    // A shorter blob and other small fields.
    r = model[7];
    r.Data.resize(10);
    r.High = 99;
    modify(7, r);
    model[7] = r;
    check();
    // A key change moves the record in the index chain.
    r = model[2];
    r.Id = 500;
    modify(2, r);
    model.erase(2);
    model[500] = r;
    check();
    r = model[15];
    r.Id = 1;
    ASSERT_THROW(modify(15, r), EDatabaseError);  // ID 1 is taken
    check();
    // Delete the head of the index and another.
    for (std::int32_t id : {1, 10}) {
        int phys = -1;
        const auto& list = table->RecordList(1);
        TRiffBuffers probe(table.get());
        for (int p = 0; p < static_cast<int>(list.size()); ++p) {
            table->ReadRecord(probe.buffers, list, p);
            if (probe.Get().Id == id) phys = table->PhysicalPosOf(list, p);
        }
        table->DeleteRecord(phys, false);
        model.erase(id);
        check();
    }
    // The counter decides the next ID, not the largest live one.
    EXPECT_EQ(table->Header.AutoIncCounter(), 500);
    TRiff next{0, "after", 1, 1, 1, 1, {}};
    EXPECT_EQ(Append(next), 501);
    next.Id = 501;
    model[501] = next;
    check();
}

}  // namespace
}  // namespace kelvoro
