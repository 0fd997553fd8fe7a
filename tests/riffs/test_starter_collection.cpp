// The starter collection as the build made it: enough riffs, every one stored as Add would store
// it, every saxophone served, and a band under every call for the silent pass.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "riffs/riff_collection.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {
namespace {


// Every record of a copy of the built collection (the built file itself is never opened).
class StarterCollection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("kelvoro-starter-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::filesystem::path copy = dir / "Starter.kvr";
        std::filesystem::copy_file(KELVORO_STARTER_COLLECTION, copy);
        {
            TKvrTable cursor;
            OpenRiffTable(cursor, copy.string());
            for (cursor.First(); !cursor.Eof(); cursor.Next())
                riffs_.push_back(ReadRiffRecord(cursor));
        }
        std::filesystem::remove_all(dir);
    }
    static void TearDownTestSuite() { riffs_.clear(); }

    static std::vector<TRiffRecord> riffs_;
};

std::vector<TRiffRecord> StarterCollection::riffs_;

void Load(TMidiData& song, const std::vector<std::uint8_t>& bytes) {
    TMemoryStream stream(bytes);
    song.LoadFromStream(stream);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool HasSoundingNotes(const TMidiTrackStream& track) {
    const TNoteRange range = TrackNoteRange(track);
    return range.Low <= range.High;
}

TEST_F(StarterCollection, HoldsAtLeast48NamedRiffsOf2To4Bars) {
    ASSERT_GE(riffs_.size(), 48u);
    std::set<std::string> names;
    for (const TRiffRecord& record : riffs_) {
        const std::string& name = record.Riff.Name;
        EXPECT_TRUE(names.insert(name).second) << "two riffs named " << name;
        EXPECT_LE(name.size(), 50u) << name;
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](unsigned char c) {
            return c >= 0x20 && c < 0x7F;
        })) << name;
        TMidiData song;
        Load(song, record.Riff.Data);
        int lastTick = 0;
        for (int t = 0; t < song.TrackCount(); ++t) {
            const TMidiTrackStream& track = *song.Track(t);
            if (track.EventCount() > 0)
                lastTick = std::max(lastTick, track.Event(track.EventCount() - 1)->Time);
        }
        const int bar = 4 * song.PPQN();
        EXPECT_GE(lastTick, 2 * bar) << name;
        EXPECT_LE(lastTick, 4 * bar) << name;
    }
}

// Analysed again from its stored bytes, with the chooser answering the track named like the sax,
// each riff is accepted with the very track, channel and range it was stored with; and that track
// is the first that plays.
TEST_F(StarterCollection, EveryRiffIsOneAddAcceptsAsStored) {
    for (const TRiffRecord& record : riffs_) {
        const TRiffImport& stored = record.Riff;
        int asked = 0;
        auto chooseTheSax = [&asked](const TMidiData& song) -> std::optional<TSaxTrackChoice> {
            ++asked;
            for (int t = 0; t < song.TrackCount(); ++t) {
                if (EndsWith(song.Track(t)->TrackName(), " Sax"))
                    return TSaxTrackChoice{t, song.Track(t)->Channel()};
            }
            return std::nullopt;
        };
        const TRiffAnalysis again =
            AnalyseRiffFile(stored.Data, "/riffs/" + stored.Name + ".mid", chooseTheSax);
        ASSERT_EQ(again.Result, irAccepted) << stored.Name;
        EXPECT_EQ(asked, 1) << stored.Name;
        EXPECT_EQ(again.Import.Name, stored.Name);
        EXPECT_EQ(again.Import.Track, stored.Track) << stored.Name;
        EXPECT_EQ(again.Import.Channel, stored.Channel) << stored.Name;
        EXPECT_EQ(again.Import.LowNote, stored.LowNote) << stored.Name;
        EXPECT_EQ(again.Import.HighNote, stored.HighNote) << stored.Name;
        EXPECT_EQ(again.Import.Data, stored.Data) << stored.Name;

        TMidiData song;
        Load(song, stored.Data);
        EXPECT_EQ(ScanVoiceTracks(song).FirstTrack, stored.Track) << stored.Name;
    }
}

TEST_F(StarterCollection, EverySaxophoneHasAtLeast12RiffsInsideItsTessitura) {
    for (const TSaxProfile& sax : SaxProfiles) {
        const auto fitting =
            std::count_if(riffs_.begin(), riffs_.end(), [&sax](const TRiffRecord& r) {
                return FitsSaxProfile(sax, {r.Riff.LowNote, r.Riff.HighNote});
            });
        EXPECT_GE(fitting, 12) << sax.Name;
    }
}

// Besides the sax, every riff has drums on channel 9 and at least one other instrument that plays.
TEST_F(StarterCollection, EveryCallHasABandToAnswerOver) {
    for (const TRiffRecord& record : riffs_) {
        TMidiData song;
        Load(song, record.Riff.Data);
        bool drums = false;
        int accompaniment = 0;
        for (int t = 0; t < song.TrackCount(); ++t) {
            const TMidiTrackStream& track = *song.Track(t);
            if (t == record.Riff.Track || !track.HasChannelEvents() || !HasSoundingNotes(track))
                continue;
            if (track.Channel() == kDrumChannel)
                drums = true;
            else
                ++accompaniment;
        }
        EXPECT_TRUE(drums) << record.Riff.Name;
        EXPECT_GE(accompaniment, 1) << record.Riff.Name;
        const TMidiTrackStream& sax = *song.Track(record.Riff.Track);
        EXPECT_TRUE(sax.HasPatch() && sax.Patch() >= 64 && sax.Patch() <= 67)
            << record.Riff.Name << ": a General MIDI sax sound";
    }
}

}  // namespace
}  // namespace kelvoro
