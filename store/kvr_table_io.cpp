/*
 * Keeps one table of a database file in memory in step with the file: definitions, record
 * positions, and lists of live records, where RecordLists[0] is in record number order and
 * RecordLists[i + 1] follows the keys of index i. Load builds all of it, and searches, reads and
 * changes then work on the lists and reach the file through the shared FileIO. Append, modify and
 * delete take the file lock, reload if the file changed, write in an order that a crash may
 * interrupt, and then update the lists. A write that throws sets needsReload_, so the next
 * operation loads afresh.
 */
#include "store/kvr_table_io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <locale>
#include <numeric>

#include "base/i18n.h"

namespace kelvoro {

namespace {

// Fixed parts are kept in memory up to this many bytes per table; beyond it keys are read from the
// file.
constexpr std::size_t kFixedCacheLimit = 64u << 20;
// How long a reader trusts what it saw of the file without looking again.
constexpr std::chrono::milliseconds kRevalidateAfter{10};

// The locale comes from the user's environment and is looked up once, so the order cannot change
// within a running process. Lists sorted by this order are later searched by halving, which needs
// the very same order. When the environment names an unknown locale the constructor throws, and
// the classic "C" locale takes its place.
const std::locale& CollationLocale() {
    static const std::locale loc = [] {
        try {
            return std::locale("");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    return loc;
}

// Decides which types CompareFieldValues orders by collation. Blob-like fields count as text, so
// they too follow the locale and can be matched by prefix.
bool IsTextType(std::uint8_t t) {
    return t == ftString || t == ftFixedChar || IsBlobLikeType(t);
}

// Copies the bytes instead of casting the pointer, because a field inside a record need not be
// aligned for T. A value shorter than T leaves the other bytes zero, so an empty key value loads
// as 0, and bytes beyond T are ignored.
template <class T>
T LoadAs(const std::uint8_t* p, std::size_t size) {
    T v{};
    std::memcpy(&v, p, std::min(sizeof(T), size));
    return v;
}

// Compares instead of subtracting, which could overflow for values far apart. A NaN is neither
// smaller nor greater than a number, so it yields 0.
template <class T>
int Sign(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

TKvrTableIO::TKvrTableIO(TKvrFileIO& fileIO, std::string tableName)
    : FileIO(fileIO), TableName(std::move(tableName)) {}

// Only the first Open loads; later ones share that state. The count rises after Load, so an Open
// that throws leaves it at 0 and needs no matching Close.
void TKvrTableIO::Open() {
    if (RefCount == 0) {
        TKvrLockGuard lock(FileIO);
        Load();
    }
    ++RefCount;
}

// Two calls of Open need two of Close before the state is dropped. A surplus Close returns early,
// so the count cannot go below zero.
void TKvrTableIO::Close() {
    if (RefCount <= 0) return;
    if (--RefCount == 0) Unload();
}

// RefCount is not touched, so callers that opened the table still have it open after the reload.
void TKvrTableIO::Refresh() {
    if (!Active()) return;
    TKvrLockGuard lock(FileIO);
    Unload();
    Load();
}

// The caller must hold the file lock, because Load may read structures that a writer is changing
// and may repair an index chain. List positions can shift here, so a caller that starts from a
// position must first turn it into a record number, as ModifyRecord and DeleteRecord do.
void TKvrTableIO::RefreshIfChanged() {
    if (needsReload_ || FileIO.ChangeGeneration() != loadedChangeGeneration_) {
        Unload();
        Load();
    }
}

// TableIdx becomes -1 so that CommitDeferred does not write totals for a table that is not loaded.
// RefCount and needsReload_ keep their values; a successful Load clears the latter.
void TKvrTableIO::Unload() {
    FieldDefs.clear();
    IndexDefs.clear();
    RecordLists.clear();
    RecTabItems.clear();
    RecTabBlockOffsets.clear();
    IndexTabBlockOffsets.clear();
    FieldOffsets.clear();
    fixedCache_.clear();
    cached_.clear();
    TableIdx = -1;
}

// The steps build on each other: the header gives the counts, the field definitions give
// RecordSize, that size is needed to check and fetch the records, and the index lists come last
// because rebuilding one reads keys from the records. Must run under the file lock.
void TKvrTableIO::Load() {
    FileIO.ReadTableDirectory();
    TableIdx = FileIO.FindTable(TableName);
    if (TableIdx < 0) throw EDatabaseError(FormatText(_("Table '%s' not found"), {TableName}));
    FileIO.ReadTableHeader(TableIdx, Header);

    const int fieldCount = Header.FieldCount();
    const int indexCount = Header.IndexCount();
    // These limits are checked before the counts drive any loop or allocation, so a damaged header
    // ends in an error and not in reads far outside the tables.
    if (fieldCount < 1 || fieldCount > kvr::kMaxFields || indexCount < 0 ||
        indexCount > kvr::kMaxIndexes || Header.RecordTotal() < 0 || Header.RecTabOffset() < 0)
        FileIO.Corrupt();

    // Offsets are running sums of the slot sizes. Slots of 4, 21 and 8 bytes give FieldOffsets 0,
    // 4 and 25 and a RecordSize of 33.
    RecordSize = 0;
    AutoIncFieldIdx = -1;
    for (int k = 0; k < fieldCount; ++k) {
        TFieldEntry e = Header.Field(k);
        int size = FieldSlotSize(e.FieldType, e.DataSize);
        if (size < 0)
            throw GeneralError("read the definition of field \"" + e.FieldName + "\" of table \"" +
                                   TableName + "\": unknown type or size",
                               FileIO.FileName);
        FieldDefs.push_back({e.FieldName, e.FieldType, e.DataSize, e.DataProcessMode});
        FieldOffsets.push_back(RecordSize);
        RecordSize += size;
        // With several AutoInc fields, the first one is tied to the table's counter when records
        // are appended.
        if (e.FieldType == ftAutoInc && AutoIncFieldIdx < 0) AutoIncFieldIdx = k;
    }
    for (int i = 0; i < indexCount; ++i) {
        TIndexEntry e = Header.Index(i);
        TKvrIndexDef def{e.IndexName, e.Options, {}};
        // The field list of an index ends at the first -1 or after kMaxIndexFields entries. A
        // field number outside the table, or an index without fields, counts as damage, since key
        // building indexes FieldDefs with these numbers unchecked.
        for (int j = 0; j < kvr::kMaxIndexFields && e.FieldIdx[j] != -1; ++j) {
            if (e.FieldIdx[j] < 0 || e.FieldIdx[j] >= fieldCount) FileIO.Corrupt();
            def.FieldIdx.push_back(e.FieldIdx[j]);
        }
        if (def.FieldIdx.empty()) FileIO.Corrupt();
        IndexDefs.push_back(std::move(def));
    }

    FileIO.ReadRecordTab(Header, RecTabItems, RecTabBlockOffsets);
    const std::int32_t total = Header.RecordTotal();
    RecordLists.assign(static_cast<std::size_t>(indexCount) + 1, {});
    TRecordList& physical = RecordLists[0];
    // Walking the numbers upwards leaves the physical list sorted by RecordNo, which the binary
    // search in FindPhysPos relies on. Deleted records keep their number and their entry in
    // RecTabItems but join no list.
    for (std::int32_t n = 0; n < total; ++n) {
        const TRecordTabItem& item = RecTabItems[static_cast<std::size_t>(n)];
        if (item.Deleted != 0) continue;
        // A record cannot lie in the fixed area at the start of the file, and its whole fixed part
        // must fit inside the file. Checking here means a bad offset is found at load and not
        // during a later read.
        if (item.DataOffset < kvr::kFixedAreaSize) FileIO.Corrupt();
        FileIO.CheckRange(item.DataOffset, RecordSize);
        physical.push_back({item.DataOffset, n});
    }

    // Deleted records count too, because the cache is addressed by record number. With a
    // RecordSize of 100, 671088 records need 67108800 bytes and fit under the limit of 67108864,
    // while one more record does not.
    cacheEnabled_ =
        static_cast<std::size_t>(RecordSize) * static_cast<std::size_t>(total) <= kFixedCacheLimit;
    if (cacheEnabled_) {
        // Opening a collection is followed by a walk over every record: fetch all fixed parts at
        // once.
        fixedCache_.assign(static_cast<std::size_t>(RecordSize) * static_cast<std::size_t>(total),
                           0);
        // Slots of deleted records stay marked 0 because they are not fetched below. FixedPart
        // reads such a slot from the file if it is ever asked for.
        cached_.assign(static_cast<std::size_t>(total), 0);
        std::vector<TKvrFileStream::TReadRequest> reads;
        reads.reserve(physical.size());
        for (const auto& item : physical)
            reads.push_back({item.DataOffset,
                             &fixedCache_[static_cast<std::size_t>(item.RecordNo) * RecordSize],
                             static_cast<std::size_t>(RecordSize)});
        if (RecordSize > 0) FileIO.Stream->ReadScattered(reads);
        for (const auto& item : physical) cached_[static_cast<std::size_t>(item.RecordNo)] = 1;
    }

    IndexTabBlockOffsets.assign(static_cast<std::size_t>(indexCount), {});
    // Runs after the cache is filled and RecordLists[0] is complete: the check of a chain compares
    // against that list, and a rebuild takes its keys through FixedPart.
    for (int i = 0; i < indexCount; ++i) BuildIndexList(i);

    // Taken after the index lists are built, because rebuilding a chain can itself write to the
    // file.
    loadedChangeGeneration_ = FileIO.ChangeGeneration();
    lastValidated_ = std::chrono::steady_clock::now();
    needsReload_ = false;
    // A changed number tells that the lists were replaced by a reload. Appending, changing or
    // deleting a record does not raise it.
    ++listGeneration_;
}

// Follows the chain from the head in the header through the Next numbers and collects the live
// records in that order. An empty table returns before the index blocks are read, so its list is
// empty and its head is not looked at.
void TKvrTableIO::BuildIndexList(int indexIdx) {
    TRecordList& list = RecordLists[static_cast<std::size_t>(indexIdx) + 1];
    list.clear();
    const std::int32_t total = Header.RecordTotal();
    if (total == 0) return;
    TIndexTabItems items;
    FileIO.ReadIndexTab(Header, indexIdx, IndexTabBlockOffsets[static_cast<std::size_t>(indexIdx)],
                        items);

    // The chain must hold every live record exactly once, within RecordTotal steps. A writer killed
    // in the middle of an append or a key change leaves it otherwise (never complete and out of
    // order: a moving record is unlinked before its new key is written); it is then rebuilt from
    // the keys.
    std::vector<bool> visited(static_cast<std::size_t>(total), false);
    bool broken = false;
    std::int32_t current = Header.IndexHead(indexIdx);
    for (std::int32_t steps = 0; current != -1; ++steps) {
        // The range test comes first because current then indexes visited. A number met twice
        // means a loop; a number at or beyond total can come from an append that linked its record
        // but never stored the new total.
        if (current < 0 || current >= total || visited[static_cast<std::size_t>(current)] ||
            steps >= total) {
            broken = true;
            break;
        }
        visited[static_cast<std::size_t>(current)] = true;
        const TRecordTabItem& rec = RecTabItems[static_cast<std::size_t>(current)];
        // Deleting a record does not unlink it, so deleted records are normal members of a chain.
        // They are stepped over and do not count as a break.
        if (rec.Deleted == 0) list.push_back({rec.DataOffset, current});
        current = items[static_cast<std::size_t>(current)].Next;
    }
    // The walk met no record twice, so an equal count proves that each live record is present. A
    // lower count means that a chain ended early or skips a record that was being moved.
    if (!broken && list.size() != RecordLists[0].size()) broken = true;
    if (broken) RebuildIndexChain(indexIdx, list);
}

// Sorts the live records by their stored keys and leaves the result in list. Deleted records drop
// out of the new chain, which BuildIndexList accepts.
void TKvrTableIO::RebuildIndexChain(int indexIdx, TRecordList& list) {
    list = RecordLists[0];
    // All keys are read once up front, so the sort does not fetch and decode the same record for
    // each comparison.
    std::vector<TKey> keys;
    keys.reserve(list.size());
    for (const auto& item : list) keys.push_back(KeyOfRecord(item.RecordNo, indexIdx));
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), 0);
    const auto& def = IndexDefs[static_cast<std::size_t>(indexIdx)];
    const bool ci = def.Options & tiCaseInsensitive;
    const bool desc = def.Options & tiDescending;
    // Fields are compared in index order until one differs, with the sign turned for a descending
    // index, which gives the same order as CompareKey. The stable sort leaves equal keys in record
    // number order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t j = 0; j < def.FieldIdx.size(); ++j) {
            auto type = FieldDefs[static_cast<std::size_t>(def.FieldIdx[j])].FieldType;
            const std::string& ka = keys[a][j];
            const std::string& kb = keys[b][j];
            int c = CompareFieldValues(reinterpret_cast<const std::uint8_t*>(ka.data()), ka.size(),
                                       reinterpret_cast<const std::uint8_t*>(kb.data()), kb.size(),
                                       false, ci, type);
            if (desc) c = -c;
            if (c != 0) return c < 0;
        }
        return false;
    });
    TRecordList sorted;
    sorted.reserve(list.size());
    for (std::size_t k : order) sorted.push_back(list[k]);
    list = std::move(sorted);

