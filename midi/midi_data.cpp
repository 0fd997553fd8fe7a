/*
 * Loads Standard MIDI Files, bare or wrapped in RIFF, into tracks of events with absolute times,
 * lets the tracks be edited and writes them back. LoadFromStream finds the song, ReadSmf cuts it
 * into chunks and DecodeEvents fills one track from each; SaveToStream and EncodeEvents go the
 * other way. An event's bytes lie in arenas owned by its track, so events can move within the list
 * while their blocks stay put. Name, channel and program are derived from the events in order, and
 * edits must keep them current through Account or Reindex. Searching and inserting rely on events
 * sorted by time.
 */
#include "midi/midi_data.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/byte_order.h"
#include "base/i18n.h"
#include "midi/rmid_wrapper.h"
#include "midi/var_len.h"

namespace kelvoro {

// Indexed by the program number as the file stores it, counted from 0: 65 is the alto sax. The
// array's size is fixed, so an entry taken out would shift the later names and leave a null
// pointer at the end.
const std::array<const char*, 128> GeneralMidiPatchNames = {
    "Acoustic Grand",
    "Bright Acoustic",
    "Electric Grand",
    "Honky-Tonk",
    "Electric Piano 1",
    "Electric Piano 2",
    "Harpsichord",
    "Clav",
    "Celesta",
    "Glockenspiel",
    "Music Box",
    "Vibraphone",
    "Marimba",
    "Xylophone",
    "Tubular Bells",
    "Dulciner",
    "Drawbar Organ",
    "Percussive Organ",
    "Rock Organ",
    "Church Organ",
    "Reed Organ",
    "Accordian",
    "Harmonica",
    "Tango Accordian",
    "Acoustic Guitar (nylon)",
    "Acoustic Guitar (Steel)",
    "Electric Guitar (Jazz)",
    "Electric Guitar (clean)",
    "Electric Guitar (muted)",
    "Overdriven Guitar",
    "Distortion Guitar",
    "Guitar Harmonics",
    "Acoustic Bass",
    "Electric Bass (finger)",
    "Electric Bass (pick)",
    "Fretless Bass",
    "Slap Bass 1",
    "Slap Bass 2",
    "Synth Bass 1",
    "Synth Bass 2",
    "Violin",
    "Viola",
    "Cello",
    "Contrabass",
    "Tremolo Strings",
    "Pizzicato Strings",
    "Orchestral Strings",
    "Timpani",
    "String Ensemble 1",
    "String Ensemble 2",
    "SynthStrings 1",
    "SynthStrings 2",
    "Choir \"Aahs\"",
    "Voice \"Oohs\"",
    "Synth Voice",
    "Orchestra Hit",
    "Trumpet",
    "Trombone",
    "Tuba",
    "Muted Trumpet",
    "French Horn",
    "Brass Section",
    "SynthBrass 1",
    "SynthBrass 2",
    "Soprano Sax",
    "Alto Sax",
    "Tenor Sax",
    "Baritone Sax",
    "Oboe",
    "English Horn",
    "Bassoon",
    "Clarinet",
    "Piccolo",
    "Flute ",
    "Recorder",
    "Pan Flute",
    "Blown Bottle",
    "Shakuhachi",
    "Whistle",
    "Ocarina",
    "Lead 1 (square)",
    "Lead 2 (sawtooth)",
    "Lead 3 (calliope)",
    "Lead 4 (Chiff)",
    "Lead 5 (Charang)",
    "Lead 6 (Voice)",
    "Lead 7 (fifths)",
    "Lead 8 (bass+lead)",
    "Pad 1 (new age)",
    "Pad 2 (warm)",
    "Pad 3 (Polysynth)",
    "Pad 4 (Choir)",
    "Pad 5 (Bowed)",
    "Pad 6 (M\x82tallic)",
    "Pad 7 (Halo)",
    "Pad 8 (Sweep)",
    "FX 1 (rain)",
    "FX 2 (Soundtrack)",
    "FX 3 (Cristal)",
    "FX 4 (Atmosphere)",
    "FX 5 (Brightness)",
    "FX 6 (Goblins)",
    "FX 7 (Echoes)",
    "FX 8 (Sci-fi)",
    "Sitar",
    "Banjo",
    "Shamisen",
    "Koto",
    "Kalimba",
    "Bagpipe",
    "Fiddle",
    "Shanai",
    "Tinkle Bell",
    "Agogo",
    "Steel Drums",
    "Woodblock",
    "Taiko Drum",
    "Melodic Tom",
    "Synth Drum",
    "Reverse Cymbal",
    "Guitar Fret Noise",
    "Breath Noise",
    "Seashore",
    "Bird Tweet",
    "Telephone Ring",
    "Helicopter",
    "Applause",
    "Gunshot",
};

namespace {

// An event keeps its block length in 16 bits, so a longer block could not be described.
constexpr std::size_t kMaxSysexLength = std::numeric_limits<std::uint16_t>::max();
// One less than for sysex, because the block of a meta event also holds its type byte.
constexpr std::size_t kMaxMetaPayload = kMaxSysexLength - 1;

// Statuses 80 to EF carry a channel in their low four bits; from F0 up those bits are part of the
// status itself.
bool IsChannelStatus(std::uint8_t status) {
    return status >= 0x80 && status < 0xF0;
}
bool IsSysexStatus(std::uint8_t status) {
    return status == 0xF0 || status == 0xF7;
}
bool IsEndOfTrack(const TMidiEvent& event) {
    return event.Data.Status == 0xFF && event.DataLength > 0 && event.Data.Block != nullptr &&
           event.Data.Block[0] == kMetaEndOfTrack;
}

// Reads within [p, end) only; refuses quantities longer than the four bytes a file may use.
class ChunkReader {
  public:
    ChunkReader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

