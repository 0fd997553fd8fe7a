/*
 * Builds a complete Standard MIDI File in memory from lists of events and has a song parse its
 * bytes. The small event functions pair an absolute tick with raw message bytes. TrackBody puts
 * one track's events in order and turns their ticks into the delta times the file format needs.
 * LoadSong wraps each body as a track, puts a format 1 header before them and hands the whole to
 * the song as a stream.
 */
#pragma once
// Songs for playback tests, written as events at absolute ticks per track and loaded through the
// song model's own reader.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/memory_stream.h"
#include "midi/midi_data.h"
#include "tests/midi/smf_builder.h"

namespace kelvoro::test {

// Data must not be empty, since its first byte decides how the event is written. A meta event
// needs at least its type byte too.
struct TimedEvent {
    std::int32_t Time;
    Bytes Data;  // a channel message, or 0xFF, type, payload
};

inline TimedEvent NoteOn(std::int32_t t, int ch, int note, int vel = 100) {
    return {t,
            {static_cast<std::uint8_t>(0x90 + ch), static_cast<std::uint8_t>(note),
             static_cast<std::uint8_t>(vel)}};
}
inline TimedEvent NoteOff(std::int32_t t, int ch, int note) {
    return {t, {static_cast<std::uint8_t>(0x80 + ch), static_cast<std::uint8_t>(note), 0}};
}
inline TimedEvent Control(std::int32_t t, int ch, int controller, int value) {
    return {t,
            {static_cast<std::uint8_t>(0xB0 + ch), static_cast<std::uint8_t>(controller),
             static_cast<std::uint8_t>(value)}};
}
inline TimedEvent Program(std::int32_t t, int ch, int program) {
    return {t, {static_cast<std::uint8_t>(0xC0 + ch), static_cast<std::uint8_t>(program)}};
}
// The tempo goes out as three bytes, high byte first: 500000 is 0x07A120, so 07 A1 20.
inline TimedEvent TempoEvent(std::int32_t t, std::uint32_t microsPerQuarter) {
    return {t,
            {0xFF, 0x51, static_cast<std::uint8_t>(microsPerQuarter >> 16),
             static_cast<std::uint8_t>(microsPerQuarter >> 8),
             static_cast<std::uint8_t>(microsPerQuarter)}};
}
// The denominator is a power of two: 6 with exponent 3 is 6/8.
inline TimedEvent TimeSignatureEvent(std::int32_t t, int numerator, int exponent) {
    return {t,
            {0xFF, 0x58, static_cast<std::uint8_t>(numerator), static_cast<std::uint8_t>(exponent),
             24, 8}};
}

inline Bytes TrackBody(std::vector<TimedEvent> events) {
    // A stable sort keeps events of the same tick in the order the test wrote them.
    std::stable_sort(events.begin(), events.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.Time < b.Time; });
    Bytes body;
    std::int32_t last = 0;
    for (const TimedEvent& e : events) {
        // Ticks 180 and 360 become deltas 180 and 180.
        Bytes delta = VarLen(static_cast<std::uint32_t>(e.Time - last));
        body.insert(body.end(), delta.begin(), delta.end());
        last = e.Time;
        if (e.Data[0] == 0xFF) {
            body.push_back(0xFF);
            body.push_back(e.Data[1]);
            // The length counts the payload without 0xFF and the type: a tempo event of five bytes
            // gets length 3.
            Bytes length = VarLen(static_cast<std::uint32_t>(e.Data.size() - 2));
            body.insert(body.end(), length.begin(), length.end());
            body.insert(body.end(), e.Data.begin() + 2, e.Data.end());
        } else {
            body.insert(body.end(), e.Data.begin(), e.Data.end());
        }
    }
    Bytes end = EndOfTrack();
    body.insert(body.end(), end.begin(), end.end());
    return body;
}

inline void LoadSong(TMidiData& song, std::uint16_t ppqn,
                     const std::vector<std::vector<TimedEvent>>& tracks) {
    Bytes file = Header(1, static_cast<std::uint16_t>(tracks.size()), ppqn);
    for (const auto& events : tracks) {
        Bytes track = Track(TrackBody(events));
        file.insert(file.end(), track.begin(), track.end());
    }
    TMemoryStream stream(file);
    song.LoadFromStream(stream);
}

}  // namespace kelvoro::test
