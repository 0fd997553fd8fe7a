// The song model: reading, writing, errors, insertion, tracks added and removed, and programs;
// checked against mido as an independent reader.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "midi/midi_data.h"
#include "midi/var_len.h"
#include "tests/midi/smf_builder.h"

namespace kelvoro {
namespace {

using test::Bytes;
using test::Cat;
using test::EndOfTrack;
using test::Meta;
using test::MidoEvents;
using test::ReadFixture;
using test::Riff;
using test::Smf;
using test::VarLen;

// Ends in a slash, so a fixture's name can be appended directly. It serves the tests that hand
// mido a path; ReadFixture gives bytes.
const std::string kFixtures = std::string(KELVORO_FIXTURES) + "/midi/";

// Replaces whatever the song held. Tests call it repeatedly on one song, and an error from the
// reader passes through to the caller.
void Load(TMidiData& song, const Bytes& bytes) {
    TMemoryStream stream(bytes);
    song.LoadFromStream(stream);
}

Bytes Save(const TMidiData& song) {
    TMemoryStream stream;
    song.SaveToStream(stream);
    return stream.TakeBytes();
}

// An empty payload becomes "-", so that its place in a line of Canonical's text stays visible. The
// buffer holds two digits and the terminating zero.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return "-";
    std::string out;
    char buffer[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
        out += buffer;
    }
    return out;
}

// The canonical text that tests/midi/mido_events.py prints with "tracks".
std::string Canonical(const TMidiData& song) {
    std::ostringstream out;
    for (int t = 0; t < song.TrackCount(); ++t) {
        out << "track " << t << "\n";
        const TMidiTrackStream& track = *song.Track(t);
        for (int i = 0; i < track.EventCount(); ++i) {
            const TMidiEvent& e = *track.Event(i);
            const std::uint8_t status = e.Data.Status;
            if (status == 0xFF) {
                // End-of-tracks stay out of the text because the reader appends one where a file
                // has none. Their presence and time have to be checked apart from this text.
                if (e.Data.Block[0] == kMetaEndOfTrack) continue;
                char type[3];
                std::snprintf(type, sizeof type, "%02x", e.Data.Block[0]);
                // Block starts with the meta's type and DataLength counts it, so the payload
                // begins one byte in and is one byte shorter: the text "hi" has a DataLength of 3.
                out << e.Time << " meta " << type << " " << Hex(e.Data.Block + 1, e.DataLength - 1u)
                    << "\n";
            } else if (status == 0xF0 || status == 0xF7) {
                const std::uint8_t* data = e.Data.Block;
                std::size_t n = e.DataLength;
                // The framing bytes are dropped where the block holds them, so a sysex prints its
                // inner bytes alone: F0 43 12 F7 and 43 12 both give 4312.
                if (n > 0 && data[0] == 0xF0) ++data, --n;
                if (n > 0 && data[n - 1] == 0xF7) --n;
                out << e.Time << " sysex " << Hex(data, n) << "\n";
            } else {
                // The status decides how many data bytes are printed. A program change has one, so
                // C1 with 10 prints as c10a and the unused Data2 stays out.
                std::uint8_t bytes[3] = {status, e.Data.Data1, e.Data.Data2};
                out << e.Time << " ch " << Hex(bytes, 1 + ChannelDataBytes(status)) << "\n";
            }
        }
    }
    return out.str();
}

// The process id in the name keeps test processes that run side by side from overwriting each
// other's files.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("kelvoro-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// ------------------------------------------------------------------------------------------------
// Reading errors: the message, and an empty, inactive song afterwards.

struct BadFile {
    // Serves both as the failure text and, with its punctuation replaced, as the test's name, so
    // two entries must not become equal after that.
    const char* what;
    Bytes bytes;
    // Compared as a whole, so a change of wording in the reader has to be made here too.
    const char* message;
};

class BadFileTest : public ::testing::TestWithParam<BadFile> {};

// A failed load must not leave the earlier song or half of the new one behind: the song ends up
// inactive, without tracks and with the default of 180 ticks per quarter.
TEST_P(BadFileTest, RaisesItsErrorAndLeavesTheSongEmpty) {
    TMidiData song;
    // A good song at 96 ticks goes in first, so that the checks at the end prove it was cleared;
    // on a fresh song they would hold anyway.
    Load(song, Smf(1, 96, {Cat({{0x00, 0x90, 60, 64}, EndOfTrack()})}));
    ASSERT_TRUE(song.Active());
    try {
        Load(song, GetParam().bytes);
        // FAIL records the failure and returns from the test, so the handler below sees the
        // reader's exceptions alone.
        FAIL() << "no error for " << GetParam().what;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), GetParam().message) << GetParam().what;
    }
    EXPECT_FALSE(song.Active());
    EXPECT_EQ(song.TrackCount(), 0);
    EXPECT_EQ(song.PPQN(), 180);
}

// Byte 7 is the lowest byte of the big-endian header length; the three before it are zero. The
// file keeps its 26 bytes, 18 of them after the length field, so a length of 200 runs out of
// stream.
Bytes WithHeaderLength(std::uint8_t length) {
    Bytes b = Smf(1, 96, {EndOfTrack()});
    b[7] = length;
    return b;
}

