#pragma once
// How the practice history knows a riff. A riff's history follows its music, not its record: the
// key is the SHA-256 digest of its MIDI bytes as the collection stores them (FDATA). An edit
// (transposition, patch, the notes) changes the bytes and so starts a new history; a merged or
// downloaded copy carries the same bytes, under another ID or in another collection, and keeps the
// old one. A 256-bit digest rather than a short checksum: two riffs must never share a history by
// chance over years of practice, nor can a riff from a server take another's on purpose.
//
// Reading every riff's bytes to learn its key costs half a second on a large collection, so the
// history also remembers where it last met each riff: the collection's identity and the record's
// ID. The identity is the collection file's canonical path (links resolved): the only identity a
// collection has without changing its file format, which other programs share. A moved or renamed
// collection only makes its riffs look new to the practice order until each is played once, when
// its bytes lead back to its history.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace kelvoro {

using TRiffHash = TSha256;

TRiffHash RiffHash(const std::uint8_t* bytes, std::size_t size);
inline TRiffHash RiffHash(const std::vector<std::uint8_t>& bytes) {
    return RiffHash(bytes.data(), bytes.size());
}

// A key as the history file stores it (a blob); nothing when the blob is not one.
inline std::optional<TRiffHash> StoredRiffHash(const std::vector<std::uint8_t>& bytes) {
    TRiffHash hash{};
    if (bytes.size() != hash.size()) return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

// Lower-case hexadecimal, 64 characters.
std::string RiffHashText(const TRiffHash& hash);

// The collection at path as the history names it: its canonical path, or the absolute path as
// given when the file cannot be resolved.
std::string CollectionIdentity(const std::string& path);

}  // namespace kelvoro