    // Without write access or the lock the repair stays in memory: this reader gets a correct
    // list, the file keeps its broken chain, and the next load rebuilds it again.
    if (!FileIO.Writable() || !FileIO.Locked()) return;
    for (std::size_t k = 0; k < list.size(); ++k) {
        std::int32_t next = k + 1 < list.size() ? list[k + 1].RecordNo : -1;
        std::uint8_t item[kvr::kIndexTabItemSize];
        PutI32(item, list[k].RecordNo);
        PutI32(item + 4, next);
        FileIO.WriteBytes(item, IndexTabItemPos(indexIdx, list[k].RecordNo), sizeof item);
    }
    FileIO.Barrier();  // the whole chain before the head that starts it
    WriteHead(indexIdx, list.empty() ? -1 : list.front().RecordNo);
}

// -------------------------------------------------------------------------------------------------
// Positions and values

bool TKvrTableIO::ShouldEncrypt(int fieldIdx) const {
    // A field with a DataProcessMode other than 0 is stored unencrypted even in an encrypted file.
    // Writing and reading both ask this method, so a change of the rule makes values already
    // stored unreadable.
    return FileIO.Encrypt() &&
           FieldDefs.at(static_cast<std::size_t>(fieldIdx)).DataProcessMode == 0;
}

bool TKvrTableIO::ShouldCompress(int fieldIdx) const {
    // Fixed-size fields are never compressed, since their slot in the record cannot shrink. As
    // with ShouldEncrypt, both directions depend on the same answer.
    const auto& def = FieldDefs.at(static_cast<std::size_t>(fieldIdx));
    return FileIO.CompressBlob() && IsBlobLikeType(def.FieldType) && def.DataProcessMode == 0;
}

// A block starts with four bytes that link to the next block, hence the 4 before the first item.
// Record number kItemsPerBlock is therefore item 0 of the second block. For a block not yet
// listed, at() throws.
std::int64_t TKvrTableIO::RecTabItemPos(std::int32_t recordNo) const {
    return std::int64_t{
               RecTabBlockOffsets.at(static_cast<std::size_t>(recordNo / kvr::kItemsPerBlock))} +
           4 + std::int64_t{kvr::kRecTabItemSize} * (recordNo % kvr::kItemsPerBlock);
}

// Same layout as the record tab, with one series of blocks per index. The item of record n sits at
// place n whatever its key is; the key order lives in the Next numbers alone.
std::int64_t TKvrTableIO::IndexTabItemPos(int indexIdx, std::int32_t recordNo) const {
    const auto& blocks = IndexTabBlockOffsets.at(static_cast<std::size_t>(indexIdx));
    return std::int64_t{blocks.at(static_cast<std::size_t>(recordNo / kvr::kItemsPerBlock))} + 4 +
           std::int64_t{kvr::kIndexTabItemSize} * (recordNo % kvr::kItemsPerBlock);
}

std::int64_t TKvrTableIO::HeaderPos() const {
    return FileIO.TableHeaderOffset(TableIdx);
}

// The file is written before the copy in memory, so a write that throws leaves Header as it was.
// The offset counts from the start of this table's header.
void TKvrTableIO::WriteHeaderField(std::int32_t offsetInHeader, std::int32_t value) {
    std::uint8_t bytes[4];
    PutI32(bytes, value);
    FileIO.WriteBytes(bytes, HeaderPos() + offsetInHeader, 4);
    PutI32(&Header.Bytes[static_cast<std::size_t>(offsetInHeader)], value);
}

