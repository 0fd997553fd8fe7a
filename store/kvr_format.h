#pragma once
// The bytes of a collection file (".kvr"), the store's database error, and small helpers to read
// and write the fixed structures. Everything here is plain data: no I/O.
//
// General rules
// -------------
// * Integers are little-endian; Int32 is signed. Every stored offset is an absolute Int32 byte
//   offset, so a file is limited to 2^31 - 1 bytes.
// * char[n] holds 8-bit text terminated by the first NUL (or the end of the array); names are
//   written with at most n - 1 characters into zeroed arrays. Names compare without regard to case.
// * Nothing is moved or freed in place: new structures are appended at the end of the file; deleted
//   records, dropped tables and moved blob areas stay as dead space until compaction.
//
// Overall layout
//   Offset  Size  Structure        Content
//   0       12    TDBFileHeader    Signature char[7] "KvrDB"\0\0, Version char[5] "2.0"\0\0
//   12      2305  TDBCommentBlock  Comment char[257], ExtData 2048 bytes (caller data)
//   2317    472   TDBOptionsBlock  compression, encryption and check settings, password digest
//   2789    1032  TTableDirectory  TableCount, reserved, 256 table header offsets
//   3821    ...   growing area     table headers, record and index tab blocks, records, blobs
//
// TDBOptionsBlock (offset in block / in file)
//   0/2317   1    CompressBlob      1: blob values are compressed with CompressAlgoName
//   1/2318   1    CompressLevel     level given at creation (kept, not used when compressing)
//   2/2319   33   CompressAlgoName  char[33], "ZLIB"
//   35/2352  1    Encrypt           1: values and the comment are enciphered
//   36/2353  1    EncryptMode       chaining mode of the cipher
//   37/2354  33   EncryptAlgoName   char[33]
//   70/2387  1    CrcCheck          1: every blob write is read back and verified
//   71/2388  256  RandomFill        random bytes 20..122, never read
//   327/2644 129  PasswordDigest    char[129], text digest of the creation password
//   456/2773 4    ChangeCounter     UInt32, raised by one (wrapping) by every writer under the file
//                                   lock when it commits; readers compare it to see another
//                                   process' changes, which size and file times may hide. The
//                                   field was reserved (zero): older files start at 0, readers
//                                   that do not know it ignore it. A pack's new file continues
//                                   the count of the file it replaces.
//   460/2777 12   reserved
//
// TTableDirectory: TableCount Int32 (0..256), reserved Int32, then 256 Int32 header offsets; only
// the first TableCount slots mean anything.
//
// TTableHeader (4821 bytes)
//   0     33       TableName         char[33]
//   33    4        RecTabOffset      first record tab block; 0 before the first record
//   37    4        RecordTotal       records ever appended (deleted ones included)
//   41    4        AutoIncCounter    highest autoincrement value handed out or stored
//   45    4        FieldCount        1..95
//   49    96 x 43  TFieldEntry       FieldName char[33], FieldType byte, DataSize Int32,
//                                    DataProcessMode byte (0: compressed/enciphered), 4 reserved
//   4177  4        IndexCount        0..8
//   4181  8 x 78   TIndexEntry       IndexName char[33], Options byte, FieldIdx Int32 x 8 (-1 after
//                                    the last key field), IndexTabOffset Int32, Head Int32,
//                                    4 reserved
//   4805  16       reserved
//
// Record tab block (5124 bytes): NextBlock Int32, then 1024 items of {DataOffset Int32, Deleted
// byte}. Item n lives in block n / 1024 at +4 + 5 * (n % 1024). Index tab block (8196 bytes):
// NextBlock Int32, then 1024 items of {RecordNo Int32, Next Int32}; an index's records form one
// chain in key order starting at Head and ending at Next = -1. Deleted records stay in the chains.
//
// A record is a fixed part (fields in order, sizes from FieldSlotSize) followed, when appended, by
// the areas of its blob fields. A blob field's slot holds a TBlobRef:
//   0  4  Offset    start of the area
//   4  4  Size      stored bytes (after compression)
//   8  4  AreaSize  Size - Size % 64 + 64 (0 -> 64, 64 -> 128, 100 -> 128)
//   12 8  reserved
//
// Worked example: a fresh collection with table "tblMidi" (ID autoinc, FNAME string 50, FHIGH,
// FLOW, FTRACK, FCHANNEL smallint, FDATA blob) and its primary index "ID" is 3821 + 4821 = 8642
// bytes (E):
//   0000  4b 76 72 44 42 00 00 32 2e 30 00 00               "KvrDB" "2.0"
//   090d  01 01 5a 4c 49 42 00 ...                          CompressBlob 1, level 1, "ZLIB"
//   0ae5  01 00 00 00 00 00 00 00 ed 0e 00 00               TableCount 1, offset 3821
//   0eed  74 62 6c 4d 69 64 69 00 ...                       "tblMidi", RecTabOffset 0, total 0
//   0f1a  07 00 00 00 49 44 00 ... 0e 00 00 00 00 00        FieldCount 7, field 0 "ID" type 14
//   1f3e  01 00 00 00 49 44 00 ... 01 00 00 00 00 ff ff ... IndexCount 1, "ID" primary on field 0
//         ... c2 21 00 00 00 00 00 00                       IndexTabOffset E (placeholder), Head 0
// The first record then adds its record tab block at E, its 83-byte fixed part at E + 5124, its
// blob area behind it, and the first index tab block of "ID" behind that.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/errors.h"

