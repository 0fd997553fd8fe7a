/*
 * Connects databases to their files, groups them in sessions, and keeps the sessions in one
 * process-wide list. A connection binds the database to its session, opens the file layer, settles
 * access and builds one layer per table; disconnecting closes the cursors first. Cursors come in
 * through TKvrSession::OpenDatabase, which makes a temporary database for an unknown name, and
 * leave through CloseDatabase, which may destroy it again. CreateTable and CreateIndex connect,
 * check access and writability, and then run under RunWithReopen, which reopens a file that was
 * replaced meanwhile. The list owns the default session, to which databases fall back when their
 * own session goes.
 */
#include "store/kvr_database.h"

#include <algorithm>

#include "base/i18n.h"
#include "store/kvr_table.h"

namespace kelvoro {

namespace {

TKvrTimerFactory& TimerFactory() {
    static TKvrTimerFactory factory;
    return factory;
}

// With no factory set, or one that returns null, the plain TKvrTimer is used, so a database has a
// timer object from its constructor on.
std::unique_ptr<TKvrTimer> MakeTimer() {
    if (TimerFactory()) {
        if (auto timer = TimerFactory()()) return timer;
    }
    return std::make_unique<TKvrTimer>();
}

// One handler serves the whole process; CheckAccess passes it the path, so it can tell which file
// wants a password.
TKvrLoginHandler& LoginHandler() {
    static TKvrLoginHandler handler;
    return handler;
}

}  // namespace

// Name "Main" and text "Access denied" give "Main: Access denied"; without a name the text stands
// alone.
std::string NamedMessage(const std::string& name, const std::string& text) {
    return name.empty() ? text : name + ": " + text;
}

// ---------------------------------------------------------------------------------------------------
// Timer and login hooks

void TKvrTimer::SetInterval(int milliseconds) {
    // Stored before Apply, so that Apply sees the new value.
    interval_ = milliseconds;
    Apply();
}

void TKvrTimer::SetEnabled(bool enabled) {
    enabled_ = enabled;
    Apply();
}

void SetKvrTimerFactory(TKvrTimerFactory factory) {
    TimerFactory() = std::move(factory);
}
void SetKvrLoginHandler(TKvrLoginHandler handler) {
    LoginHandler() = std::move(handler);
}

// ---------------------------------------------------------------------------------------------------
// TKvrDatabase

TKvrDatabase::TKvrDatabase(TKvrSession* session) {
    // Without a session given, the default one is used. That call also completes the session list
    // before this constructor ends, so the list outlives a database with static storage.
    session_ = session ? session : &DefaultSession();
    sessionName_ = session_->SessionName();
    session_->AddDatabase(*this);
    flushTimer_ = MakeTimer();
    flushTimer_->OnTimer = [this] { FlushTick(); };
}

TKvrDatabase::~TKvrDatabase() {
    // Set first, so that CloseDatabase, reached through the closing cursors, does not try to
    // destroy this object a second time.
    destroying_ = true;
    if (session_) session_->RemoveDatabase(*this);
    try {
        Disconnect();
    } catch (const std::exception&) {
        // Destruction goes on whatever the disconnect events raise.
    }
    if (flushTimer_) flushTimer_->SetEnabled(false);
}

void TKvrDatabase::Fail(const std::string& text) const {
    throw EDatabaseError(NamedMessage(name_, text));
}

// The file layer's existence is the test for an open database, which is why Connect has to drop it
// when opening fails.
void TKvrDatabase::CheckInactive() const {
    if (fileIO_) Fail(_("Impossible d'effectuer cette opération sur une base de données ouverte"));
}

void TKvrDatabase::SetFileName(const std::string& value) {
    if (value == fileName_) return;
    CheckInactive();
    fileName_ = value;
}

void TKvrDatabase::SetDatabaseName(const std::string& value) {
    if (value == databaseName_) return;
    CheckInactive();
    // Checked before the name is stored, so a refusal leaves the old name in place.
    CheckDuplicateName(value);
    databaseName_ = value;
}

void TKvrDatabase::SetMediumType(TKvrMediumType value) {
    if (value == mediumType_) return;
    CheckInactive();
    mediumType_ = value;
    for (TKvrTable* cursor : dataSets_) cursor->SetMediumType(value);
}

void TKvrDatabase::SetExclusive(bool value) {
    // Unlike SetFileName, this refuses an open database even when the value would not change.
    CheckInactive();
    exclusive_ = value;
}

void TKvrDatabase::SetReadOnly(bool value) {
    CheckInactive();
    readOnly_ = value;
}

void TKvrDatabase::SetKeepConnection(bool value) {
    if (value == keepConnection_) return;
    keepConnection_ = value;
    // With no cursor counted there would be no later CloseDatabase call to end the connection, so
    // it ends here.
    if (!value && refCount_ == 0) Disconnect();
}

void TKvrDatabase::SetSessionName(const std::string& value) {
    CheckInactive();
    if (value == sessionName_) return;
    sessionName_ = value;
    // If no session has the new name yet, the database stays in its present one; Connect looks the
    // name up again and fails if it is still unknown.
    BindSession(false);
}

void TKvrDatabase::SetAutoFlush(bool value) {
    if (value == autoFlush_) return;
    autoFlush_ = value;
    // SetAutoFlushInterval passes its value on only while the timer runs, so an interval changed
    // in the meantime reaches the timer here, before it starts.
    if (value) flushTimer_->SetInterval(autoFlushInterval_);
    flushTimer_->SetEnabled(value);
}

void TKvrDatabase::SetAutoFlushInterval(int value) {
    if (value == autoFlushInterval_) return;
    autoFlushInterval_ = value;
    if (flushTimer_->Enabled()) flushTimer_->SetInterval(value);
}

void TKvrDatabase::FlushTick() {
    if (fileIO_ && !fileIO_->IsFlushed()) Flush();
}

// Looks for another database of this name in the same session. One that is temporary and has no
// cursors counted is destroyed to free the name; otherwise the name is refused. The search has to
// stop after the destruction, because the session's list has changed under the index.
void TKvrDatabase::CheckDuplicateName(const std::string& name) {
    if (name.empty() || !session_) return;
    for (int i = 0; i < session_->DatabaseCount(); ++i) {
        TKvrDatabase& other = session_->Databases(i);
        if (&other == this || !SameName(other.databaseName_, name)) continue;
        if (!other.temporary_ || other.refCount_ > 0)
            throw EDatabaseError(FormatText(_("Nom de base de données dupliqué '%s'"), {name}));
        // A temporary database nobody uses gives way.
        session_->DestroyOwned(other);
        return;
    }
}

// Moves the database to the session called sessionName_. With start, an unknown name throws and
// the session is activated; without it, an unknown name changes nothing.
void TKvrDatabase::BindSession(bool start) {
    TKvrSession* found =
        start ? &Sessions().SessionByName(sessionName_) : Sessions().FindSession(sessionName_);
    if (!found) return;
    if (found != session_) {
        if (session_) session_->RemoveDatabase(*this);
        found->AddDatabase(*this);
        session_ = found;
        // CheckDuplicateName searches session_, so the move has to be done first. On a clash the
        // database stays in the new session but loses its name, and needs a new one before it can
        // connect.
        try {
            CheckDuplicateName(databaseName_);
        } catch (...) {
            databaseName_.clear();
            throw;
        }
    }
    if (start) found->SetActive(true);
}

// Called from the session's destructor. Disconnecting comes first because closing cursors give
// back their references through session_, which still points to the old session. FindSession with
// an empty name yields the default session.
void TKvrDatabase::SessionDestroyed() {
    Disconnect();
    sessionName_.clear();
    session_ = nullptr;
    if (TKvrSession* fallback = Sessions().FindSession("")) {
        fallback->AddDatabase(*this);
        session_ = fallback;
    }
}

void TKvrDatabase::SetConnected(bool value) {
    if (value == Connected()) return;
    if (!value) {
        Disconnect();
        return;
    }
    // The connect events are raised here and the disconnect events in Disconnect itself, since
    // sessions and the destructor call that directly. AfterConnect is skipped when Connect throws.
    if (BeforeConnect) BeforeConnect(*this);
    Connect();
    if (AfterConnect) AfterConnect(*this);
}

// An enciphered file without the right password still connects, with access withheld; CheckAccess
// asks for the password when an operation needs it. The table definitions are read before the
// layers, which are built from them.
void TKvrDatabase::Connect() {
    if (databaseName_.empty() && !temporary_) Fail(_("Nom de base de données manquant"));
    BindSession(true);
    if (!fileIO_) fileIO_ = std::make_unique<TKvrFileIO>(this);
    try {
        AsDatabaseError([&] {
            fileIO_->Open(Path(), mediumType_, readOnly_, exclusive_);
            accessGranted_ = !fileIO_->Encrypt();
            if (!accessGranted_ && hasPassword_) accessGranted_ = fileIO_->CheckPassword(password_);
            RebuildTableDefs();
            RebuildTableLayers();
        });
    } catch (...) {
        // Returns to the closed state, so that names and settings can be changed and the
        // connection tried again.
        tableIOs_.clear();
        tableDefs_.clear();
        fileIO_.reset();
        accessGranted_ = false;
        throw;
    }
}

void TKvrDatabase::Disconnect() {
    if (!fileIO_) {
        accessGranted_ = false;
        return;
    }
    if (BeforeDisconnect) BeforeDisconnect(*this);
    // Closing cursors drop their references through CloseDatabase, which does nothing more than
    // count while this flag is set; without it, the last one would start a second disconnect.
    disconnecting_ = true;
    // Closing a cursor unregisters it; the last registered goes first.
    while (!dataSets_.empty()) {
        TKvrTable* cursor = dataSets_.back();
        cursor->Close();
        // Repeated here so that the loop ends even if Close left the cursor in the list.
        UnregisterDataSet(*cursor);
    }
    fileIO_.reset();
    refCount_ = 0;
    // The password lasts as long as the connection: to reach an enciphered file again, SetPassword
    // or the login handler must supply it anew.
    password_.clear();
    hasPassword_ = false;
    tableIOs_.clear();
    tableDefs_.clear();
    disconnecting_ = false;
    accessGranted_ = false;
    if (AfterDisconnect) AfterDisconnect(*this);
}

void TKvrDatabase::RebuildTableDefs() {
    tableDefs_.clear();
    std::vector<std::string> names;
    GetTableNames(names);
    for (std::size_t i = 0; i < names.size(); ++i)
        tableDefs_.push_back({names[i], static_cast<int>(i)});
}

// Replaces every layer object, so pointers from TableIOByName are dead afterwards.
// ReopenReplacedFile therefore refreshes the existing layers instead of calling this.
void TKvrDatabase::RebuildTableLayers() {
    tableIOs_.clear();
    for (const auto& def : tableDefs_)
        tableIOs_.push_back(std::make_unique<TKvrTableIO>(*fileIO_, def.Name));
}

bool TKvrDatabase::CreateDatabase(const std::string& fileName, bool compressBlob,
                                  std::uint8_t compressLevel, const std::string& compressAlgoName,
                                  bool encrypt, const std::string& encryptAlgoName,
                                  const std::string& password, bool crcCheck) {
    // Uses a file layer of its own, so a connection this database already has stays as it is, and
    // the new file is not opened here.
    TKvrFileIO creator(this);
    return creator.CreateDatabase(fileName, compressBlob, compressLevel, compressAlgoName, encrypt,
                                  encryptAlgoName, password, crcCheck);
}

bool TKvrDatabase::CreateTable(const std::string& tableName,
                               const std::vector<TFieldSpec>& fieldSpecs) {
    // The arguments are copied because a caller may pass a name out of tableDefs_, which
    // connecting, reopening and the rebuild below all clear.
    const std::string name = tableName;
    const std::vector<TFieldSpec> specs = fieldSpecs;
    SetConnected(true);
    CheckAccess();
    CheckCanModify();
    bool created = false;
    // The operation may run more than once, and the result is the one from the run that completed.
    RunWithReopen([&] { created = fileIO_->CreateTable(name, specs); });
    if (created) {
        RebuildTableDefs();
        // Adds one layer instead of rebuilding them all, which keeps the layers that open cursors
        // use.
        tableIOs_.push_back(std::make_unique<TKvrTableIO>(*fileIO_, name));
    }
    return created;
}

bool TKvrDatabase::CreateIndex(const std::string& tableName, const std::string& indexName,
                               TTDIndexOptions options,
                               const std::vector<std::string>& fieldNames) {
    // Copied for the same reason as in CreateTable: a connect or reopen can clear the strings the
    // arguments refer to.
    const std::string table = tableName;
    const std::string index = indexName;
    const std::vector<std::string> fields = fieldNames;
    SetConnected(true);
    CheckAccess();
    CheckCanModify();
    bool created = false;
    RunWithReopen([&] { created = fileIO_->CreateIndex(table, index, fields, options); });
    return created;
}

// On a closed database the password is just remembered, and Connect tests it against the file.
void TKvrDatabase::SetPassword(const std::string& password) {
    password_ = password;
    hasPassword_ = true;
    if (Connected()) accessGranted_ = fileIO_->CheckPassword(password);
}

bool TKvrDatabase::SetComments(const std::string& text) {
    SetConnected(true);
    CheckAccess();
    CheckCanModify();
    return fileIO_->SetComments(text, password_);
}

bool TKvrDatabase::SetExtData(const std::uint8_t* buffer, std::size_t size) {
    SetConnected(true);
    CheckAccess();
    CheckCanModify();
    return fileIO_->SetExtData(buffer, size);
}

// On a closed database the list is left as the caller passed it, not emptied.
void TKvrDatabase::GetTableNames(std::vector<std::string>& list) {
    if (!Connected()) return;
    // Another process may have added a table since the directory was read.
    fileIO_->ReadTableDirectory();
    fileIO_->GetTableNames(list);
}

void TKvrDatabase::Flush() {
    if (fileIO_) fileIO_->Flush();
}

// Returns null for an unknown table. The database keeps ownership, so the pointer is good until
// the layers are rebuilt or the database disconnects.
TKvrTableIO* TKvrDatabase::TableIOByName(const std::string& tableName) const {
    for (const auto& io : tableIOs_)
        if (SameName(io->TableName, tableName)) return io.get();
    return nullptr;
}

bool TKvrDatabase::IsEncrypted() const {
    if (!Connected())
        Fail(_("Impossible d'effectuer cette opération sur une base de données fermée"));
    return fileIO_->Encrypt();
}

bool TKvrDatabase::IsCompressed() const {
    if (!Connected())
        Fail(_("Impossible d'effectuer cette opération sur une base de données fermée"));
    return fileIO_->CompressBlob();
}

bool TKvrDatabase::IsCrcCheck() const {
    if (!Connected())
        Fail(_("Impossible d'effectuer cette opération sur une base de données fermée"));
    return fileIO_->CrcCheck();
}

// A remembered password is tried instead of asking, so the login handler is called only when none
// has been set. A handler that returns false ends the operation with EKvrAbort, which
// AsDatabaseError lets through unchanged.
void TKvrDatabase::CheckAccess() {
    if (accessGranted_) return;
    if (hasPassword_) {
        SetPassword(password_);
    } else if (LoginHandler()) {
        std::string typed;
        if (!LoginHandler()(Path(), typed)) throw EKvrAbort();
        SetPassword(typed);
    }
    if (!accessGranted_) throw EDatabaseError(_("Access denied"));
}

void TKvrDatabase::CheckCanModify() {
    // Three things can forbid changes: the database's own setting, a file marked read-only, and a
    // file layer that is not writable.
    if (readOnly_ || (fileIO_ && (fileIO_->FileReadOnly || !fileIO_->Writable())))
        throw EDatabaseError(_("Cannot modify a read-only database"));
}

// The session may disconnect or, for a temporary database, destroy this object here, so a caller
// must not use the database after its last reference is gone. Without a session, just the count
// goes down.
void TKvrDatabase::ReleaseCursorReference() {
    if (session_)
        session_->CloseDatabase(*this);
    else if (refCount_ > 0)
        --refCount_;
}

// The list holds plain pointers, so a cursor has to be unregistered before it is destroyed.
// Registering it twice has no effect.
void TKvrDatabase::RegisterDataSet(TKvrTable& cursor) {
    if (std::find(dataSets_.begin(), dataSets_.end(), &cursor) == dataSets_.end())
        dataSets_.push_back(&cursor);
}

void TKvrDatabase::UnregisterDataSet(TKvrTable& cursor) {
    dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), &cursor), dataSets_.end());
}