void TKvrTableIO::WriteTotals() {
    // RecordTotal and AutoIncCounter lie side by side: one write, never one without the other.
    static_assert(kvr::kHdrAutoIncCounter == kvr::kHdrRecordTotal + 4);
    FileIO.WriteBytes(&Header.Bytes[kvr::kHdrRecordTotal], HeaderPos() + kvr::kHdrRecordTotal, 8);
}

// Writes the totals that AppendRecord held back inside a batch. Header already carries the latest
// values, so one write covers any number of appends. It sets no Barrier itself: the caller must
// make the appended data durable first. After a failed write the counts in memory cannot be relied
// on, so nothing is written.
void TKvrTableIO::CommitDeferred() {
    if (TableIdx >= 0 && !needsReload_) WriteTotals();
}

// The lists and Header already include the appends of the batch while the file's total does not.
// Forcing a reload brings memory back to what the file says.
void TKvrTableIO::AbandonDeferred() {
    needsReload_ = true;
}

void TKvrTableIO::WriteHead(int indexIdx, std::int32_t head) {
    WriteHeaderField(TTableHeader::IndexPos(indexIdx) + kvr::kIdxHead, head);
}

// An index item is the record's own number followed by the number of the next record, so Next
// starts at byte 4. It is read from the file because the lists in memory leave out deleted records
// that may still follow in the chain.
std::int32_t TKvrTableIO::ReadNext(int indexIdx, std::int32_t recordNo) {
    std::uint8_t item[kvr::kIndexTabItemSize];
    FileIO.ReadBytes(item, IndexTabItemPos(indexIdx, recordNo), sizeof item);
    return GetI32(item + 4);
}

void TKvrTableIO::WriteNext(int indexIdx, std::int32_t recordNo, std::int32_t next) {
    std::uint8_t bytes[4];
    PutI32(bytes, next);
    FileIO.WriteBytes(bytes, IndexTabItemPos(indexIdx, recordNo) + 4, 4);
}

// Returns the position in record order, or -1 for a record that is deleted or unknown. The binary
// search holds because Load adds records by rising number, an append adds the highest one, and a
// delete leaves the rest in order.
int TKvrTableIO::FindPhysPos(std::int32_t recordNo) const {
    const TRecordList& list = RecordLists.at(0);
    auto it = std::lower_bound(
        list.begin(), list.end(), recordNo,
        [](const TRecordListItem& item, std::int32_t n) { return item.RecordNo < n; });
    if (it == list.end() || it->RecordNo != recordNo) return -1;
    return static_cast<int>(it - list.begin());
}

// Returns the record's bytes as they are stored, still encrypted where that applies. The pointer
// leads into the cache or into scratch, so it lasts no longer than scratch and is invalid after a
// reload or an append, which can move the cache. Copy the bytes before changing them.
const std::uint8_t* TKvrTableIO::FixedPart(std::int32_t recordNo,
                                           std::vector<std::uint8_t>& scratch) {
    if (recordNo < 0 || static_cast<std::size_t>(recordNo) >= RecTabItems.size())
        throw GeneralError("read record " + std::to_string(recordNo) + " of " +
                               std::to_string(RecTabItems.size()) + " in table \"" + TableName +
                               "\"",
                           FileIO.FileName);
    if (cacheEnabled_ && cached_[static_cast<std::size_t>(recordNo)])
        return &fixedCache_[static_cast<std::size_t>(recordNo) * RecordSize];
    // Reached for a slot not yet filled, or when the table is too large to cache. In the first
    // case the bytes are kept for the next call; in the second each call reads the file.
    const std::int32_t dataOffset = RecTabItems[static_cast<std::size_t>(recordNo)].DataOffset;
    if (cacheEnabled_) {
        std::uint8_t* slot = &fixedCache_[static_cast<std::size_t>(recordNo) * RecordSize];
        FileIO.ReadBytes(slot, dataOffset, static_cast<std::size_t>(RecordSize));
        cached_[static_cast<std::size_t>(recordNo)] = 1;
        return slot;
    }
    scratch.resize(static_cast<std::size_t>(RecordSize));
    FileIO.ReadBytes(scratch.data(), dataOffset, scratch.size());
    return scratch.data();
}

// Gives the plain value as key code needs it: blobs come through ReadFieldValue, other fields from
// the fixed part with their full slot length. The field number is not checked here, so callers
// must pass one from an index definition or check it.
std::string TKvrTableIO::StoredValue(std::int32_t recordNo, int fieldIdx) {
    const auto& def = FieldDefs[static_cast<std::size_t>(fieldIdx)];
    if (IsBlobLikeType(def.FieldType)) {
        TMemoryStream value;
        ReadFieldValue(value, recordNo, fieldIdx);
        return std::string(reinterpret_cast<const char*>(value.Data()), value.Size());
    }
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* fixed = FixedPart(recordNo, scratch);
    const int size = FieldSlotSize(def.FieldType, def.DataSize);
    std::string value(
        reinterpret_cast<const char*>(fixed + FieldOffsets[static_cast<std::size_t>(fieldIdx)]),
        static_cast<std::size_t>(size));
    // Decoding in place works on the copy in value; the cached record keeps its stored form, as
    // later calls will decode it again.
    if (ShouldEncrypt(fieldIdx)) {
        auto* p = reinterpret_cast<std::uint8_t*>(value.data());
        FileIO.DecodeFixedValue(p, p, true, value.size());
    }
    return value;
}

// Goes to the file through the record's tab item and not through the cache. For a blob, size is
// that of the reference in the fixed part, not of the content.
void TKvrTableIO::ReadFieldValue(TMemoryStream& stream, std::int32_t recordNo, int fieldIdx) {
    if (recordNo < 0 || static_cast<std::size_t>(recordNo) >= RecTabItems.size() || fieldIdx < 0 ||
        static_cast<std::size_t>(fieldIdx) >= FieldDefs.size())
        throw GeneralError("read field " + std::to_string(fieldIdx) + " of record " +
                               std::to_string(recordNo) + " in table \"" + TableName + "\"",
                           FileIO.FileName);
    const auto& def = FieldDefs[static_cast<std::size_t>(fieldIdx)];
    const bool blob = IsBlobLikeType(def.FieldType);
    const int size = blob ? kvr::kBlobRefSize : FieldSlotSize(def.FieldType, def.DataSize);
    FileIO.ReadStoredValueAt(stream, RecTabItemPos(recordNo), ShouldCompress(fieldIdx),
                             ShouldEncrypt(fieldIdx), blob, static_cast<std::size_t>(size),
                             FieldOffsets[static_cast<std::size_t>(fieldIdx)]);
}

// -------------------------------------------------------------------------------------------------
// Keys

