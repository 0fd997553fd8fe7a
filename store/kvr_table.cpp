/*
 * Implements a table cursor on top of the shared table layer tableIO_. The cursor keeps its own
 * list of records (order_), a position in it (pos_) and one record buffer (rec_), which the field
 * objects read and write. Moves change pos_ and then fill the buffer; Append and Edit switch the
 * state, field setters change the buffer, and Post writes it and puts the record in its place in
 * order_. Moves, Locate and Refresh go through CheckBrowseMode first, which posts a modified
 * record. CaptureSeat and Reseat carry the position over when the file has been replaced.
 */
#include "store/kvr_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "base/byte_order.h"
#include "base/i18n.h"

namespace kelvoro {

namespace {

// Day numbers count from 1 January of year 1 (day 1); 1 January 1970 is day 719163, and the
// date-time zero (30 December 1899) is day 693594.
constexpr std::int64_t kUnixEpochDay = 719163;
constexpr double kDateTimeZeroDay = 693594;
constexpr double kMsPerDay = 86400000.0;

bool IsTextField(std::uint8_t type) {
    return type == ftString || type == ftFixedChar;
}
bool IsFloatField(std::uint8_t type) {
    return type == ftFloat || type == ftCurrency || type == ftDateTime;
}

// Cuts at semicolons and trims blanks: "ID; FNAME" gives "ID" and "FNAME". Empty parts are kept,
// so an empty text gives one empty name and not an empty list.
std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ';') {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(current);
    for (auto& name : out) {
        auto b = name.find_first_not_of(' ');
        auto e = name.find_last_not_of(' ');
        name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    }
    return out;
}

std::string JoinNames(const TKvrFieldDefs& defs, const TIntegerAry& idx) {
    std::string out;
    for (std::int32_t f : idx) {
        if (!out.empty()) out += ",";
        // at() makes a key field number outside the definitions, negative ones included, throw
        // std::out_of_range instead of reading past the list.
        out += defs.at(static_cast<std::size_t>(f)).Name;
    }
    return out;
}

std::int64_t TodayDayNumber() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Days from the epoch to the local calendar date (civil-from-days inverted).
    std::int64_t y = local.tm_year + 1900;
    std::int64_t m = local.tm_mon + 1;
    std::int64_t d = local.tm_mday;
    // January and February are counted with the year before. The leap day then falls at the end of
    // a counting year, and one formula gives the days before any month.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // For 1 January 1970: y 1969, era 4, yoe 369, doy 306, doe 135080. 4 * 146097 + 135080 =
    // 719468, so the offset cancels out and the result is 719163.
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return kUnixEpochDay + era * 146097 + doe - 719468;
}

// Local time in whole seconds, so the result is a multiple of 1000: 13:05:30 gives 47130000.
std::int32_t MillisecondsOfDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TKvrField

const std::string& TKvrField::FieldName() const {
    // The definitions belong to the table and are found by the field's position. Close destroys
    // the field objects together with them, so a reference to a field must not be kept past it.
    return table_.fieldDefs_.at(static_cast<std::size_t>(index_)).Name;
}
std::uint8_t TKvrField::DataType() const {
    return table_.fieldDefs_.at(static_cast<std::size_t>(index_)).DataType;
}
int TKvrField::Size() const {
    return table_.fieldDefs_.at(static_cast<std::size_t>(index_)).Size;
}
bool TKvrField::IsBlob() const {
    return IsBlobLikeType(DataType());
}

// Without a current record every field is null. With one, a blob is null when it has no bytes,
// while 0 or an empty text in another field counts as a value, since its slot has no mark for
// null.
bool TKvrField::IsNull() const {
    if (!table_.HasValue()) return true;
    if (IsBlob()) return table_.rec_.Blobs[static_cast<std::size_t>(index_)]->Size() == 0;
    return false;
}

// Called while an error is being built, so it must work without a database or an open file; the
// name is then empty.
std::string TKvrTable::ErrorFile() const {
    const TKvrFileIO* io = database_ != nullptr ? database_->FileIO() : nullptr;
    return io != nullptr ? io->FileName : std::string();
}

std::int32_t TKvrField::AsInteger() const {
    return static_cast<std::int32_t>(AsLargeInt());
}

std::int64_t TKvrField::AsLargeInt() const {
    if (IsBlob())
        throw GeneralError("read a number from the blob field \"" + FieldName() + "\" of table \"" +
                               table_.TableName() + "\"",
                           table_.ErrorFile());
    // With no current record, as in an empty table, the getters return zero or empty text instead
    // of failing.
    if (!table_.HasValue()) return 0;
    return table_.GetInt(table_.rec_, index_);
}

void TKvrField::SetAsLargeInt(std::int64_t value) {
    if (IsBlob())
        throw GeneralError("store a number in the blob field \"" + FieldName() + "\" of table \"" +
                               table_.TableName() + "\"",
                           table_.ErrorFile());
    // Comes before the buffer is touched, so a write outside an edit or insert changes nothing.
    // The record counts as modified from here on, even if PutInt then refuses the value as out of
    // range.
    table_.BeginValueWrite();
    table_.PutInt(table_.rec_, index_, value);
}

std::string TKvrField::AsString() const {
    if (!table_.HasValue()) return {};
    // Blob fields are allowed here, unlike in the number getters: their whole content is returned
    // as text.
    return table_.GetString(table_.rec_, index_);
}

void TKvrField::SetAsString(const std::string& value) {
    table_.BeginValueWrite();
    table_.PutString(table_.rec_, index_, value);
}

double TKvrField::AsFloat() const {
    if (IsBlob())
        throw GeneralError("read a floating-point number from the blob field \"" + FieldName() +
                               "\" of table \"" + table_.TableName() + "\"",
                           table_.ErrorFile());
    if (!table_.HasValue()) return 0;
    return table_.GetFloat(table_.rec_, index_);
}

void TKvrField::SetAsFloat(double value) {
    if (IsBlob())
        throw GeneralError("store a floating-point number in the blob field \"" + FieldName() +
                               "\" of table \"" + table_.TableName() + "\"",
                           table_.ErrorFile());
    table_.BeginValueWrite();
    table_.PutFloat(table_.rec_, index_, value);
}

bool TKvrField::AsBoolean() const {
    if (IsBlob())
        throw GeneralError("read a truth value from the blob field \"" + FieldName() +
                               "\" of table \"" + table_.TableName() + "\"",
                           table_.ErrorFile());
    if (!table_.HasValue()) return false;
    return table_.GetInt(table_.rec_, index_) != 0;
}

void TKvrField::SetAsBoolean(bool value) {
    // PutVariant does the checks on this path: it refuses blob fields and turns the flag into 1 or
    // 0 for PutInt.
    SetAsVariant(TKvrVariant(value));
}

