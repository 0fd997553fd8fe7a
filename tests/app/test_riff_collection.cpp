// Riff records: a collection made as New makes it holds riffs appended and read back whole.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "app/riff_collection.h"

namespace kelvoro {
namespace {

// Creates a collection, appends riffs through one table cursor and reads them back through
// another, so the values compared come from the stored table. Each test works in a temporary
// folder named after the process and the test, which keeps parallel runs apart; it is emptied
// before and removed after.
struct RiffCollection : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kelvoro-riffs-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(RiffCollection, AppendedRiffsReadBackWholeInKeyOrder) {
    const std::string path = (dir / "a.kvr").string();
    ASSERT_TRUE(CreateCollection(path));
    TKvrTable cursor;
    OpenRiffTable(cursor, path);
    // The data has a zero byte in the middle, so storage that ended at a zero would be noticed;
    // the second riff tries 5000 bytes.
    TRiffImport first{"Blues 1", {'M', 'T', 'h', 'd', 0, 1, 2}, 3, 1, 80, 60};
    TRiffImport second{"Funk", std::vector<std::uint8_t>(5000, 7), 0, 2, 70, 50};
    const std::int32_t id1 = AppendRiffRecord(cursor, first);
    const std::int32_t id2 = AppendRiffRecord(cursor, second);
    EXPECT_LT(id1, id2);
    // Appending must leave the cursor browsing, with no record still being edited.
    EXPECT_EQ(cursor.State(), dsBrowse);

    TKvrTable reader;
    OpenRiffTable(reader, path);
    reader.First();
    TRiffRecord a = ReadRiffRecord(reader);
    reader.Next();
    // Passing false leaves the data out; ReadRiffData below fetches it from the same row.
    TRiffRecord b = ReadRiffRecord(reader, false);
    EXPECT_EQ(a.ID, id1);
    EXPECT_EQ(a.Riff.Name, first.Name);
    EXPECT_EQ(a.Riff.Data, first.Data);
    EXPECT_EQ(a.Riff.Channel, 3);
    EXPECT_EQ(a.Riff.Track, 1);
    EXPECT_EQ(a.Riff.HighNote, 80);
    EXPECT_EQ(a.Riff.LowNote, 60);
    EXPECT_EQ(b.ID, id2);
    EXPECT_TRUE(b.Riff.Data.empty());
    EXPECT_EQ(ReadRiffData(reader), second.Data);
}

TEST_F(RiffCollection, AFileTheStoreCannotCreateIsRefusedSilently) {
    EXPECT_FALSE(CreateCollection((dir / "missing-folder" / "a.kvr").string()));
}

}  // namespace
}  // namespace kelvoro