    bool AtEnd() const { return p_ >= end_; }

    std::uint8_t Byte() {
        if (p_ >= end_) PastEnd();
        return *p_++;
    }

    // Seven bits a byte, highest first, the top bit telling that more follow: 81 48 gives 1 * 128
    // + 72 = 200. A fourth byte that still asks for more is refused, so the result stays below
    // 2^28.
    std::uint32_t VarLen() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = Byte();
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return value;
        }
        throw EMidiTrackStream(_("Invalid variable-length quantity"));
    }

    const std::uint8_t* Bytes(std::size_t count) {
        // Compared with what is left instead of advancing the pointer first, since a huge count
        // could carry it beyond the buffer.
        if (count > static_cast<std::size_t>(end_ - p_)) PastEnd();
        // The result points into the input, so whoever keeps the bytes has to copy them.
        const std::uint8_t* start = p_;
        p_ += count;
        return start;
    }

  private:
    [[noreturn]] static void PastEnd() {
        throw EMidiTrackStream(_("Event runs past the end of its track"));
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TMidiTrackStream

TMidiTrackStream::TMidiTrackStream() = default;
TMidiTrackStream::~TMidiTrackStream() = default;

// The pointer leads into the event list and may dangle after an insertion; the event's block keeps
// its address.
TMidiEvent* TMidiTrackStream::Event(int index) {
    if (index < 0 || index >= EventCount()) return nullptr;
    return &events_[static_cast<std::size_t>(index)];
}

const TMidiEvent* TMidiTrackStream::Event(int index) const {
    if (index < 0 || index >= EventCount()) return nullptr;
    return &events_[static_cast<std::size_t>(index)];
}

std::string TMidiTrackStream::TrackName() const {
    const TMidiEvent* name = NameEvent();
    if (name == nullptr || name->DataLength == 0 || name->Data.Block == nullptr) return {};
    // The first byte of a meta block is its type, so the text starts one further on. It ends at
    // the first zero byte, if there is one.
    const char* text = reinterpret_cast<const char*>(name->Data.Block) + 1;
    std::size_t length = name->DataLength - 1u;
    const void* zero = std::memchr(text, 0, length);
    if (zero != nullptr) length = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    return std::string(text, length);
}

// Called before anything is changed, so that a full track stays as it was when this throws.
void TMidiTrackStream::CheckRoomForOneMore() const {
    if (events_.size() >= static_cast<std::size_t>(kCapacity)) {
        throw EVirtualMemory(_("Size exceeds capacity"));
    }
}

// Null bytes reserve the room without filling it, and the caller must then write all of it. An
// empty block is a null pointer, which is why readers of events test Block before they use it.
std::uint8_t* TMidiTrackStream::OwnBlock(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return nullptr;
    // Both counters describe the newest arena only, so room left in an older one is not used
    // again. With 200 of 256 bytes taken, a block of 100 starts a new arena.
    if (arenas_.empty() || arenaSize_ - arenaUsed_ < length) {
        // Blocks never move once placed: a full arena is kept and a new one started.
        std::size_t size = std::max<std::size_t>(length, 256);
        arenas_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
        arenaSize_ = size;
        arenaUsed_ = 0;
    }
    std::uint8_t* block = arenas_.back().get() + arenaUsed_;
    if (bytes != nullptr) std::memcpy(block, bytes, length);
    arenaUsed_ += length;
    return block;
}

// Adds at the end without looking at the time and without deriving anything; a caller whose event
// may change the name, channel or program calls Account afterwards.
void TMidiTrackStream::AppendEvent(std::int32_t time, std::uint8_t status, std::uint8_t data1,
                                   std::uint8_t data2, const std::uint8_t* block,
                                   std::size_t blockLength) {
    CheckRoomForOneMore();
    TMidiEvent event;
    event.Time = time;
    event.DataLength = static_cast<std::uint16_t>(blockLength);
    event.Data.Status = status;
    event.Data.Data1 = data1;
    event.Data.Data2 = data2;
    event.Data.Block = OwnBlock(block, blockLength);
    events_.push_back(event);
}

void TMidiTrackStream::DecodeEvents(const std::uint8_t* bytes, std::size_t size) {
    ChunkReader in(bytes, bytes + size);
    // The whole chunk is the most the blocks can need, so one arena of that size serves decoding.
    if (size > 0) {
        arenas_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
        arenaSize_ = size;
        arenaUsed_ = 0;
    }
    // Only a guess at the count, from three bytes for a note with its delta and no status byte;
    // the list grows if there are more events.
    events_.reserve(std::min<std::size_t>(size / 3 + 1, kCapacity));

    // Wider than the stored time: a single delta stays below 2^28, so the sum cannot overflow
    // before the check in the loop catches it.
    std::int64_t time = 0;
    std::uint8_t runningStatus = 0;
    bool sysexOpen = false;
    bool hasEndOfTrack = false;

    while (!in.AtEnd()) {
        time += in.VarLen();
        if (time > std::numeric_limits<std::int32_t>::max()) {
            throw EMidiTrackStream(_("Event time out of range"));
        }
        std::uint8_t byte = in.Byte();
        // A sysex packet that did not end in F7 must be continued by an F7 event; no other event
        // may come between.
        if (sysexOpen && byte != 0xF7) throw EMidiTrackStream(_("Error in Sysex"));

        std::uint8_t status;
        bool explicitStatus = (byte & 0x80) != 0;
        if (explicitStatus) {
            status = byte;
        } else {
            // A data byte in the place of a status repeats the last channel status, so there must
            // have been one. Sysex and meta events in between do not clear it here, though
            // EncodeEvents writes the status anew after them.
            if (runningStatus == 0) throw EMidiTrackStream(_("Error in Running Status"));
            status = runningStatus;
        }

        auto eventTime = static_cast<std::int32_t>(time);
        if (IsChannelStatus(status)) {
            // Under running status the byte already read is the first data byte. After 90 3C 40,
            // the bytes 3E 40 behind the next delta are another note-on, of note 3E.
            std::uint8_t data1 = explicitStatus ? in.Byte() : byte;
            std::uint8_t data2 = ChannelDataBytes(status) == 2 ? in.Byte() : 0;
            runningStatus = status;
            AppendEvent(eventTime, status, data1, data2, nullptr, 0);
            Account(EventCount() - 1);
        } else if (IsSysexStatus(status)) {
            // The stored block starts after the length, without the F0 or F7, which is kept as the
            // event's status.
            std::uint32_t length = in.VarLen();
            if (length > kMaxSysexLength) throw EMidiTrackStream(_("Sysex event too long"));
            const std::uint8_t* body = in.Bytes(length);
            sysexOpen = length == 0 || body[length - 1] != 0xF7;
            AppendEvent(eventTime, status, 0, 0, body, length);
        } else if (status == 0xFF) {
            std::uint8_t type = in.Byte();
            std::uint32_t length = in.VarLen();
            if (length > kMaxMetaPayload) throw EMidiTrackStream(_("Meta event too long"));
            const std::uint8_t* payload = in.Bytes(length);
            CheckRoomForOneMore();
            // In the file the length stands between type and payload, but the block holds them
            // side by side, so it is reserved empty and filled in two steps. It is never null
            // here, as it has at least the type byte.
            std::uint8_t* block = OwnBlock(nullptr, length + 1);
            block[0] = type;
            if (length > 0) std::memcpy(block + 1, payload, length);
            TMidiEvent event;
            event.Time = eventTime;
            event.DataLength = static_cast<std::uint16_t>(length + 1);
            event.Data.Status = 0xFF;
            event.Data.Block = block;
            events_.push_back(event);
            Account(EventCount() - 1);
            if (type == kMetaEndOfTrack) hasEndOfTrack = true;
        } else {
            // The remaining system statuses are kept without data; the byte after one is read as
            // the next delta.
            AppendEvent(eventTime, status, 0, 0, nullptr, 0);
        }
    }

    // The end-of-track added below would follow an unfinished sysex packet, which no reader takes.
    if (sysexOpen) throw EMidiTrackStream(_("Error in Sysex"));
    // A chunk that has no end-of-track gets one at the time of its last event, or at 0 when empty,
    // because InsertEvent uses the end event to place what comes later.
    if (!hasEndOfTrack) {
        std::int32_t lastTime = events_.empty() ? 0 : events_.back().Time;
        std::uint8_t type = kMetaEndOfTrack;
        AppendEvent(lastTime, 0xFF, 0, 0, &type, 1);
    }
}

void TMidiTrackStream::EncodeEvents(std::vector<std::uint8_t>& out) const {
    std::int32_t previousTime = 0;
    std::uint8_t previousStatus = 0;  // 0 after anything but a channel message
    for (const TMidiEvent& event : events_) {
        std::int32_t delta = event.Time - previousTime;
        // Deltas cannot be negative, so an event earlier than the one before it is written with a
        // delta of 0.
        AppendVarLen(out, static_cast<std::uint32_t>(std::max(delta, 0)));
        previousTime = event.Time;

        std::uint8_t status = event.Data.Status;
        if (IsChannelStatus(status)) {
            // A first data byte with its top bit set would read back as a status.
            if (status != previousStatus || (event.Data.Data1 & 0x80) != 0) out.push_back(status);
            out.push_back(event.Data.Data1);
            if (ChannelDataBytes(status) == 2) out.push_back(event.Data.Data2);
            previousStatus = status;
            continue;
        }
        // Sysex and meta events cancel running status in the file format, so the next channel
        // event must write its status even if it is the same as before.
        previousStatus = 0;
        const std::uint8_t* block = event.Data.Block;
        if (status == 0xFF) {
            out.push_back(0xFF);
            // An event without a block has no type to write; type 0 and length 0 keep the stream
            // readable.
            if (event.DataLength == 0 || block == nullptr) {
                out.push_back(0);
                out.push_back(0);
                continue;
            }
            out.push_back(block[0]);
            AppendVarLen(out, event.DataLength - 1u);
            out.insert(out.end(), block + 1, block + event.DataLength);
        } else if (IsSysexStatus(status)) {
            out.push_back(status);
            std::uint16_t length = block == nullptr ? 0 : event.DataLength;
            AppendVarLen(out, length);
            if (length > 0) out.insert(out.end(), block, block + length);
        } else {
            // Other system statuses carry no bytes when read, so none are written: a length here
            // would read back as the next event's delta.
            out.push_back(status);
        }
    }
}

// Gives the first event at or after time, or -1 when all are earlier; mode 1 picks the last of the
// events on exactly that tick. With times 0, 10, 10 and 20, looking for 10 gives index 1, or 2 in
// mode 1, and looking for 15 gives 3 in both. The search is binary, so the list must be sorted.
int TMidiTrackStream::FindEvent(std::int32_t time, int mode) const {
    auto byTime = [](const TMidiEvent& e, std::int32_t t) { return e.Time < t; };
    auto first = std::lower_bound(events_.begin(), events_.end(), time, byTime);
    if (first == events_.end()) return -1;
    if (first->Time == time && mode == 1) {
        auto afterLast =
            std::upper_bound(first, events_.end(), time,
                             [](std::int32_t t, const TMidiEvent& e) { return t < e.Time; });
        return static_cast<int>(afterLast - events_.begin()) - 1;
    }
    return static_cast<int>(first - events_.begin());
}

// Takes one event into the derived values, and must see the events in track order: the first
// channel event sets the channel and the first program change the program.
void TMidiTrackStream::Account(int index) {
    const TMidiEvent& event = events_[static_cast<std::size_t>(index)];
    const std::uint8_t status = event.Data.Status;
    if (IsChannelStatus(status)) {
        if (!hasChannelEvents_) {
            hasChannelEvents_ = true;
            channel_ = status & 0x0F;
        }
        if ((status & 0xF0) == 0xC0 && !hasPatch_) {
            hasPatch_ = true;
            patch_ = event.Data.Data1;
        }
    } else if (status == 0xFF && event.DataLength > 0 && event.Data.Block != nullptr) {
        const std::uint8_t type = event.Data.Block[0];
        // A track name replaces whatever was found before, while a text event serves as the name
        // only as long as there is none.
        if (type == kMetaTrackName || (type == kMetaText && nameEvent_ < 0)) nameEvent_ = index;
    }
}

void TMidiTrackStream::Reindex() {
    nameEvent_ = -1;
    channel_ = 0;
    hasChannelEvents_ = false;
    patch_ = 0;
    hasPatch_ = false;
    for (int i = 0; i < EventCount(); ++i) Account(i);
}

// Copies the caller's block, so that one may be temporary. The returned pointer holds until the
// event list changes again.
TMidiEvent* TMidiTrackStream::InsertEvent(std::int32_t time, const TEventData& data,
                                          std::uint16_t dataLength) {
    const bool endOfTrack = data.Status == 0xFF && dataLength > 0 && data.Block != nullptr &&
                            data.Block[0] == kMetaEndOfTrack;
    const bool endsTrack = !events_.empty() && IsEndOfTrack(events_.back());
    // Nothing is added when an end-of-track meets an existing one, so a full track still accepts
    // it.
    if (!endOfTrack || !endsTrack) CheckRoomForOneMore();
    if (endsTrack) {
        TMidiEvent& last = events_.back();
        // The end moves out to the new event's time and so stays last. An end-of-track inserted
        // where one exists only does this and returns the event already there.
        if (last.Time < time) last.Time = time;
        if (endOfTrack) return &last;
    }

    std::size_t position = 0;
    if (!events_.empty()) {
        int found = FindEvent(time, 1);
        // Reached only in a track whose last event is no end-of-track and lies before the wanted
        // time; otherwise the end was moved far enough above.
        if (found < 0) throw EMidiTrackStream(_("System error inserting event"));
        bool sameTick = events_[static_cast<std::size_t>(found)].Time == time;
        bool isLast = found == EventCount() - 1;
        // After the events of the same tick, but before the end-of-track. With events at 0, 10, 10
        // and the end at 20, a new one at 10 goes to index 3, behind its equals, and one at 20
        // also goes to 3, ahead of the end.
        position = static_cast<std::size_t>(found) + ((sameTick && !isLast) ? 1 : 0);
    }

    TMidiEvent event;
    event.Time = time;
    event.DataLength = dataLength;
    event.Data = data;
    event.Data.Block = dataLength > 0 ? OwnBlock(data.Block, dataLength) : nullptr;
    events_.insert(events_.begin() + static_cast<std::ptrdiff_t>(position), event);
    // The insertion pushed the name event one place on; without this the index would point at its
    // neighbour.
    if (nameEvent_ >= 0 && static_cast<std::size_t>(nameEvent_) >= position) ++nameEvent_;
    // Events placed last among those that name the track or set its channel and program (the
    // usual case: a track built in time order) are taken in as if read; others reorder what the
    // track derives, so it is derived again.
    auto derives = [](const TMidiEvent& e) {
        return IsChannelStatus(e.Data.Status) ||
               (e.Data.Status == 0xFF && e.DataLength > 0 && e.Data.Block != nullptr &&
                (e.Data.Block[0] == kMetaTrackName || e.Data.Block[0] == kMetaText));
    };
    if (derives(event)) {
        if (std::any_of(events_.begin() + static_cast<std::ptrdiff_t>(position) + 1, events_.end(),
                        derives))
            Reindex();
        else
            Account(static_cast<int>(position));
    }
    return &events_[position];
}

// The function is called once for each event, in the old order, the end-of-track included: it must
// map that one no earlier than the rest for it to stay last. Events that fall on the same tick
// keep their order.
void TMidiTrackStream::RetimeEvents(const std::function<std::int32_t(const TMidiEvent&)>& newTime) {
    for (TMidiEvent& event : events_) event.Time = newTime(event);
    std::stable_sort(events_.begin(), events_.end(),
                     [](const TMidiEvent& a, const TMidiEvent& b) { return a.Time < b.Time; });
    // Sorting moves events, so the name's index and the first channel and program events may have
    // changed.
    Reindex();
}

TMidiEvent* TMidiTrackStream::InsertMetaEvent(std::int32_t time, std::uint8_t type,
                                              std::uint16_t length, const std::uint8_t* bytes) {
    if (length > kMaxMetaPayload) throw EMidiTrackStream(_("Meta event too long"));
    // A scratch copy that puts the type in front of the payload; InsertEvent copies it into the
    // track before it goes away.
    std::vector<std::uint8_t> block(length + 1u);
    block[0] = type;
    if (length > 0) std::memcpy(block.data() + 1, bytes, length);
    TEventData data;
    data.Status = 0xFF;
    data.Block = block.data();
    return InsertEvent(time, data, static_cast<std::uint16_t>(length + 1));
}

// Rewrites each program change ahead of the first note event and leaves later ones, which change
// the sound mid-song, as they are. If there was none to rewrite, one is inserted at tick 0 on the
// track's channel.
void TMidiTrackStream::SetPatch(int patch) {
    if (patch == patch_) return;
    patch_ = patch;
    bool changed = false;
    for (TMidiEvent& event : events_) {
        std::uint8_t kind = event.Data.Status & 0xF0;
        if (event.Data.Status >= 0xF0) continue;
        if (kind == 0x90 || kind == 0x80) break;
        if (kind == 0xC0) {
            event.Data.Data1 = static_cast<std::uint8_t>(patch);
            changed = true;
        }
    }
    if (!changed) {
        // HasPatch keeps telling whether the song as read chose a program.
        const bool chosenBySong = hasPatch_;
        TEventData data;
        data.Status = static_cast<std::uint8_t>(0xC0 + channel_);
        data.Data1 = static_cast<std::uint8_t>(patch);
        InsertEvent(0, data, 0);
        // InsertEvent derived both values again from the events, so the requested program and the
        // earlier flag are put back.
        patch_ = patch;
        hasPatch_ = chosenBySong;
    }
}

// ---------------------------------------------------------------------------------------------
// TMidiData

TMidiTrackStream* TMidiData::Track(int index) {
    if (index < 0 || index >= TrackCount()) return nullptr;
    return tracks_[static_cast<std::size_t>(index)].get();
}

const TMidiTrackStream* TMidiData::Track(int index) const {
    if (index < 0 || index >= TrackCount()) return nullptr;
    return tracks_[static_cast<std::size_t>(index)].get();
}

// The reference stays good while other tracks are added or removed, since the list holds pointers
// to the tracks.
TMidiTrackStream& TMidiData::AddTrack() {
    if (TrackCount() >= kMaxTracks) throw EVirtualMemory(_("Size exceeds capacity"));
    auto track = std::make_unique<TMidiTrackStream>();
    // Every new track starts with its end event, which InsertEvent then keeps last and moves as
    // the track grows.
    track->InsertMetaEvent(0, kMetaEndOfTrack, 0, nullptr);
    tracks_.push_back(std::move(track));
    // Format 0 allows a single track, so a second one turns the song into format 1.
    if (format_ == 0 && tracks_.size() > 1) format_ = 1;
    headerTrackCount_ = static_cast<std::uint16_t>(tracks_.size());
    return *tracks_.back();
}

void TMidiData::RemoveTrack(int index) {
    if (index < 0 || index >= TrackCount()) return;
    tracks_.erase(tracks_.begin() + index);
    headerTrackCount_ = static_cast<std::uint16_t>(tracks_.size());
}

void TMidiData::Clear() {
    format_ = 1;
    headerTrackCount_ = 0;
    division_ = kDefaultPPQN;
    extraHeader_.clear();
    tracks_.clear();
    active_ = false;
}

// Switching in either direction empties the song; setting the state it already has keeps the
// contents.
void TMidiData::SetActive(bool active) {
    if (active == active_) return;
    Clear();
    active_ = active;
}

// The old song is gone before reading starts, so a failed load leaves an empty, inactive song and
// passes the error on. Up to 4 bytes are too few for a song and give the same empty state without
// an error. The bytes are taken from the stream's beginning, whatever its position.
void TMidiData::LoadFromStream(TMemoryStream& stream) {
    Clear();
    const std::uint8_t* bytes = stream.Data();
    std::size_t size = stream.Size();
    if (size <= 4) return;

    try {
        const TRmidSong wrapped = LocateRmidSong(bytes, size);
        switch (wrapped.Lookup) {
            case rlNotRiff:
                ReadSmf(bytes, size);
                break;
            case rlNoRmidForm:
                throw Exception(FormatText(_("Unable to descend into %s"), {"RMID"}));
            case rlNoDataChunk:
                throw Exception(FormatText(_("Unable to descend into %s"), {"data"}));
            case rlFound:
                ReadSmf(bytes + wrapped.Offset, wrapped.Size);
                break;
        }
    } catch (...) {
        Clear();
        stream.SetPosition(stream.Size());
        throw;
    }
    // Set last, so that a song counts as active only after every track was read.
    active_ = true;
    stream.SetPosition(stream.Size());
}

void TMidiData::ReadSmf(const std::uint8_t* bytes, std::size_t size) {
    auto need = [&](std::size_t at, std::size_t count) {
        // Subtracts instead of adding at and count, because a length from the file could make the
        // sum wrap and pass the test.
        if (count > size || at > size - count) throw EReadError(_("Stream read error"));
    };
    need(0, 4);
    if (std::memcmp(bytes, "MThd", 4) != 0) throw EMidiData(_("Invalid MIDI file ID"));
    need(4, 4);
    std::uint32_t headerLength = ReadBE32(bytes + 4);
    // Format, track count and division take six bytes; a longer header is accepted and its surplus
    // kept, so that SaveToStream can write it back.
    if (headerLength < 6) throw EMidiData(_("Invalid MIDI header size"));
    need(8, headerLength);
    format_ = ReadBE16(bytes + 8);
    headerTrackCount_ = ReadBE16(bytes + 10);
    division_ = ReadBE16(bytes + 12);
    extraHeader_.assign(bytes + 14, bytes + 8 + headerLength);

    std::size_t at = 8 + std::size_t{headerLength};
    // Each track needs 8 bytes for its ID and length, which caps the reservation: a header
    // claiming 65535 tracks in a tiny file does not allocate for them.
    tracks_.reserve(std::min<std::size_t>(headerTrackCount_, (size - at) / 8));
    for (int i = 0; i < headerTrackCount_; ++i) {
        need(at, 4);
        // Chunks of other kinds are not skipped but end the load with an error. Bytes after the
        // last announced track are not looked at.
        if (std::memcmp(bytes + at, "MTrk", 4) != 0) {
            throw EMidiTrackStream(_("Invalid track start ID"));
        }
        need(at + 4, 4);
        std::uint32_t length = ReadBE32(bytes + at + 4);
        need(at + 8, length);
        auto track = std::make_unique<TMidiTrackStream>();
        track->DecodeEvents(bytes + at + 8, length);
        tracks_.push_back(std::move(track));
        at += 8 + std::size_t{length};
    }
}

void TMidiData::SaveToStream(TMemoryStream& stream) const {
    // The file is built aside and moved into the stream at the end, so an error on the way leaves
    // the stream untouched.
    std::vector<std::uint8_t> out;
    std::size_t estimate = 14 + extraHeader_.size();
    for (const auto& track : tracks_)
        estimate += 8 + static_cast<std::size_t>(track->EventCount()) * 4;
    out.reserve(estimate);

    out.insert(out.end(), {'M', 'T', 'h', 'd'});
    AppendBE32(out, static_cast<std::uint32_t>(6 + extraHeader_.size()));
    AppendBE16(out, format_);
    // Counts the tracks there are, not the number the header gave when the song was read.
    AppendBE16(out, static_cast<std::uint16_t>(tracks_.size()));
    AppendBE16(out, division_);
    out.insert(out.end(), extraHeader_.begin(), extraHeader_.end());
    for (const auto& track : tracks_) {
        out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
        // An offset, not a pointer, since the buffer may move while the events are added. The
        // length is filled in afterwards: for a track at 14 the field is at 18, and an
        // end-of-track alone brings the size to 26, so 26 - 18 - 4 = 4 bytes.
        std::size_t lengthAt = out.size() - 4;
        track->EncodeEvents(out);
        PutBE32(out.data() + lengthAt, static_cast<std::uint32_t>(out.size() - lengthAt - 4));
    }
    stream = TMemoryStream(std::move(out));
    stream.SetPosition(stream.Size());
}

}  // namespace kelvoro