TKvrVariant TKvrField::AsVariant() const {
    if (!table_.HasValue()) return {};
    return table_.GetVariant(table_.rec_, index_);
}

void TKvrField::SetAsVariant(const TKvrVariant& value) {
    table_.BeginValueWrite();
    table_.PutVariant(table_.rec_, index_, value);
}

void TKvrField::Clear() {
    // Zeroes the slot of a plain field, which then reads as 0, False or empty text and is still
    // not null. A blob is emptied and does become null.
    SetAsVariant(TKvrVariant{});
}

void TKvrField::LoadFromStream(TMemoryStream& source) {
    auto blob = table_.CreateBlobStream(*this, bmWrite);
    // Takes the whole source whatever its position was, then leaves that position at the end, as
    // if the stream had been read through. CreateBlobStream refuses the write outside an edit or
    // insert.
    blob->Write(source.Data(), source.Size());
    source.SetPosition(source.Size());
}

void TKvrField::SaveToStream(TMemoryStream& dest) {
    auto blob = table_.CreateBlobStream(*this, bmRead);
    const TMemoryStream& value = blob->Stream();
    dest.Write(value.Data(), value.Size());
}

std::vector<std::uint8_t> TKvrField::AsBytes() {
    return table_.CreateBlobStream(*this, bmRead)->TakeBytes();
}

void TKvrField::LoadFromFile(const std::string& path) {
    TMemoryStream source;
    source.LoadFromFile(path);
    LoadFromStream(source);
}

void TKvrField::SaveToFile(const std::string& path) {
    TMemoryStream value;
    SaveToStream(value);
    value.SaveToFile(path);
}

// ---------------------------------------------------------------------------------------------------
// Settings

TKvrTable::TKvrTable(TKvrDatabase* owner) {
    // Just the names are taken from the owner. The database itself is looked up by name when the
    // table is opened.
    if (owner) {
        databaseName_ = owner->DatabaseName();
        sessionName_ = owner->SessionName();
    }
}

TKvrTable::~TKvrTable() {
    // The database was given a reference to this cursor when it was opened, so the cursor has to
    // be unregistered before it goes away.
    Close();
}

void TKvrTable::Fail(const std::string& text) const {
    throw EDatabaseError(NamedMessage(name_, text));
}

void TKvrTable::CheckActive() const {
    if (state_ == dsInactive)
        Fail(_("Impossible d'effectuer cette opération sur un ensemble de données fermé"));
}

void TKvrTable::CheckInactive() const {
    if (state_ != dsInactive)
        Fail(_("Impossible d'effectuer cette opération sur un ensemble de données ouvert"));
}

void TKvrTable::SetDatabaseName(const std::string& value) {
    if (value == databaseName_) return;
    CheckInactive();
    // The state is still dsInactive while SetActive is opening the table, but database_ is already
    // set by then.
    if (database_)
        Fail(_("Impossible d'effectuer cette opération sur une base de données ouverte"));
    databaseName_ = value;
    // Table and index names are dropped with the old database, so callers must set the database
    // name before these two.
    tableName_.clear();
    indexName_.clear();
}

void TKvrTable::SetSessionName(const std::string& value) {
    CheckInactive();
    sessionName_ = value;
}

void TKvrTable::SetTableName(const std::string& value) {
    if (value == tableName_) return;
    CheckInactive();
    tableName_ = value;
}

// The name is not checked: ChooseIndex falls back to the primary index if no index has it. On an
// open table a modified record is posted first, and the cursor ends on the first record of the new
// order, not on the one it stood on.
void TKvrTable::SetIndexName(const std::string& value) {
    indexName_ = value;
    if (state_ == dsInactive) return;
    CheckBrowseMode();
    ChooseIndex();
    LoadOrder();
    First();
}

void TKvrTable::SetMediumType(TKvrMediumType value) {
    if (value == mediumType_) return;
    CheckInactive();
    mediumType_ = value;
    if (TKvrSession* session = Sessions().FindSession(sessionName_))
        if (TKvrDatabase* database = session->FindDatabase(databaseName_))
            database->SetMediumType(value);
}

// ---------------------------------------------------------------------------------------------------
// Open and close

void TKvrTable::SetActive(bool value) {
    if (value == Active()) return;
    if (!value) {
        Close();
        return;
    }
    TKvrSession& session = Sessions().SessionByName(sessionName_);
    database_ = &session.OpenDatabase(databaseName_, true, this);
    // database_ is set from here on, so a failure has to run through Close, which unregisters the
    // cursor and gives its reference back although the state never left dsInactive.
    try {
        database_->RegisterDataSet(*this);
        database_->CheckAccess();
        InternalOpen();
    } catch (...) {
        Close();
        throw;
    }
}

void TKvrTable::InternalOpen() {
    tableIO_ = database_->TableIOByName(tableName_);
    if (!tableIO_) Fail(FormatText(_("Table '%s' not found"), {tableName_}));
    database_->RunWithReopen([&] { tableIO_->Open(); });
    // Set after Open has succeeded, so that Close closes the table layer exactly when this cursor
    // has opened it.
    tableOpened_ = true;
    // A table layer that other cursors keep open may predate another process' changes.
    if (tableIO_->RefCount > 1 && !database_->FileIO()->LooksUnchanged())
        database_->RunWithReopen([&] { tableIO_->Refresh(); });
    order_.clear();
    pos_ = -1;
    canModify_ = true;
    fieldDefs_.clear();
    fields_.clear();
    for (std::size_t k = 0; k < tableIO_->FieldDefs.size(); ++k) {
        const auto& def = tableIO_->FieldDefs[k];
        const bool sized = IsTextField(def.FieldType);
        // Sizes are reported for text types alone and are 0 for the rest. The last member numbers
        // the fields from 1, while the index given to TKvrField counts from 0.
        fieldDefs_.push_back(
            {def.Name, def.FieldType, sized ? def.DataSize : 0, static_cast<int>(k) + 1});
        fields_.push_back(std::make_unique<TKvrField>(*this, static_cast<int>(k)));
    }
    indexDefs_.clear();
    for (const auto& def : tableIO_->IndexDefs)
        indexDefs_.push_back({def.Name, JoinNames(tableIO_->FieldDefs, def.FieldIdx), def.Options});
    // The order of these steps matters. LoadOrder needs the chosen index, and First needs the
    // record buffer to read into and an active state, or CheckActive would stop it.
    ChooseIndex();
    LoadOrder();
    MakeBuffer(rec_);
    state_ = dsBrowse;
    modified_ = false;
    First();
}