int TKvrTableIO::CompareFieldValues(const std::uint8_t* key, std::size_t keySize,
                                    const std::uint8_t* stored, std::size_t storedSize,
                                    bool partialCompare, bool caseInsensitive,
                                    std::uint8_t fieldType) const {
    // The result is negative when key sorts before stored. Both values must already be decrypted,
    // since the comparison looks at their meaning and not at their stored form.
    if (IsTextType(fieldType)) {
        std::string a = GetText(key, keySize);
        std::string b = GetText(stored, storedSize);
        // A partial match cuts the stored text to the length of the key: key "ab" against "abcde"
        // compares "ab" with "ab" and gives 0. Numbers and the other types ignore partialCompare.
        if (partialCompare && b.size() > a.size()) b.resize(a.size());
        const std::locale& loc = CollationLocale();
        if (caseInsensitive) {
            for (char& c : a) c = std::tolower(c, loc);
            for (char& c : b) c = std::tolower(c, loc);
        }
        int c = std::use_facet<std::collate<char>>(loc).compare(a.data(), a.data() + a.size(),
                                                                b.data(), b.data() + b.size());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    switch (fieldType) {
        case ftSmallint:
            return Sign(LoadAs<std::int16_t>(key, keySize),
                        LoadAs<std::int16_t>(stored, storedSize));
        case ftWord:
            return Sign(LoadAs<std::uint16_t>(key, keySize),
                        LoadAs<std::uint16_t>(stored, storedSize));
        case ftInteger:
        case ftAutoInc:
        case ftDate:
        case ftTime:
            return Sign(LoadAs<std::int32_t>(key, keySize),
                        LoadAs<std::int32_t>(stored, storedSize));
        case ftLargeint:
            return Sign(LoadAs<std::int64_t>(key, keySize),
                        LoadAs<std::int64_t>(stored, storedSize));
        case ftFloat:
        case ftCurrency:
        case ftDateTime:
            return Sign(LoadAs<double>(key, keySize), LoadAs<double>(stored, storedSize));
        case ftBoolean:
            return Sign(LoadAs<std::uint8_t>(key, keySize),
                        LoadAs<std::uint8_t>(stored, storedSize));
        default: {
            // Other types compare byte by byte over the shared length. If that part is equal the
            // shorter value comes first, so the bytes 1 2 sort before 1 2 0.
            int c = std::memcmp(key, stored, std::min(keySize, storedSize));
            if (c == 0) return Sign(keySize, storedSize);
            return c < 0 ? -1 : 1;
        }
    }
}

TKvrTableIO::TKey TKvrTableIO::KeyFromBuffers(TFieldBuffers& buffers, int indexIdx,
                                              int fieldCount) {
    const auto& def = IndexDefs.at(static_cast<std::size_t>(indexIdx));
    // A fieldCount of 0, or one not below the number of index fields, uses the whole key. For an
    // index on three fields a fieldCount of 2 builds a key of two values, and CompareKey then
    // treats all records that agree in those two as equal.
    std::size_t n = def.FieldIdx.size();
    if (fieldCount > 0 && static_cast<std::size_t>(fieldCount) < n)
        n = static_cast<std::size_t>(fieldCount);
    TKey key;
    for (std::size_t j = 0; j < n; ++j) {
        const int f = def.FieldIdx[j];
        if (f >= buffers.Count())
            throw GeneralError("build a key of table \"" + TableName + "\" from field " +
                                   std::to_string(f) + " of " + std::to_string(buffers.Count()),
                               FileIO.FileName);
        TFieldBufferItem& item = buffers.Items(f);
        if (IsBlobLike(item)) {
            if (item.Blob) {
                const TMemoryStream& s = item.Blob->Content();
                key.emplace_back(reinterpret_cast<const char*>(s.Data()), s.Size());
            } else {
                key.emplace_back();
            }
        } else {
            // A field without a buffer gives an empty value, which later compares as empty text or
            // as the number 0.
            key.emplace_back(reinterpret_cast<const char*>(item.Buffer),
                             item.Buffer ? static_cast<std::size_t>(item.FieldSize) : 0);
        }
    }
    return key;
}

// The counterpart of KeyFromBuffers for a record already stored. It always builds the full key.
TKvrTableIO::TKey TKvrTableIO::KeyOfRecord(std::int32_t recordNo, int indexIdx) {
    TKey key;
    for (std::int32_t f : IndexDefs.at(static_cast<std::size_t>(indexIdx)).FieldIdx)
        key.push_back(StoredValue(recordNo, f));
    return key;
}

// The result is the place of the key relative to the record in the order of the index: below 0
// before it, above 0 after it. Just the fields present in key are compared, so a shorter key
// matches as a prefix.
int TKvrTableIO::CompareKey(const TKey& key, std::int32_t recordNo, int indexIdx,
                            bool partialCompare) {
    const auto& def = IndexDefs[static_cast<std::size_t>(indexIdx)];
    const bool ci = def.Options & tiCaseInsensitive;
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* fixed = nullptr;
    int result = 0;
    for (std::size_t j = 0; j < key.size() && result == 0; ++j) {
        const int f = def.FieldIdx[j];
        const auto& fd = FieldDefs[static_cast<std::size_t>(f)];
        const auto* k = reinterpret_cast<const std::uint8_t*>(key[j].data());
        // Blobs lie outside the fixed part and encrypted fields must be decoded, so both need a
        // copy. Plain fields are compared directly where they lie.
        if (IsBlobLikeType(fd.FieldType) || ShouldEncrypt(f)) {
            std::string stored = StoredValue(recordNo, f);
            result = CompareFieldValues(k, key[j].size(),
                                        reinterpret_cast<const std::uint8_t*>(stored.data()),
                                        stored.size(), partialCompare, ci, fd.FieldType);
        } else {
            // The fixed part is fetched once, on the first field that needs it. scratch is
            // declared outside the loop because fixed may point into it for the remaining fields.
            if (!fixed) fixed = FixedPart(recordNo, scratch);
            result = CompareFieldValues(
                k, key[j].size(), fixed + FieldOffsets[static_cast<std::size_t>(f)],
                static_cast<std::size_t>(FieldSlotSize(fd.FieldType, fd.DataSize)), partialCompare,
                ci, fd.FieldType);
        }
    }
    // Turning the final sign is enough, as descending applies to the whole index. With key 5 and
    // stored 9 the fields give -1, and a descending index returns 1: the key belongs after the
    // record.
    return (def.Options & tiDescending) ? -result : result;
}

// Returns a match, or the last entry looked at, with result telling which side of it the key
// belongs on. In 10, 20, 30 the key 25 looks at 20, then at 30, and returns 2 with result -1, so
// it belongs at place 2. An empty list gives -1 with result -2.
int TKvrTableIO::SearchList(const TKey& key, const TRecordList& list, bool partial, int& result,
                            int indexIdx, std::int32_t) {
    result = -2;
    int lo = 0;
    int hi = static_cast<int>(list.size()) - 1;
    int mid = -1;
    while (lo <= hi) {
        mid = lo + (hi - lo) / 2;
        int c = CompareKey(key, list[static_cast<std::size_t>(mid)].RecordNo, indexIdx, partial);
        if (c == 0) {
            result = 0;
            return mid;
        }
        if (c < 0) {
            result = -1;
            hi = mid - 1;
        } else {
            result = 1;
            lo = mid + 1;
        }
    }
    return mid;
}

int TKvrTableIO::SearchKey(TFieldBuffers& buffers, const TRecordList& list, bool partialCompare,
                           int fieldCount, int& result, int indexIdx) {
    TKey key = KeyFromBuffers(buffers, indexIdx, fieldCount);
    return SearchList(key, list, partialCompare, result, indexIdx);
}

int TKvrTableIO::SearchKeyBound(TFieldBuffers& buffers, const TRecordList& list,
                                bool partialCompare, int fieldCount, int& result, bool first,
                                int indexIdx) {
    // Finds the first or last of several equal keys by going on after a match. In 3, 5, 5, 5, 8
    // the key 5 matches at 2; with first set the search continues left through 0 and ends at 1,
    // otherwise it continues right through 3 and 4 and ends at 3.
    TKey key = KeyFromBuffers(buffers, indexIdx, fieldCount);
    result = -2;
    int lo = 0;
    int hi = static_cast<int>(list.size()) - 1;
    int mid = -1;
    int found = -1;
    int lastResult = -2;
    while (lo <= hi) {
        mid = lo + (hi - lo) / 2;
        int c =
            CompareKey(key, list[static_cast<std::size_t>(mid)].RecordNo, indexIdx, partialCompare);
        if (c == 0) {
            found = mid;
            if (first)
                hi = mid - 1;
            else
                lo = mid + 1;
        } else if (c < 0) {
            lastResult = -1;
            hi = mid - 1;
        } else {
            lastResult = 1;
            lo = mid + 1;
        }
    }
    if (found >= 0) {
        result = 0;
        return found;
    }
    // Without a match the outcome reads like that of SearchList: the last entry looked at and the
    // side of it on which the key belongs.
    result = lastResult;
    return mid;
}

// Turns the search outcome into the place at which to insert so that the list stays sorted. A new
// record with an existing key goes behind the match that was found, which need not be the last of
// the equal ones. An empty list gives 0.
int TKvrTableIO::FindInsertPos(TFieldBuffers& buffers, int indexIdx) {
    int result = 0;
    int mid = SearchKey(buffers, RecordLists.at(static_cast<std::size_t>(indexIdx) + 1), false, 0,
                        result, indexIdx);
    if (result == 0 || result == 1) return mid + 1;
    if (result == -1) return mid;
    return 0;
}

// Returns the first index marked primary, or -1 when the table has none.
int TKvrTableIO::PrimaryIndexIdx() const {
    for (std::size_t i = 0; i < IndexDefs.size(); ++i)
        if (IndexDefs[i].Options & tiPrimary) return static_cast<int>(i);
    return -1;
}

std::string TKvrTableIO::KeyText(TFieldBuffers& buffers, int indexIdx) {
    std::string text;
    for (std::int32_t f : IndexDefs[static_cast<std::size_t>(indexIdx)].FieldIdx) {
        if (!text.empty()) text += ",";
        text += ValueText(buffers.Items(f));
    }
    return text;
}

// Relies on the lists being current, so the lock and RefreshIfChanged must come first. Throws
// EDatabaseError, which AppendRecord catches while it looks for a free AutoInc number.
void TKvrTableIO::CheckUniqueForAppend(TFieldBuffers& buffers) {
    for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
        if (!(IndexDefs[i].Options & (tiPrimary | tiUnique))) continue;
        int result = 0;
        SearchKey(buffers, RecordLists[i + 1], false, 0, result, static_cast<int>(i));
        if (result == 0)
            throw EDatabaseError(FormatText(_("Invalid unique field value '%s'"),
                                            {KeyText(buffers, static_cast<int>(i))}));
    }
}

