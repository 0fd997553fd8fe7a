#pragma once
// The table cursor: the one way the rest of the program reads and writes records. It names a
// database (in this program the path of a collection) and a table, finds or makes the database
// object through its session on open, and presents the table's live records as an ordered list with
// a current position, typed field values and editing that writes through the table layer. Not
// thread-safe: used from the window thread only. Each cursor keeps its own copy of the order, so a
// change made through another cursor shows after Refresh or reopening.
//
// Left out, as this program needs none of them: ranges, the detail link, filters, calculated
// fields, the cursor's events and reading from stored forms.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "store/kvr_database.h"

namespace kelvoro {

// A field value in transit: null, integer, floating point, boolean or text (a blob's bytes travel
// as text).
using TKvrVariant = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

enum TKvrDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

using TLocateOptions = std::uint8_t;
inline constexpr TLocateOptions loCaseInsensitive = 1;
inline constexpr TLocateOptions loPartialKey = 2;

struct TKvrFieldDefItem {
    std::string Name;
    std::uint8_t DataType = 0;
    int Size = 0;     // declared size of text fields, else 0
    int FieldNo = 0;  // from 1
};

struct TKvrIndexDefItem {
    std::string Name;
    std::string Fields;  // key field names joined with ","
    TTDIndexOptions Options = 0;
};

class TKvrTable;

// One field of a cursor, bound to the cursor's active record.
class TKvrField {
  public:
    TKvrField(TKvrTable& table, int index) : table_(table), index_(index) {}

    const std::string& FieldName() const;
    std::uint8_t DataType() const;
    int Size() const;
    int FieldNo() const { return index_ + 1; }
    int Index() const { return index_; }
    bool IsBlob() const;

    bool IsNull() const;
    std::int32_t AsInteger() const;
    void SetAsInteger(std::int32_t value) { SetAsLargeInt(value); }
    std::int64_t AsLargeInt() const;
    void SetAsLargeInt(std::int64_t value);
    std::string AsString() const;
    void SetAsString(const std::string& value);
    double AsFloat() const;
    void SetAsFloat(double value);
    bool AsBoolean() const;
    void SetAsBoolean(bool value);
    TKvrVariant AsVariant() const;
    void SetAsVariant(const TKvrVariant& value);
    void Clear();

    // Blob fields: the whole of source replaces the value; the value goes to dest's position.
    void LoadFromStream(TMemoryStream& source);
    void SaveToStream(TMemoryStream& dest);
    // The whole value, decoded, without a copy through a caller's stream.
    std::vector<std::uint8_t> AsBytes();
    void LoadFromFile(const std::string& path);
    void SaveToFile(const std::string& path);

  private:
    TKvrTable& table_;
    int index_;
};

class TKvrTable : public TKvrBlobHost {
  public:
    // With a database as owner, the cursor takes its DatabaseName and SessionName.
    explicit TKvrTable(TKvrDatabase* owner = nullptr);
    ~TKvrTable() override;
    TKvrTable(const TKvrTable&) = delete;
    TKvrTable& operator=(const TKvrTable&) = delete;

