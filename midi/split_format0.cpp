#include "midi/split_format0.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "midi/rmid_wrapper.h"
#include "midi/var_len.h"

namespace kelvoro {

namespace {

// Output tracks: slot 1 takes meta and system events, slot 2 the karaoke header texts, slot 3 the
// karaoke texts and lyrics, slots 4..19 the channel messages of channels 0..15.
constexpr int kMetaSlot = 1;
constexpr int kKaraokeHeaderSlot = 2;
constexpr int kLyricsSlot = 3;
constexpr int kFirstChannelSlot = 4;
constexpr int kSlotCount = 20;  // index 0 unused, so slot numbers read as they are named

constexpr std::uint8_t kMetaLyric = 0x05;
constexpr std::size_t kHeaderSize = 14;
constexpr std::size_t kEventsStart = 22;
// A delta that needs more than four bytes cannot be read back; such a file is left alone.
constexpr std::uint64_t kMaxDelta = 0x0FFFFFFF;

constexpr std::string_view kKaraokeHeaderTexts[] = {"Soft karaoke", "@KMIDI KARAOKE FILE"};
constexpr std::string_view kLyricsTexts[] = {"Words", "@TLyrics", "@LENGL"};
constexpr std::uint8_t kTextTypes[] = {0x03, 0x01, 0x01};  // a track name, then text events

void PutText(std::uint8_t*& out, std::uint8_t type, std::string_view text) {
    *out++ = 0;
    *out++ = 0xFF;
    *out++ = type;
    *out++ = static_cast<std::uint8_t>(text.size());
    std::memcpy(out, text.data(), text.size());
    out += text.size();
}

struct Slot {
    std::size_t size = 0;
    std::uint64_t pendingDelta = 0;
    std::uint8_t runningStatus = 0;
    std::uint8_t* next = nullptr;
};

// One event of the input track, located without copying.
struct EventView {
    std::uint64_t delta = 0;
    std::uint8_t status = 0;
    bool explicitStatus = false;
    const std::uint8_t* body = nullptr;  // the bytes after the status (or the first data byte)
    std::size_t bodySize = 0;
    int slot = 0;
};

// Walks the events of the track strictly within its bytes; any malformed event stops the walk.
class EventWalker {
  public:
    EventWalker(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

    bool AtEnd() const { return p_ >= end_; }

    // False when the event is malformed or its status cannot be known (the file is left alone).
    bool Next(EventView& e) {
        if (!VarLen(e.delta)) return false;
        if (p_ >= end_) return false;
        e.explicitStatus = (*p_ & 0x80) != 0;
        if (e.explicitStatus) {
            status_ = *p_++;
        } else if (status_ < 0x80 || status_ >= 0xF0) {
            return false;  // running status after a system status, or before any status
        }
        e.status = status_;
        e.body = p_;
        if (e.status == 0xF0 || e.status == 0xF7) {
            std::uint64_t length = 0;
            if (!VarLen(length) || !Skip(length)) return false;
            e.slot = kMetaSlot;
        } else if (e.status == 0xFF) {
            if (p_ >= end_) return false;
            std::uint8_t type = *p_++;
            std::uint64_t length = 0;
            if (!VarLen(length) || !Skip(length)) return false;
            e.slot = type == kMetaLyric ? kLyricsSlot : kMetaSlot;
        } else if (e.status >= 0xF0) {
            e.slot = kMetaSlot;
        } else {
            std::uint8_t kind = e.status & 0xF0;
            if (!Skip(kind == 0xC0 || kind == 0xD0 ? 1 : 2)) return false;
            e.slot = (e.status & 0x0F) + kFirstChannelSlot;
        }
        e.bodySize = static_cast<std::size_t>(p_ - e.body);
        return true;
    }

  private:
    bool VarLen(std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ >= end_) return false;
            std::uint8_t b = *p_++;
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool Skip(std::uint64_t count) {
        if (count > static_cast<std::uint64_t>(end_ - p_)) return false;
        p_ += count;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint8_t status_ = 0;
};

// A status is repeated for system events, after another status, and where the first data byte has
// its top bit set (it would read back as a status).
bool NeedsStatusByte(const Slot& slot, const EventView& e) {
    return e.status != slot.runningStatus || e.status >= 0xF0 || (e.body[0] & 0x80) != 0;
}

// The split file of a single-track format-0 song, or nothing when the song is anything else.
std::optional<std::vector<std::uint8_t>> SplitSong(const std::uint8_t* in, std::size_t size) {
    if (size < kEventsStart) return std::nullopt;
    // The whole header length must be 6: the tracks are taken to start right after it.
    if (std::memcmp(in, "MThd\0\0\0\x06", 8) != 0 || in[9] != 0) return std::nullopt;
    if (in[10] != 0 || in[11] != 1 || (in[12] == 0 && in[13] == 0)) return std::nullopt;
    if (std::memcmp(in + 14, "MTrk", 4) != 0) return std::nullopt;
    const std::uint64_t trackLength = ReadBE32(in + 18);
    if (trackLength > size - kEventsStart) return std::nullopt;
    const std::uint8_t* eventsBegin = in + kEventsStart;
    const std::uint8_t* eventsEnd = eventsBegin + trackLength;

    // Sizes.
    std::array<Slot, kSlotCount> slots{};
    EventView e;
    for (EventWalker walker(eventsBegin, eventsEnd); !walker.AtEnd();) {
        if (!walker.Next(e)) return std::nullopt;
        for (Slot& slot : slots) {
            slot.pendingDelta += e.delta;
            if (slot.pendingDelta > kMaxDelta) return std::nullopt;
        }
        Slot& slot = slots[static_cast<std::size_t>(e.slot)];
        slot.size += VarLenSize(slot.pendingDelta);
        slot.pendingDelta = 0;
        if (NeedsStatusByte(slot, e)) {
            slot.size += 1;
            slot.runningStatus = e.status;
        }
        slot.size += e.bodySize;
    }

    const bool karaoke = slots[kLyricsSlot].size > 0;
    if (karaoke) {
        slots[kKaraokeHeaderSlot].size = 39;
        slots[kLyricsSlot].size += 31;
    }
    // A track of channel messages alone leaves the meta track empty; it still comes first, so it
    // gets an end-of-track of its own to stay a valid chunk.
    const bool metaTrackNeedsEnd = slots[kMetaSlot].size == 0;
    if (metaTrackNeedsEnd) slots[kMetaSlot].size = 4;

    std::size_t trackCount = 0;
    std::size_t total = kHeaderSize + 8;
    for (int s = kMetaSlot; s < kSlotCount; ++s) {
        if (slots[static_cast<std::size_t>(s)].size == 0) continue;
        ++trackCount;
        total += slots[static_cast<std::size_t>(s)].size;
        if (s != kMetaSlot) total += 12;
    }

    std::vector<std::uint8_t> out(total);
    std::memcpy(out.data(), in, kHeaderSize);
    out[9] = 1;
    out[11] = static_cast<std::uint8_t>(trackCount);
    std::uint8_t* at = out.data() + kHeaderSize;
    for (int s = kMetaSlot; s < kSlotCount; ++s) {
        Slot& slot = slots[static_cast<std::size_t>(s)];
        if (slot.size == 0) continue;
        bool addEnd = s != kMetaSlot;
        std::memcpy(at, "MTrk", 4);
        PutBE32(at + 4, static_cast<std::uint32_t>(slot.size + (addEnd ? 4 : 0)));
        slot.next = at + 8;
        at += 8 + slot.size;
        if (addEnd) {
            const std::uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
            std::memcpy(at, end, 4);
            at += 4;
        }
        slot.pendingDelta = 0;
        slot.runningStatus = 0;
    }
    if (metaTrackNeedsEnd) {
        const std::uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
        std::memcpy(slots[kMetaSlot].next, end, 4);
    }
    if (karaoke) {
        std::uint8_t*& header = slots[kKaraokeHeaderSlot].next;
        PutText(header, 0x03, kKaraokeHeaderTexts[0]);
        PutText(header, 0x01, kKaraokeHeaderTexts[1]);
        std::uint8_t*& lyrics = slots[kLyricsSlot].next;
        for (std::size_t i = 0; i < std::size(kLyricsTexts); ++i) {
            PutText(lyrics, kTextTypes[i], kLyricsTexts[i]);
        }
    }

    // Copy.
    for (EventWalker walker(eventsBegin, eventsEnd); !walker.AtEnd();) {
        walker.Next(e);  // the sizing pass has accepted every event
        for (Slot& slot : slots) slot.pendingDelta += e.delta;
        Slot& slot = slots[static_cast<std::size_t>(e.slot)];
        slot.next = PutVarLen(slot.next, slot.pendingDelta);
        slot.pendingDelta = 0;
        if (NeedsStatusByte(slot, e)) {
            *slot.next++ = e.status;
            slot.runningStatus = e.status;
        }
        std::uint8_t* body = slot.next;
        std::memcpy(body, e.body, e.bodySize);
        slot.next += e.bodySize;
        if (e.slot == kLyricsSlot) {
            // Lyrics become text events, their line breaks a slash.
            body[0] = 0x01;
            std::uint8_t* text = body + 1;
            while (*text & 0x80) ++text;  // the length, whose bytes stay as they are
            for (std::uint8_t* c = text + 1; c < slot.next; ++c) {
                if (*c == 0x0D) *c = '/';
            }
        }
    }

    return out;
}

// The RMID file with its song replaced: the "data" subchunk takes the new song (padded to an even
// size), every other byte stays, and the RIFF size follows the change. Nothing when it would not
// fit the 32-bit sizes.
std::optional<std::vector<std::uint8_t>> Rewrapped(const std::uint8_t* in, std::size_t size,
                                                   const TRmidSong& wrapped,
                                                   const std::vector<std::uint8_t>& song) {
    const std::size_t chunkStart = wrapped.Offset - 8;
    std::size_t chunkEnd = wrapped.Offset + wrapped.Size;
    if (wrapped.Size % 2 == 1 && chunkEnd < wrapped.RiffEnd) ++chunkEnd;  // its pad byte
    const std::size_t pad = song.size() % 2;
    const std::uint64_t riffSize =
        std::uint64_t{wrapped.RiffEnd - 8} - (chunkEnd - chunkStart) + 8 + song.size() + pad;
    if (song.size() > 0xFFFFFFFF || riffSize > 0xFFFFFFFF) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(size - (chunkEnd - chunkStart) + 8 + song.size() + pad);
    out.insert(out.end(), in, in + chunkStart);
    PutLE32(out.data() + 4, static_cast<std::uint32_t>(riffSize));
    out.insert(out.end(), {'d', 'a', 't', 'a', 0, 0, 0, 0});
    PutLE32(out.data() + chunkStart + 4, static_cast<std::uint32_t>(song.size()));
    out.insert(out.end(), song.begin(), song.end());
    if (pad != 0) out.push_back(0);
    out.insert(out.end(), in + chunkEnd, in + size);
    return out;
}

}  // namespace

void SplitFormat0(TMemoryStream* stream) {
    if (stream == nullptr || stream->Size() < 10) return;
    const std::uint8_t* in = stream->Data();
    const std::size_t size = stream->Size();
    // A song in an RMID wrapper is split as the plain file would be, and wrapped again.
    const TRmidSong wrapped = LocateRmidSong(in, size);
    std::optional<std::vector<std::uint8_t>> out;
    if (wrapped.Lookup == rlNotRiff) {
        out = SplitSong(in, size);
    } else if (wrapped.Lookup == rlFound) {
        if (std::optional<std::vector<std::uint8_t>> song =
                SplitSong(in + wrapped.Offset, wrapped.Size)) {
            out = Rewrapped(in, size, wrapped, *song);
        }
    }
    if (out) *stream = TMemoryStream(std::move(*out));
}

}  // namespace kelvoro