namespace kelvoro {

// Every failure of the store: refused operations, damaged files, lock time-outs.
class EDatabaseError : public Exception {
  public:
    using Exception::Exception;
};

// The store's "General error": a request it cannot carry out (a value of the wrong kind, a record
// past the end, a file at its largest). What was asked, and of which file, is its cause.
EDatabaseError GeneralError(std::string operation, std::string file = {});

namespace kvr {

inline constexpr std::string_view kSignature = "KvrDB";
inline constexpr std::string_view kVersion = "2.0";

inline constexpr std::int32_t kFileHeaderSize = 12;
inline constexpr std::int32_t kSignatureSize = 7;
inline constexpr std::int32_t kVersionOffset = 7;
inline constexpr std::int32_t kVersionSize = 5;

inline constexpr std::int32_t kCommentBlockOffset = 12;
inline constexpr std::int32_t kCommentBlockSize = 2305;
inline constexpr std::int32_t kCommentSize = 257;
inline constexpr std::int32_t kExtDataSize = 2048;

inline constexpr std::int32_t kOptionsOffset = 2317;
inline constexpr std::int32_t kOptionsSize = 472;
inline constexpr std::int32_t kOptCompressBlob = 0;
inline constexpr std::int32_t kOptCompressLevel = 1;
inline constexpr std::int32_t kOptCompressAlgoName = 2;
inline constexpr std::int32_t kOptEncrypt = 35;
inline constexpr std::int32_t kOptEncryptMode = 36;
inline constexpr std::int32_t kOptEncryptAlgoName = 37;
inline constexpr std::int32_t kOptCrcCheck = 70;
inline constexpr std::int32_t kOptRandomFill = 71;
inline constexpr std::int32_t kRandomFillSize = 256;
inline constexpr std::int32_t kOptPasswordDigest = 327;
inline constexpr std::int32_t kOptChangeCounter = 456;
inline constexpr std::int32_t kChangeCounterOffset = kOptionsOffset + kOptChangeCounter;  // 2773
inline constexpr std::int32_t kAlgoNameSize = 33;
inline constexpr std::int32_t kPasswordDigestSize = 129;

inline constexpr std::int32_t kDirectoryOffset = 2789;
inline constexpr std::int32_t kDirectorySize = 1032;
inline constexpr std::int32_t kMaxTables = 256;

inline constexpr std::int32_t kFixedAreaSize = 3821;

inline constexpr std::int32_t kNameSize = 33;  // table, field and index names: 32 characters + NUL
inline constexpr std::int32_t kTableHeaderSize = 4821;
inline constexpr std::int32_t kHdrRecTabOffset = 33;
inline constexpr std::int32_t kHdrRecordTotal = 37;
inline constexpr std::int32_t kHdrAutoIncCounter = 41;
inline constexpr std::int32_t kHdrFieldCount = 45;
inline constexpr std::int32_t kHdrFields = 49;
inline constexpr std::int32_t kFieldEntrySize = 43;
inline constexpr std::int32_t kFieldEntrySlots = 96;
inline constexpr std::int32_t kMaxFields = 95;
inline constexpr std::int32_t kHdrIndexCount = 4177;
inline constexpr std::int32_t kHdrIndexes = 4181;
inline constexpr std::int32_t kIndexEntrySize = 78;
inline constexpr std::int32_t kMaxIndexes = 8;
inline constexpr std::int32_t kMaxIndexFields = 8;
inline constexpr std::int32_t kIdxOptions = 33;
inline constexpr std::int32_t kIdxFieldIdx = 34;
inline constexpr std::int32_t kIdxTabOffset = 66;
inline constexpr std::int32_t kIdxHead = 70;
inline constexpr std::int32_t kMaxStringSize = 8192;

inline constexpr std::int32_t kItemsPerBlock = 1024;
inline constexpr std::int32_t kRecTabItemSize = 5;
inline constexpr std::int32_t kRecTabBlockSize = 4 + kItemsPerBlock * kRecTabItemSize;  // 5124
inline constexpr std::int32_t kIndexTabItemSize = 8;
inline constexpr std::int32_t kIndexTabBlockSize = 4 + kItemsPerBlock * kIndexTabItemSize;  // 8196

inline constexpr std::int32_t kBlobRefSize = 20;
inline constexpr std::int32_t kBlobAreaAlign = 64;

inline constexpr std::int64_t kMaxFileSize = 0x7FFFFFFF;

}  // namespace kvr

// Field type codes as stored in TFieldEntry.FieldType.
enum TFieldType : std::uint8_t {
    ftUnknown = 0,
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftFloat = 6,
    ftCurrency = 7,
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftAutoInc = 14,
    ftBlob = 15,
    ftMemo = 16,
    ftGraphic = 17,
    ftFmtMemo = 18,
    ftFixedChar = 23,
    ftLargeint = 25,
};

// Index options (TIndexEntry.Options bits).
using TTDIndexOptions = std::uint8_t;
inline constexpr TTDIndexOptions tiPrimary = 1;
inline constexpr TTDIndexOptions tiUnique = 2;
inline constexpr TTDIndexOptions tiDescending = 4;
inline constexpr TTDIndexOptions tiCaseInsensitive = 8;

// Bytes a field takes in a record's fixed part; -1 for a type the format does not know.
int FieldSlotSize(std::uint8_t fieldType, std::int32_t dataSize);
// Blob-like types keep a TBlobRef in the fixed part (codes 15..18).
bool IsBlobLikeType(std::uint8_t fieldType);
// The bytes reserved for a stored blob value of the given size.
inline std::int32_t BlobAreaSize(std::int32_t size) {
    return size - size % kvr::kBlobAreaAlign + kvr::kBlobAreaAlign;
}

bool SameName(std::string_view a, std::string_view b);

inline std::int32_t GetI32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(ReadLE32(p));
}
inline void PutI32(std::uint8_t* p, std::int32_t value) {
    PutLE32(p, static_cast<std::uint32_t>(value));
}
// Text of a char[n] field: up to the first NUL or the end of the array.
std::string GetText(const std::uint8_t* p, std::size_t size);
// Writes at most size - 1 characters and zero-fills the rest of the array.
void PutText(std::uint8_t* p, std::size_t size, std::string_view text);

