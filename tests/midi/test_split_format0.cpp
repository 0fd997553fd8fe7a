// The format-0 splitter: what it accepts, the tracks it makes, karaoke, and that merging the split
// file with mido gives back every channel's events at their times.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "midi/midi_data.h"
#include "midi/split_format0.h"
#include "tests/midi/smf_builder.h"

namespace kelvoro {
namespace {

using test::Bytes;
using test::Cat;
using test::EndOfTrack;
using test::Meta;
using test::Smf;

// The macro is pasted into a string with a closing slash, so callers append a bare file name.
const std::string kFixtures = std::string(KELVORO_FIXTURES) + "/midi/";

// SplitFormat0 works on the stream in place. What is taken out afterwards is the split song, or
// the input byte for byte when the splitter declines it, so one helper serves both kinds of test.
Bytes Split(const Bytes& bytes) {
    TMemoryStream stream(bytes);
    SplitFormat0(&stream);
    return stream.TakeBytes();
}

// Reads the bytes back through the song model, so a test sees the split file as the program would.
// The result of loading is not checked here; callers find a bad load through the track count.
std::unique_ptr<TMidiData> Loaded(const Bytes& bytes) {
    auto song = std::make_unique<TMidiData>();
    TMemoryStream stream(bytes);
    song->LoadFromStream(stream);
    return song;
}

// "status data..." of the channel messages of one track, for compact expectations.
std::vector<Bytes> TrackBytes(const Bytes& file, int track) {
    // The header chunk takes 14 bytes: "MThd", four length bytes and six data bytes. This holds
    // only for files whose header length is 6.
    std::size_t at = 14;
    // The loop ends only by returning, so the track must exist in the file.
    for (int i = 0;; ++i) {
        // The length is big-endian and follows the four letters "MTrk": 00 00 00 0C gives 12,
        // which is the size of channel 0's track in the next test but one.
        std::size_t length = (std::size_t{file[at + 4]} << 24) | (std::size_t{file[at + 5]} << 16) |
                             (std::size_t{file[at + 6]} << 8) | file[at + 7];
        // A single element holding the whole chunk body, delta times and end-of-track included;
        // callers take [0].
        if (i == track)
            return {Bytes(file.begin() + static_cast<long>(at + 8),
                          file.begin() + static_cast<long>(at + 8 + length))};
        at += 8 + length;
    }
}

TEST(SplitFormat0, LeavesOtherFilesUntouched) {
    Bytes format0 = Smf(0, 96, {Cat({{0x00, 0x90, 60, 64}, EndOfTrack()})});
    Bytes headerLength8 = format0;
    // Byte 7 is the low byte of the header length, which goes from 6 to 8.
    headerLength8[7] = 8;
    Bytes headerLength262 = format0;
    // The length becomes 0x0106, or 262. A reader that looked only at the low byte would still see
    // 6.
    headerLength262[6] = 1;
    Bytes division0 = format0;
    // Byte 13 is the low byte of the division. The high byte is already 0 for 96, so the whole
    // division becomes 0.
    division0[13] = 0;
    Bytes trackBeyondFile = format0;
    // The track chunk starts at 14 and its length ends at byte 21, so the track now claims 64
    // bytes where only a few follow.
    trackBeyondFile[21] = 0x40;
    // A meta event cancels running status, so the data bytes 62 and 64 after it belong to no
    // message. A sysex event, in the next case, does the same.
    Bytes runningStatusAfterMeta =
        Smf(0, 96, {Cat({{0x00, 0x90, 60, 64}, Meta(0, 1, "x"), {0x00, 62, 64}, EndOfTrack()})});
    Bytes runningStatusAfterSysex = Smf(
        0, 96, {Cat({{0x00, 0x90, 60, 64, 0x00, 0xF0, 0x01, 0xF7, 0x00, 62, 64}, EndOfTrack()})});
    // The note-on lacks its velocity byte.
    Bytes cutEvent = Smf(0, 96, {{0x00, 0x90, 60}});
    // Besides the files built above: format 1, format 0 with two tracks, and a header that stops
    // after nine bytes.
    for (const Bytes& file :
         {Smf(1, 96, {EndOfTrack()}), Smf(0, 96, {EndOfTrack(), EndOfTrack()}), headerLength8,
          headerLength262, division0, trackBeyondFile, runningStatusAfterMeta,
          runningStatusAfterSysex, cutEvent, Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0}}) {
        EXPECT_EQ(Split(file), file);
    }
    // A null stream must be accepted and do nothing.
    SplitFormat0(nullptr);
}

TEST(SplitFormat0, OneTrackPerChannelAfterTheMetaTrack) {
    // Channel 9 comes first in the source, yet its track must come last. The note-off of channel 0
    // has delta 0 here, behind the drum's 0x10; alone in its track it must carry 0x10 itself.
    Bytes file =
        Smf(0, 96,
            {Cat({Meta(0, 0x51, "\x07\xA1\x20"),
                  {0x00, 0x99, 36, 100, 0x00, 0x90, 60, 64, 0x10, 0x89, 36, 0, 0x00, 0x80, 60, 0},
                  EndOfTrack()})});
    Bytes split = Split(file);
    auto loaded = Loaded(split);
    TMidiData& song = *loaded;
    // Byte 9 is the low byte of the format number.
    EXPECT_EQ(split[9], 1);
    ASSERT_EQ(song.TrackCount(), 3);
    EXPECT_FALSE(song.Track(0)->HasChannelEvents());
    EXPECT_EQ(song.Track(1)->Channel(), 0);
    EXPECT_EQ(song.Track(2)->Channel(), 9);
    // Each channel track keeps absolute times and ends right after its last event.
    EXPECT_EQ(TrackBytes(split, 1)[0],
              (Bytes{0x00, 0x90, 60, 64, 0x10, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(TrackBytes(split, 2)[0],
              (Bytes{0x00, 0x99, 36, 100, 0x10, 0x89, 36, 0, 0x00, 0xFF, 0x2F, 0x00}));
}

// A format-0 song in a RIFF "RMID" wrapper is split as the plain file would be; the chunks around
// it stay, and the sizes of the data chunk and of the RIFF chunk follow the new song.
TEST(SplitFormat0, FormatZeroInsideAnRmidWrapperIsSplitLikeThePlainFile) {
    const Bytes format0 =
        Smf(0, 96,
            {Cat({Meta(0, 0x03, "Odd"),
                  {0x00, 0x99, 36, 100, 0x00, 0x90, 60, 64, 0x10, 0x89, 36, 0, 0x00, 0x80, 60, 0},
                  EndOfTrack()})});
    const Bytes split = Split(format0);
    // Were the song left unsplit, the wrapped comparisons below would pass without showing
    // anything.
    ASSERT_NE(split, format0);
    const Bytes info = test::RiffChunk("LIST", {'I', 'N', 'F', 'O', 'x'});  // odd, padded
    const Bytes trailer = test::RiffChunk("DISP", {1, 0, 0, 0});
    for (const auto& [what, wrapped, expected] :
         {std::tuple{"data last", test::Riff("RMID", Cat({info, test::RiffChunk("data", format0)})),
                     test::Riff("RMID", Cat({info, test::RiffChunk("data", split)}))},
          std::tuple{"data first, a chunk after it",
                     test::Riff("RMID", Cat({test::RiffChunk("data", format0), trailer})),
                     test::Riff("RMID", Cat({test::RiffChunk("data", split), trailer}))}}) {
        EXPECT_EQ(Split(wrapped), expected) << what;
        Bytes lowerCase = wrapped;  // "RiFF": the RIFF id is read in any case
        lowerCase[1] = 'i';
        Bytes lowerCaseExpected = expected;
        lowerCaseExpected[1] = 'i';
        EXPECT_EQ(Split(lowerCase), lowerCaseExpected) << what;
        // Meta track, channel 0 and channel 9: the song model can read the rewritten wrapper.
        EXPECT_EQ(Loaded(expected)->TrackCount(), 3) << what;
    }
    // Only the form "RMID" is a song, as for the song model.
    const Bytes otherForm = test::Riff("rmid", test::RiffChunk("data", format0));
    const Bytes rmid = test::Riff("RMID", test::RiffChunk("data", format0));

    // Wrappers the song model refuses, and wrapped files that are not format 0, stay as they are.
    Bytes riffSizeBeyondFile = rmid;
    // RIFF sizes are little-endian, so byte 4 is the lowest one and the chunk now claims one byte
    // more than the file has.
    riffSizeBeyondFile[4] += 1;
    const Bytes format1 = test::Riff("RMID", test::RiffChunk("data", Smf(1, 96, {EndOfTrack()})));
    for (const Bytes& file : {otherForm, riffSizeBeyondFile, format1, test::Riff("RMID", info),
                              test::Riff("WAVE", test::RiffChunk("data", format0))})
        EXPECT_EQ(Split(file), file);
}

TEST(SplitFormat0, RunningStatusIsUsedAfreshInEachTrack) {
    // In the source each note has its own status byte, because the channel changes every time.
    Bytes file = Smf(
        0, 96, {Cat({{0x00, 0x91, 60, 64, 0x00, 0x90, 50, 64, 0x00, 0x91, 62, 64}, EndOfTrack()})});
    Bytes split = Split(file);
    // Track 2 is channel 1. Its two notes are now neighbours with the same status, so the second
    // 0x91 is dropped.
    EXPECT_EQ(TrackBytes(split, 2)[0],
              (Bytes{0x00, 0x91, 60, 64, 0x00, 62, 64, 0x00, 0xFF, 0x2F, 0x00}));
}

TEST(SplitFormat0, KaraokeLyricsGetTracksOfTheirOwn) {
    TMemoryStream stream;
    stream.LoadFromFile(kFixtures + "karaoke.kar");
    SplitFormat0(&stream);
    auto loaded = Loaded(stream.Bytes());
    TMidiData& song = *loaded;
    ASSERT_EQ(song.TrackCount(), 4);  // meta, karaoke header, lyrics, channel 0
    EXPECT_EQ(song.Track(1)->TrackName(), "Soft karaoke");
    EXPECT_EQ(song.Track(2)->TrackName(), "Words");
    const TMidiTrackStream& lyrics = *song.Track(2);
    std::vector<std::string> texts;
    for (int i = 0; i < lyrics.EventCount(); ++i) {
        const TMidiEvent& e = *lyrics.Event(i);
        // The first byte of a meta event's data is its type, and the text is the rest, hence the
        // offset of 1 and the length less 1.
        if (e.Data.Block[0] == kMetaText) {
            texts.emplace_back(reinterpret_cast<const char*>(e.Data.Block) + 1, e.DataLength - 1u);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"@TLyrics", "@LENGL", "Hel", "lo/wor", "ld"}));
    // Time counts from the start of the song, not from the event before.
    EXPECT_EQ(lyrics.Event(4)->Time, 96);
    EXPECT_EQ(lyrics.Event(5)->Time, 192);
    EXPECT_EQ(song.Track(3)->Channel(), 0);

    // The next file without lyrics gets no karaoke tracks.
    Bytes plain = Split(Smf(0, 96, {Cat({{0x00, 0x90, 60, 64}, EndOfTrack()})}));
    EXPECT_EQ(Loaded(plain)->TrackCount(), 2);
}

TEST(SplitFormat0, ChannelMessagesAloneStillMakeAValidFile) {
    // The source has no end-of-track and no meta event, so the splitter has to supply both the
    // ends and the first track.
    Bytes split = Split(Smf(0, 96, {{0x00, 0x90, 60, 64, 0x10, 0x91, 62, 64}}));
    auto loaded = Loaded(split);
    TMidiData& song = *loaded;
    ASSERT_EQ(song.TrackCount(), 3);
    EXPECT_EQ(song.Track(0)->EventCount(), 1);  // its own end-of-track
    EXPECT_EQ(song.Track(2)->Event(0)->Time, 16);
}

TEST(SplitFormat0, FilesBeyondOneMebibyteAreSplitWhole) {
    Bytes body;
    // Each round adds eight bytes, 1,200,000 in all, which is over the 1,048,576 of a mebibyte.
    for (int i = 0; i < 150000; ++i) {
        auto channel = static_cast<std::uint8_t>(i % 6);
        body.insert(body.end(), {0x01, static_cast<std::uint8_t>(0x90 | channel), 60, 64});
        body.insert(body.end(), {0x00, static_cast<std::uint8_t>(0x80 | channel), 60, 0});
    }
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    Bytes file = Smf(0, 96, {body});
    ASSERT_GT(file.size(), 1u << 20);
    auto loaded = Loaded(Split(file));
    TMidiData& song = *loaded;
    ASSERT_EQ(song.TrackCount(), 7);
    // 25,000 notes for each channel, an on and an off for each note, and the end-of-track: 50,001.
    for (int t = 1; t <= 6; ++t) EXPECT_EQ(song.Track(t)->EventCount(), 2 * 150000 / 6 + 1) << t;
    // Channel 5 first sounds in round 5, the sixth, at tick 6. Event 1 is its note-off, with delta
    // 0.
    EXPECT_EQ(song.Track(6)->Event(1)->Time, 6);
}

TEST(SplitFormat0, MergedByMidoTheSplitFileHasTheOriginalChannelEvents) {
    for (const char* name : {"format0_running_status.mid", "karaoke.kar"}) {
        TMemoryStream stream;
        stream.LoadFromFile(kFixtures + name);
        SplitFormat0(&stream);
        // The process number keeps test processes running at the same time from writing the same
        // file.
        std::string path = (std::filesystem::temp_directory_path() /
                            ("kelvoro-split-" + std::to_string(::getpid()) + ".mid"))
                               .string();
        stream.SaveToFile(path);
        std::string original = test::MidoEvents("channels", kFixtures + name);
        // Two empty lists would compare equal, so an empty one must fail by itself.
        EXPECT_NE(original, "");
        EXPECT_EQ(test::MidoEvents("channels", path), original) << name;
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace kelvoro