// Several entries sit just past a limit. A meta's 16-bit DataLength includes its type, so 65534
// payload bytes fit and 65535 do not. Eight deltas of 0x0FFFFFFF add up to 2147483640, which a
// signed 32-bit tick still holds; the ninth goes over. A delta may take four bytes, so 81 80 80 80
// 00 is refused. The track claiming 0x7FFFFFFF bytes has two, and the data chunk claiming 255 has
// four.
INSTANTIATE_TEST_SUITE_P(
    Reading, BadFileTest,
    ::testing::Values(
        BadFile{"lower-case header id", Cat({{'m', 'T', 'h', 'd'}, Bytes(10, 0)}),
                "Invalid MIDI file ID"},
        BadFile{"header length 5", WithHeaderLength(5), "Invalid MIDI header size"},
        BadFile{"header length beyond the stream", WithHeaderLength(200), "Stream read error"},
        BadFile{"foreign chunk between tracks",
                Cat({test::Header(1, 2, 96),
                     test::Track(EndOfTrack()),
                     {'X', 'Y', 'Z', 'W', 0, 0, 0, 0},
                     test::Track(EndOfTrack())}),
                "Invalid track start ID"},
        BadFile{"fewer tracks than the header says",
                Cat({test::Header(1, 2, 96), test::Track(EndOfTrack())}), "Stream read error"},
        BadFile{
            "track length beyond the stream",
            Cat({test::Header(1, 1, 96), {'M', 'T', 'r', 'k', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0xFF}}),
            "Stream read error"},
        BadFile{"data byte first", Smf(1, 96, {{0x00, 60, 64}}), "Error in Running Status"},
        BadFile{"data byte after a sysex, no channel status yet",
                Smf(1, 96, {{0x00, 0xF0, 0x01, 0xF7, 0x00, 60, 64}}), "Error in Running Status"},
        BadFile{"unfinished sysex followed by a note",
                Smf(1, 96, {{0x00, 0xF0, 0x02, 0x43, 0x12, 0x00, 0x90, 60, 64}}), "Error in Sysex"},
        BadFile{"track ending inside an unfinished sysex", Smf(1, 96, {{0x00, 0xF0, 0x01, 0x43}}),
                "Error in Sysex"},
        BadFile{"empty sysex followed by a meta",
                Smf(1, 96, {Cat({{0x00, 0xF0, 0x00}, EndOfTrack()})}), "Error in Sysex"},
        BadFile{"five-byte delta", Smf(1, 96, {{0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 64}}),
                "Invalid variable-length quantity"},
        BadFile{"note cut by the end of its chunk", Smf(1, 96, {{0x00, 0x90, 60}}),
                "Event runs past the end of its track"},
        BadFile{"meta length beyond its chunk", Smf(1, 96, {{0x00, 0xFF, 0x01, 0x7F, 'a'}}),
                "Event runs past the end of its track"},
        BadFile{"sysex longer than 65535 bytes",
                Smf(1, 96, {Cat({{0x00, 0xF0}, VarLen(70000), Bytes(70000, 0x11)})}),
                "Sysex event too long"},
        BadFile{"meta payload longer than 65534 bytes",
                Smf(1, 96, {Cat({{0x00, 0xFF, 0x01}, VarLen(65535), Bytes(65535, 'x')})}),
                "Meta event too long"},
        BadFile{"ticks beyond 32 bits",
                Smf(1, 96,
                    {Cat({VarLen(0x0FFFFFFF),
                          {0x90, 60, 64},
                          VarLen(0x0FFFFFFF),
                          {60, 0},
                          VarLen(0x0FFFFFFF),
                          {60, 0},
                          VarLen(0x0FFFFFFF),
                          {60, 0},
                          VarLen(0x0FFFFFFF),
                          {60, 0},
                          VarLen(0x0FFFFFFF),
                          {60, 0},
                          VarLen(0x0FFFFFFF),
                          {60, 0},
                          VarLen(0x0FFFFFFF),
                          {60, 0},
                          VarLen(0x0FFFFFFF),
                          {60, 0}})}),
                "Event time out of range"},
        BadFile{"RIFF of another form", Riff("WAVE", {}), "Unable to descend into RMID"},
        BadFile{"RIFF size beyond the file", Riff("RMID", {}, 100), "Unable to descend into RMID"},
        BadFile{"RMID without a data chunk", Riff("RMID", {'L', 'I', 'S', 'T', 0, 0, 0, 0}),
                "Unable to descend into data"},
        BadFile{"data chunk beyond the RIFF chunk",
                Riff("RMID", {'d', 'a', 't', 'a', 0xFF, 0, 0, 0, 'M', 'T', 'h', 'd'}),
                "Unable to descend into data"},
        BadFile{"lower-case riff is a wrapper too", Riff("rmid", {}),
                "Unable to descend into RMID"}),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in a parameterised test's name, so
        // everything else in the description becomes an underscore.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Up to four bytes count as nothing to read, even four that are no known id. A longer stream with
// a wrong id raises an error instead, as the first entry of the table above shows.
TEST(MidiDataRead, ShortStreamsLeaveTheSongEmptyWithoutError) {
    for (std::size_t size = 0; size <= 4; ++size) {
        TMidiData song;
        EXPECT_NO_THROW(Load(song, Bytes(size, 'M')));
        EXPECT_FALSE(song.Active());
        EXPECT_EQ(song.TrackCount(), 0);
    }
}

// The wrapper's id is matched without regard to case, here as rIfF. The form's case does matter:
// the table's "rmid" fails one step earlier. Getting as far as the complaint about the data chunk
// proves that both the id and the form were accepted.
TEST(MidiDataRead, LowerCaseRiffWrapperIsEntered) {
    Bytes riff = Riff("RMID", {});
    riff[0] = 'r';
    riff[2] = 'f';
    TMidiData song;
    try {
        Load(song, riff);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unable to descend into data");
    }
}

TEST(MidiDataRead, ExtraHeaderBytesAreKeptAndWrittenBack) {
    // The header length is 8 instead of the usual 6, so AB CD belongs to the header and the track
    // chunk starts after it. Skipping by a fixed 6 would take AB for the start of a track.
    Bytes file = Cat({{'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 1, 0, 1, 0, 96, 0xAB, 0xCD},
                      test::Track(EndOfTrack())});
    TMidiData song;
    Load(song, file);
    EXPECT_EQ(song.PPQN(), 96);
    EXPECT_EQ(Save(song), file);
}

// The file goes on with a bare data byte after a meta, so the reader has to remember the last
// channel status across it. The writer is stricter and repeats the status there, as the writing
// tests below show.
TEST(MidiDataRead, RunningStatusContinuesAcrossMetaButNotAfterIt) {
    TMidiData song;
    Load(song, ReadFixture("missing_eot.mid"));
    const TMidiTrackStream& track = *song.Track(0);
    // Five events from the file and the end-of-track that the reader appended.
    ASSERT_EQ(track.EventCount(), 6);
    EXPECT_EQ(track.Event(2)->Data.Status, 0x90);  // the data byte after the text meta
    EXPECT_EQ(track.Event(2)->Data.Data1, 62);
    EXPECT_EQ(track.Event(2)->Time, 32);
    // The appended end-of-track closes the track at the time of its last event.
    const TMidiEvent& end = *track.Event(5);
    EXPECT_EQ(end.Data.Status, 0xFF);
    EXPECT_EQ(end.Data.Block[0], kMetaEndOfTrack);
    EXPECT_EQ(end.Time, 64);
    Bytes saved = Save(song);
    // The appended end is written out as well. Its delta is 0 because it shares tick 64 with the
    // last event.
    Bytes tail(saved.end() - 4, saved.end());
    EXPECT_EQ(tail, (Bytes{0x00, 0xFF, 0x2F, 0x00}));
}

// Channel numbers count from 0, as in the status byte. A track without channel messages, such as
// the tempo map, reports that it has none, and its Channel is not to be relied on.
TEST(MidiDataRead, TrackPropertiesFromTheFirstChannelMessageAndProgram) {
    TMidiData song;
    Load(song, ReadFixture("format1.mid"));
    ASSERT_EQ(song.TrackCount(), 3);
    EXPECT_FALSE(song.Track(0)->HasChannelEvents());
    EXPECT_EQ(song.Track(0)->TrackName(), "Tempo map");
    EXPECT_TRUE(song.Track(1)->HasChannelEvents());
    EXPECT_EQ(song.Track(1)->Channel(), 2);
    EXPECT_TRUE(song.Track(1)->HasPatch());
    EXPECT_EQ(song.Track(1)->Patch(), 66);
    EXPECT_EQ(song.Track(2)->Channel(), 3);
    EXPECT_EQ(song.Track(2)->TrackName(), "Bass");
    EXPECT_EQ(song.PPQN(), 180);
    // Indexes out of range give nullptr for tracks and events alike, so callers can probe without
    // checking the counts first.
    EXPECT_EQ(song.Track(3), nullptr);
    EXPECT_EQ(song.Track(-1), nullptr);
    EXPECT_EQ(song.Track(0)->Event(-1), nullptr);
}

// The name comes from the last track name event of the track. Without one the first text event
// stands in, and without either the name is empty.
TEST(MidiDataRead, TrackNames) {
    TMidiData song;
    Load(song, ReadFixture("two_names.mid"));
    EXPECT_EQ(song.Track(0)->TrackName(), "Second");

    Load(song,
         Smf(1, 96, {Cat({Meta(0, 1, "first text"), Meta(0, 1, "second text"), EndOfTrack()})}));
    EXPECT_EQ(song.Track(0)->TrackName(), "first text");

    // The length is passed because a string made from the literal alone would already stop at the
    // zero. All eight bytes reach the file, and the reader cuts the name at the zero.
    Load(song, Smf(1, 96, {Cat({Meta(0, 3, std::string("Lead\0pad", 8)), EndOfTrack()})}));
    EXPECT_EQ(song.Track(0)->TrackName(), "Lead");

    Load(song, Smf(1, 96, {EndOfTrack()}));
    EXPECT_EQ(song.Track(0)->TrackName(), "");
}

// A sysex sent in packets stays as separate events: the opening F0 and the F7 that continues it
// are not joined, which lets the file be written back byte for byte.
TEST(MidiDataRead, SysexPacketsAndRiffWrapper) {
    TMidiData song;
    Load(song, ReadFixture("sysex_packets.mid"));
    const TMidiTrackStream& track = *song.Track(0);
    EXPECT_EQ(track.Event(0)->Data.Status, 0xF0);
    EXPECT_EQ(track.Event(0)->DataLength, 4);
    EXPECT_EQ(track.Event(1)->Data.Status, 0xF7);
    EXPECT_EQ(track.Event(1)->DataLength, 3);

    TMidiData wrapped, plain;
    Load(wrapped, ReadFixture("wrapped.rmi"));
    Load(plain, ReadFixture("format1.mid"));
    EXPECT_EQ(Canonical(wrapped), Canonical(plain));
    // The RIFF wrapper is not kept: saving a wrapped song gives the plain MIDI file that was
    // inside.
    EXPECT_EQ(Save(wrapped), ReadFixture("format1.mid"));
}

// The limit counts the end-of-track too, and it holds both while reading and when inserting into a
// loaded track.
TEST(MidiDataRead, CapacityIsOneHundredThousandEvents) {
    auto notes = [](int count) {
        // The first note carries the status and the rest follow by running status at three bytes
        // each, which keeps the large body small.
        Bytes body{0x00, 0x90, 60, 64};
        for (int i = 1; i < count; ++i) body.insert(body.end(), {0x00, 60, 64});
        return body;
    };
    TMidiData song;
    // 99999 notes and the appended end-of-track fill the track exactly.
    EXPECT_NO_THROW(Load(song, Smf(1, 96, {notes(99999)})));
    EXPECT_EQ(song.Track(0)->EventCount(), 100000);
    // The track is full at this point, so a single further event must be refused.
    TEventData note{0x90, 61, 64, nullptr};
    try {
        song.Track(0)->InsertEvent(0, note, 0);
        FAIL();
    } catch (const EVirtualMemory& e) {
        EXPECT_STREQ(e.what(), "Size exceeds capacity");
    }
    try {
        Load(song, Smf(1, 96, {notes(100000)}));
        FAIL();
    } catch (const EVirtualMemory& e) {
        EXPECT_STREQ(e.what(), "Size exceeds capacity");
    }
}

// An active song may have no tracks: SetActive(true) on a fresh one opens it empty, ready for
// AddTrack. SetActive(false) drops the tracks and brings back the default of 180 ticks.
TEST(MidiData, ActiveAndClear) {
    TMidiData song;
    EXPECT_FALSE(song.Active());
    song.SetActive(true);
    EXPECT_TRUE(song.Active());
    EXPECT_EQ(song.TrackCount(), 0);
    Load(song, ReadFixture("format1.mid"));
    song.SetActive(true);  // a loaded song stays as it is
    EXPECT_EQ(song.TrackCount(), 3);
    song.SetActive(false);
    EXPECT_EQ(song.TrackCount(), 0);
    EXPECT_EQ(song.PPQN(), 180);
}

// ------------------------------------------------------------------------------------------------
// Writing

TEST(MidiDataWrite, RunningStatusOnlyBetweenChannelMessages) {
    // The body spells out every status. The second 90 follows a channel message with the same
    // status and is left out on saving. The notes after the meta and the sysex keep theirs, and so
    // does the final 80, which differs from the 90 before it. The saved file is one byte shorter.
    Bytes body =
        Cat({{0x00, 0x90, 60, 64, 0x00, 0x90, 62, 64},
             Meta(0, 1, "x"),
             {0x00, 0x90, 64, 64, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x90, 65, 64, 0x00, 0x80, 65, 0},
             EndOfTrack()});
    TMidiData song;
    Load(song, Smf(1, 96, {body}));
    Bytes expected = Smf(
        1, 96,
        {Cat({{0x00, 0x90, 60, 64, 0x00, 62, 64},
              Meta(0, 1, "x"),
              {0x00, 0x90, 64, 64, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x90, 65, 64, 0x00, 0x80, 65, 0},
              EndOfTrack()})});
    EXPECT_EQ(Save(song), expected);
}

// The second note's first data byte is 0x91. With running status its 90 would be dropped, and a
// reader would then take 91 for a new status, so the writer has to keep the 90 although it
// repeats.
TEST(MidiDataWrite, WhatIsReadIsWrittenSoThatItReadsTheSame) {
    // A system status without data, and a first data byte with its top bit set after the same
    // status.
    Bytes file = Smf(
        1, 96, {{0x00, 0xF6, 0x00, 0x90, 60, 64, 0x00, 0x90, 0x91, 64, 0x00, 0xFF, 0x2F, 0x00}});
    TMidiData song;
    Load(song, file);
    EXPECT_EQ(song.Track(0)->Event(0)->Data.Status, 0xF6);
    EXPECT_EQ(Save(song), file);
}

TEST(MidiDataWrite, FixturesRoundTripByteForByte) {
    for (const char* name : {"format0_running_status.mid", "format1.mid", "sysex_packets.mid",
                             "karaoke.kar", "two_names.mid"}) {
        Bytes original = ReadFixture(name);
        TMidiData song;
        Load(song, original);
        EXPECT_EQ(Save(song), original) << name;
    }
}

// ------------------------------------------------------------------------------------------------
// Finding, inserting, programs

TEST(MidiTrack, FindEventModes) {
    // The events lie at ticks 0, 16, 16, 16 and 32, the last being the end-of-track. For tick 16,
    // mode 0 gives the first of the three, index 1, and mode 1 the last, index 3. Past tick 32
    // there is nothing to find, hence -1.
    TMidiData song;
    Load(song, Smf(1, 96,
                   {{0x00, 0x90, 60, 64, 0x10, 0x90, 61, 64, 0x00, 62, 64, 0x00, 63, 64, 0x10, 0xFF,
                     0x2F, 0x00}}));
    const TMidiTrackStream& t = *song.Track(0);
    EXPECT_EQ(t.FindEvent(0, 0), 0);
    EXPECT_EQ(t.FindEvent(16, 0), 1);
    EXPECT_EQ(t.FindEvent(16, 1), 3);
    EXPECT_EQ(t.FindEvent(5, 1), 1);  // no event at 5: the first later one
    EXPECT_EQ(t.FindEvent(33, 0), -1);
    TMidiTrackStream empty;
    EXPECT_EQ(empty.FindEvent(0, 0), -1);
}

// A new event goes behind those already at its tick, so insertion order is kept, but in front of
// the end-of-track even when both share a tick.
TEST(MidiTrack, InsertEventFollowsItsTickButNeverPassesTheLastEvent) {
    TMidiData song;
    Load(song, Smf(1, 96, {{0x00, 0x90, 60, 64, 0x10, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}}));
    TMidiTrackStream& t = *song.Track(0);
    TEventData cc{0xB0, 7, 100, nullptr};
    t.InsertEvent(0, cc, 0);
    EXPECT_EQ(t.Event(1)->Data.Status, 0xB0);  // after the note at tick 0
    t.InsertEvent(16, cc, 0);
    EXPECT_EQ(t.Event(3)->Data.Status, 0xB0);  // after the note-off, before the end
    EXPECT_EQ(t.Event(4)->Data.Block[0], kMetaEndOfTrack);
    // Later than every event: the end-of-track moves out to make room.
    t.InsertEvent(50, cc, 0);
    // Three events were loaded and three inserted: the end-of-track was moved from 16 to 50, not
    // doubled.
    EXPECT_EQ(t.EventCount(), 6);
    EXPECT_EQ(t.Event(4)->Time, 50);
    EXPECT_EQ(t.Event(4)->Data.Status, 0xB0);
    EXPECT_EQ(t.Event(5)->Time, 50);
    EXPECT_EQ(t.Event(5)->Data.Block[0], kMetaEndOfTrack);

    TMidiData noEnd;  // a last event that is not an end-of-track cannot be passed
    noEnd.SetActive(true);
    TMidiTrackStream track;
    // An empty track takes its first event as it comes and gets no end-of-track with it, so this
    // event is now the last one. AddTrack differs: its tracks start with an end-of-track.
    track.InsertEvent(10, cc, 0);
    EXPECT_EQ(track.EventCount(), 1);
    try {
        track.InsertEvent(20, cc, 0);
        FAIL();
    } catch (const EMidiTrackStream& e) {
        EXPECT_STREQ(e.what(), "System error inserting event");
    }
}

TEST(MidiTrack, InsertMetaEventKeepsTheNameEvent) {
    TMidiData song;
    Load(song, Smf(1, 96, {Cat({Meta(0, 3, "Sax"), EndOfTrack(10)})}));
    TMidiTrackStream& t = *song.Track(0);
    const std::uint8_t text[] = {'h', 'i'};
    // The text lands behind the name, which already sits at tick 0. As a text counts as a name
    // just where no track name event exists, "Sax" has to stay.
    t.InsertMetaEvent(0, kMetaText, 2, text);
    EXPECT_EQ(t.TrackName(), "Sax");
    TMidiEvent* inserted = t.Event(1);
    // The type byte and the two characters.
    EXPECT_EQ(inserted->DataLength, 3);
    EXPECT_EQ(inserted->Data.Block[0], kMetaText);
}

TEST(MidiTrack, SetPatch) {
    TMidiData song;
    // A program change before the first note and one after it.
    Load(song, Smf(1, 96,
                   {{0x00, 0xC1, 10, 0x00, 0x91, 60, 64, 0x10, 0xC1, 20, 0x00, 0xFF, 0x2F, 0x00}}));
    TMidiTrackStream& t = *song.Track(0);
    EXPECT_EQ(t.Patch(), 10);
    // SetPatch rewrites the program change the track took its patch from. The later one at tick 16
    // is a change within the music and keeps its 20.
    t.SetPatch(65);
    EXPECT_EQ(t.Event(0)->Data.Data1, 65);
    EXPECT_EQ(t.Event(2)->Data.Data1, 20);
    EXPECT_EQ(t.EventCount(), 4);
    EXPECT_EQ(t.Patch(), 65);

    // No program change: one is inserted at tick 0, after the note already there.
    Load(song, Smf(1, 96, {{0x00, 0x93, 60, 64, 0x10, 0x83, 60, 0, 0x00, 0xFF, 0x2F, 0x00}}));
    TMidiTrackStream& u = *song.Track(0);
    u.SetPatch(0);  // equal to the default: nothing happens
    EXPECT_EQ(u.EventCount(), 3);
    u.SetPatch(66);
    ASSERT_EQ(u.EventCount(), 4);
    // The inserted status takes its channel, 3, from the track's own channel messages.
    EXPECT_EQ(u.Event(1)->Data.Status, 0xC3);
    EXPECT_EQ(u.Event(1)->Data.Data1, 66);
    // The program change sits behind the note at tick 0, and the track does not report a patch
    // although the event exists.
    EXPECT_FALSE(u.HasPatch());
}

// ------------------------------------------------------------------------------------------------
// The variable-length quantity

TEST(MidiVarLen, WritesTheStandardFilesEncodings) {
    // The values come in pairs around the points where another byte is needed: 0x7F takes one byte
    // and 0x80 two, 0x3FFF two and 0x4000 three. The bytes are written out by hand, so the test
    // does not lean on the builder's own VarLen. For 0x2000 the upper seven bits are 0x40, which
    // with the top bit set gives C0, followed by 00.
    const std::vector<std::pair<std::uint64_t, Bytes>> cases = {
        {0x00, {0x00}},
        {0x40, {0x40}},
        {0x7F, {0x7F}},
        {0x80, {0x81, 0x00}},
        {0x2000, {0xC0, 0x00}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},  // beyond what a reader takes
    };
    for (const auto& [value, bytes] : cases) {
        // The AA already in the vector must survive: the function appends and does not clear.
        Bytes written{0xAA};
        AppendVarLen(written, value);
        EXPECT_EQ(written, Cat({{0xAA}, bytes})) << value;
        // The size function has to agree with the bytes really written, or a length computed
        // beforehand would be wrong.
        EXPECT_EQ(VarLenSize(value), bytes.size()) << value;
    }
}

// ------------------------------------------------------------------------------------------------
// Adding and removing tracks, building a track event by event

// What a track derives from its events; a song re-read from its written bytes must agree.
std::string Derived(const TMidiTrackStream& t) {
    // A dash stands for "none", which keeps a missing channel or patch apart from channel 0 and
    // patch 0.
    std::ostringstream out;
    out << "channel " << (t.HasChannelEvents() ? std::to_string(t.Channel()) : "-") << " patch "
        << (t.HasPatch() ? std::to_string(t.Patch()) : "-") << " name '" << t.TrackName() << "'";
    return out.str();
}

// Checks a song changed in memory in two ways: saved and read again by our own reader, then saved
// to disk and read by mido. The first catches properties that insertion derived differently from
// reading, the second an error that our reader and writer share.
void ExpectReadsBackTheSame(const TMidiData& song) {
    TMidiData reread;
    Load(reread, Save(song));
    EXPECT_EQ(reread.TrackCount(), song.TrackCount());
    EXPECT_EQ(reread.Format(), song.Format());
    EXPECT_EQ(reread.HeaderTrackCount(), song.HeaderTrackCount());
    EXPECT_EQ(Canonical(reread), Canonical(song));
    // The loop stops at the smaller count: a mismatch above is reported without ending the test,
    // and Track gives nullptr past the end.
    for (int t = 0; t < song.TrackCount() && t < reread.TrackCount(); ++t) {
        EXPECT_EQ(Derived(*reread.Track(t)), Derived(*song.Track(t))) << "track " << t;
        const TMidiTrackStream& track = *song.Track(t);
        // Canonical leaves out end-of-tracks, so a doubled or lost one would show up here alone.
        EXPECT_EQ(track.EventCount(), reread.Track(t)->EventCount()) << "track " << t;
    }
    std::string written = TempPath("tracks.mid");
    TMemoryStream(Save(song)).SaveToFile(written);
    EXPECT_EQ(Canonical(song), MidoEvents("tracks", written));
    std::filesystem::remove(written);
}

TEST(MidiDataTracks, AddTrackAppendsATrackTheFileCountsAndKeepsTheOthers) {
    struct Case {
        const char* what;
        const char* fixture;  // nullptr: an empty song
        int format;           // after the track is added
    };
    // Format 0 allows a single track, so adding a second must turn the song into format 1.
    for (const Case& c :
         {Case{"empty song", nullptr, 1}, Case{"format 0", "format0_running_status.mid", 1},
          Case{"format 1", "format1.mid", 1}}) {
        SCOPED_TRACE(c.what);
        TMidiData song;
        if (c.fixture != nullptr)
            Load(song, ReadFixture(c.fixture));
        else
            song.SetActive(true);
        const int before = song.TrackCount();
        // Taken before the track is added, to prove afterwards that the existing tracks were not
        // touched.
        const std::string others = Canonical(song);

        TMidiTrackStream& added = song.AddTrack();
        ASSERT_EQ(song.TrackCount(), before + 1);
        // The reference returned is the song's own track, not a copy, so inserting through it
        // below changes the song.
        EXPECT_EQ(song.Track(before), &added);
        EXPECT_EQ(song.Format(), c.format);
        EXPECT_EQ(song.HeaderTrackCount(), before + 1);
        ASSERT_EQ(added.EventCount(), 1);  // its end-of-track alone
        EXPECT_EQ(added.Event(0)->Time, 0);
        EXPECT_EQ(added.Event(0)->Data.Block[0], kMetaEndOfTrack);
        // The new track adds nothing but its heading to the text, since its end-of-track is not
        // printed.
        EXPECT_EQ(Canonical(song), others + "track " + std::to_string(before) + "\n");

        const std::uint8_t name[] = {'C', 'l', 'i', 'c', 'k'};
        added.InsertMetaEvent(0, kMetaTrackName, 5, name);
        added.InsertEvent(0, {0xC4, 115, 0, nullptr}, 0);
        // Each of these events lies at or beyond the current end, which moves along with it, from
        // 0 to 325 after the last note-off.
        for (std::int32_t at = 0; at < 400; at += 100) {
            added.InsertEvent(at, {0x94, 76, 100, nullptr}, 0);
            added.InsertEvent(at + 25, {0x84, 76, 0, nullptr}, 0);
        }
        // Inserting an end-of-track moves the existing one, here from 325 to 480, which leaves
        // silence after the last note.
        added.InsertMetaEvent(480, kMetaEndOfTrack, 0, nullptr);
        EXPECT_EQ(Derived(added), "channel 4 patch 115 name 'Click'");
        // The name, the program change, eight note events and one end-of-track.
        EXPECT_EQ(added.EventCount(), 11);
        EXPECT_EQ(added.Event(10)->Time, 480);
        EXPECT_EQ(added.Event(10)->Data.Block[0], kMetaEndOfTrack);
        ExpectReadsBackTheSame(song);
    }
}

TEST(MidiDataTracks, RemoveTrackKeepsTheOrderOfTheRest) {
    TMidiData song;
    Load(song, ReadFixture("format1.mid"));
    ASSERT_EQ(song.TrackCount(), 3);
    // The text up to the heading of track 1 is track 0 alone.
    const std::string first = Canonical(song).substr(0, Canonical(song).find("track 1\n"));
    // Derived carries no track number, so it can still be compared after the track moves from
    // index 2 to 1; Canonical's heading would differ.
    const std::string last = Derived(*song.Track(2));
    // Indexes out of range are ignored without an error, and the song keeps its three tracks.
    song.RemoveTrack(-1);
    song.RemoveTrack(3);
    EXPECT_EQ(song.TrackCount(), 3);
    song.RemoveTrack(1);
    ASSERT_EQ(song.TrackCount(), 2);
    EXPECT_EQ(song.HeaderTrackCount(), 2);
    EXPECT_EQ(Canonical(song).substr(0, first.size()), first);
    EXPECT_EQ(Derived(*song.Track(1)), last);
    ExpectReadsBackTheSame(song);

    // A song that drops to one track keeps its format; one added after is counted again.
    song.RemoveTrack(1);
    song.AddTrack();
    // Removes the last of the loaded tracks; what remains is the added one with nothing but its
    // end-of-track.
    song.RemoveTrack(0);
    EXPECT_EQ(song.Format(), 1);
    EXPECT_EQ(song.TrackCount(), 1);
    ExpectReadsBackTheSame(song);
}

// The header stores the number of tracks in 16 bits, so a track beyond the limit has to be refused
// before anything changes: both counts stay at the limit after the error.
TEST(MidiDataTracks, AddTrackRefusesMoreTracksThanAHeaderCounts) {
    TMidiData song;
    song.SetActive(true);
    for (int i = 0; i < TMidiData::kMaxTracks; ++i) song.AddTrack();
    try {
        song.AddTrack();
        FAIL();
    } catch (const EVirtualMemory& e) {
        EXPECT_STREQ(e.what(), "Size exceeds capacity");
    }
    EXPECT_EQ(song.TrackCount(), TMidiData::kMaxTracks);
    EXPECT_EQ(song.HeaderTrackCount(), TMidiData::kMaxTracks);
}

TEST(MidiTrack, EventsOfOneTickKeepTheOrderTheyWereInsertedIn) {
    TMidiData song;
    song.SetActive(true);
    TMidiTrackStream& t = song.AddTrack();
    // Data2 serves as a marker for the order of insertion, as the events are otherwise equal. The
    // later insert at tick 0 must go in front of these three, and the fourth at tick 10 behind
    // them.
    for (std::uint8_t value : {1, 2, 3}) t.InsertEvent(10, {0xB0, 7, value, nullptr}, 0);
    t.InsertEvent(0, {0xB0, 7, 0, nullptr}, 0);
    t.InsertEvent(10, {0xB0, 7, 4, nullptr}, 0);
    // An end-of-track moves the end later, never earlier, and never makes a second one.
    t.InsertMetaEvent(5, kMetaEndOfTrack, 0, nullptr);
    ASSERT_EQ(t.EventCount(), 6);
    // The inserts at tick 10 had already moved the end there, so the request for tick 5 changes
    // nothing.
    EXPECT_EQ(t.Event(5)->Time, 10);
    t.InsertMetaEvent(30, kMetaEndOfTrack, 0, nullptr);
    ASSERT_EQ(t.EventCount(), 6);
    std::vector<std::pair<std::int32_t, int>> order;
    // Stops before the end-of-track, whose data is a block and not a Data2 value.
    for (int i = 0; i < 5; ++i) order.emplace_back(t.Event(i)->Time, t.Event(i)->Data.Data2);
    EXPECT_EQ(order, (std::vector<std::pair<std::int32_t, int>>{
                         {0, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 4}}));
    EXPECT_EQ(t.Event(5)->Time, 30);
    ExpectReadsBackTheSame(song);
}

// A track built event by event, in time order or not, derives its channel, program and name as
// the same track read from a file does.
TEST(MidiTrack, InsertedEventsDeriveChannelPatchAndNameAsReadingDoes) {
    struct Insert {
        std::int32_t time;
        Bytes event;  // a channel message, or 0xFF, type, payload
    };
    struct Case {
        const char* what;
        std::vector<Insert> inserts;
        // In the form that Derived prints.
        const char* derived;
    };
    // The order in time decides, not the order of insertion. With a note on channel 5 at tick 10
    // and then one on channel 6 at tick 5, the track is on channel 6. For names the last track
    // name event in time wins, so B at tick 10 stands although A at tick 0 was inserted after it.
    // A text gives the name just while there is no track name event, wherever it lies.
    const std::vector<Case> cases = {
        {"nothing but a text", {{0, {0xFF, kMetaText, 'h', 'i'}}}, "channel - patch - name 'hi'"},
        {"in time order",
         {{0, {0xFF, kMetaTrackName, 'S', 'a', 'x'}},
          {0, {0xC2, 65}},
          {0, {0x92, 60, 90}},
          {96, {0x82, 60, 0}}},
         "channel 2 patch 65 name 'Sax'"},
        {"a program change before an earlier one",
         {{10, {0x93, 60, 90}}, {20, {0xC3, 5}}, {0, {0xC4, 7}}},
         "channel 4 patch 7 name ''"},
        {"a note on another channel before the first one",
         {{10, {0x95, 60, 90}}, {5, {0x96, 61, 90}}},
         "channel 6 patch - name ''"},
        {"a name after a text",
         {{0, {0xFF, kMetaText, 'x'}}, {5, {0xFF, kMetaTrackName, 'N'}}},
         "channel - patch - name 'N'"},
        {"a text after a name",
         {{0, {0xFF, kMetaTrackName, 'N'}}, {5, {0xFF, kMetaText, 'x'}}},
         "channel - patch - name 'N'"},
        {"a name before another one",
         {{10, {0xFF, kMetaTrackName, 'B'}}, {0, {0xFF, kMetaTrackName, 'A'}}},
         "channel - patch - name 'B'"},
        {"a text before the name, then events before both",
         {{10, {0xFF, kMetaTrackName, 'B'}},
          {5, {0xFF, kMetaText, 'x'}},
          {0, {0x90, 60, 1}},
          {0, {0xB0, 7, 1}}},
         "channel 0 patch - name 'B'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMidiData song;
        song.SetActive(true);
        TMidiTrackStream& t = song.AddTrack();
        for (const Insert& in : c.inserts) {
            if (in.event[0] == 0xFF) {
                // The status and the type are not part of the payload, so both the length and the
                // pointer skip two bytes.
                t.InsertMetaEvent(in.time, in.event[1],
                                  static_cast<std::uint16_t>(in.event.size() - 2),
                                  in.event.data() + 2);
            } else {
                // A program change has a single data byte; Data2 is then set to zero.
                t.InsertEvent(in.time,
                              {in.event[0], in.event[1],
                               in.event.size() > 2 ? in.event[2] : std::uint8_t{0}, nullptr},
                              0);
            }
        }
        EXPECT_EQ(Derived(t), c.derived);
        ExpectReadsBackTheSame(song);
    }
}

TEST(MidiTrack, RetimeEventsRestoresTimeOrderAndTheNameEvent) {
    TMidiData song;
    // The deltas put the events at ticks 0, 0, 5, 5, 8 and 18. The note moves from 0 to 12, behind
    // name B at 8 and before the end at 18.
    Load(song, Smf(1, 96,
                   {Cat({{0x00, 0x91, 60, 64},
                         Meta(0, kMetaTrackName, "A"),
                         {0x05, 0xB1, 7, 1, 0x00, 0xB1, 7, 2},
                         Meta(3, kMetaTrackName, "B"),
                         EndOfTrack(10)})}));
    TMidiTrackStream& t = *song.Track(0);
    ASSERT_EQ(t.TrackName(), "B");
    // Notes go a bar later, the rest stays: the note passes everything but the end.
    t.RetimeEvents(
        [](const TMidiEvent& e) { return (e.Data.Status & 0xF0) == 0x90 ? e.Time + 12 : e.Time; });
    std::vector<std::pair<std::int32_t, int>> order;
    for (int i = 0; i < t.EventCount(); ++i)
        order.emplace_back(t.Event(i)->Time, t.Event(i)->Data.Status);
    // Name A is now first and the note last but one. A sort that was not stable could swap the two
    // controllers at tick 5, which the statuses here would not show.
    EXPECT_EQ(order, (std::vector<std::pair<std::int32_t, int>>{
                         {0, 0xFF}, {5, 0xB1}, {5, 0xB1}, {8, 0xFF}, {12, 0x91}, {18, 0xFF}}));
    EXPECT_EQ(t.Event(1)->Data.Data2, 1);  // equal ticks keep their order
    // Name B has moved from index 4 to 3, so the track has to find its name event again; a kept
    // index would now point at the note.
    EXPECT_EQ(t.TrackName(), "B");
    EXPECT_EQ(Derived(t), "channel 1 patch - name 'B'");
    ExpectReadsBackTheSame(song);
}

// ------------------------------------------------------------------------------------------------
// Against mido

TEST(MidiDataMido, FixturesReadTheSameAsMido) {
    // missing_eot.mid can take part here, unlike in the byte comparison, because the text leaves
    // end-of-tracks out.
    for (const char* name : {"format0_running_status.mid", "format1.mid", "sysex_packets.mid",
                             "karaoke.kar", "two_names.mid", "missing_eot.mid"}) {
        TMidiData song;
        Load(song, ReadFixture(name));
        // Compares the two readers on the original file. The second comparison below has mido read
        // what our writer made of it, so that a fault can be placed in the reader or the writer.
        EXPECT_EQ(Canonical(song), MidoEvents("tracks", kFixtures + name)) << name;

        std::string written = TempPath(std::string("written-") + name);
        TMemoryStream(Save(song)).SaveToFile(written);
        EXPECT_EQ(Canonical(song), MidoEvents("tracks", written)) << name << " written back";
        std::filesystem::remove(written);
    }
    // mido has no RIFF reader: the wrapped song must read as its payload does.
    TMidiData wrapped;
    Load(wrapped, ReadFixture("wrapped.rmi"));
    // wrapped.rmi holds the same song as format1.mid, which mido can read.
    EXPECT_EQ(Canonical(wrapped), MidoEvents("tracks", kFixtures + "format1.mid"));
}

}  // namespace
}  // namespace kelvoro
