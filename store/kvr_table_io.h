#pragma once
// The record and index layer of one table: loads the header, turns the record tab and the index
// chains into in-memory record lists, appends, modifies and deletes records on disk while keeping
// every index chain in key order, assigns autoincrement values, enforces unique keys and searches
// keys. Not thread-safe: used from the window thread only; every cursor on the table shares one
// instance.
//
// Several processes may write one file. Every load, append, change and delete runs under the file
// lock and first re-reads the table when another writer changed the file since this layer last saw
// it (TKvrFileIO::ChangeGeneration). Cursors compare ListGeneration to notice such a reload.
//
// Crash safety of an append: everything new is written first at the end of the file (new record tab
// block, fixed part, blob areas, new index tab blocks), then the links that make it reachable
// (block links, tab items, chain links); a barrier makes all that durable; then RecordTotal and
// AutoIncCounter in one write, the commit point, and a sync before the append returns. A process
// killed or a power cut before the commit leaves a dangling chain link at most, which the next load
// finds (a chain that misses a live record, loops, or points past RecordTotal) and rebuilds from
// the keys. A change passes barriers too (new areas and unlinking, then the fixed part, then the
// new links), and every change is durable when it returns; inside a batch the commits of appends
// wait for the batch's end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/kvr_file_io.h"

namespace kelvoro {

struct TRecordListItem {
    std::int32_t DataOffset = 0;
    std::int32_t RecordNo = 0;
    bool operator==(const TRecordListItem&) const = default;
};
using TRecordList = std::vector<TRecordListItem>;

struct TKvrFieldDef {
    std::string Name;
    std::uint8_t FieldType = 0;
    std::int32_t DataSize = 0;
    std::uint8_t DataProcessMode = 0;
};
struct TKvrIndexDef {
    std::string Name;
    TTDIndexOptions Options = 0;
    TIntegerAry FieldIdx;
};
using TKvrFieldDefs = std::vector<TKvrFieldDef>;
using TKvrIndexDefs = std::vector<TKvrIndexDef>;

// (IndexIdx, InsertPos, Item): once with (-1, -1, item) after the record joined the physical list,
// then per index just before the item is inserted at InsertPos.
using TAppendNotify = std::function<void(int indexIdx, int insertPos, const TRecordListItem& item)>;
// (IndexIdx, OldPos, NewPos): NewPos counts in the list as it was before the record was taken out.
using TMoveNotify = std::function<void(int indexIdx, int oldPos, int newPos)>;

class TKvrTableIO : public TKvrDeferredCommit {
  public:
    TKvrTableIO(TKvrFileIO& fileIO, std::string tableName);
    TKvrTableIO(const TKvrTableIO&) = delete;
    TKvrTableIO& operator=(const TKvrTableIO&) = delete;

    void Open();
    void Close();
    void Refresh();
    bool Active() const { return RefCount > 0; }
    const TRecordList& RecordList(int listIdx) const {
        return RecordLists.at(static_cast<std::size_t>(listIdx));
    }

    void AppendRecord(TFieldBuffers& buffers, bool flushAfter, const TAppendNotify& appendNotify);
    void ModifyRecord(TFieldBuffers& buffers, int physPos, const TMoveNotify& moveNotify,
                      bool flushAfter);
    void DeleteRecord(int physPos, bool flushAfter);
    void ReadRecord(TFieldBuffers& buffers, const TRecordList& list, int pos);
    void ReadFieldValue(TMemoryStream& stream, std::int32_t recordNo, int fieldIdx);

    int CompareFieldValues(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* stored,
                           std::size_t storedSize, bool partialCompare, bool caseInsensitive,
                           std::uint8_t fieldType) const;
    int SearchKey(TFieldBuffers& buffers, const TRecordList& list, bool partialCompare,
                  int fieldCount, int& result, int indexIdx);
    int SearchKeyBound(TFieldBuffers& buffers, const TRecordList& list, bool partialCompare,
                       int fieldCount, int& result, bool first, int indexIdx);
    int FindInsertPos(TFieldBuffers& buffers, int indexIdx);
    int PrimaryIndexIdx() const;
    void CheckUniqueForAppend(TFieldBuffers& buffers);
    void CheckUniqueForModify(TFieldBuffers& buffers, int physPos);

