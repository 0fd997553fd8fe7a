#pragma once
// The song model: one Standard MIDI File in memory. A TMidiData owns its tracks; a track owns the
// data blocks of its sysex and meta events. Reading is strict about bounds: every malformed file
// ends in one of the errors below, decoded only within the bytes given. Not thread-safe: a song is
// changed on the window thread; the player only reads it while playing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/memory_stream.h"

namespace kelvoro {

class EMidiData : public Exception {
  public:
    using Exception::Exception;
};

class EMidiTrackStream : public Exception {
  public:
    using Exception::Exception;
};

class EVirtualMemory : public Exception {
  public:
    using Exception::Exception;
};

// General MIDI's percussion channel (channel 10, counted from 0).
inline constexpr int kDrumChannel = 9;

// One event as it travels to the event hook and the output ports: a status byte, then either two
// data bytes of a channel message or the data block of a sysex or meta event.
struct TEventData {
    std::uint8_t Status = 0;
    std::uint8_t Data1 = 0;
    std::uint8_t Data2 = 0;
    // Sysex: the bytes after the length. Meta: the type byte, then the payload. Owned by the track.
    std::uint8_t* Block = nullptr;
};

// One timed event of a track.
struct TMidiEvent {
    std::int32_t Time = 0;         // absolute tick from the start of the track
    std::uint16_t DataLength = 0;  // length of Data.Block; 0 for channel messages
    TEventData Data;
};

// Number of data bytes that follow a channel status (0x80..0xEF).
constexpr int ChannelDataBytes(std::uint8_t status) {
    std::uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

constexpr std::uint8_t kMetaTrackName = 0x03;
constexpr std::uint8_t kMetaText = 0x01;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::uint8_t kMetaTempo = 0x51;
constexpr std::uint8_t kMetaTimeSignature = 0x58;

// Display names of the 128 General MIDI programs, 8-bit (Windows-1252) texts.
extern const std::array<const char*, 128> GeneralMidiPatchNames;

class TMidiTrackStream {
  public:
    static constexpr int kCapacity = 100000;

    TMidiTrackStream();
    ~TMidiTrackStream();
    TMidiTrackStream(const TMidiTrackStream&) = delete;
    TMidiTrackStream& operator=(const TMidiTrackStream&) = delete;

    int EventCount() const { return static_cast<int>(events_.size()); }
    // nullptr when index is outside 0..EventCount()-1.
    TMidiEvent* Event(int index);
    const TMidiEvent* Event(int index) const;

    std::string TrackName() const;
    const TMidiEvent* NameEvent() const { return nameEvent_ < 0 ? nullptr : &events_[nameEvent_]; }

    int Channel() const { return channel_; }
    bool HasChannelEvents() const { return hasChannelEvents_; }
    int Patch() const { return patch_; }
    bool HasPatch() const { return hasPatch_; }
    void SetPatch(int patch);

    // Binary search over Time: the first event at or after time (mode 0: first of equal ticks,
    // mode 1: last of them), or -1 when every event is earlier.
    int FindEvent(std::int32_t time, int mode) const;
    // Places the event after those of its tick (before a final end-of-track of that tick) and moves
    // a final end-of-track out to it when it is later. data.Block, when dataLength > 0, is copied
    // into a block the track owns. An end-of-track inserted into a track that ends with one moves
    // that one later instead of adding a second. Channel, Patch and the name event follow as
    // reading the written track back would give them.
    TMidiEvent* InsertEvent(std::int32_t time, const TEventData& data, std::uint16_t dataLength);
    TMidiEvent* InsertMetaEvent(std::int32_t time, std::uint8_t type, std::uint16_t length,
                                const std::uint8_t* bytes);
    // Gives every event the tick newTime returns for it, then restores the order by time (events of
    // one tick keep their order) and what the track derives from that order.
    void RetimeEvents(const std::function<std::int32_t(const TMidiEvent&)>& newTime);

    // Decodes the events of one track chunk body (the bytes after "MTrk" and the length).
    void DecodeEvents(const std::uint8_t* bytes, std::size_t size);
    // Appends the encoded events (without the chunk header) to out.
    void EncodeEvents(std::vector<std::uint8_t>& out) const;

  private:
    // Takes the event at index into Channel, Patch and the name event, as the newest one read.
    void Account(int index);
    // Derives Channel, Patch and the name event from the events again, in order.
    void Reindex();
    void AppendEvent(std::int32_t time, std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                     const std::uint8_t* block, std::size_t blockLength);
    std::uint8_t* OwnBlock(const std::uint8_t* bytes, std::size_t length);
    void CheckRoomForOneMore() const;

    std::vector<TMidiEvent> events_;
    // Blocks live in chunked arenas so event pointers into them stay valid as the track grows.
    std::vector<std::unique_ptr<std::uint8_t[]>> arenas_;
    std::size_t arenaUsed_ = 0;
    std::size_t arenaSize_ = 0;
    int nameEvent_ = -1;
    int channel_ = 0;
    bool hasChannelEvents_ = false;
    int patch_ = 0;
    bool hasPatch_ = false;
};

class TMidiData {
  public:
    static constexpr int kDefaultPPQN = 180;

    TMidiData() = default;
    TMidiData(const TMidiData&) = delete;
    TMidiData& operator=(const TMidiData&) = delete;

    void LoadFromStream(TMemoryStream& stream);
    void SaveToStream(TMemoryStream& stream) const;
    void Clear();

    int TrackCount() const { return static_cast<int>(tracks_.size()); }
    // nullptr when index is outside 0..TrackCount()-1.
    TMidiTrackStream* Track(int index);
    const TMidiTrackStream* Track(int index) const;

    int PPQN() const { return division_; }
    void SetPPQN(int ppqn) { division_ = static_cast<std::uint16_t>(ppqn); }
    bool Active() const { return active_; }
    void SetActive(bool active);

    int Format() const { return format_; }
    int HeaderTrackCount() const { return headerTrackCount_; }

    // The most tracks a file's header can count.
    static constexpr int kMaxTracks = 0xFFFF;
    // Appends a track holding only its end-of-track at tick 0; the other tracks keep their
    // indexes. A format-0 song that gets a second track becomes format 1. EVirtualMemory when the
    // song already has kMaxTracks.
    TMidiTrackStream& AddTrack();
    // Removes the track at index (nothing when index is outside 0..TrackCount()-1); the format
    // stays as it is.
    void RemoveTrack(int index);

  private:
    void ReadSmf(const std::uint8_t* bytes, std::size_t size);

    std::uint16_t format_ = 1;
    std::uint16_t headerTrackCount_ = 0;
    std::uint16_t division_ = kDefaultPPQN;
    std::vector<std::uint8_t> extraHeader_;
    std::vector<std::unique_ptr<TMidiTrackStream>> tracks_;
    bool active_ = false;
};

}  // namespace kelvoro