void TKvrTable::Close() {
    // An inactive state with database_ set is an opening that failed halfway, which still has to
    // be undone.
    if (state_ == dsInactive && !database_) return;
    state_ = dsInactive;
    if (tableOpened_ && tableIO_) tableIO_->Close();
    tableOpened_ = false;
    tableIO_ = nullptr;
    order_.clear();
    fields_.clear();
    fieldDefs_.clear();
    indexDefs_.clear();
    rec_ = TRecordBuffer{};
    pos_ = -1;
    bof_ = eof_ = false;
    canModify_ = false;
    modified_ = false;
    // database_ is emptied before the database is called, so a Close reached again from these two
    // calls returns at its first line. The cursor unregisters while it still holds its reference.
    if (TKvrDatabase* database = std::exchange(database_, nullptr)) {
        database->UnregisterDataSet(*this);
        database->ReleaseCursorReference();
    }
}

// Index names match without regard to case. An empty or unknown name selects the primary index; a
// negative currentIndex_ means that there is no index to order by.
void TKvrTable::ChooseIndex() {
    currentIndex_ = -1;
    const auto& defs = tableIO_->IndexDefs;
    for (std::size_t i = 0; i < defs.size() && !indexName_.empty(); ++i)
        if (SameName(defs[i].Name, indexName_)) {
            currentIndex_ = static_cast<int>(i);
            return;
        }
    currentIndex_ = tableIO_->PrimaryIndexIdx();
}

void TKvrTable::LoadOrder() {
    // Lists are numbered one higher than indexes: index 2 is list 3, and -1, no index, asks for
    // list 0.
    order_ = tableIO_->RecordList(currentIndex_ + 1);
    canModify_ = true;
}

// Builds three parallel vectors with one entry per field. A plain field gets its slot bytes and a
// null blob pointer, a blob field an empty slot and a stream; other methods tell the two apart by
// testing Blobs[k].
void TKvrTable::MakeBuffer(TRecordBuffer& buffer) {
    buffer = TRecordBuffer{};
    for (const auto& def : tableIO_->FieldDefs) {
        if (IsBlobLikeType(def.FieldType)) {
            auto blob = std::make_unique<TOptimBlobStream>();
            // The loader finds the file through the table each time it runs, so after a replaced
            // file it reads from the one then open. It holds a pointer to this table, so the
            // buffer must not outlive it.
            blob->Loader = [this](TOptimBlobStream& s, TMemoryStream& dest) {
                TKvrFileIO* io = database_ ? database_->FileIO() : nullptr;
                // Close sets database_ to null, after which a value not yet loaded cannot be
                // fetched.
                if (!io)
                    throw GeneralError("load a blob of table \"" + TableName() +
                                       "\" without its database");
                AsDatabaseError([&] {
                    io->ReadStoredValue(dest, s.BlobRefPos(), s.Compressed(), s.Encrypted(), true,
                                        kvr::kBlobRefSize);
                });
            };
            buffer.Slots.emplace_back();
            buffer.Blobs.push_back(std::move(blob));
        } else {
            buffer.Slots.emplace_back(
                static_cast<std::size_t>(FieldSlotSize(def.FieldType, def.DataSize)), 0);
            buffer.Blobs.emplace_back();
        }
        buffer.BlobChanged.push_back(false);
    }
}

// A new record starts with zeros and empty blobs. The exceptions are date fields, which get today,
// time fields, which get the present time, and date-time fields, which get the date-time zero and
// not the present moment.
void TKvrTable::InitNewRecord(TRecordBuffer& buffer) {
    for (std::size_t k = 0; k < buffer.Slots.size(); ++k) {
        const std::uint8_t type = tableIO_->FieldDefs[k].FieldType;
        auto& slot = buffer.Slots[k];
        std::fill(slot.begin(), slot.end(), 0);
        if (buffer.Blobs[k]) buffer.Blobs[k]->Clear();
        if (type == ftDate) {
            PutI32(slot.data(), static_cast<std::int32_t>(TodayDayNumber()));
        } else if (type == ftTime) {
            PutI32(slot.data(), MillisecondsOfDay());
        } else if (type == ftDateTime) {
            // Date-time values are doubles holding milliseconds on the same day count: 693594 *
            // 86400000 = 59926521600000. Eight zero bytes would be a different date.
            const double zero = kDateTimeZeroDay * kMsPerDay;
            std::memcpy(slot.data(), &zero, sizeof zero);
        }
    }
    std::fill(buffer.BlobChanged.begin(), buffer.BlobChanged.end(), false);
    // -1 because the record has no number until it has been stored.
    buffer.Bookmark = -1;
    buffer.Valid = true;
}

