/*
 * Stores riffs as table records and reads them back through a cursor the caller owns.
 * OpenRiffTable points the cursor at a collection; AppendRiffRecord and UpdateRiffRecord begin an
 * edit, fill the fields by name and post, cancelling if a step throws. ReadRiffRecord copies out
 * whatever record is current, which LocateRiffRecord first makes the wanted one. TBatchedAppends
 * brackets a run of appends with a store batch.
 */
#include "riffs/riff_collection.h"

#include "base/memory_stream.h"
#include "midi/midi_data.h"

namespace kelvoro {

std::vector<TFieldSpec> RiffTableSpecs() {
    return {{"ID", ftAutoInc, 0, 0},      {"FNAME", ftString, 50, 0},
            {"FHIGH", ftSmallint, 0, 0},  {"FLOW", ftSmallint, 0, 0},
            {"FTRACK", ftSmallint, 0, 0}, {"FCHANNEL", ftSmallint, 0, 0},
            {"FDATA", ftBlob, 0, 0}};
}

bool IsPlayableRiff(const std::vector<std::uint8_t>& data, int track, int channel) {
    try {
        TMidiData song;
        TMemoryStream stream(data);
        song.LoadFromStream(stream);
        const TMidiTrackStream* sax = song.Track(track);
        if (sax == nullptr) return false;
        for (int e = 0; e < sax->EventCount(); ++e) {
            const std::uint8_t status = sax->Event(e)->Data.Status;
            // Channel messages run from 0x80 to 0xEF with the channel, counted from 0, in the low
            // four bits: 0x93 matches channel 3. One such message of any kind is enough, not only
            // a note.
            if (status >= 0x80 && status < 0xF0 && (status & 0x0F) == channel) return true;
        }
    } catch (const std::exception&) {
    }
    // Reached both when no event matched and when the bytes failed to parse.
    return false;
}

bool CreateCollection(const std::string& path) {
    TKvrDatabase database;
    if (!database.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false)) return false;
    database.SetDatabaseName(path);
    database.CreateTable(kRiffTableName, RiffTableSpecs());
    return true;
}

void OpenRiffTable(TKvrTable& cursor, const std::string& path) {
    cursor.Close();
    cursor.SetDatabaseName(path);
    cursor.SetTableName(kRiffTableName);
    cursor.Open();
}

std::int32_t AppendRiffRecord(TKvrTable& cursor, const TRiffImport& riff) {
    cursor.Append();
    try {
        cursor.FieldByName("FNAME").SetAsString(riff.Name);
        TMemoryStream data(riff.Data);
        cursor.FieldByName("FDATA").LoadFromStream(data);
        cursor.FieldByName("FLOW").SetAsInteger(riff.LowNote);
        cursor.FieldByName("FHIGH").SetAsInteger(riff.HighNote);
        cursor.FieldByName("FTRACK").SetAsInteger(riff.Track);
        cursor.FieldByName("FCHANNEL").SetAsInteger(riff.Channel);
        cursor.Post();
    } catch (...) {
        // A refused record must not stay pending: every later move would try to post it again.
        if (cursor.State() == dsInsert) cursor.Cancel();
        throw;
    }
    // The ID field is auto-incremented, so it is read back after Post.
    return cursor.FieldByName("ID").AsInteger();
}

std::vector<std::uint8_t> ReadRiffData(TKvrTable& cursor) {
    return cursor.FieldByName("FDATA").AsBytes();
}

TRiffEntry EntryOf(const TRiffRecord& record) {
    return {record.ID, record.Riff.Name.substr(0, kEntryNameLength)};
}

std::optional<TRiffRecord> LocateRiffRecord(TKvrTable& cursor, std::int32_t id, bool withData) {
    // A failed search must return here, since ReadRiffRecord would copy whichever record the
    // cursor stands on.
    if (!cursor.Locate("ID", TKvrVariant(std::int64_t{id}), 0)) return std::nullopt;
    return ReadRiffRecord(cursor, withData);
}

void UpdateRiffRecord(TKvrTable& cursor, const TRiffImport& riff) {
    cursor.Edit();
    try {
        TMemoryStream data(riff.Data);
        cursor.FieldByName("FDATA").LoadFromStream(data);
        cursor.FieldByName("FNAME").SetAsString(riff.Name);
        cursor.FieldByName("FLOW").SetAsInteger(riff.LowNote);
        cursor.FieldByName("FHIGH").SetAsInteger(riff.HighNote);
        cursor.Post();
    } catch (...) {
        // Dropping the half-filled edit leaves the stored record as it was.
        if (cursor.State() == dsEdit) cursor.Cancel();
        throw;
    }
}

TRiffRecord ReadRiffRecord(TKvrTable& cursor, bool withData) {
    TRiffRecord record;
    record.ID = cursor.FieldByName("ID").AsInteger();
    record.Riff.Name = cursor.FieldByName("FNAME").AsString();
    record.Riff.HighNote = cursor.FieldByName("FHIGH").AsInteger();
    record.Riff.LowNote = cursor.FieldByName("FLOW").AsInteger();
    record.Riff.Track = cursor.FieldByName("FTRACK").AsInteger();
    record.Riff.Channel = cursor.FieldByName("FCHANNEL").AsInteger();
    if (withData) record.Riff.Data = ReadRiffData(cursor);
    return record;
}

TBatchedAppends::~TBatchedAppends() {
    try {
        // Flush may throw from Commit, and an exception leaving a destructor would end the
        // program.
        Flush();
    } catch (const std::exception&) {
        // The failure that ended the command is the one reported.
    }
}

void TBatchedAppends::Before() {
    if (batch_) return;
    TKvrDatabase* database = cursor_.Database();
    // Without a file to batch on, batch_ stays empty and After and Flush do nothing.
    if (database == nullptr || database->FileIO() == nullptr) return;
    batch_.emplace(*database->FileIO());
    pending_ = 0;
}

void TBatchedAppends::After() {
    // With 250 appends, commits follow the 100th and 200th; the last 50 wait for Flush or the
    // destructor.
    if (batch_ && ++pending_ >= kBatchSize) Flush();
}

void TBatchedAppends::Flush() {
    if (!batch_) return;
    pending_ = 0;
    // If Commit throws, batch_ stays set, so a later Flush calls Commit again.
    batch_->Commit();
    batch_.reset();
}

}  // namespace kelvoro