void TKvrTableIO::CheckUniqueForModify(TFieldBuffers& buffers, int physPos) {
    for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
        if (!(IndexDefs[i].Options & (tiPrimary | tiUnique))) continue;
        int result = 0;
        const TRecordList& list = RecordLists[i + 1];
        int mid = SearchKey(buffers, list, false, 0, result, static_cast<int>(i));
        // Finding the record that is being changed is no conflict, as its key may simply be
        // unchanged. The comparison goes through physical positions, because mid is a place in the
        // index list.
        if (result == 0 && FindPhysPos(list[static_cast<std::size_t>(mid)].RecordNo) != physPos)
            throw EDatabaseError(FormatText(_("Invalid unique field value '%s'"),
                                            {KeyText(buffers, static_cast<int>(i))}));
    }
}

// An index of -1 stands for record order, hence the + 1 on the list number. Returns -1 for a
// position outside the source list or a record absent from the target.
int TKvrTableIO::TranslatePosition(int fromIndex, int pos, int toIndex) const {
    const TRecordList& from = RecordLists.at(static_cast<std::size_t>(fromIndex + 1));
    if (pos < 0 || static_cast<std::size_t>(pos) >= from.size()) return -1;
    if (fromIndex == toIndex) return pos;
    const std::int32_t recordNo = from[static_cast<std::size_t>(pos)].RecordNo;
    if (toIndex < 0) return FindPhysPos(recordNo);
    const TRecordList& to = RecordLists.at(static_cast<std::size_t>(toIndex + 1));
    // The target is sorted by key and not by record number, so finding a number takes a walk
    // through the list.
    for (std::size_t k = 0; k < to.size(); ++k)
        if (to[k].RecordNo == recordNo) return static_cast<int>(k);
    return -1;
}

int TKvrTableIO::PhysicalPosOf(const TRecordList& list, int pos) const {
    if (pos < 0 || static_cast<std::size_t>(pos) >= list.size()) return -1;
    return FindPhysPos(list[static_cast<std::size_t>(pos)].RecordNo);
}

// Like TranslatePosition, but for a target list that the caller supplies.
int TKvrTableIO::ListPosOf(int indexIdx, int pos, const TRecordList& list) const {
    const TRecordList& from = RecordLists.at(static_cast<std::size_t>(indexIdx + 1));
    if (pos < 0 || static_cast<std::size_t>(pos) >= from.size()) return -1;
    const std::int32_t recordNo = from[static_cast<std::size_t>(pos)].RecordNo;
    for (std::size_t k = 0; k < list.size(); ++k)
        if (list[k].RecordNo == recordNo) return static_cast<int>(k);
    return -1;
}

// -------------------------------------------------------------------------------------------------
// Record operations

void TKvrTableIO::EncodeFixedPart(TFieldBuffers& buffers, std::vector<std::uint8_t>& fixed,
                                  bool forAppend) {
    // Blob slots are skipped because the callers fill in the references once they know where the
    // blob areas go. For a change, fixed must arrive holding the current record: the slots of
    // inactive fields are left as they are.
    for (std::size_t k = 0; k < FieldDefs.size(); ++k) {
        const auto& def = FieldDefs[k];
        if (IsBlobLikeType(def.FieldType)) continue;
        TFieldBufferItem& item = buffers.Items(static_cast<int>(k));
        if (!forAppend && !item.Active) continue;
        // A changed AutoInc value is left to ModifyRecord, where 0 means that the record keeps its
        // number; clearing the slot here would lose it.
        if (!forAppend && def.FieldType == ftAutoInc) continue;
        const std::size_t slot =
            static_cast<std::size_t>(FieldSlotSize(def.FieldType, def.DataSize));
        std::uint8_t* dest = &fixed[static_cast<std::size_t>(FieldOffsets[k])];
        // The slot is cleared first, so a field without a buffer becomes zeros and a short value
        // leaves nothing of the old one behind it.
        std::memset(dest, 0, slot);
        if (!item.Buffer) continue;
        const std::size_t have =
            std::min(slot, static_cast<std::size_t>(std::max(item.FieldSize, 0)));
        if (def.FieldType == ftString || def.FieldType == ftFixedChar) {
            // The text ends with a NUL after at most DataSize characters; the rest of the slot is
            // zero.
            std::size_t len = 0;
            // With a DataSize of 5 and have at 6, a buffer of "ab", NUL, "xyz" gives len 2, and
            // the last four bytes are cleared. This changes the caller's buffer; without it the
            // remains of an earlier, longer text would be stored with the record.
            const std::size_t limit = std::min(have, static_cast<std::size_t>(def.DataSize));
            while (len < limit && item.Buffer[len] != 0) ++len;
            std::memset(item.Buffer + len, 0, have - len);
        }
        FileIO.EncodeFixedValue(item.Buffer, dest, ShouldEncrypt(static_cast<int>(k)), have);
    }
}

// The CrcCheck write verification: read the stored bytes back and write them again until they
// match, at most three more times.
void TKvrTableIO::VerifyWritten(std::int64_t position, const std::uint8_t* bytes,
                                std::size_t count) {
    std::vector<std::uint8_t> back(count);
    for (int attempt = 0;; ++attempt) {
        if (count > 0) FileIO.ReadBytes(back.data(), position, count);
        if (count == 0 || std::memcmp(back.data(), bytes, count) == 0) return;
        if (attempt == 3)
            throw GeneralError("write " + std::to_string(count) + " bytes at " +
                                   std::to_string(position) +
                                   ": they read back different three times",
                               FileIO.FileName);
        FileIO.WriteBytes(bytes, position, count);
    }
}

