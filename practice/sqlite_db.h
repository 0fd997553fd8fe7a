#pragma once
// A thin RAII layer over the SQLite C interface for the practice history: a connection, prepared
// statements, and an error that keeps SQLite's result code so that callers can tell a busy file
// from a damaged or read-only one. Not thread-safe: a connection and its statements are used by one
// thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace kelvoro {

class ESqlite : public Exception {
  public:
    ESqlite(int code, const std::string& message) : Exception(message), code_(code) {}
    // The primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...).
    int Code() const { return code_ & 0xFF; }

  private:
    int code_;
};

class TSqliteDb {
  public:
    // Opens path with the sqlite3_open_v2 flags; a failure raises ESqlite.
    TSqliteDb(const std::string& path, int flags);
    ~TSqliteDb();
    TSqliteDb(const TSqliteDb&) = delete;
    TSqliteDb& operator=(const TSqliteDb&) = delete;

    sqlite3* Handle() const { return db_; }
    void Exec(const char* sql);
    bool ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }
    // Raises ESqlite for a result code that is not OK, ROW or DONE.
    void Check(int code) const;
    // The rowid of the last insert on this connection.
    std::int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

  private:
    sqlite3* db_ = nullptr;
};

class TSqliteStatement {
  public:
    TSqliteStatement(TSqliteDb& db, const char* sql);
    ~TSqliteStatement();
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Parameters count from 1, as in SQL.
    TSqliteStatement& Bind(int index, std::int64_t value);
    TSqliteStatement& Bind(int index, double value);
    TSqliteStatement& Bind(int index, const std::string& value);
    TSqliteStatement& BindBlob(int index, const std::uint8_t* bytes, std::size_t size);
    TSqliteStatement& BindNull(int index);

    // True while a row is there to read; false when done. Errors raise ESqlite.
    bool Step();
    // Back to the start with every parameter cleared, for the next use.
    void Reset();

    // Columns count from 0.
    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;
    std::vector<std::uint8_t> Blob(int column) const;

  private:
    TSqliteDb& db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Runs body inside BEGIN IMMEDIATE ... COMMIT; a failure rolls back and is raised again.
template <typename Body>
void InTransaction(TSqliteDb& db, Body body) {
    db.Exec("BEGIN IMMEDIATE");
    try {
        body();
        db.Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace kelvoro
