#pragma once
// Shared pieces of the database, cursor and compaction tests: collections made as the application
// makes them, and riffs written and read through a cursor.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "store/kvr_table.h"
#include "tests/store/store_test_util.h"

namespace kelvoro::testing {

// New collection: a database object creates the file, takes its path and adds tblMidi.
inline void MakeCollection(const std::string& path) {
    TKvrDatabase database;
    if (!database.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false))
        throw Exception("create failed");
    database.SetDatabaseName(path);
    database.CreateTable("tblMidi", MidiSpecs());
}

// Open a collection: Close, DatabaseName, TableName, Open.
inline void OpenCollection(TKvrTable& table, const std::string& path) {
    table.Close();
    table.SetDatabaseName(path);
    table.SetTableName("tblMidi");
    table.Open();
}

// Add a riff: Append, the fields, Post; gives the ID the record received.
inline std::int32_t AddRiff(TKvrTable& table, const TRiff& riff) {
    table.Append();
    if (riff.Id != 0) table.FieldByName("ID").SetAsInteger(riff.Id);
    table.FieldByName("FNAME").SetAsString(riff.Name);
    TMemoryStream data(riff.Data);
    data.SetPosition(data.Size());
    table.FieldByName("FDATA").LoadFromStream(data);
    table.FieldByName("FLOW").SetAsInteger(riff.Low);
    table.FieldByName("FHIGH").SetAsInteger(riff.High);
    table.FieldByName("FTRACK").SetAsInteger(riff.Track);
    table.FieldByName("FCHANNEL").SetAsInteger(riff.Channel);
    table.Post();
    return table.FieldByName("ID").AsInteger();
}

inline TRiff CurrentRiff(TKvrTable& table) {
    TRiff riff;
    riff.Id = table.FieldByName("ID").AsInteger();
    riff.Name = table.FieldByName("FNAME").AsString();
    riff.High = static_cast<std::int16_t>(table.FieldByName("FHIGH").AsInteger());
    riff.Low = static_cast<std::int16_t>(table.FieldByName("FLOW").AsInteger());
    riff.Track = static_cast<std::int16_t>(table.FieldByName("FTRACK").AsInteger());
    riff.Channel = static_cast<std::int16_t>(table.FieldByName("FCHANNEL").AsInteger());
    TMemoryStream data;
    table.FieldByName("FDATA").SaveToStream(data);
    riff.Data = data.Bytes();
    return riff;
}

// Fill the riff list: First, then every record until Eof.
inline std::vector<TRiff> WalkRiffs(TKvrTable& table) {
    std::vector<TRiff> riffs;
    for (table.First(); !table.Eof(); table.Next()) riffs.push_back(CurrentRiff(table));
    return riffs;
}

inline std::vector<TRiff> ReadCollection(const std::string& path) {
    TKvrTable table;
    OpenCollection(table, path);
    return WalkRiffs(table);
}

// The message of the database error that action raises, or "(no error)".
inline std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace kelvoro::testing