// Checks and lays out everything before the first write, so an append that is refused leaves the
// file and the lists unchanged. The record becomes part of the table when the new total is stored;
// until then a load does not count it.
void TKvrTableIO::AppendRecord(TFieldBuffers& buffers, bool flushAfter,
                               const TAppendNotify& appendNotify) {
    TKvrLockGuard lock(FileIO);
    // Must precede the uniqueness check and the choice of record number, since another process may
    // have added records after this table was loaded.
    RefreshIfChanged();
    if (buffers.Count() < static_cast<int>(FieldDefs.size()))
        throw GeneralError("append a record of " + std::to_string(buffers.Count()) +
                               " fields to table \"" + TableName + "\" of " +
                               std::to_string(FieldDefs.size()),
                           FileIO.FileName);
    CheckUniqueForAppend(buffers);

    std::int32_t counter = Header.AutoIncCounter();
    if (AutoIncFieldIdx >= 0) {
        TFieldBufferItem& item = buffers.Items(AutoIncFieldIdx);
        if (!item.Buffer || item.FieldSize < 4)
            throw GeneralError(
                "append a record to table \"" + TableName + "\": its AutoInc field has no value",
                FileIO.FileName);
        std::int32_t v = GetI32(item.Buffer);
        // A value of 0 asks for the next number. It is put into the caller's buffer, which also
        // lets the caller see which number the record received.
        if (v == 0) {
            if (counter == std::numeric_limits<std::int32_t>::max())
                throw GeneralError("append a record to table \"" + TableName +
                                       "\": the AutoInc counter is at its largest",
                                   FileIO.FileName);
            PutI32(item.Buffer, ++counter);
            // Only a damaged counter can hand out a taken value: move on to the next free one
            // rather than store a twin.
            for (std::size_t tries = 0;; ++tries) {
                try {
                    CheckUniqueForAppend(buffers);
                    break;
                } catch (const EDatabaseError&) {
                    // Among n live records at most n numbers are taken, so with 3 records a fourth
                    // try must find a free one unless something else is wrong. The buffer goes
                    // back to 0 before the error is passed on, so that another attempt again asks
                    // for a number.
                    if (tries > RecordLists[0].size() ||
                        counter == std::numeric_limits<std::int32_t>::max()) {
                        PutI32(item.Buffer, 0);
                        throw;
                    }
                    PutI32(item.Buffer, ++counter);
                }
            }
        } else if (v > counter) {
            // A number chosen by the caller moves the counter up with it, so that later automatic
            // numbers do not run into it. A lower one leaves the counter alone.
            counter = v;
        }
    }
    const std::int32_t n = Header.RecordTotal();
    if (n == std::numeric_limits<std::int32_t>::max())
        throw GeneralError(
            "append a record to table \"" + TableName + "\": it holds the most records a table can",
            FileIO.FileName);
    // Record numbers are dense and include deleted records, so a multiple of kItemsPerBlock, 0
    // among them, means that the existing blocks are full and each tab needs another.
    const bool newBlock = n % kvr::kItemsPerBlock == 0;
    if (!newBlock) {
        // The new items go into the last blocks: they must still lie whole inside the file, or the
        // new record would be placed where those items go.
        FileIO.CheckRange(RecTabBlockOffsets.at(RecTabBlockOffsets.size() - 1),
                          kvr::kRecTabBlockSize);
        for (const auto& blocks : IndexTabBlockOffsets)
            FileIO.CheckRange(blocks.at(blocks.size() - 1), kvr::kIndexTabBlockSize);
    }
    const std::int64_t start = FileIO.FileSize();

    // Lay out everything new at the end of the file: [record tab block] fixed part, blob areas,
    // [one index tab block per index].
    std::int64_t pos = start;
    // Without a new block, a start of 1000 and a RecordSize of 50 place the fixed part at 1000 and
    // the first blob at 1050. With one, both move up by kRecTabBlockSize.
    const std::int64_t recBlock = newBlock ? pos : -1;
    if (newBlock) pos += kvr::kRecTabBlockSize;
    const std::int64_t dataOffset = pos;
    pos += RecordSize;
    std::vector<std::uint8_t> fixed(static_cast<std::size_t>(RecordSize), 0);
    EncodeFixedPart(buffers, fixed, true);
    struct TArea {
        std::int64_t Offset;
        TMemoryStream Bytes;
    };
    std::vector<TArea> areas;
    for (std::size_t k = 0; k < FieldDefs.size(); ++k) {
        if (!IsBlobLikeType(FieldDefs[k].FieldType)) continue;
        TFieldBufferItem& item = buffers.Items(static_cast<int>(k));
        TMemoryStream plain = item.Blob ? item.Blob->Content() : TMemoryStream();
        TArea area{pos, {}};
        FileIO.EncodeBlob(plain, area.Bytes, ShouldCompress(static_cast<int>(k)),
                          ShouldEncrypt(static_cast<int>(k)));
        // Checked before the size is narrowed to 32 bits for the reference, where a larger one
        // would turn into a wrong number.
        if (area.Bytes.Size() > static_cast<std::size_t>(kvr::kMaxFileSize))
            throw GeneralError("append a blob of " + std::to_string(area.Bytes.Size()) +
                                   " bytes to table \"" + TableName +
                                   "\" (beyond the largest file)",
                               FileIO.FileName);
        TBlobRef ref;
        // pos can pass the limit when earlier blobs are large. Capping it keeps the cast in range,
        // and the capped offset never reaches the file, because the check on the final pos below
        // then refuses the append.
        ref.Offset = static_cast<std::int32_t>(std::min<std::int64_t>(pos, kvr::kMaxFileSize));
        ref.Size = static_cast<std::int32_t>(area.Bytes.Size());
        ref.AreaSize = BlobAreaSize(ref.Size);
        ref.Store(&fixed[static_cast<std::size_t>(FieldOffsets[k])]);
        pos += ref.AreaSize;
        areas.push_back(std::move(area));
    }
    std::vector<std::int64_t> indexBlocks;
    if (newBlock) {
        for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
            indexBlocks.push_back(pos);
            pos += kvr::kIndexTabBlockSize;
        }
    }
    if (pos > kvr::kMaxFileSize)
        throw GeneralError(
            "append a record to table \"" + TableName + "\" (beyond the largest file)",
            FileIO.FileName);

    // Where the record joins each index chain.
    std::vector<int> insertPos(IndexDefs.size());
    std::vector<std::int32_t> nextOf(IndexDefs.size(), -1);
    for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
        int p = FindInsertPos(buffers, static_cast<int>(i));
        insertPos[i] = p;
        // The successor is taken from the chain in the file and not from the list, because a
        // deleted record may follow there. If A points to the deleted X and X to C, a record
        // placed after A gets X as its successor and the rest of the chain stays reachable.
        if (n == 0)
            nextOf[i] = -1;
        else if (p == 0)
            nextOf[i] = Header.IndexHead(static_cast<int>(i));
        else
            nextOf[i] = ReadNext(static_cast<int>(i),
                                 RecordLists[i + 1][static_cast<std::size_t>(p - 1)].RecordNo);
    }

    // tail holds everything from start to the new end of the file, zero where nothing is copied
    // in, which covers the unused room of blob areas and new blocks. The helper takes file
    // offsets, so the code below uses the same numbers as the layout above.
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(pos - start), 0);
    auto at = [&](std::int64_t offset) { return &tail[static_cast<std::size_t>(offset - start)]; };
    // This is item 0 of the new block, behind its four link bytes. Its deletion mark stays zero,
    // so the record starts out live.
    if (newBlock) PutI32(at(recBlock) + 4, static_cast<std::int32_t>(dataOffset));
    std::memcpy(at(dataOffset), fixed.data(), fixed.size());
    for (const auto& area : areas)
        if (area.Bytes.Size() > 0)
            std::memcpy(at(area.Offset), area.Bytes.Data(), area.Bytes.Size());
    for (std::size_t i = 0; i < indexBlocks.size(); ++i) {
        // Again item 0 behind the link: the record's own number at 4 and its successor at 8.
        PutI32(at(indexBlocks[i]) + 4, n);
        PutI32(at(indexBlocks[i]) + 8, nextOf[i]);
    }

    try {
        // 1. Data: nothing refers to it yet.
        FileIO.WriteBytes(tail.data(), start, tail.size());
        if (FileIO.CrcCheck()) {
            for (const auto& area : areas)
                VerifyWritten(area.Offset, area.Bytes.Data(), area.Bytes.Size());
        }
        // 2. Links to new blocks, or the items in the existing last blocks.
        if (newBlock) {
            std::uint8_t link[4];
            PutI32(link, static_cast<std::int32_t>(recBlock));
            // The first block of a table is named by the header, a later one by the link bytes at
            // the start of the block before it.
            if (n == 0)
                WriteHeaderField(kvr::kHdrRecTabOffset, static_cast<std::int32_t>(recBlock));
            else
                FileIO.WriteBytes(link, RecTabBlockOffsets.back(), 4);
            for (std::size_t i = 0; i < indexBlocks.size(); ++i) {
                PutI32(link, static_cast<std::int32_t>(indexBlocks[i]));
                if (n == 0)
                    WriteHeaderField(
                        TTableHeader::IndexPos(static_cast<int>(i)) + kvr::kIdxTabOffset,
                        static_cast<std::int32_t>(indexBlocks[i]));
                else
                    FileIO.WriteBytes(link, IndexTabBlockOffsets[i].back(), 4);
            }
            // The new blocks are listed before the next step, because item positions for record n
            // can be computed only once its block is known.
            RecTabBlockOffsets.push_back(static_cast<std::int32_t>(recBlock));
            for (std::size_t i = 0; i < indexBlocks.size(); ++i)
                IndexTabBlockOffsets[i].push_back(static_cast<std::int32_t>(indexBlocks[i]));
        } else {
            // One buffer serves both kinds of item, so kRecTabItemSize must not exceed
            // kIndexTabItemSize. The zero bytes after the offset store the record as not deleted.
            std::uint8_t item[kvr::kIndexTabItemSize] = {};
            PutI32(item, static_cast<std::int32_t>(dataOffset));
            FileIO.WriteBytes(item, RecTabItemPos(n), kvr::kRecTabItemSize);
            for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
                PutI32(item, n);
                PutI32(item + 4, nextOf[i]);
                FileIO.WriteBytes(item, IndexTabItemPos(static_cast<int>(i), n), sizeof item);
            }
        }
        // 3. Chain links.
        if (n > 0) {
            // Linking comes after the record's own items are written, as the chain would otherwise
            // lead to an item without a successor. If the process dies before the total is stored,
            // with 7 records the chain leads to number 7, which BuildIndexList finds out of range
            // and repairs by a rebuild.
            for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
                if (insertPos[i] == 0)
                    WriteHead(static_cast<int>(i), n);
                else
                    WriteNext(
                        static_cast<int>(i),
                        RecordLists[i + 1][static_cast<std::size_t>(insertPos[i] - 1)].RecordNo, n);
            }
        }
        // 4. The record total and the counter, in one write once everything above is durable:
        // the commit. Inside a batch it waits for the batch's end.
        Header.SetRecordTotal(n + 1);
        if (AutoIncFieldIdx >= 0) Header.SetAutoIncCounter(counter);
        if (FileIO.InBatch()) {
            FileIO.DeferCommit(*this);
        } else {
            FileIO.Barrier();
            WriteTotals();
            FileIO.Commit();
        }
    } catch (...) {
        // Header and the block lists may already be ahead of the file, so they must not be used
        // again. The next operation that refreshes reads them anew.
        needsReload_ = true;
        throw;
    }

    RecTabItems.push_back({static_cast<std::int32_t>(dataOffset), 0});
    // The new record goes to the end of the cache, which puts it at recordNo * RecordSize as
    // FixedPart expects. When the limit would be passed the whole cache is given up, and records
    // are read from the file from then on.
    if (cacheEnabled_ && fixedCache_.size() + fixed.size() <= kFixedCacheLimit) {
        fixedCache_.insert(fixedCache_.end(), fixed.begin(), fixed.end());
        cached_.push_back(1);
    } else if (cacheEnabled_) {
        cacheEnabled_ = false;
        fixedCache_.clear();
        cached_.clear();
    }
    const TRecordListItem item{static_cast<std::int32_t>(dataOffset), n};
    RecordLists[0].push_back(item);
    // The physical list already contains the record at this call, while each index list is
    // reported before the record is inserted, with the place it is about to take.
    if (appendNotify) appendNotify(-1, -1, item);
    for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
        if (appendNotify) appendNotify(static_cast<int>(i), insertPos[i], item);
        auto& list = RecordLists[i + 1];
        list.insert(list.begin() + insertPos[i], item);
    }
    if (flushAfter) FileIO.Flush();
}

