#pragma once
// The database object (one collection file), sessions that find database objects by name, the
// process-wide session list with its default session, and the store's timer hook.
// Not thread-safe except where said: the session list and database opening share one process-wide
// lock; everything else is used from the window thread only.
//
// Ownership: a session owns the temporary database objects it makes for cursors; a database object
// the application makes is the application's and only registers with its session. A database object
// owns its file layer and one table layer per table; the cursors registered with it are not owned.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "store/kvr_file_io.h"
#include "store/kvr_table_io.h"

namespace kelvoro {

class TKvrDatabase;
class TKvrSession;
class TKvrTable;

// How often an operation meets a file that a pack elsewhere has just replaced before it gives up:
// every pack that finished is waited out, a collection packed without pause is reported.
inline constexpr int kKvrReopenAttempts = 5;

// A stop the user asked for (the password prompt was cancelled): callers end the operation without
// showing anything.
class EKvrAbort : public Exception {
  public:
    EKvrAbort() : Exception("") {}
};

// "name: text" when the raising object has a component name, else the text alone.
std::string NamedMessage(const std::string& name, const std::string& text);
// Runs op; a failure of the layers below that is not yet the store's error is raised as one with
// the same message.
void AsDatabaseError(const std::function<void()>& op);

// An interval timer that must tick on the window thread. The store itself has no event loop: the
// application installs a factory (SetKvrTimerFactory) whose timers override Apply to drive a real
// timer and call OnTimer on each tick. The default timer only records its settings.
class TKvrTimer {
  public:
    virtual ~TKvrTimer() = default;
    int Interval() const { return interval_; }
    bool Enabled() const { return enabled_; }
    void SetInterval(int milliseconds);
    void SetEnabled(bool enabled);

    std::function<void()> OnTimer;

  protected:
    // Called after the interval or the enabled state changed.
    virtual void Apply() {}

  private:
    int interval_ = 1000;
    bool enabled_ = false;
};
using TKvrTimerFactory = std::function<std::unique_ptr<TKvrTimer>()>;
// Timers made afterwards come from factory; an empty factory restores the default.
void SetKvrTimerFactory(TKvrTimerFactory factory);

// Asks for the password of an enciphered file: true with the password typed, false when cancelled.
using TKvrLoginHandler =
    std::function<bool(const std::string& databasePath, std::string& password)>;
void SetKvrLoginHandler(TKvrLoginHandler handler);

using TOnProgressEvent = std::function<void(TKvrDatabase& sender, int percent)>;
using TKvrDatabaseEvent = std::function<void(TKvrDatabase& sender)>;

struct TKvrTableDef {
    std::string Name;
    int Index = 0;  // place in the table directory
};

class TKvrDatabase : public TKvrFileIOOwner {
  public:
    // Joins session, or DefaultSession when none is given.
    explicit TKvrDatabase(TKvrSession* session = nullptr);
    ~TKvrDatabase() override;
    TKvrDatabase(const TKvrDatabase&) = delete;
    TKvrDatabase& operator=(const TKvrDatabase&) = delete;