    // Component name, put in front of this cursor's messages.
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& value);
    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& value);
    const std::string& TableName() const { return tableName_; }
    void SetTableName(const std::string& value);
    const std::string& IndexName() const { return indexName_; }
    void SetIndexName(const std::string& value);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) { readOnly_ = value; }
    TKvrMediumType MediumType() const { return mediumType_; }
    void SetMediumType(TKvrMediumType value);

    bool Active() const { return state_ != dsInactive; }
    void SetActive(bool value);
    void Open() { SetActive(true); }
    void Close();
    TKvrDataSetState State() const { return state_; }
    TKvrDatabase* Database() const { return database_; }
    TKvrTableIO* TableIO() const { return tableIO_; }

    void First();
    void Last();
    void Next();
    void Prior();
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    int RecordCount() const { return static_cast<int>(order_.size()); }
    int RecNo() const;
    void SetRecNo(int value);

    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TKvrField& Fields(int i) const;
    TKvrField& FieldByName(const std::string& name) const;
    TKvrField* FindField(const std::string& name) const;
    const std::vector<TKvrFieldDefItem>& FieldDefs() const { return fieldDefs_; }
    const std::vector<TKvrIndexDefItem>& IndexDefs() const { return indexDefs_; }

    void Append();
    void Insert();
    void Edit();
    void Post();
    void Cancel();
    void Delete();

    bool Locate(const std::string& keyFields, const std::vector<TKvrVariant>& keyValues,
                TLocateOptions options);
    bool Locate(const std::string& keyFields, const TKvrVariant& keyValue, TLocateOptions options) {
        return Locate(keyFields, std::vector<TKvrVariant>{keyValue}, options);
    }
    // The values of resultFields (";"-separated) of the record found, without moving; empty when
    // none.
    std::vector<TKvrVariant> Lookup(const std::string& keyFields,
                                    const std::vector<TKvrVariant>& keyValues,
                                    const std::string& resultFields);

    std::int32_t GetBookmark() const { return rec_.Bookmark; }
    void GotoBookmark(std::int32_t bookmark);
    void Refresh();

    std::unique_ptr<TKvrBlobStream> CreateBlobStream(TKvrField& field, TBlobStreamMode mode);
    void SetPassword(const std::string& password);

    // TKvrBlobHost
    TOptimBlobStream& ActiveBlobBuffer(int fieldNo) override;
    void BlobFieldModified(int fieldNo) override;

    // For the database when its file was replaced: note the current record's key while the old file
    // is readable, then find it again in the new one.
    void CaptureSeat();
    void Reseat();

  private:
    friend class TKvrField;
    // The file of the database the table is in, for an error's cause; empty without one.
    std::string ErrorFile() const;

    struct TRecordBuffer {
        std::vector<std::vector<std::uint8_t>> Slots;          // fixed fields
        std::vector<std::unique_ptr<TOptimBlobStream>> Blobs;  // blob fields, else null
        std::vector<bool> BlobChanged;
        std::int32_t Bookmark = -1;
        bool Valid = false;
    };
    enum TGetResult { grOK, grEOF, grBOF, grError };

    [[noreturn]] void Fail(const std::string& text) const;
    void CheckActive() const;
    void CheckInactive() const;
    void CheckCanModify();
    void CheckBrowseMode();
    void InternalOpen();
    void ChooseIndex();
    void LoadOrder();
    void MakeBuffer(TRecordBuffer& buffer);
    void InitNewRecord(TRecordBuffer& buffer);
    void BuildBuffers(TRecordBuffer& buffer, TFieldBuffers& buffers, bool changedBlobsOnly);
    TGetResult GetRecord(int move, bool check);
    void ReadAt(TRecordBuffer& buffer, int pos);
    void Resync();
    void PostNew();
    void PostChange();
    int PlaceInOrder(TFieldBuffers& buffers, const TRecordList& order);
    int FindInOrder(std::int32_t recordNo) const;
    int Search(const std::string& keyFields, const std::vector<TKvrVariant>& keyValues,
               TLocateOptions options);
    void BeginValueWrite();
    bool HasValue() const;

    // Value access on a record buffer.
    std::int64_t GetInt(const TRecordBuffer& b, int f) const;
    double GetFloat(const TRecordBuffer& b, int f) const;
    std::string GetString(const TRecordBuffer& b, int f) const;
    TKvrVariant GetVariant(const TRecordBuffer& b, int f) const;
    void PutInt(TRecordBuffer& b, int f, std::int64_t value);
    void PutFloat(TRecordBuffer& b, int f, double value);
    void PutString(TRecordBuffer& b, int f, const std::string& value);
    void PutVariant(TRecordBuffer& b, int f, const TKvrVariant& value);

    std::string name_;
    std::string databaseName_;
    std::string sessionName_;
    std::string tableName_;
    std::string indexName_;
    bool readOnly_ = false;
    TKvrMediumType mediumType_ = mtDisk;

    TKvrDataSetState state_ = dsInactive;
    TKvrDatabase* database_ = nullptr;
    TKvrTableIO* tableIO_ = nullptr;
    bool tableOpened_ = false;
    std::vector<TKvrFieldDefItem> fieldDefs_;
    std::vector<std::unique_ptr<TKvrField>> fields_;
    std::vector<TKvrIndexDefItem> indexDefs_;
    int currentIndex_ = -1;
    TRecordList order_;
    int pos_ = -1;
    bool bof_ = false;
    bool eof_ = false;
    bool canModify_ = false;
    bool modified_ = false;
    TRecordBuffer rec_;

    // Where the cursor stood when its file was replaced.
    std::vector<std::string> seatKey_;
    int seatPos_ = -1;
};

}  // namespace kelvoro