// The record keeps its number and its place in the file; the fixed part is overwritten there. New
// blob contents go to the end of the file, and the record is relinked in those indexes where its
// key no longer fits its neighbours.
void TKvrTableIO::ModifyRecord(TFieldBuffers& buffers, int physPos, const TMoveNotify& moveNotify,
                               bool flushAfter) {
    TKvrLockGuard lock(FileIO);
    if (physPos < 0 || static_cast<std::size_t>(physPos) >= RecordLists.at(0).size())
        throw EDatabaseError(_("Enregistrement non trouvé"));
    // The position is turned into a record number before the refresh, because a reload can shift
    // positions when another process deleted records. Afterwards the number is looked up again,
    // and a record that has vanished is reported as not found.
    const std::int32_t recordNo = RecordLists[0][static_cast<std::size_t>(physPos)].RecordNo;
    RefreshIfChanged();
    physPos = FindPhysPos(recordNo);
    if (physPos < 0) throw EDatabaseError(_("Enregistrement non trouvé"));
    if (buffers.Count() < static_cast<int>(FieldDefs.size()))
        throw GeneralError("change a record of table \"" + TableName + "\" with " +
                               std::to_string(buffers.Count()) + " fields of " +
                               std::to_string(FieldDefs.size()),
                           FileIO.FileName);
    CheckUniqueForModify(buffers, physPos);

    const std::int32_t dataOffset = RecordLists[0][static_cast<std::size_t>(physPos)].DataOffset;
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* current = FixedPart(recordNo, scratch);
    // A copy, so that the cache keeps the old values until the file has been written. The old
    // bytes also supply the fields that the caller did not mark active.
    std::vector<std::uint8_t> fixed(current, current + RecordSize);
    EncodeFixedPart(buffers, fixed, false);

    std::int32_t counter = Header.AutoIncCounter();
    bool counterChanged = false;
    const std::int64_t start = FileIO.FileSize();
    std::int64_t pos = start;
    std::vector<std::uint8_t> tail;
    for (std::size_t k = 0; k < FieldDefs.size(); ++k) {
        TFieldBufferItem& item = buffers.Items(static_cast<int>(k));
        if (!item.Active) continue;
        std::uint8_t* slot = &fixed[static_cast<std::size_t>(FieldOffsets[k])];
        if (IsBlobLikeType(FieldDefs[k].FieldType)) {
            TMemoryStream plain = item.Blob ? item.Blob->Content() : TMemoryStream();
            TMemoryStream encoded;
            FileIO.EncodeBlob(plain, encoded, ShouldCompress(static_cast<int>(k)),
                              ShouldEncrypt(static_cast<int>(k)));
            // A new value always goes to a fresh area at the end of the file, so that a crash while
            // it is written leaves the old value whole; the old area becomes dead space.
            TBlobRef ref = TBlobRef::Parse(slot);
            ref.Size = static_cast<std::int32_t>(encoded.Size());
            ref.AreaSize = BlobAreaSize(ref.Size);
            if (pos + ref.AreaSize > kvr::kMaxFileSize)
                throw GeneralError("write a blob of " + std::to_string(ref.Size) +
                                       " bytes to table \"" + TableName +
                                       "\" (beyond the largest file)",
                                   FileIO.FileName);
            ref.Offset = static_cast<std::int32_t>(pos);
            ref.Store(slot);
            tail.resize(tail.size() + static_cast<std::size_t>(ref.AreaSize), 0);
            if (encoded.Size() > 0)
                std::memcpy(&tail[static_cast<std::size_t>(pos - start)], encoded.Data(),
                            encoded.Size());
            pos += ref.AreaSize;
        } else if (FieldDefs[k].FieldType == ftAutoInc) {
            // A missing or zero number leaves the record with the one it has. A number above the
            // counter raises the counter too, as in an append.
            if (!item.Buffer || item.FieldSize < 4) continue;
            std::int32_t v = GetI32(item.Buffer);
            if (v == 0) continue;
            PutI32(slot, v);
            if (v > counter) {
                counter = v;
                counterChanged = true;
            }
        }
    }

    // Where the record goes in each index, from its new values.
    struct TMove {
        int Index, Old, Insert, NewPos;
    };
    std::vector<TMove> moves;
    for (std::size_t i = 0; i < IndexDefs.size(); ++i) {
        const int idx = static_cast<int>(i);
        const TRecordList& list = RecordLists[i + 1];
        int old = -1;
        for (std::size_t k = 0; k < list.size() && old < 0; ++k)
            if (list[k].RecordNo == recordNo) old = static_cast<int>(k);
        if (old < 0) continue;
        // The key must come from the new values, but the file and the cache still hold the old
        // ones. Fixed fields are therefore taken from the new image in fixed and decoded if
        // needed, and blobs from the buffer when active, otherwise from the file.
        TKey key;
        for (std::int32_t f : IndexDefs[i].FieldIdx) {
            const auto& fd = FieldDefs[static_cast<std::size_t>(f)];
            TFieldBufferItem& item = buffers.Items(f);
            if (IsBlobLikeType(fd.FieldType)) {
                if (item.Active && item.Blob) {
                    const TMemoryStream& v = item.Blob->Content();
                    key.emplace_back(reinterpret_cast<const char*>(v.Data()), v.Size());
                } else {
                    key.push_back(StoredValue(recordNo, f));
                }
            } else {
                std::string v(reinterpret_cast<const char*>(&fixed[static_cast<std::size_t>(
                                  FieldOffsets[static_cast<std::size_t>(f)])]),
                              static_cast<std::size_t>(FieldSlotSize(fd.FieldType, fd.DataSize)));
                if (ShouldEncrypt(f)) {
                    auto* raw = reinterpret_cast<std::uint8_t*>(v.data());
                    FileIO.DecodeFixedValue(raw, raw, true, v.size());
                }
                key.push_back(std::move(v));
            }
        }
        // A record that still sits between its neighbours stays, also among equal keys.
        const bool fitsBefore =
            old == 0 ||
            CompareKey(key, list[static_cast<std::size_t>(old - 1)].RecordNo, idx, false) >= 0;
        const bool fitsAfter =
            static_cast<std::size_t>(old) + 1 == list.size() ||
            CompareKey(key, list[static_cast<std::size_t>(old + 1)].RecordNo, idx, false) <= 0;
        if (fitsBefore && fitsAfter) continue;
        // The search runs on a copy without the record, because its own entry would still be
        // compared by the old key. The place found thus counts in a list from which the record has
        // been removed.
        TRecordList others = list;
        others.erase(others.begin() + old);
        int result = 0;
        int mid = SearchList(key, others, false, result, idx);
        int p = (result == 0 || result == 1) ? mid + 1 : (result == -1 ? mid : 0);
        // NewPos counts in the list that still contains the record. If B in A, B, C, D moves
        // between C and D, the others are A, C, D and p is 2; as B's old place 1 lies before that,
        // NewPos is 3, and the predecessor is list[2], which is C.
        int newPos = old < p ? p + 1 : p;
        if (newPos != old) moves.push_back({idx, old, p, newPos});
    }

    try {
        // New blob areas and the counter first; then a moving record leaves its chains, its fixed
        // part is rewritten, and it joins them again at its new place. A crash in between leaves a
        // chain without the record, which the next load rebuilds, never a complete chain out of key
        // order.
        if (!tail.empty()) FileIO.WriteBytes(tail.data(), start, tail.size());
        if (!tail.empty() && FileIO.CrcCheck()) VerifyWritten(start, tail.data(), tail.size());
        if (counterChanged) WriteHeaderField(kvr::kHdrAutoIncCounter, counter);
        for (const TMove& m : moves) {
            // The callback runs while the list still has its old order, which is the order both
            // positions refer to.
            if (moveNotify) moveNotify(m.Index, m.Old, m.NewPos);
            const TRecordList& list = RecordLists[static_cast<std::size_t>(m.Index) + 1];
            // The predecessor takes over the record's own successor from the file. Deleted records
            // lying between the two drop out of the chain, which does no harm because a chain
            // needs to contain just the live ones.
            const std::int32_t recordNext = ReadNext(m.Index, recordNo);
            if (m.Old == 0)
                WriteHead(m.Index, recordNext);
            else
                WriteNext(m.Index, list[static_cast<std::size_t>(m.Old - 1)].RecordNo, recordNext);
        }
        // The new areas and the unlinking are durable before the fixed part refers to the areas
        // and carries the new keys; the new keys before the record is linked by them. A power cut
        // then leaves the old record, or a chain that misses it and is rebuilt, never a complete
        // chain out of key order.
        if (!tail.empty() || !moves.empty()) FileIO.Barrier();
        FileIO.WriteBytes(fixed.data(), dataOffset, fixed.size());
        if (!moves.empty()) FileIO.Barrier();
        // Later key comparisons and reads come from the cache, so it must follow the file at once.
        // A record that is not cached will be read from the file with its new bytes.
        if (cacheEnabled_ && cached_[static_cast<std::size_t>(recordNo)])
            std::memcpy(&fixedCache_[static_cast<std::size_t>(recordNo) * RecordSize], fixed.data(),
                        fixed.size());
        for (const TMove& m : moves) {
            TRecordList& list = RecordLists[static_cast<std::size_t>(m.Index) + 1];
            // The record gets its successor before anything points to it, so a stop between the
            // two writes leaves a chain that lacks this record but is otherwise whole. The
            // predecessor is never the record itself, since NewPos cannot be Old + 1.
            if (m.NewPos == 0) {
                WriteNext(m.Index, recordNo, Header.IndexHead(m.Index));
                WriteHead(m.Index, recordNo);
            } else {
                const std::int32_t q = list[static_cast<std::size_t>(m.NewPos - 1)].RecordNo;
                WriteNext(m.Index, recordNo, ReadNext(m.Index, q));
                WriteNext(m.Index, q, recordNo);
            }
            // The list changes after the links are written, since the positions above refer to its
            // old order. Insert counts after the removal: in the example with B, erasing place 1
            // leaves A, C, D, and inserting at 2 gives A, C, B, D.
            const TRecordListItem element = list[static_cast<std::size_t>(m.Old)];
            list.erase(list.begin() + m.Old);
            list.insert(list.begin() + m.Insert, element);
        }
        FileIO.Commit();
    } catch (...) {
        needsReload_ = true;
        throw;
    }
    if (flushAfter) FileIO.Flush();
}

