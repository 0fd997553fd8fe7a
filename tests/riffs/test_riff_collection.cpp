// Riff records: a collection made as New makes it holds riffs appended and read back whole.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "riffs/riff_collection.h"

namespace kelvoro {
namespace {

// Checks that riffs survive storage and that stored bytes can be judged playable. The fixture
// gives each test its own temporary folder, where a collection is created, then opened through a
// table cursor, appended to and read back through a second cursor. The playability cases need no
// folder: they pass bytes, a track and a channel straight to IsPlayableRiff.
struct RiffCollection : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kelvoro-riffs-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a crashed run with the same process id may have left, since TearDown did not
        // run then.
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
    // The numbers are channel, track, high note, low note, in that order. The data is no complete
    // MIDI file and contains a zero byte: appending stores bytes without parsing them.
    TRiffImport first{"Blues 1", {'M', 'T', 'h', 'd', 0, 1, 2}, 3, 1, 80, 60};
    TRiffImport second{"Funk", std::vector<std::uint8_t>(5000, 7), 0, 2, 70, 50};
    const std::int32_t id1 = AppendRiffRecord(cursor, first);
    const std::int32_t id2 = AppendRiffRecord(cursor, second);
    EXPECT_LT(id1, id2);
    EXPECT_EQ(cursor.State(), dsBrowse);

    TKvrTable reader;
    OpenRiffTable(reader, path);
    reader.First();
    TRiffRecord a = ReadRiffRecord(reader);
    reader.Next();
    // With false the record comes without its data; ReadRiffData then fetches it from the row the
    // cursor still stands on.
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

// A format-1 song: a tempo track, then one track with a note on channel 1.
std::vector<std::uint8_t> TwoTrackSong() {
    // The track lengths must match the bytes: 7 for the tempo plus 4 for the end make 11, and two
    // note events of 4 plus the end make 12.
    return {'M',  'T', 'h',  'd',  0,    0,   0,   6,   0,    1,    0,    2, 0,    96,
            'M',  'T', 'r',  'k',  0,    0,   0,   11,  0,    0xFF, 0x51, 3, 0x07, 0xA1,
            0x20, 0,   0xFF, 0x2F, 0,    'M', 'T', 'r', 'k',  0,    0,    0, 12,   0,
            0x91, 60,  100,  96,   0x81, 60,  0,   0,   0xFF, 0x2F, 0};
}

TEST(PlayableRiff, TheSongModelReadsItAndItsSaxTrackHoldsItsChannel) {
    struct TCase {
        const char* What;
        std::vector<std::uint8_t> Data;
        int Track, Channel;
        bool Playable;
    } cases[] = {
        {"the note track on its channel", TwoTrackSong(), 1, 1, true},
        {"a channel the track does not use", TwoTrackSong(), 1, 0, false},
        {"a track with no channel events", TwoTrackSong(), 0, 1, false},
        {"a track the song lacks", TwoTrackSong(), 2, 1, false},
        {"bytes that are no MIDI file", {'n', 'o', 'p', 'e'}, 0, 0, false},
        {"no bytes", {}, 0, 0, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(IsPlayableRiff(c.Data, c.Track, c.Channel), c.Playable) << c.What;
}

}  // namespace
}  // namespace kelvoro