int TKvrDatabase::LockRetryCount() const {
    return session_ ? session_->LockRetryCount() : 20;
}
int TKvrDatabase::LockWaitTime() const {
    return session_ ? session_->LockWaitTime() : 100;
}

// Runs op from its beginning again after each reopening, so op must bear being repeated. With a
// limit of n, op runs at most n times with n - 1 reopenings between, and the last failure passes
// on.
void TKvrDatabase::RunWithReopen(const std::function<void()>& op) {
    AsDatabaseError([&] {
        for (int attempt = 1;; ++attempt) {
            try {
                op();
                return;
            } catch (const EKvrFileReplaced&) {
                if (attempt >= kKvrReopenAttempts) throw;
                ReopenReplacedFile();
            }
        }
    });
}

// The order of the handlers matters: store errors and aborts keep their type, and the remaining
// Exception types become EDatabaseError with the same text. What does not derive from Exception
// passes unchanged.
void AsDatabaseError(const std::function<void()>& op) {
    try {
        op();
    } catch (const EDatabaseError&) {
        throw;
    } catch (const EKvrAbort&) {
        throw;
    } catch (const Exception& e) {
        // Read, write and coding failures of the layers below reach callers as the store's error.
        throw EDatabaseError(e.what());
    }
}

// Closes and opens the same TKvrFileIO object and keeps the table layers, so that what cursors
// refer to stays in place. The seats are captured once, outside the loop, because the old file is
// gone after the first Close. Definitions and layers are brought up to date before the cursors
// look for their records again.
void TKvrDatabase::ReopenReplacedFile() {
    if (!fileIO_) return;
    // Record numbers change in a rebuilt file: each cursor notes the key of its current record
    // first, while the old file is still readable.
    for (TKvrTable* cursor : dataSets_) cursor->CaptureSeat();
    for (int attempt = 1;; ++attempt) {
        fileIO_->Close();
        try {
            fileIO_->Open(Path(), mediumType_, readOnly_, exclusive_);
            // The rebuilt file may have been given another password, so the remembered one has to
            // be tested again.
            if (fileIO_->Encrypt())
                accessGranted_ = hasPassword_ && fileIO_->CheckPassword(password_);
            RebuildTableDefs();
            for (const auto& io : tableIOs_)
                if (io->Active()) io->Refresh();
            // Tables that were added to the file since the last connection have no layer yet and
            // get one here.
            for (const auto& def : tableDefs_)
                if (!TableIOByName(def.Name))
                    tableIOs_.push_back(std::make_unique<TKvrTableIO>(*fileIO_, def.Name));
            for (TKvrTable* cursor : dataSets_) cursor->Reseat();
            return;
        } catch (const EKvrFileReplaced&) {
            // Another pack finished while this one was being opened: open the newest file.
            if (attempt < kKvrReopenAttempts) continue;
            // After the last attempt the database is closed along with its cursors, instead of
            // being left half open on a file that keeps changing.
            Disconnect();
            throw;
        } catch (...) {
            Disconnect();
            throw;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// TKvrSession

TKvrSession::TKvrSession(const std::string& sessionName)
    : list_(&Sessions()), sessionName_(sessionName) {
    list_->Add(*this);
}

// For the default session, which is made inside the list's own constructor. Sessions() must not be
// called there, because its static object is still being initialised; the list is passed in
// instead.
TKvrSession::TKvrSession(const TKvrSessionListKey&, TKvrSessionList& list,
                         const std::string& sessionName)
    : list_(&list), sessionName_(sessionName) {
    list_->Add(*this);
}

TKvrSession::~TKvrSession() {
    try {
        SetActive(false);
    } catch (const std::exception&) {
        // Destruction goes on.
    }
    // Must be read before the session leaves the list. The second test covers the list's
    // destructor, which empties default_ before destroying the session. A default session has no
    // other to hand its databases to, so they are disconnected and left without one.
    const bool isDefault = list_->default_.get() == this || !list_->default_;
    list_->Remove(*this);
    while (!databases_.empty()) {
        TKvrDatabase* database = databases_.back();
        // Taken off first, so the loop moves on whatever happens while the database disconnects.
        databases_.pop_back();
        if (isDefault) {
            database->session_ = nullptr;
            try {
                database->Disconnect();
            } catch (const std::exception&) {
            }
        } else {
            database->SessionDestroyed();
        }
    }
    owned_.clear();
}

void TKvrSession::Fail(const std::string& text) const {
    throw EDatabaseError(NamedMessage(name_, text));
}

void TKvrSession::SetSessionName(const std::string& value) {
    if (value == sessionName_) return;
    if (active_) Fail(_("Impossible d'effectuer cette opération sur une session active"));
    // An empty name is not looked up, since FindSession would answer with the default session and
    // report a false duplicate. It can be set, but SetActive refuses to start a session without a
    // name.
    TKvrSession* other = value.empty() ? nullptr : list_->FindSession(value);
    if (other && other != this) Fail(FormatText(_("Nom de session dupliqué '%s'"), {value}));
    sessionName_ = value;
}

void TKvrSession::SetActive(bool value) {
    // The lock has to be recursive: activating a session may activate the default one, which takes
    // the same lock again.
    TRecursiveLock guard(list_->ProcessLock());
    if (value == active_) return;
    if (value) {
        // Runs before the name is checked and while the session is still inactive, so the handler
        // can supply a missing name.
        if (OnStartup) OnStartup(*this);
        if (sessionName_.empty()) Fail(_("Nom de session manquant"));
        if (list_->default_ && list_->default_.get() != this) list_->default_->SetActive(true);
        active_ = true;
        return;
    }
    for (std::size_t i = databases_.size(); i-- > 0;) {
        // Closing one database can remove others through events or cursors. If the list shrinks
        // from 3 entries to 1 while index 2 is handled, index 1 is skipped and the loop goes on at
        // 0.
        if (i >= databases_.size()) continue;
        TKvrDatabase& database = *databases_[i];
        if (database.temporary_)
            DestroyOwned(database);
        else
            database.Disconnect();
    }
    active_ = false;
}

TKvrDatabase* TKvrSession::FindDatabase(const std::string& name) const {
    for (TKvrDatabase* database : databases_) {
        // A database that has no name yet is passed over, so a search for an empty name does not
        // pick it up.
        if (database->databaseName_.empty() && !database->temporary_) continue;
        if (SameName(database->databaseName_, name)) return database;
    }
    return nullptr;
}

// An unknown name gets a temporary database owned by the session. The reference is counted after
// the connection succeeds, so a failed open needs no CloseDatabase; a counted one needs exactly
// one.
TKvrDatabase& TKvrSession::OpenDatabase(const std::string& name, bool addRef, TKvrTable* cursor) {
    TRecursiveLock guard(list_->ProcessLock());
    if (!active_) SetActive(true);
    TKvrDatabase* database = FindDatabase(name);
    bool made = false;
    if (!database) {
        auto fresh = std::make_unique<TKvrDatabase>(this);
        if (cursor) fresh->mediumType_ = cursor->MediumType();
        fresh->databaseName_ = name;
        fresh->keepConnection_ = keepConnections_;
        fresh->temporary_ = true;
        database = fresh.get();
        owned_.push_back(std::move(fresh));
        made = true;
    }
    try {
        database->SetConnected(true);
    } catch (...) {
        // Destroys just what this call made. A database that existed before stays in the session,
        // unconnected.
        if (made) DestroyOwned(*database);
        throw;
    }
    if (addRef) ++database->refCount_;
    return *database;
}

// With two references, the first call only counts down and the second closes. keepConnection_
// leaves the file open at zero. A temporary database is destroyed here, so the caller's reference
// is dead on return.
void TKvrSession::CloseDatabase(TKvrDatabase& database) {
    if (database.refCount_ > 0) --database.refCount_;
    if (database.refCount_ != 0 || database.keepConnection_ || database.disconnecting_) return;
    if (!database.temporary_)
        database.Disconnect();
    else if (!database.destroying_)
        DestroyOwned(database);
}

void TKvrSession::AddDatabase(TKvrDatabase& database) {
    if (std::find(databases_.begin(), databases_.end(), &database) == databases_.end())
        databases_.push_back(&database);
}

// Takes the pointer off the list without destroying the database; ownership of temporary ones lies
// in owned_.
void TKvrSession::RemoveDatabase(TKvrDatabase& database) {
    databases_.erase(std::remove(databases_.begin(), databases_.end(), &database),
                     databases_.end());
}

void TKvrSession::DestroyOwned(TKvrDatabase& database) {
    auto it = std::find_if(owned_.begin(), owned_.end(),
                           [&](const auto& p) { return p.get() == &database; });
    // Databases created by the application are not in owned_, so calling this on one does nothing.
    if (it == owned_.end()) return;
    // Out of the list first: destruction may come back here through its cursors.
    std::unique_ptr<TKvrDatabase> doomed = std::move(*it);
    owned_.erase(it);
    doomed.reset();
}

// ---------------------------------------------------------------------------------------------------
// TKvrSessionList

TKvrSessionList::TKvrSessionList() {
    default_ = std::make_unique<TKvrSession>(TKvrSessionListKey{}, *this, "Default");
}

// Emptying default_ first tells the session's destructor that there is no fallback. The session
// list and its lock are still alive at this point, so the session can take itself off.
TKvrSessionList::~TKvrSessionList() {
    std::unique_ptr<TKvrSession> last = std::move(default_);
    last.reset();
}

void TKvrSessionList::Add(TKvrSession& session) {
    TRecursiveLock guard(listLock_);
    sessions_.push_back(&session);
}

void TKvrSessionList::Remove(TKvrSession& session) {
    TRecursiveLock guard(listLock_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), &session), sessions_.end());
}

int TKvrSessionList::Count() const {
    TRecursiveLock guard(listLock_);
    return static_cast<int>(sessions_.size());
}

TKvrSession* TKvrSessionList::FindSession(const std::string& name) const {
    // An empty name means the default session. While the list is being destroyed this is null, so
    // callers have to check the result.
    if (name.empty()) return default_.get();
    TRecursiveLock guard(listLock_);
    for (TKvrSession* session : sessions_)
        if (SameName(session->SessionName(), name)) return session;
    return nullptr;
}

// For callers that cannot go on without the session: an unknown name throws instead of giving
// null.
TKvrSession& TKvrSessionList::SessionByName(const std::string& name) const {
    TKvrSession* session = FindSession(name);
    if (!session) throw EDatabaseError(FormatText(_("Nom de session %s incorrect"), {name}));
    return *session;
}

TKvrSessionList& Sessions() {
    static TKvrSessionList list;
    return list;
}

TKvrSession& DefaultSession() {
    return Sessions().Default();
}

}  // namespace kelvoro
