/*
 * Translates between the raw bytes of table headers and blob references and the structs the store
 * works with, and settles field sizes and name matching. Parse and Store, like the Field and Index
 * getters and setters, mirror each other offset by offset, so a change on one side needs the same
 * change on the other. The slot numbers k and i are not checked here; callers must keep them
 * inside the header's slots.
 */
#include "store/kvr_format.h"

#include <cctype>
#include <utility>

#include "base/i18n.h"

namespace kelvoro {

EDatabaseError GeneralError(std::string operation, std::string file) {
    return EDatabaseError(_("General error"), {std::move(operation), std::move(file), {}});
}

// Text takes one byte more than its declared size, for the closing NUL. The example table's record
// is 4 (ID) + 51 (string 50) + 4 x 2 (smallints) + 20 (blob) = 83 bytes.
int FieldSlotSize(std::uint8_t fieldType, std::int32_t dataSize) {
    switch (fieldType) {
        case ftString:
        case ftFixedChar:
            return dataSize >= 1 && dataSize <= kvr::kMaxStringSize ? dataSize + 1 : -1;
        case ftSmallint:
        case ftWord:
        case ftBoolean:
            return 2;
        case ftInteger:
        case ftDate:
        case ftTime:
        case ftAutoInc:
            return 4;
        case ftFloat:
        case ftCurrency:
        case ftDateTime:
        case ftLargeint:
            return 8;
        case ftBlob:
        case ftMemo:
        case ftGraphic:
        case ftFmtMemo:
            return kvr::kBlobRefSize;
        default:
            return -1;
    }
}

bool IsBlobLikeType(std::uint8_t fieldType) {
    return fieldType >= ftBlob && fieldType <= ftFmtMemo;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast matters: toupper is undefined for the negative values a plain char can have.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string GetText(const std::uint8_t* p, std::size_t size) {
    std::size_t n = 0;
    while (n < size && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

void PutText(std::uint8_t* p, std::size_t size, std::string_view text) {
    std::memset(p, 0, size);
    // One byte stays free for the NUL: a 40-character name in a 33-byte array keeps 32. size must
    // be at least 1, or size - 1 would wrap.
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(p, text.data(), n);
}

TBlobRef TBlobRef::Parse(const std::uint8_t* p) {
    TBlobRef ref;
    ref.Offset = GetI32(p);
    ref.Size = GetI32(p + 4);
    ref.AreaSize = GetI32(p + 8);
    std::memcpy(ref.Reserved.data(), p + 12, ref.Reserved.size());
    return ref;
}

void TBlobRef::Store(std::uint8_t* p) const {
    PutI32(p, Offset);
    PutI32(p + 4, Size);
    PutI32(p + 8, AreaSize);
    std::memcpy(p + 12, Reserved.data(), Reserved.size());
}

TFieldEntry TTableHeader::Field(int k) const {
    const std::uint8_t* p = &Bytes[FieldPos(k)];
    TFieldEntry e;
    e.FieldName = GetText(p, kvr::kNameSize);
    e.FieldType = p[33];
    e.DataSize = GetI32(p + 34);
    e.DataProcessMode = p[38];
    return e;
}

void TTableHeader::SetField(int k, const TFieldEntry& entry) {
    std::uint8_t* p = &Bytes[FieldPos(k)];
    // Clears the four reserved bytes too, so nothing of an earlier field survives in the slot.
    std::memset(p, 0, kvr::kFieldEntrySize);
    PutText(p, kvr::kNameSize, entry.FieldName);
    p[33] = entry.FieldType;
    PutI32(p + 34, entry.DataSize);
    p[38] = entry.DataProcessMode;
}

TIndexEntry TTableHeader::Index(int i) const {
    const std::uint8_t* p = &Bytes[IndexPos(i)];
    TIndexEntry e;
    e.IndexName = GetText(p, kvr::kNameSize);
    e.Options = p[kvr::kIdxOptions];
    for (int j = 0; j < kvr::kMaxIndexFields; ++j)
        e.FieldIdx[j] = GetI32(p + kvr::kIdxFieldIdx + 4 * j);
    e.IndexTabOffset = GetI32(p + kvr::kIdxTabOffset);
    e.Head = GetI32(p + kvr::kIdxHead);
    return e;
}

void TTableHeader::SetIndex(int i, const TIndexEntry& entry) {
    std::uint8_t* p = &Bytes[IndexPos(i)];
    std::memset(p, 0, kvr::kIndexEntrySize);
    PutText(p, kvr::kNameSize, entry.IndexName);
    p[kvr::kIdxOptions] = entry.Options;
    // The caller must put -1 behind the last key field; a default entry holds zeros, and 0 is a
    // valid field number.
    for (int j = 0; j < kvr::kMaxIndexFields; ++j)
        PutI32(p + kvr::kIdxFieldIdx + 4 * j, entry.FieldIdx[j]);
    PutI32(p + kvr::kIdxTabOffset, entry.IndexTabOffset);
    PutI32(p + kvr::kIdxHead, entry.Head);
}

}  // namespace kelvoro