    // Component name, put in front of this object's messages.
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& value);
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& value);
    TKvrMediumType MediumType() const override { return mediumType_; }
    void SetMediumType(TKvrMediumType value);
    bool Exclusive() const override { return exclusive_; }
    void SetExclusive(bool value);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    bool KeepConnection() const { return keepConnection_; }
    void SetKeepConnection(bool value);
    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& value);
    bool AutoFlush() const { return autoFlush_; }
    void SetAutoFlush(bool value);
    int AutoFlushInterval() const { return autoFlushInterval_; }
    void SetAutoFlushInterval(int value);

    bool Connected() const { return fileIO_ && fileIO_->IsOpen(); }
    void SetConnected(bool value);
    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }

    TKvrSession& Session() const { return *session_; }
    bool Temporary() const { return temporary_; }
    int RefCount() const { return refCount_; }
    bool AccessGranted() const { return accessGranted_; }
    const std::vector<TKvrTableDef>& TableDefs() const { return tableDefs_; }
    // The file layer while connected, else nullptr.
    TKvrFileIO* FileIO() const { return fileIO_.get(); }
    TKvrTimer& FlushTimer() { return *flushTimer_; }

    bool CreateDatabase(const std::string& fileName, bool compressBlob, std::uint8_t compressLevel,
                        const std::string& compressAlgoName, bool encrypt,
                        const std::string& encryptAlgoName, const std::string& password,
                        bool crcCheck);
    bool CreateTable(const std::string& tableName, const std::vector<TFieldSpec>& fieldSpecs);
    bool CreateIndex(const std::string& tableName, const std::string& indexName,
                     TTDIndexOptions options, const std::vector<std::string>& fieldNames);
    // Rebuilds the file with live data only (kvr_compact.h).
    bool Compact();
    void SetPassword(const std::string& password);
    const std::string& Password() const { return password_; }
    bool SetComments(const std::string& text);
    bool SetExtData(const std::uint8_t* buffer, std::size_t size);
    void GetTableNames(std::vector<std::string>& list);
    void Flush();
    TKvrTableIO* TableIOByName(const std::string& tableName) const;
    bool IsEncrypted() const;
    bool IsCompressed() const;
    bool IsCrcCheck() const;
    void CheckAccess();
    void CheckCanModify();

    // A cursor that reached this database through OpenDatabase lets go of it (CloseDatabase).
    void ReleaseCursorReference();

    void RegisterDataSet(TKvrTable& cursor);
    void UnregisterDataSet(TKvrTable& cursor);
    int DataSetCount() const { return static_cast<int>(dataSets_.size()); }
    TKvrTable& DataSets(int i) const { return *dataSets_.at(static_cast<std::size_t>(i)); }

    // Runs op; when the file turns out to have been replaced by a compaction elsewhere, reopens it,
    // re-seats every cursor and runs op again, up to kKvrReopenAttempts times in all.
    void RunWithReopen(const std::function<void()>& op);
    // Reopens the path after another process renamed a new file over it; when yet another pack
    // replaces the file meanwhile, opens the newest one (kKvrReopenAttempts times at most).
    void ReopenReplacedFile();

    // Lock patience from the session; progress relayed to the events below.
    int LockRetryCount() const override;
    int LockWaitTime() const override;
    void CompressProgress(int percent) override { Raise(OnCompressProgress, percent); }
    void UncompressProgress(int percent) override { Raise(OnUncompressProgress, percent); }
    void EncryptProgress(int percent) override { Raise(OnEncryptProgress, percent); }
    void DecryptProgress(int percent) override { Raise(OnDecryptProgress, percent); }
    void OperationProgress(int percent) override { Raise(OnOperationProgress, percent); }

    TKvrDatabaseEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
    TOnProgressEvent OnCompressProgress, OnUncompressProgress, OnEncryptProgress, OnDecryptProgress,
        OnOperationProgress;

  private:
    friend class TKvrSession;

    [[noreturn]] void Fail(const std::string& text) const;
    void CheckInactive() const;
    void CheckDuplicateName(const std::string& name);
    void BindSession(bool start);
    void SessionDestroyed();
    void Connect();
    void Disconnect();
    void RebuildTableDefs();
    void RebuildTableLayers();
    std::string Path() const { return fileName_.empty() ? databaseName_ : fileName_; }
    void FlushTick();
    void Raise(const TOnProgressEvent& event, int percent) {
        if (event) event(*this, percent);
    }

    std::string name_;
    std::string fileName_;
    std::string databaseName_;
    TKvrMediumType mediumType_ = mtDisk;
    bool exclusive_ = false;
    bool readOnly_ = false;
    bool keepConnection_ = false;
    std::string sessionName_;
    bool autoFlush_ = false;
    int autoFlushInterval_ = 60000;

    TKvrSession* session_ = nullptr;
    std::unique_ptr<TKvrFileIO> fileIO_;
    std::vector<TKvrTable*> dataSets_;
    std::vector<std::unique_ptr<TKvrTableIO>> tableIOs_;
    std::vector<TKvrTableDef> tableDefs_;
    bool temporary_ = false;
    int refCount_ = 0;
    bool accessGranted_ = false;
    std::string password_;
    bool hasPassword_ = false;
    bool destroying_ = false;
    bool disconnecting_ = false;
    std::unique_ptr<TKvrTimer> flushTimer_;
};