// Only the mark in the record tab changes. The record keeps its number, its data and its place in
// the index chains, and RecordTotal stays the same, so other record numbers do not move.
void TKvrTableIO::DeleteRecord(int physPos, bool flushAfter) {
    TKvrLockGuard lock(FileIO);
    if (physPos < 0 || static_cast<std::size_t>(physPos) >= RecordLists.at(0).size())
        throw EDatabaseError(_("Enregistrement non trouvé"));
    // As in ModifyRecord, the record number carries the choice across a possible reload. A record
    // that is already gone ends the call without an error.
    const std::int32_t recordNo = RecordLists[0][static_cast<std::size_t>(physPos)].RecordNo;
    RefreshIfChanged();
    physPos = FindPhysPos(recordNo);
    if (physPos < 0) return;  // another process deleted it already
    try {
        FileIO.MarkRecordDeleted(RecTabItemPos(recordNo));
        FileIO.Commit();
    } catch (...) {
        needsReload_ = true;
        throw;
    }
    // The lists in memory change after the file does, so a failed write does not hide a record
    // that is still live.
    RecTabItems[static_cast<std::size_t>(recordNo)].Deleted = 1;
    for (std::size_t i = 1; i < RecordLists.size(); ++i) {
        auto& list = RecordLists[i];
        // Each index list has its own order, so the entry is found by a walk, while physPos
        // already gives its place in the physical list.
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const TRecordListItem& e) { return e.RecordNo == recordNo; });
        if (it != list.end()) list.erase(it);
    }
    RecordLists[0].erase(RecordLists[0].begin() + physPos);
    if (flushAfter) FileIO.Flush();
}

void TKvrTableIO::ReadRecord(TFieldBuffers& buffers, const TRecordList& list, int pos) {
    if (pos < 0 || static_cast<std::size_t>(pos) >= list.size())
        throw EDatabaseError(_("Enregistrement non trouvé"));
    // Copied by value because list may be one of RecordLists, which the refresh below can clear; a
    // reference into it would then dangle.
    const TRecordListItem element = list[static_cast<std::size_t>(pos)];
    // Reads take the lock only when the file changed since this layer last held it, and look at
    // most every few milliseconds: a walk sees the file as it was at its start, as a locked read
    // would have.
    const auto now = std::chrono::steady_clock::now();
    if (needsReload_ || now - lastValidated_ > kRevalidateAfter) {
        // The cheap look at the file comes first and the lock is taken if that shows a change or a
        // reload is due. Setting lastValidated_ even without a change starts the next waiting
        // time.
        if (needsReload_ || !FileIO.LooksUnchanged()) {
            TKvrLockGuard lock(FileIO);
            RefreshIfChanged();
        }
        lastValidated_ = now;
    }
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* fixed = nullptr;
    // After a reload the number may stand for a record stored elsewhere, so the offset must match
    // as well before the cache is used. Otherwise the bytes come straight from the offset that the
    // list entry carried.
    if (element.RecordNo >= 0 && static_cast<std::size_t>(element.RecordNo) < RecTabItems.size() &&
        RecTabItems[static_cast<std::size_t>(element.RecordNo)].DataOffset == element.DataOffset) {
        fixed = FixedPart(element.RecordNo, scratch);
    } else {
        if (element.DataOffset < kvr::kFixedAreaSize) FileIO.Corrupt();
        scratch.resize(static_cast<std::size_t>(RecordSize));
        FileIO.ReadBytes(scratch.data(), element.DataOffset, scratch.size());
        fixed = scratch.data();
    }
    // A caller may pass fewer buffers than the table has fields; the fields beyond them are not
    // read.
    const int count = std::min(buffers.Count(), static_cast<int>(FieldDefs.size()));
    for (int k = 0; k < count; ++k) {
        TFieldBufferItem& item = buffers.Items(k);
        if (!item.Active) continue;
        const auto& def = FieldDefs[static_cast<std::size_t>(k)];
        const std::int32_t offset = FieldOffsets[static_cast<std::size_t>(k)];
        if (IsBlobLikeType(def.FieldType)) {
            // The content is not read here. Prepare is given the file position of the reference
            // inside the fixed part and how the value was encoded.
            if (item.Blob)
                item.Blob->Prepare(element.DataOffset + offset, ShouldEncrypt(k),
                                   ShouldCompress(k));
        } else if (item.Buffer) {
            const std::size_t slot =
                static_cast<std::size_t>(FieldSlotSize(def.FieldType, def.DataSize));
            // The copy is limited by both the slot and the caller's buffer, and a negative
            // FieldSize counts as 0, so it cannot run past either end.
            const std::size_t n =
                std::min(slot, static_cast<std::size_t>(std::max(item.FieldSize, 0)));
            FileIO.DecodeFixedValue(fixed + offset, item.Buffer, ShouldEncrypt(k), n);
        }
    }
}

}  // namespace kelvoro