    int TranslatePosition(int fromIndex, int pos, int toIndex) const;
    int PhysicalPosOf(const TRecordList& list, int pos) const;
    int ListPosOf(int indexIdx, int pos, const TRecordList& list) const;

    bool ShouldEncrypt(int fieldIdx) const;
    bool ShouldCompress(int fieldIdx) const;
    std::int64_t RecTabItemPos(std::int32_t recordNo) const;
    std::int64_t IndexTabItemPos(int indexIdx, std::int32_t recordNo) const;

    // Bumped at every load, so a cursor can tell that the lists it copied are stale.
    std::uint64_t ListGeneration() const { return listGeneration_; }

    // The end of a batch (TKvrFileIO::BeginBatch) writes the record totals of its appends; a table
    // layer outlives the batches of its file layer.
    void CommitDeferred() override;
    void AbandonDeferred() override;

    TKvrFileIO& FileIO;
    int RefCount = 0;
    std::string TableName;
    int TableIdx = -1;
    TKvrFieldDefs FieldDefs;
    TKvrIndexDefs IndexDefs;
    TTableHeader Header;
    std::int32_t RecordSize = 0;
    TIntegerAry FieldOffsets;
    int AutoIncFieldIdx = -1;
    TRecordTabItems RecTabItems;
    TIntegerAry RecTabBlockOffsets;
    std::vector<TIntegerAry> IndexTabBlockOffsets;
    std::vector<TRecordList> RecordLists;

  private:
    using TKey = std::vector<std::string>;

    void Load();
    void Unload();
    void RefreshIfChanged();
    void BuildIndexList(int indexIdx);
    void RebuildIndexChain(int indexIdx, TRecordList& list);
    int FindPhysPos(std::int32_t recordNo) const;
    const std::uint8_t* FixedPart(std::int32_t recordNo, std::vector<std::uint8_t>& scratch);
    std::string StoredValue(std::int32_t recordNo, int fieldIdx);
    TKey KeyFromBuffers(TFieldBuffers& buffers, int indexIdx, int fieldCount);
    TKey KeyOfRecord(std::int32_t recordNo, int indexIdx);
    int CompareKey(const TKey& key, std::int32_t recordNo, int indexIdx, bool partialCompare);
    int SearchList(const TKey& key, const TRecordList& list, bool partial, int& result,
                   int indexIdx, std::int32_t skipRecordNo = -1);
    std::string KeyText(TFieldBuffers& buffers, int indexIdx);
    void EncodeFixedPart(TFieldBuffers& buffers, std::vector<std::uint8_t>& fixed, bool forAppend);
    std::int32_t ReadNext(int indexIdx, std::int32_t recordNo);
    void WriteNext(int indexIdx, std::int32_t recordNo, std::int32_t next);
    void WriteHead(int indexIdx, std::int32_t head);
    void WriteHeaderField(std::int32_t offsetInHeader, std::int32_t value);
    void WriteTotals();
    void VerifyWritten(std::int64_t position, const std::uint8_t* bytes, std::size_t count);
    std::int64_t HeaderPos() const;

    // Fixed parts of all records by record number, when they fit in kFixedCacheLimit bytes.
    std::vector<std::uint8_t> fixedCache_;
    std::vector<std::uint8_t> cached_;
    bool cacheEnabled_ = false;
    bool needsReload_ = false;
    std::chrono::steady_clock::time_point lastValidated_{};
    std::uint64_t loadedChangeGeneration_ = 0;
    std::uint64_t listGeneration_ = 0;
};

}  // namespace kelvoro