struct TBlobRef {
    std::int32_t Offset = 0;
    std::int32_t Size = 0;
    std::int32_t AreaSize = 0;
    std::array<std::uint8_t, 8> Reserved{};

    static TBlobRef Parse(const std::uint8_t* p);
    void Store(std::uint8_t* p) const;
};

struct TFieldEntry {
    std::string FieldName;
    std::uint8_t FieldType = 0;
    std::int32_t DataSize = 0;
    std::uint8_t DataProcessMode = 0;
};

struct TIndexEntry {
    std::string IndexName;
    TTDIndexOptions Options = 0;
    std::array<std::int32_t, kvr::kMaxIndexFields> FieldIdx{};
    std::int32_t IndexTabOffset = 0;
    std::int32_t Head = 0;
};

// One table header, kept as its 4821 bytes so that rewriting it never disturbs reserved bytes.
class TTableHeader {
  public:
    std::array<std::uint8_t, kvr::kTableHeaderSize> Bytes{};

    std::string TableName() const { return GetText(Bytes.data(), kvr::kNameSize); }
    void SetTableName(std::string_view name) { PutText(Bytes.data(), kvr::kNameSize, name); }
    std::int32_t RecTabOffset() const { return GetI32(&Bytes[kvr::kHdrRecTabOffset]); }
    void SetRecTabOffset(std::int32_t v) { PutI32(&Bytes[kvr::kHdrRecTabOffset], v); }
    std::int32_t RecordTotal() const { return GetI32(&Bytes[kvr::kHdrRecordTotal]); }
    void SetRecordTotal(std::int32_t v) { PutI32(&Bytes[kvr::kHdrRecordTotal], v); }
    std::int32_t AutoIncCounter() const { return GetI32(&Bytes[kvr::kHdrAutoIncCounter]); }
    void SetAutoIncCounter(std::int32_t v) { PutI32(&Bytes[kvr::kHdrAutoIncCounter], v); }
    std::int32_t FieldCount() const { return GetI32(&Bytes[kvr::kHdrFieldCount]); }
    void SetFieldCount(std::int32_t v) { PutI32(&Bytes[kvr::kHdrFieldCount], v); }
    std::int32_t IndexCount() const { return GetI32(&Bytes[kvr::kHdrIndexCount]); }
    void SetIndexCount(std::int32_t v) { PutI32(&Bytes[kvr::kHdrIndexCount], v); }

    TFieldEntry Field(int k) const;
    void SetField(int k, const TFieldEntry& entry);
    TIndexEntry Index(int i) const;
    void SetIndex(int i, const TIndexEntry& entry);
    std::int32_t IndexHead(int i) const { return GetI32(&Bytes[IndexPos(i) + kvr::kIdxHead]); }
    void SetIndexHead(int i, std::int32_t v) { PutI32(&Bytes[IndexPos(i) + kvr::kIdxHead], v); }
    std::int32_t IndexTabOffset(int i) const {
        return GetI32(&Bytes[IndexPos(i) + kvr::kIdxTabOffset]);
    }
    void SetIndexTabOffset(int i, std::int32_t v) {
        PutI32(&Bytes[IndexPos(i) + kvr::kIdxTabOffset], v);
    }

    static constexpr std::int32_t FieldPos(int k) {
        return kvr::kHdrFields + k * kvr::kFieldEntrySize;
    }
    static constexpr std::int32_t IndexPos(int i) {
        return kvr::kHdrIndexes + i * kvr::kIndexEntrySize;
    }
};

}  // namespace kelvoro