// The items refer to the slots and streams of buffer and do not copy them; this is how ReadRecord
// fills the record. The buffer must stay alive and keep its slot sizes while buffers is in use.
// Items are added in field order, so item k is field k.
void TKvrTable::BuildBuffers(TRecordBuffer& buffer, TFieldBuffers& buffers, bool changedBlobsOnly) {
    buffers.Clear();
    for (std::size_t k = 0; k < buffer.Slots.size(); ++k) {
        const auto& def = tableIO_->FieldDefs[k];
        if (buffer.Blobs[k]) {
            buffers.Add(buffer.Blobs[k].get(), def.FieldType, 0);
            // An unchanged blob keeps its stored area.
            if (changedBlobsOnly && !buffer.BlobChanged[k])
                buffers.Items(static_cast<int>(k)).Active = false;
        } else {
            buffers.Add(buffer.Slots[k].data(), def.FieldType,
                        static_cast<int>(buffer.Slots[k].size()));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Moving

bool TKvrTable::HasValue() const {
    // The getters ask this before they touch rec_. An edit or insert has values to show whatever
    // rec_.Valid says.
    if (state_ == dsInactive) return false;
    if (state_ == dsEdit || state_ == dsInsert) return true;
    return rec_.Valid;
}

void TKvrTable::ReadAt(TRecordBuffer& buffer, int pos) {
    TFieldBuffers buffers;
    BuildBuffers(buffer, buffers, false);
    for (int attempt = 1;; ++attempt) {
        try {
            AsDatabaseError([&] { tableIO_->ReadRecord(buffers, order_, pos); });
            break;
        } catch (const EKvrFileReplaced&) {
            // A file can be replaced again between two tries, so the loop is bounded and the last
            // failure goes to the caller.
            if (attempt >= kKvrReopenAttempts) throw;
            // The order was rebuilt for the new file: the current record is found again by its key.
            database_->ReopenReplacedFile();
            // Reseat corrects pos_ alone. A position for a scratch buffer, such as the one Lookup
            // found, may mean another record in the new order, so that read is given up.
            if (&buffer != &rec_) throw EDatabaseError(_("Enregistrement non trouvé"));
            pos = pos_;
            // The new file may hold no record for this cursor; the buffer is then marked as empty
            // instead of being read.
            if (pos < 0 || pos >= RecordCount()) {
                buffer.Valid = false;
                return;
            }
        }
    }
    // The buffer now equals the stored record. Clearing the flags lets PostChange leave the stored
    // blob areas alone until one is written to.
    std::fill(buffer.BlobChanged.begin(), buffer.BlobChanged.end(), false);
    // The bookmark is the record number, not the position, so GotoBookmark still finds the record
    // after the order has changed.
    buffer.Bookmark = order_[static_cast<std::size_t>(pos)].RecordNo;
    buffer.Valid = true;
}

// Steps by one in the direction of move, or reads the present position again for 0. At either end
// pos_ and the buffer are left as they are, so the cursor stays on the last or first record. check
// matters just for move 0 with a bad position, where it turns grError into an exception; an empty
// table gives grEOF before that.
TKvrTable::TGetResult TKvrTable::GetRecord(int move, bool check) {
    const int count = RecordCount();
    if (count == 0) {
        rec_.Valid = false;
        return grEOF;
    }
    if (move > 0) {
        if (pos_ >= count - 1) return grEOF;
        ++pos_;
    } else if (move < 0) {
        if (pos_ <= 0) return grBOF;
        --pos_;
    } else if (pos_ < 0 || pos_ >= count) {
        if (check) throw EDatabaseError(_("No records"));
        return grError;
    }
    ReadAt(rec_, pos_);
    return grOK;
}

// Reads the current record again after an edit has ended or the order has changed. Without a valid
// position the buffer is marked as empty, so the getters return zero or empty text.
void TKvrTable::Resync() {
    if (pos_ >= 0 && pos_ < RecordCount())
        GetRecord(0, false);
    else
        rec_.Valid = false;
}

// Ends an edit or insert before the cursor does something else: a modified record is posted, an
// untouched one is dropped. Post can throw, and the move that was asked for then does not happen.
void TKvrTable::CheckBrowseMode() {
    CheckActive();
    if (state_ != dsEdit && state_ != dsInsert) return;
    if (modified_) {
        Post();
        return;
    }
    state_ = dsBrowse;
    Resync();
}

void TKvrTable::First() {
    CheckBrowseMode();
    // Stands one before the first record, so the step of +1 lands on position 0. Last does the
    // same from behind, starting at RecordCount().
    pos_ = -1;
    TGetResult r = GetRecord(1, false);
    bof_ = true;
    // An empty table gives no record, so both bof_ and eof_ are set.
    eof_ = r != grOK;
}

void TKvrTable::Last() {
    CheckBrowseMode();
    pos_ = RecordCount();
    TGetResult r = GetRecord(-1, false);
    eof_ = true;
    bof_ = r != grOK;
}

void TKvrTable::Next() {
    CheckBrowseMode();
    // eof_ is set when a step fails, not on reaching the last record. A loop that runs until eof_
    // therefore sees the last record too, and the buffer still holds it afterwards.
    if (GetRecord(1, false) == grOK) {
        bof_ = eof_ = false;
    } else {
        eof_ = true;
    }
}

void TKvrTable::Prior() {
    CheckBrowseMode();
    if (GetRecord(-1, false) == grOK) {
        bof_ = eof_ = false;
    } else {
        bof_ = true;
    }
}

int TKvrTable::RecNo() const {
    if (state_ == dsInactive) return 0;
    // Positions are counted from 1 for callers. A table with records but no position reports 1, an
    // empty one without a position 0.
    if (pos_ < 0 && RecordCount() > 0) return 1;
    return pos_ + 1;
}

void TKvrTable::SetRecNo(int value) {
    CheckBrowseMode();
    // A value out of range is ignored without an error, as is the present number. 0 is allowed and
    // leads to the first record, by a step from before it.
    if (value < 0 || value > RecordCount() || value == RecNo()) return;
    pos_ = value - 1;
    if (value == 0)
        GetRecord(1, false);
    else
        GetRecord(0, false);
    bof_ = eof_ = false;
}

// ---------------------------------------------------------------------------------------------------
// Fields

TKvrField& TKvrTable::Fields(int i) const {
    if (i < 0 || i >= FieldCount())
        Fail(FormatText(_("Champ '%s' non trouvé"), {std::to_string(i)}));
    return *fields_[static_cast<std::size_t>(i)];
}

TKvrField* TKvrTable::FindField(const std::string& name) const {
    // The first field whose name matches without regard to case wins. A missing name gives a null
    // pointer here and an exception in FieldByName.
    for (const auto& field : fields_)
        if (SameName(field->FieldName(), name)) return field.get();
    return nullptr;
}

TKvrField& TKvrTable::FieldByName(const std::string& name) const {
    TKvrField* field = FindField(name);
    if (!field) Fail(FormatText(_("Champ '%s' non trouvé"), {name}));
    return *field;
}

void TKvrTable::BeginValueWrite() {
    CheckActive();
    // Values change only inside an edit or an insert, so a stray write never goes unposted.
    if (state_ != dsEdit && state_ != dsInsert)
        Fail(_("L'ensemble de données n'est pas en mode Edition ou Insertion"));
    // CheckBrowseMode decides by this flag whether to post the record or drop it.
    modified_ = true;
}

std::int64_t TKvrTable::GetInt(const TRecordBuffer& b, int f) const {
    const std::uint8_t type = fieldDefs_[static_cast<std::size_t>(f)].DataType;
    const std::uint8_t* p = b.Slots[static_cast<std::size_t>(f)].data();
    switch (type) {
        case ftSmallint:
            return static_cast<std::int16_t>(ReadLE16(p));
        case ftWord:
            return ReadLE16(p);
        case ftBoolean:
            // Either byte makes the value true, so a stored 01 00 reads the same as the FF FF that
            // PutInt writes.
            return (p[0] | p[1]) != 0;
        case ftInteger:
        case ftAutoInc:
        case ftDate:
        case ftTime:
            return GetI32(p);
        case ftLargeint: {
            std::int64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }
        case ftFloat:
        case ftCurrency:
        case ftDateTime:
            // Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
            return std::llround(GetFloat(b, f));
        // Meant for text, which GetString returns without coming back here. A new field type needs
        // its own case above, or GetInt and GetString would call each other without end.
        default: {
            const std::string text = GetString(b, f);
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // The whole text must be a number: "12" is accepted, while "12a", " 12", "+12" and
            // empty text are refused, because from_chars skips neither blanks nor a plus sign.
            if (ec != std::errc() || end != text.data() + text.size() || text.empty())
                throw EDatabaseError(
                    FormatText(_("'%s' n'est pas une valeur entière correcte"), {text}));
            return v;
        }
    }
}

double TKvrTable::GetFloat(const TRecordBuffer& b, int f) const {
    const std::uint8_t type = fieldDefs_[static_cast<std::size_t>(f)].DataType;
    if (IsFloatField(type)) {
        double v;
        std::memcpy(&v, b.Slots[static_cast<std::size_t>(f)].data(), 8);
        return v;
    }
    if (IsTextField(type)) {
        const std::string text = GetString(b, f);
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so anything left over means the text
        // is no number: "1.5" passes, "1.5x" does not. Empty text would otherwise read as 0.
        if (text.empty() || *end != 0)
            throw EDatabaseError(
                FormatText(_("'%s' n'est pas une valeur en virgule flottante correcte"), {text}));
        return v;
    }
    return static_cast<double>(GetInt(b, f));
}

std::string TKvrTable::GetString(const TRecordBuffer& b, int f) const {
    const auto& def = fieldDefs_[static_cast<std::size_t>(f)];
    if (b.Blobs[static_cast<std::size_t>(f)]) {
        const TMemoryStream& content = b.Blobs[static_cast<std::size_t>(f)]->Content();
        // Built with the explicit size, so NUL bytes inside a blob are kept. Text fields below end
        // at the first NUL instead.
        return std::string(reinterpret_cast<const char*>(content.Data()), content.Size());
    }
    const auto& slot = b.Slots[static_cast<std::size_t>(f)];
    if (IsTextField(def.DataType)) return GetText(slot.data(), slot.size());
    if (def.DataType == ftBoolean) return GetInt(b, f) ? "True" : "False";
    if (IsFloatField(def.DataType)) {
        char text[40];
        // 15 significant digits show 0.1 as 0.1, but the last bits of some doubles are lost when
        // the text is read back.
        std::snprintf(text, sizeof text, "%.15g", GetFloat(b, f));
        return text;
    }
    return std::to_string(GetInt(b, f));
}

// The kind of the variant follows the field: text for text and blob fields, a truth value for
// booleans, a double for floating-point types and an integer for the others. Dates therefore come
// out as day numbers and times as milliseconds.
TKvrVariant TKvrTable::GetVariant(const TRecordBuffer& b, int f) const {
    const std::uint8_t type = fieldDefs_[static_cast<std::size_t>(f)].DataType;
    if (b.Blobs[static_cast<std::size_t>(f)] || IsTextField(type)) return GetString(b, f);
    if (type == ftBoolean) return GetInt(b, f) != 0;
    if (IsFloatField(type)) return GetFloat(b, f);
    return GetInt(b, f);
}

void TKvrTable::PutInt(TRecordBuffer& b, int f, std::int64_t value) {
    const auto& def = fieldDefs_[static_cast<std::size_t>(f)];
    std::uint8_t* p = b.Slots[static_cast<std::size_t>(f)].data();
    // Runs before the slot is written, so a refused value leaves the old one in place.
    auto inRange = [&](std::int64_t lo, std::int64_t hi) {
        if (value < lo || value > hi) {
            char text[512];
            std::snprintf(text, sizeof text,
                          _("%lld n'est pas une valeur correcte pour le champ '%s'. Les "
                            "valeurs autorisées sont comprises entre %lld et %lld"),
                          static_cast<long long>(value), def.Name.c_str(),
                          static_cast<long long>(lo), static_cast<long long>(hi));
            throw EDatabaseError(text);
        }
    };
    switch (def.DataType) {
        case ftSmallint:
        case ftWord: {
            // The two types share a slot of two bytes but not a range: 40000 fits a Word field (0
            // to 65535) and is refused for a Smallint (-32768 to 32767). Once checked, -1 is
            // stored as FF FF, which GetInt reads back with its sign.
            if (def.DataType == ftSmallint)
                inRange(std::numeric_limits<std::int16_t>::min(),
                        std::numeric_limits<std::int16_t>::max());
            else
                inRange(0, std::numeric_limits<std::uint16_t>::max());
            PutLE16(p, static_cast<std::uint16_t>(value));
            return;
        }
        case ftBoolean:
            p[0] = p[1] = value != 0 ? 0xFF : 0;
            return;
        case ftInteger:
        case ftAutoInc:
        case ftDate:
        case ftTime:
            inRange(std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max());
            PutI32(p, static_cast<std::int32_t>(value));
            return;
        case ftLargeint:
            std::memcpy(p, &value, 8);
            return;
        case ftFloat:
        case ftCurrency:
        case ftDateTime:
            PutFloat(b, f, static_cast<double>(value));
            return;
        default:
            // Reached for text fields: the number is stored as its digits and cut to the declared
            // size like other text.
            PutString(b, f, std::to_string(value));
    }
}

void TKvrTable::PutFloat(TRecordBuffer& b, int f, double value) {
    const std::uint8_t type = fieldDefs_[static_cast<std::size_t>(f)].DataType;
    if (IsFloatField(type)) {
        std::memcpy(b.Slots[static_cast<std::size_t>(f)].data(), &value, 8);
    } else if (IsTextField(type)) {
        char text[40];
        std::snprintf(text, sizeof text, "%.15g", value);
        PutString(b, f, text);
    } else {
        // NaN and the infinities have no integer counterpart, and llround gives no defined result
        // for them.
        if (!std::isfinite(value))
            throw GeneralError("store " + std::to_string(value) + " in integer field " +
                                   std::to_string(f) + " of table \"" + TableName() + "\"",
                               ErrorFile());
        // Rounded, not cut: 2.5 is stored as 3. The range check of the field type follows in
        // PutInt.
        PutInt(b, f, std::llround(value));
    }
}

void TKvrTable::PutString(TRecordBuffer& b, int f, const std::string& value) {
    const auto& def = fieldDefs_[static_cast<std::size_t>(f)];
    if (TOptimBlobStream* blob = b.Blobs[static_cast<std::size_t>(f)].get()) {
        TMemoryStream content;
        content.Write(value.data(), value.size());
        blob->Assign(content);
        // Without this mark PostChange would treat the blob as unchanged and keep the old stored
        // value.
        b.BlobChanged[static_cast<std::size_t>(f)] = true;
        return;
    }
    auto& slot = b.Slots[static_cast<std::size_t>(f)];
    if (IsTextField(def.DataType)) {
        // Longer text is cut to the declared size.
        std::fill(slot.begin(), slot.end(), 0);
        std::size_t n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(def.Size));
        // The text also ends at its first NUL, which is where GetText would stop reading. The slot
        // is one byte longer than the declared size, so a closing zero remains after a full-length
        // text.
        n = std::min(n, std::strlen(value.c_str()));
        std::memcpy(slot.data(), value.data(), n);
        return;
    }
    if (def.DataType == ftBoolean) {
        // Other words, "yes" and empty text among them, are stored as false without an error.
        PutInt(b, f, SameName(value, "True") || SameName(value, "Vrai") || value == "1");
        return;
    }
    if (IsFloatField(def.DataType)) {
        char* end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != 0)
            throw EDatabaseError(
                FormatText(_("'%s' n'est pas une valeur en virgule flottante correcte"), {value}));
        PutFloat(b, f, v);
        return;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty())
        throw EDatabaseError(FormatText(_("'%s' n'est pas une valeur entière correcte"), {value}));
    PutInt(b, f, v);
}

void TKvrTable::PutVariant(TRecordBuffer& b, int f, const TKvrVariant& value) {
    // An empty variant zeroes the slot, so a date becomes day 0 and not today. A blob's slot here
    // has no bytes; its stream is emptied and marked as changed, so that the next post stores the
    // empty value.
    if (std::holds_alternative<std::monostate>(value)) {
        auto& slot = b.Slots[static_cast<std::size_t>(f)];
        std::fill(slot.begin(), slot.end(), 0);
        if (b.Blobs[static_cast<std::size_t>(f)]) {
            b.Blobs[static_cast<std::size_t>(f)]->Clear();
            b.BlobChanged[static_cast<std::size_t>(f)] = true;
        }
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        // Blobs take text or an empty variant. The check has to stand here, since PutInt would
        // pass the number on to PutString, which would store its digits in the blob.
        if (b.Blobs[static_cast<std::size_t>(f)])
            throw GeneralError("store an integer in blob field " + std::to_string(f) +
                                   " of table \"" + TableName() + "\"",
                               ErrorFile());
        PutInt(b, f, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        if (b.Blobs[static_cast<std::size_t>(f)])
            throw GeneralError("store a floating-point number in blob field " + std::to_string(f) +
                                   " of table \"" + TableName() + "\"",
                               ErrorFile());
        PutFloat(b, f, *d);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        if (b.Blobs[static_cast<std::size_t>(f)])
            throw GeneralError("store a truth value in blob field " + std::to_string(f) +
                                   " of table \"" + TableName() + "\"",
                               ErrorFile());
        PutInt(b, f, *flag ? 1 : 0);
    } else {
        PutString(b, f, std::get<std::string>(value));
    }
}

// ---------------------------------------------------------------------------------------------------
// Changing

void TKvrTable::CheckCanModify() {
    TKvrFileIO* io = database_ ? database_->FileIO() : nullptr;
    // Any one of these conditions is enough to refuse: the cursor, the database or the file may be
    // read-only, or the file is not open or cannot be written.
    if (!canModify_ || readOnly_ || !database_ || database_->ReadOnly() || !io ||
        io->FileReadOnly || !io->Writable())
        Fail(_("Impossible de modifier un ensemble de données en lecture seule"));
}

void TKvrTable::Append() {
    CheckBrowseMode();
    CheckCanModify();
    // pos_ is left alone while the new record is filled in, so Cancel can return to the record the
    // cursor stood on.
    InitNewRecord(rec_);
    state_ = dsInsert;
    modified_ = false;
}

void TKvrTable::Insert() {
    // The place of a new record is worked out when it is posted, by its key or at the end, so the
    // cursor position makes no difference here.
    Append();
}

void TKvrTable::Edit() {
    CheckBrowseMode();
    // An empty table has no record to edit, so the edit turns into an insert.
    if (RecordCount() == 0) {
        Append();
        return;
    }
    CheckCanModify();
    // Reads the record again, so the edit starts from the values now in the file. With check set,
    // a missing position throws and the state does not change.
    GetRecord(0, true);
    state_ = dsEdit;
    modified_ = false;
}

void TKvrTable::Cancel() {
    CheckActive();
    if (state_ != dsEdit && state_ != dsInsert) return;
    state_ = dsBrowse;
    modified_ = false;
    // Reads the stored record over the edited values; after an insert this is the record the
    // cursor stood on before.
    Resync();
}

void TKvrTable::Post() {
    CheckActive();
    if (state_ != dsEdit && state_ != dsInsert)
        Fail(_("L'ensemble de données n'est pas en mode Edition ou Insertion"));
    // State and modified_ change after the write has succeeded. If it throws, the edit stays open
    // with its values and can be corrected and posted again, or cancelled.
    if (state_ == dsInsert)
        PostNew();
    else
        PostChange();
    state_ = dsBrowse;
    modified_ = false;
    Resync();
}

// Gives the position at which the record belongs in order. SearchKey returns the entry it ended at
// and how the key lies to it: with mid 4, a result of 0 or 1 places the record behind it at 5, and
// -1 places it before it at 4. Without an index, new records go to the end. order must be sorted
// by the current index and must not hold an old entry of the same record.
int TKvrTable::PlaceInOrder(TFieldBuffers& buffers, const TRecordList& order) {
    if (currentIndex_ < 0) return static_cast<int>(order.size());
    if (order.empty()) return 0;
    int result = 0;
    int mid = tableIO_->SearchKey(buffers, order, false, 0, result, currentIndex_);
    if (result == 0 || result == 1) return mid + 1;
    if (result == -1) return mid;
    return 0;
}

void TKvrTable::PostNew() {
    TFieldBuffers buffers;
    BuildBuffers(rec_, buffers, false);
    TRecordListItem added;
    bool joined = false;
    TAppendNotify notify = [&](int indexIdx, int, const TRecordListItem& item) {
        // Index -1 stands for the order without an index. That call carries the new record's
        // entry; the others are not needed, because this cursor places the record itself.
        if (indexIdx == -1) {
            added = item;
            joined = true;
        }
    };
    database_->RunWithReopen([&] { tableIO_->AppendRecord(buffers, false, notify); });
    // Without an entry there is no record number to put into order_, so order and position stay as
    // they are.
    if (!joined) return;
    // The place comes from this cursor's own order, which may differ from the table layer's list
    // when other cursors or processes changed the table since it was loaded.
    const int place = PlaceInOrder(buffers, order_);
    order_.insert(order_.begin() + place, added);
    pos_ = place;
}

void TKvrTable::PostChange() {
    TFieldBuffers buffers;
    // With true, blobs that were not written to are passed as inactive and keep their stored
    // areas.
    BuildBuffers(rec_, buffers, true);
    database_->RunWithReopen([&] {
        // order_ and pos_ are read inside the lambda, so if it runs again after a reopened file it
        // uses the values that Reseat has set. A negative result means the record can no longer be
        // found in the table.
        const int phys = tableIO_->PhysicalPosOf(order_, pos_);
        if (phys < 0) Fail(_("Enregistrement non trouvé"));
        tableIO_->ModifyRecord(buffers, phys, {}, false);
    });
    if (pos_ < 0 || pos_ >= RecordCount()) return;
    const TRecordListItem entry = order_[static_cast<std::size_t>(pos_)];
    // The entry is taken out before the search, because with a changed key it may break the
    // sorting that the search relies on. With A, C, E and C changed to F, the search runs over A,
    // E and returns 2, and the cursor follows the record there.
    order_.erase(order_.begin() + pos_);
    const int place = PlaceInOrder(buffers, order_);
    order_.insert(order_.begin() + place, entry);
    pos_ = place;
}

void TKvrTable::Delete() {
    CheckActive();
    // A record being inserted is not in the file yet, so dropping the buffer is all there is to
    // do.
    if (state_ == dsInsert) {
        Cancel();
        return;
    }
    if (state_ == dsEdit) Cancel();
    if (RecordCount() == 0)
        Fail(_("Impossible d'effectuer cette opération sur un ensemble de données vide"));
    CheckCanModify();
    GetRecord(0, true);
    database_->RunWithReopen([&] {
        const int phys = tableIO_->PhysicalPosOf(order_, pos_);
        // A record another process deleted already leaves nothing to do in the file.
        if (phys >= 0) tableIO_->DeleteRecord(phys, false);
    });
    // The entry leaves this cursor's order even if the record was already gone from the file. pos_
    // stays, so the next record moves up under the cursor; after the last of three records is
    // deleted, pos_ goes from 2 to 1.
    order_.erase(order_.begin() + pos_);
    if (pos_ >= RecordCount()) --pos_;
    if (RecordCount() == 0) {
        pos_ = -1;
        bof_ = eof_ = true;
    }
    Resync();
}

// ---------------------------------------------------------------------------------------------------
// Searching

int TKvrTable::FindInOrder(std::int32_t recordNo) const {
    for (std::size_t k = 0; k < order_.size(); ++k)
        if (order_[k].RecordNo == recordNo) return static_cast<int>(k);
    return -1;
}

// Finds the first match without moving the cursor and returns its position in order_, or -1. An
// index on exactly these fields in this order is searched directly; otherwise the key fields are
// read from the file record by record.
int TKvrTable::Search(const std::string& keyFields, const std::vector<TKvrVariant>& keyValues,
                      TLocateOptions options) {
    const std::vector<std::string> names = SplitNames(keyFields);
    std::vector<int> keys;
    for (const auto& name : names) keys.push_back(FieldByName(name).Index());
    // Too few values are refused; values beyond the number of key fields are ignored.
    if (keyValues.size() < keys.size())
        throw GeneralError("search table \"" + TableName() + "\" on " +
                               std::to_string(keys.size()) + " key fields with " +
                               std::to_string(keyValues.size()) + " values",
                           ErrorFile());
    const bool caseInsensitive = options & loCaseInsensitive;
    const bool partial = options & loPartialKey;

    TRecordBuffer scratch;
    MakeBuffer(scratch);
    // Putting the values into a scratch record gives them the same bytes as stored fields, so the
    // two can be compared. A value its field cannot take throws here instead of counting as not
    // found.
    for (std::size_t j = 0; j < keys.size(); ++j) PutVariant(scratch, keys[j], keyValues[j]);
    TFieldBuffers buffers;
    BuildBuffers(scratch, buffers, false);

    int indexIdx = -1;
    for (std::size_t i = 0; i < tableIO_->IndexDefs.size() && indexIdx < 0; ++i) {
        const auto& def = tableIO_->IndexDefs[i];
        if (def.FieldIdx.size() != keys.size()) continue;
        bool same = true;
        for (std::size_t j = 0; j < keys.size() && same; ++j) {
            same = def.FieldIdx[j] == keys[j];
            const std::uint8_t type = fieldDefs_[static_cast<std::size_t>(keys[j])].DataType;
            // For text keys the index must treat case as the search does. An index sorted with
            // regard to case may keep "abc" and "ABC" apart, so a search that ignores case could
            // miss one of them. For other types the option makes no difference.
            if (same && IsTextField(type))
                same = ((def.Options & tiCaseInsensitive) != 0) == caseInsensitive;
        }
        if (same) indexIdx = static_cast<int>(i);
    }

    if (indexIdx >= 0) {
        const TRecordList& list = tableIO_->RecordList(indexIdx + 1);
        if (list.empty()) return -1;
        int result = 0;
        const int mid = tableIO_->SearchKey(buffers, list, partial, 0, result, indexIdx);
        // Any other result tells where the key would stand, not that it is there.
        if (result != 0) return -1;
        // mid is a position in the index's list, which may be sorted differently from order_, so
        // the record number links the two.
        return FindInOrder(list[static_cast<std::size_t>(mid)].RecordNo);
    }
    for (std::size_t k = 0; k < order_.size(); ++k) {
        bool match = true;
        for (std::size_t j = 0; j < keys.size() && match; ++j) {
            const int f = keys[j];
            TMemoryStream stored;
            // Fields are read one at a time and the inner loop ends at the first that differs, so
            // later key fields of a record that does not match are not read.
            tableIO_->ReadFieldValue(stored, order_[k].RecordNo, f);
            const TFieldBufferItem& key = buffers.Items(f);
            const std::uint8_t type = fieldDefs_[static_cast<std::size_t>(f)].DataType;
            // The key's bytes lie in the stream for a blob field and in the slot for the others,
            // with the size taken from the same place.
            const std::uint8_t* keyBytes = key.Blob ? key.Blob->Content().Data() : key.Buffer;
            const std::size_t keySize =
                key.Blob ? key.Blob->Content().Size() : static_cast<std::size_t>(key.FieldSize);
            match = tableIO_->CompareFieldValues(keyBytes, keySize, stored.Data(), stored.Size(),
                                                 partial, caseInsensitive, type) == 0;
        }
        if (match) return static_cast<int>(k);
    }
    return -1;
}

bool TKvrTable::Locate(const std::string& keyFields, const std::vector<TKvrVariant>& keyValues,
                       TLocateOptions options) {
    CheckBrowseMode();
    const int found = Search(keyFields, keyValues, options);
    // The position stays when nothing is found, though a modified record has already been posted
    // by then.
    if (found < 0) return false;
    pos_ = found;
    GetRecord(0, true);
    bof_ = eof_ = false;
    return true;
}

std::vector<TKvrVariant> TKvrTable::Lookup(const std::string& keyFields,
                                           const std::vector<TKvrVariant>& keyValues,
                                           const std::string& resultFields) {
    // Checks just that the table is open, so an edit in progress is neither posted nor dropped.
    // The found record goes into a scratch buffer, which leaves rec_ untouched.
    CheckActive();
    // Options 0 mean whole keys and exact case. No match gives an empty list, not a list of empty
    // values.
    const int found = Search(keyFields, keyValues, 0);
    if (found < 0) return {};
    TRecordBuffer scratch;
    MakeBuffer(scratch);
    ReadAt(scratch, found);
    std::vector<TKvrVariant> values;
    for (const auto& name : SplitNames(resultFields))
        values.push_back(GetVariant(scratch, FieldByName(name).Index()));
    return values;
}

void TKvrTable::GotoBookmark(std::int32_t bookmark) {
    CheckBrowseMode();
    const int found = FindInOrder(bookmark);
    // Thrown before pos_ is changed, so the cursor stays where it is if the record is not in its
    // order.
    if (found < 0) throw EDatabaseError(_("Bookmark not found"));
    pos_ = found;
    GetRecord(0, true);
    bof_ = eof_ = false;
}

void TKvrTable::Refresh() {
    CheckBrowseMode();
    TKvrFileIO* io = database_->FileIO();
    // A replaced file has to be reopened, while a file changed in place is read again through the
    // open one. If neither applies, the order is still reloaded, which brings in changes made by
    // other cursors on the same table layer.
    if (io && io->FileReplaced()) {
        database_->ReopenReplacedFile();
    } else if (io && !io->LooksUnchanged()) {
        database_->RunWithReopen([&] { tableIO_->Refresh(); });
    }
    // Taken after the reopen, because Reseat may have moved pos_.
    const int at = pos_;
    ChooseIndex();
    LoadOrder();
    // Keeps the position by number, not by record: 9 becomes 4 if five records are left, and an
    // empty table gives -1.
    pos_ = std::min(std::max(at, 0), RecordCount() - 1);
    Resync();
}

// ---------------------------------------------------------------------------------------------------
// Blobs

std::unique_ptr<TKvrBlobStream> TKvrTable::CreateBlobStream(TKvrField& field,
                                                            TBlobStreamMode mode) {
    CheckActive();
    if (!field.IsBlob())
        throw GeneralError(
            "open field \"" + field.FieldName() + "\" of table \"" + TableName() + "\" as a blob",
            ErrorFile());
    // Reading works in any open state. Opening for writing needs an edit or insert and marks the
    // record as modified at once, even if nothing is written afterwards.
    if (mode != bmRead) BeginValueWrite();
    return std::make_unique<TKvrBlobStream>(*this, field.Index(), mode);
}

TOptimBlobStream& TKvrTable::ActiveBlobBuffer(int fieldNo) {
    TOptimBlobStream* blob = rec_.Blobs.at(static_cast<std::size_t>(fieldNo)).get();
    if (!blob)
        throw GeneralError("load blob field " + std::to_string(fieldNo) + " of table \"" +
                               TableName() + "\", which is no blob",
                           ErrorFile());
    // Without a current record there is no stored value to load.
    if (!HasValue()) blob->Clear();
    return *blob;
}

void TKvrTable::BlobFieldModified(int fieldNo) {
    // Both marks are needed: the first makes PostChange write this blob, the second makes
    // CheckBrowseMode post the record instead of dropping it.
    rec_.BlobChanged.at(static_cast<std::size_t>(fieldNo)) = true;
    modified_ = true;
}

void TKvrTable::SetPassword(const std::string& password) {
    // Finds the database by name and not through database_, so the password can be given before
    // the table is opened, when SetActive runs CheckAccess.
    TKvrSession& session = Sessions().SessionByName(sessionName_);
    session.OpenDatabase(databaseName_, false, this).SetPassword(password);
}

// ---------------------------------------------------------------------------------------------------
// After a replaced file

void TKvrTable::CaptureSeat() {
    // Must run while the old file can still be read. It keeps the position and the key bytes of
    // the current record for Reseat; the record number would not do, since the new file may number
    // its records differently.
    seatKey_.clear();
    seatPos_ = pos_;
    if (state_ == dsInactive || !tableIO_) return;
    // Values not yet read still point into the old file.
    if (state_ == dsEdit || state_ == dsInsert)
        for (auto& blob : rec_.Blobs)
            if (blob) blob->Content();
    if (pos_ < 0 || pos_ >= RecordCount()) return;
    // Reseat chooses the index by the same rule, so the saved values line up with its key fields.
    // Without any index the plain position is all that is kept.
    const int idx = currentIndex_ >= 0 ? currentIndex_ : tableIO_->PrimaryIndexIdx();
    if (idx < 0) return;
    for (std::int32_t f : tableIO_->IndexDefs[static_cast<std::size_t>(idx)].FieldIdx) {
        TMemoryStream value;
        tableIO_->ReadFieldValue(value, order_[static_cast<std::size_t>(pos_)].RecordNo, f);
        // Keeps the bytes as stored, not as text, so that Reseat can copy them straight back into
        // a slot.
        seatKey_.emplace_back(reinterpret_cast<const char*>(value.Data()), value.Size());
    }
}

void TKvrTable::Reseat() {
    if (state_ == dsInactive || !tableIO_) return;
    ChooseIndex();
    LoadOrder();
    // The fallback: the old position, cut to the new length. It stands if there is no key or the
    // key is not found in the new file.
    pos_ = std::min(seatPos_, RecordCount() - 1);
    const int idx = currentIndex_ >= 0 ? currentIndex_ : tableIO_->PrimaryIndexIdx();
    if (idx >= 0 && !seatKey_.empty() && !order_.empty()) {
        TRecordBuffer scratch;
        MakeBuffer(scratch);
        const auto& fieldIdx = tableIO_->IndexDefs[static_cast<std::size_t>(idx)].FieldIdx;
        for (std::size_t j = 0; j < fieldIdx.size() && j < seatKey_.size(); ++j) {
            const auto f = static_cast<std::size_t>(fieldIdx[j]);
            const std::string& key = seatKey_[j];
            if (scratch.Blobs[f]) {
                TMemoryStream content;
                content.Write(key.data(), key.size());
                scratch.Blobs[f]->Assign(content);
            } else {
                // The copy is limited to the shorter of the two, as the field may have another
                // size in the new file.
                std::memcpy(scratch.Slots[f].data(), key.data(),
                            std::min(key.size(), scratch.Slots[f].size()));
            }
        }
        TFieldBuffers buffers;
        BuildBuffers(scratch, buffers, false);
        const TRecordList& list = tableIO_->RecordList(idx + 1);
        int result = 0;
        const int mid = tableIO_->SearchKey(buffers, list, false, 0, result, idx);
        if (result == 0) {
            // The index was searched in the table layer's list, so the hit is translated into a
            // position of this cursor's order by its record number.
            const int found = FindInOrder(list[static_cast<std::size_t>(mid)].RecordNo);
            if (found >= 0) pos_ = found;
        }
    }
    // During an edit or insert the buffer holds values that have not been posted, and reading the
    // record again would overwrite them.
    if (state_ == dsBrowse) Resync();
    seatKey_.clear();
}

}  // namespace kelvoro
