// Sax profiles and the analysis of an added MIDI file.
#include <gtest/gtest.h>

#include "riffs/sax_profiles.h"
#include "tests/midi/smf_builder.h"

namespace kelvoro {
namespace {

using test::Bytes;
using test::Cat;
using test::EndOfTrack;
using test::Meta;
using test::Smf;

// Checks how a MIDI file becomes a riff, from the saxophone ranges up to the full analysis. The
// first tests pin the helpers: matching a note range to the profiles, naming a riff from its path
// and measuring a track's sounding notes. The others hand whole files, built byte by byte or read
// from fixtures, to AnalyseRiffFile with a chooser callback, which is asked when several tracks
// carry voices. Cancelling and refusals come back as results, while bytes that are no MIDI file
// throw.
TEST(SaxProfiles, TranspositionsCoverTheSameWrittenRange) {
    for (const TSaxProfile& p : SaxProfiles) {
        // Sounding note plus transposition is the written note, so every profile spans 90 - 58 =
        // 32 semitones; changing one bound means changing the other bound and the transposition
        // with it.
        EXPECT_EQ(p.LowNote + p.Transposition, 58) << p.Name;
        EXPECT_EQ(p.HighNote + p.Transposition, 90) << p.Name;
    }
    EXPECT_STREQ(SaxProfiles[2].Name, "Tenor");
    EXPECT_EQ(SaxProfiles[3].Patch, 67);
}

// The two answers are independent: a category needs the whole range inside a profile, while
// admission needs only an overlap with the notes the saxophones cover together, so a range can be
// admissible with no category at all.
struct RangeCase {
    TNoteRange range;
    std::set<int> categories;
    bool admissible;
};

TEST(SaxProfiles, CategoriesAndAdmission) {
    // The cases sit on the edges. {56, 69} fits category 3 but {57, 70} does not, so that profile
    // ends at 69 and, 32 semitones lower, starts at 37. Hence {30, 40} is admitted for 37 to 40
    // and {20, 36} is refused; at the top, 88 is still reached and 89 is not.
    const RangeCase cases[] = {
        {{56, 88}, {0}, true},       {{49, 81}, {1}, true}, {{56, 69}, {0, 1, 2, 3}, true},
        {{57, 70}, {0, 1, 2}, true}, {{30, 40}, {}, true},  {{20, 36}, {}, false},
        {{89, 100}, {}, false},      {{88, 100}, {}, true},
    };
    for (const RangeCase& c : cases) {
        EXPECT_EQ(SaxCategories(c.range), c.categories) << c.range.Low << ".." << c.range.High;
        EXPECT_EQ(IsAdmissibleRange(c.range), c.admissible) << c.range.Low << ".." << c.range.High;
    }
    EXPECT_FALSE(IsAdmissibleRange(TNoteRange{}));  // a track without sounding notes
}

TEST(SaxProfiles, RiffNameFromFileName) {
    // The cut takes four characters whatever they are, so "riff.midi" keeps its dot, and it
    // happens only when the name is longer than four: "x.mi" and "abcd" stay whole. Slash,
    // backslash and a drive's colon all end the folder part.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/me/riffs/riff.mid", "riff"},
        {"ab.mid", "ab"},
        {"x.mi", "x.mi"},
        {"abcd", "abcd"},
        {"riff.midi", "riff."},
        {"C:\\riffs\\blue.MID", "blue"},
        {"D:solo.mid", "solo"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(RiffNameFromFileName(path), name) << path;
}

// File names are UTF-8: the four characters cut are characters, never bytes of one. Bytes that
// are not UTF-8 (an old Latin-1 name) count one character each.
TEST(SaxProfiles, RiffNameFromFileNameCountsCharacters) {
    // The literals are split after \xBC because a hex escape takes in every hex digit that
    // follows, and the b and e of "ber" are hex digits.
    const std::pair<const char*, const char*> cases[] = {
        {"/riffs/\xC3\xBC"
         "ber.mid",
         "\xC3\xBC"
         "ber"},                               // über.mid
        {"abc\xE2\x82\xAC\xE2\x82\xAC", "a"},  // abc€€
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},    // €€€€ stays
        {"riff.\xE2\x82\xAC", "ri"},                             // riff.€
        {"Solo \xF0\x9D\x84\x9E.mid", "Solo \xF0\x9D\x84\x9E"},  // a 4-byte character
        {"caf\xE9.mid", "caf\xE9"},                              // Latin-1 é
        {"ab\x80\x80\x80\x80", "ab"},                            // stray continuation bytes
        {"x\xE2\x82.mid", "x\xE2\x82"},                          // a cut sequence, then ASCII
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(RiffNameFromFileName(path), name) << path;
}

TEST(SaxProfiles, NoteRangeCountsSoundingNoteOnsOfEveryChannel) {
    TMidiData song;
    // Only 60 on channel 0 and 55 on channel 1 sound. The note-on for 100 has velocity 0, which
    // MIDI treats as a note-off, and 20 appears only in a note-off, so neither may widen the
    // range.
    TMemoryStream stream(Smf(1, 96, {{0x00, 0x90, 60,   64, 0x00, 0x91, 55,   64,   0x00, 0x90, 100,
                                      0,    0x00, 0x80, 20, 64,   0x00, 0xFF, 0x2F, 0x00}}));
    song.LoadFromStream(stream);
    EXPECT_EQ(TrackNoteRange(*song.Track(0)), (TNoteRange{55, 60}));
    TMidiTrackStream empty;
    // Low above High marks a range without notes; code that uses a range has to test for this
    // before treating the bounds as pitches.
    EXPECT_EQ(TrackNoteRange(empty), (TNoteRange{127, 0}));
}

// Stands in where the analysis must decide alone. ADD_FAILURE does not stop the test, so the
// chooser still has to return an answer.
ChooseSaxTrack Never() {
    return [](const TMidiData&) -> std::optional<TSaxTrackChoice> {
        ADD_FAILURE() << "the chooser was asked";
        return std::nullopt;
    };
}

TEST(RiffAnalysis, OneVoiceTrackAfterATempoTrackNeedsNoChooser) {
    // The first track has only a tempo, hence no channel events, and does not count as a voice
    // track. Status 0x94 is a note-on for channel 4, counted from 0.
    Bytes file = Smf(1, 96,
                     {Cat({Meta(0, 0x51, "\x07\xA1\x20"), EndOfTrack()}),
                      {0x00, 0x94, 60,   64,   0x10, 0x84, 60,   0,    0x00, 0x94,
                       72,   64,   0x10, 0x84, 72,   0,    0x00, 0xFF, 0x2F, 0x00}});
    TRiffAnalysis a = AnalyseRiffFile(file, "/x/Blue Bossa.mid", Never());
    ASSERT_EQ(a.Result, irAccepted);
    EXPECT_EQ(a.Import.Name, "Blue Bossa");
    EXPECT_EQ(a.Import.Track, 1);
    EXPECT_EQ(a.Import.Channel, 4);
    EXPECT_EQ(a.Import.LowNote, 60);
    EXPECT_EQ(a.Import.HighNote, 72);
    // A format 1 file is stored byte for byte, not written anew from the parsed song.
    EXPECT_EQ(a.Import.Data, file);
}

TEST(RiffAnalysis, SeveralVoiceTracksAskTheChooser) {
    int asked = 0;
    auto chooseBass = [&](const TMidiData& song) -> std::optional<TSaxTrackChoice> {
        ++asked;
        EXPECT_EQ(song.TrackCount(), 3);
        return TSaxTrackChoice{2, 0};  // the channel comes from the track itself
    };
    TRiffAnalysis a = AnalyseRiffFile(test::ReadFixture("format1.mid"), "format1.mid", chooseBass);
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(a.Result, irAccepted);
    EXPECT_EQ(a.Import.Track, 2);
    EXPECT_EQ(a.Import.Channel, 3);
    EXPECT_EQ(a.Import.LowNote, 38);
    EXPECT_EQ(a.Import.HighNote, 38);

    // An empty answer means the user backed out, which is reported apart from the refusals.
    auto cancel = [](const TMidiData&) -> std::optional<TSaxTrackChoice> { return std::nullopt; };
    EXPECT_EQ(AnalyseRiffFile(test::ReadFixture("format1.mid"), "f.mid", cancel).Result,
              irCancelled);
}

TEST(RiffAnalysis, ChooserByNameTakesTheOneTrackNamedLikeTheSax) {
    auto track = [](const std::string& name, std::uint8_t status) {
        // The second event repeats the note-on status with velocity 0, which ends the note 16
        // ticks later.
        return Cat({Meta(0, 0x03, name), {0x00, status, 60, 64, 0x10, status, 60, 0}, EndOfTrack()});
    };
    struct TCase {
        const char* Second;
        const char* Third;
        int Chosen;  // -1: none
    } cases[] = {
        {"Tenor SAX", "Bass", 1}, {"Piano", "alto sax 2", 2}, {"Piano", "Bass", -1},
        {"Sax 1", "Sax 2", -1},  // two candidates: no guessing
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Second) + " / " + c.Third);
        TMidiData song;
        TMemoryStream stream(Smf(1, 96, {Cat({Meta(0, 0x51, "\x07\xA1\x20"), EndOfTrack()}),
                                         track(c.Second, 0x91), track(c.Third, 0x92)}));
        song.LoadFromStream(stream);
        const std::optional<TSaxTrackChoice> choice = ChooseSaxTrackByName(song);
        if (c.Chosen < 0) {
            EXPECT_FALSE(choice.has_value());
        } else {
            ASSERT_TRUE(choice.has_value());
            EXPECT_EQ(choice->Track, c.Chosen);
            // One number serves for both checks because the statuses 0x91 and 0x92 put track 1 on
            // channel 1 and track 2 on channel 2.
            EXPECT_EQ(choice->Channel, c.Chosen);
        }
    }
}

TEST(RiffAnalysis, FormatZeroIsSplitBeforeTheScan) {
    const Bytes format0 = test::ReadFixture("format0_running_status.mid");
    // The same song inside a RIFF container must give the same analysis as the bare file.
    const Bytes wrapped = test::Riff("RMID", test::RiffChunk("data", format0));
    for (const Bytes& file : {format0, wrapped}) {
        int asked = 0;
        auto chooseFirst = [&asked](const TMidiData& song) -> std::optional<TSaxTrackChoice> {
            ++asked;
            // The chooser already sees the split song, so the track number it returns refers to
            // the split tracks and matches the stored bytes.
            EXPECT_EQ(song.TrackCount(), 3);
            return TSaxTrackChoice{1, 0};
        };
        TRiffAnalysis a = AnalyseRiffFile(file, "g.mid", chooseFirst);
        ASSERT_EQ(a.Result, irAccepted);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(a.Import.Track, 1);
        EXPECT_EQ(a.Import.Channel, 0);
        EXPECT_EQ(a.Import.LowNote, 60);  // channel 0's notes alone
        EXPECT_EQ(a.Import.HighNote, 67);
        TMidiData stored;  // the stored bytes are the split file
        TMemoryStream stream(a.Import.Data);
        stored.LoadFromStream(stream);
        EXPECT_EQ(stored.TrackCount(), 3);
    }
}

TEST(RiffAnalysis, Refusals) {
    Bytes metaOnly = Smf(1, 96, {Cat({Meta(0, 3, "Empty"), EndOfTrack()})});
    EXPECT_EQ(AnalyseRiffFile(metaOnly, "m.mid", Never()).Result, irNoVoiceTrack);

    // A program change is a channel event, so this track counts as a voice; with no sounding note
    // its range is empty and it fails on tessitura instead.
    Bytes programOnly = Smf(1, 96, {{0x00, 0xC0, 65, 0x00, 0xFF, 0x2F, 0x00}});
    EXPECT_EQ(AnalyseRiffFile(programOnly, "p.mid", Never()).Result, irOutOfTessitura);

    Bytes tooHigh = Smf(1, 96, {{0x00, 0x90, 100, 64, 0x10, 0x80, 100, 0, 0x00, 0xFF, 0x2F, 0x00}});
    EXPECT_EQ(AnalyseRiffFile(tooHigh, "h.mid", Never()).Result, irOutOfTessitura);

    EXPECT_STREQ(RiffImportMessage(irNoVoiceTrack), "No Midi track fund !");
    EXPECT_STREQ(RiffImportMessage(irOutOfTessitura), "This riff is out of tessiture");

    try {
        AnalyseRiffFile(Bytes{'n', 'o', 't', ' ', 'M', 'I', 'D', 'I'}, "bad.mid", Never());
        // Reached only when nothing was thrown; without it a silent acceptance would pass.
        FAIL();
    } catch (const EMidiData& e) {
        EXPECT_STREQ(e.what(), "Invalid MIDI file ID");
    }
}

}  // namespace
}  // namespace kelvoro
