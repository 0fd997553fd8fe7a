/*
 * Passes calls on to SQLite and turns its result codes into ESqlite through TSqliteDb::Check. A
 * statement is prepared on construction, bound, stepped until Step returns false, and Reset before
 * it is used again. It holds a reference to its TSqliteDb, which must therefore outlive it.
 */
#include "practice/sqlite_db.h"

namespace kelvoro {

TSqliteDb::TSqliteDb(const std::string& path, int flags) {
    const int code = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. The handle is
        // null only when SQLite could not allocate one.
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        // A constructor that throws runs no destructor, so the handle has to be closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw ESqlite(code, message);
    }
    // Errors now carry the detailed code, which ESqlite::Code masks back to the primary one:
    // SQLITE_IOERR_READ, 266, gives 266 & 0xFF = 10, SQLITE_IOERR.
    sqlite3_extended_result_codes(db_, 1);
}

TSqliteDb::~TSqliteDb() {
    sqlite3_close_v2(db_);
}

void TSqliteDb::Check(int code) const {
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
    throw ESqlite(code, sqlite3_errmsg(db_));
}

void TSqliteDb::Exec(const char* sql) {
    Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

TSqliteStatement::TSqliteStatement(TSqliteDb& db, const char* sql) : db_(db) {
    // A failed prepare leaves statement_ null, so nothing is left to finalize when this throws.
    db_.Check(sqlite3_prepare_v2(db_.Handle(), sql, -1, &statement_, nullptr));
}

TSqliteStatement::~TSqliteStatement() {
    sqlite3_finalize(statement_);
}

TSqliteStatement& TSqliteStatement::Bind(int index, std::int64_t value) {
    db_.Check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

TSqliteStatement& TSqliteStatement::Bind(int index, double value) {
    db_.Check(sqlite3_bind_double(statement_, index, value));
    return *this;
}

TSqliteStatement& TSqliteStatement::Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
    db_.Check(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
    return *this;
}

TSqliteStatement& TSqliteStatement::BindBlob(int index, const std::uint8_t* bytes,
                                             std::size_t size) {
    // The bytes are copied as well. A null pointer binds NULL, not an empty blob.
    db_.Check(
        sqlite3_bind_blob(statement_, index, bytes, static_cast<int>(size), SQLITE_TRANSIENT));
    return *this;
}

TSqliteStatement& TSqliteStatement::BindNull(int index) {
    db_.Check(sqlite3_bind_null(statement_, index));
    return *this;
}

bool TSqliteStatement::Step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    // The statement must be reset before its next use whatever happened.
    sqlite3_reset(statement_);
    db_.Check(code);
    return false;
}

// sqlite3_reset alone keeps the bound values, which would carry over into the next use.
void TSqliteStatement::Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool TSqliteStatement::IsNull(int column) const {
    // Ask this before reading the column as another type: after a conversion SQLite leaves the
    // reported type undefined.
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t TSqliteStatement::Int(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double TSqliteStatement::Real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string TSqliteStatement::Text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    // Asked after the text call, so that it is the length of the converted UTF-8 text.
    const int size = sqlite3_column_bytes(statement_, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

std::vector<std::uint8_t> TSqliteStatement::Blob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    // SQLite returns a null pointer for an empty blob too; only IsNull tells it from NULL.
    return bytes == nullptr ? std::vector<std::uint8_t>()
                            : std::vector<std::uint8_t>(bytes, bytes + size);
}

}  // namespace kelvoro