class TKvrSessionList;
// Lets only the session list make the default session.
class TKvrSessionListKey {
    friend class TKvrSessionList;
    TKvrSessionListKey() = default;
};

class TKvrSession {
  public:
    // Joins Sessions.
    explicit TKvrSession(const std::string& sessionName = "");
    TKvrSession(const TKvrSessionListKey&, TKvrSessionList& list, const std::string& sessionName);
    ~TKvrSession();
    TKvrSession(const TKvrSession&) = delete;
    TKvrSession& operator=(const TKvrSession&) = delete;

    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& value);
    bool Active() const { return active_; }
    void SetActive(bool value);
    bool KeepConnections() const { return keepConnections_; }
    void SetKeepConnections(bool value) { keepConnections_ = value; }
    int LockRetryCount() const { return lockRetryCount_; }
    void SetLockRetryCount(int value) { lockRetryCount_ = value < 0 ? 0 : value; }
    int LockWaitTime() const { return lockWaitTime_; }
    void SetLockWaitTime(int value) { lockWaitTime_ = value < 0 ? 0 : value; }
    bool SQLHourGlass() const { return sqlHourGlass_; }
    void SetSQLHourGlass(bool value) { sqlHourGlass_ = value; }

    std::function<void(TKvrSession& sender)> OnStartup;

    TKvrDatabase* FindDatabase(const std::string& name) const;
    TKvrDatabase& OpenDatabase(const std::string& name, bool addRef, TKvrTable* cursor);
    void CloseDatabase(TKvrDatabase& database);
    int DatabaseCount() const { return static_cast<int>(databases_.size()); }
    TKvrDatabase& Databases(int i) const { return *databases_.at(static_cast<std::size_t>(i)); }

  private:
    friend class TKvrDatabase;
    friend class TKvrSessionList;

    [[noreturn]] void Fail(const std::string& text) const;
    void AddDatabase(TKvrDatabase& database);
    void RemoveDatabase(TKvrDatabase& database);
    // Destroys a database this session owns.
    void DestroyOwned(TKvrDatabase& database);

    TKvrSessionList* list_;
    std::string name_;
    std::string sessionName_;
    bool active_ = false;
    bool keepConnections_ = false;
    int lockRetryCount_ = 20;
    int lockWaitTime_ = 100;
    bool sqlHourGlass_ = true;
    std::vector<TKvrDatabase*> databases_;
    std::vector<std::unique_ptr<TKvrDatabase>> owned_;
};

// Every session of the process. Thread-safe.
class TKvrSessionList {
  public:
    TKvrSessionList();
    ~TKvrSessionList();
    TKvrSessionList(const TKvrSessionList&) = delete;
    TKvrSessionList& operator=(const TKvrSessionList&) = delete;

    // An empty name gives the default session; nullptr when no session has the name.
    TKvrSession* FindSession(const std::string& name) const;
    // As FindSession, but an unknown name raises "Nom de session %s incorrect".
    TKvrSession& SessionByName(const std::string& name) const;
    int Count() const;
    TKvrSession& Default() const { return *default_; }
    // The process-wide lock of session activation and OpenDatabase (re-entrant).
    TRecursiveMutex& ProcessLock() const RETURN_CAPABILITY(processLock_) { return processLock_; }

  private:
    friend class TKvrSession;
    void Add(TKvrSession& session);
    void Remove(TKvrSession& session);

    mutable TRecursiveMutex processLock_;
    mutable TRecursiveMutex listLock_;
    std::vector<TKvrSession*> sessions_ GUARDED_BY(listLock_);
    std::unique_ptr<TKvrSession> default_;
};

TKvrSessionList& Sessions();
TKvrSession& DefaultSession();

}  // namespace kelvoro
