#pragma once
// The file layer: the one object through which a connected database touches its file. It opens and
// checks the file, keeps the options block and the table directory, creates databases, tables and
// indexes, reads and writes the comment block, codes values, and takes the inter-process write
// lock. Not thread-safe except for value coding (CodecLock): used from the window thread only.
//
// Every offset and size read from the file is checked against the file before it is followed; a
// damaged or foreign file raises EDatabaseError, never reads out of bounds.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/memory_stream.h"
#include "base/mutex.h"
#include "store/kvr_data_process.h"
#include "store/kvr_format.h"

namespace kelvoro {

enum TKvrMediumType { mtDisk, mtMemory };

// Test seam: sees every write of every TKvrFileStream before it happens (crash and fault tests stop
// a writer here). Only one may be installed; nullptr removes it.
class TKvrWriteFault {
  public:
    virtual ~TKvrWriteFault() = default;
    virtual void BeforeWrite(int fd, std::int64_t position, const std::uint8_t* data,
                             std::size_t count) = 0;
    // Sees every flush to the device (Sync and Flush); false skips the device flush (a test that
    // builds the files a power cut could leave from what it recorded needs none).
    virtual bool BeforeSync(int) { return true; }
    // Sees the rename that puts a pack's copy in place of the collection.
    virtual void BeforeRename(const std::string&, const std::string&) {}
    // True: file times look the same after every change, as they do within one tick of a coarse
    // clock (only the file's own bytes can then tell another writer's change).
    virtual bool FreezeTimestamps() const { return false; }
};

// A database file opened for positioned reads and writes. Not thread-safe.
class TKvrFileStream {
  public:
    // Raises EDatabaseError "Impossible d'ouvrir le fichier %s" when the file cannot be opened, or
    // when another holder keeps it exclusively (or this open asks for exclusivity while others hold
    // it).
    TKvrFileStream(const std::string& path, bool writable, bool exclusive);
    ~TKvrFileStream();
    TKvrFileStream(const TKvrFileStream&) = delete;
    TKvrFileStream& operator=(const TKvrFileStream&) = delete;

    // Size as last seen: refreshed by RefreshSize and grown by writes.
    std::int64_t Size() const { return size_; }
    std::int64_t RefreshSize();
    void NoteSize(std::int64_t size) { size_ = size; }
    // Reads exactly count bytes or raises EReadError.
    void ReadAt(std::int64_t position, void* buffer, std::size_t count) const;
    void WriteAt(std::int64_t position, const void* buffer, std::size_t count);
    // Many small reads at once (the fixed parts of a table), in few system calls where the kernel
    // offers a submission ring, else one by one. Each must lie inside the file.
    struct TReadRequest {
        std::int64_t Position;
        void* Buffer;
        std::size_t Count;
    };
    void ReadScattered(const std::vector<TReadRequest>& requests) const;
    // Flush: data and metadata to the device (fsync). Sync: what reading the data back needs, the
    // size included (fdatasync); the store's ordering points.
    void Flush();
    void Sync();
    bool Flushed() const { return flushed_; }
    bool Writable() const { return writable_; }
    int Handle() const { return fd_; }

    static void SetWriteFault(TKvrWriteFault* fault);
    // Tells the installed seam, if any, of a rename that replaces a store file.
    static void NotifyRename(const std::string& from, const std::string& to);

  private:
    // "read 512 bytes at 4096", an error's operation.
    static std::string ByteRange(const char* verb, std::size_t count, std::int64_t position);
    // Throws EFileError with message (a translated text with one %s for the system's reason) and
    // the failed operation on this file (with its byte range when position >= 0) and errno's text
    // as its cause.
    [[noreturn]] void Fail(const char* message, const char* operation, std::size_t count = 0,
                           std::int64_t position = -1) const;

    std::string path_;
    int fd_ = -1;
    bool writable_ = false;
    bool flushed_ = true;
    std::int64_t size_ = 0;
};

// Where the file layer reaches its database object: the lock patience of its session and the
// progress events. The defaults stand for a file layer without a database.
class TKvrFileIOOwner {
  public:
    virtual ~TKvrFileIOOwner() = default;
    virtual TKvrMediumType MediumType() const { return mtDisk; }
    virtual bool Exclusive() const { return false; }
    virtual int LockRetryCount() const { return 20; }
    virtual int LockWaitTime() const { return 100; }
    virtual void CompressProgress(int) {}
    virtual void UncompressProgress(int) {}
    virtual void EncryptProgress(int) {}
    virtual void DecryptProgress(int) {}
    virtual void OperationProgress(int) {}
};

// One field value in transit between a cursor and the table layer. A fixed field's value is
// FieldSize bytes at Buffer, in the fixed-part format; a blob-like field's value is the plain
// content of Blob.
struct TFieldBufferItem {
    std::uint8_t* Buffer = nullptr;
    TOptimBlobStream* Blob = nullptr;
    std::uint8_t FieldType = 0;
    int FieldSize = 0;
    bool OwnsBuffer = false;
    bool Active = true;

    std::vector<std::uint8_t> OwnedBytes;
    std::unique_ptr<TOptimBlobStream> OwnedBlob;
};

// Field values in field-number order.
class TFieldBuffers {
  public:
    // Not owned: buffer is the value's bytes, or for a blob-like type a TOptimBlobStream*.
    void Add(void* buffer, std::uint8_t fieldType, int fieldSize);
    // Owned, zero-filled (an empty stream for blob-like types).
    TFieldBufferItem& AddOwned(std::uint8_t fieldType, int fieldSize);
    int Count() const { return static_cast<int>(items_.size()); }
    TFieldBufferItem& Items(int i) { return *items_.at(static_cast<std::size_t>(i)); }
    const TFieldBufferItem& Items(int i) const { return *items_.at(static_cast<std::size_t>(i)); }
    void Clear() { items_.clear(); }

  private:
    std::vector<std::unique_ptr<TFieldBufferItem>> items_;
};

// Blob-like for field buffers: codes 15..21, 30, 31.
bool IsBlobLike(const TFieldBufferItem& item);
// The value as text for messages ("Vrai"/"Faux" for booleans, empty for types without a text form).
std::string ValueText(const TFieldBufferItem& item);

struct TFieldSpec {
    std::string FieldName;
    std::uint8_t FieldType = 0;
    std::int32_t DataSize = 0;
    std::uint8_t DataProcessMode = 0;
};

struct TRecordTabItem {
    std::int32_t DataOffset = 0;
    std::uint8_t Deleted = 0;
};
struct TIndexTabItem {
    std::int32_t RecordNo = 0;
    std::int32_t Next = -1;
};
using TRecordTabItems = std::vector<TRecordTabItem>;
using TIndexTabItems = std::vector<TIndexTabItem>;
using TIntegerAry = std::vector<std::int32_t>;

// A part of a batch whose commit waits for the batch's end (a table layer's record totals).
class TKvrDeferredCommit {
  public:
    virtual ~TKvrDeferredCommit() = default;
    // Writes what makes the batch's changes visible; the barrier before it has been passed.
    virtual void CommitDeferred() = 0;
    // The batch ends without its commit: what is held in memory no longer matches the file.
    virtual void AbandonDeferred() = 0;
};

// Raised by Lock when the path no longer names the open file (a compaction elsewhere renamed a new
// file over it): nothing may be written to the old one. The holder reopens the path and retries.
class EKvrFileReplaced : public EDatabaseError {
  public:
    using EDatabaseError::EDatabaseError;
};

class TKvrFileIO {
  public:
    explicit TKvrFileIO(TKvrFileIOOwner* database = nullptr);
    ~TKvrFileIO();
    TKvrFileIO(const TKvrFileIO&) = delete;
    TKvrFileIO& operator=(const TKvrFileIO&) = delete;

    void Open(const std::string& fileName, TKvrMediumType mediumType, bool readOnly,
              bool exclusive);
    void Close();
    bool IsOpen() const { return Stream != nullptr; }
    bool IsFlushed() const { return !Stream || Stream->Flushed(); }
    void Flush();
    // The inter-process write lock. Taken again by its holder it only counts: the matching Unlock
    // lets go of nothing (a batch holds the lock around the changes it groups).
    void Lock();
    void Unlock();
    bool CheckPassword(const std::string& password);

    // Durability. With SyncWrites (the default) a change is on the device when the operation that
    // made it returns (Commit), and the order that crash safety relies on holds across a power
    // cut: Barrier makes everything written so far durable before anything written after it. Off
    // for a file that is made durable whole at its end (a pack's copy).
    bool SyncWrites = true;
    void Barrier();

    // A batch: changes under one lock that become durable together. Appends inside it leave out
    // their own sync points and record totals; EndBatch passes one barrier, writes the totals and
    // commits once. Nothing of the batch is promised before EndBatch returns. Other processes wait
    // for the lock meanwhile, so batches stay short.
    void BeginBatch();
    void EndBatch();
    // Ends the batch without its commit (after a failure): the changes inside it stay invisible.
    void AbandonBatch();
    bool InBatch() const { return inBatch_; }
    void DeferCommit(TKvrDeferredCommit& part);

    // Settings of the open file's options block.
    bool CompressBlob() const { return DBOptions[kvr::kOptCompressBlob] != 0; }
    std::uint8_t CompressLevel() const { return DBOptions[kvr::kOptCompressLevel]; }
    std::string CompressAlgoName() const {
        return GetText(&DBOptions[kvr::kOptCompressAlgoName], kvr::kAlgoNameSize);
    }
    bool Encrypt() const { return DBOptions[kvr::kOptEncrypt] != 0; }
    std::string EncryptAlgoName() const {
        return GetText(&DBOptions[kvr::kOptEncryptAlgoName], kvr::kAlgoNameSize);
    }
    bool CrcCheck() const { return DBOptions[kvr::kOptCrcCheck] != 0; }
    bool Writable() const { return Stream && Stream->Writable() && !ReadOnly; }

    // Structures (each checked against the file).
    void ReadCommentBlock(std::uint8_t* buffer);
    void WriteCommentBlock(const std::uint8_t* buffer);
    void ReadOptionsBlock(std::uint8_t* buffer);
    void ReadTableDirectory();
    void WriteTableDirectory();
    std::int32_t TableCount() const { return GetI32(&Directory[0]); }
    std::int32_t TableHeaderOffset(int tableIdx) const;
    void ReadTableHeader(int tableIdx, TTableHeader& header);
    void WriteTableHeader(int tableIdx, const TTableHeader& header);
    void ReadBytes(void* buffer, std::int64_t position, std::size_t count);
    void WriteBytes(const void* buffer, std::int64_t position, std::size_t count);
    void ReadRecordTab(const TTableHeader& header, TRecordTabItems& items,
                       TIntegerAry& blockOffsets);
    void ReadIndexTab(const TTableHeader& header, int indexIdx, TIntegerAry& blockOffsets,
                      TIndexTabItems& items);
    void MarkRecordDeleted(std::int64_t itemPos);
    std::int64_t FileSize() const { return Stream ? Stream->Size() : 0; }
    // Raises the damaged-file error unless [position, position + count) lies inside the file.
    void CheckRange(std::int64_t position, std::int64_t count);
    [[noreturn]] void Corrupt() const;

    // Names and look-ups.
    void GetTableNames(std::vector<std::string>& list);
    int FindTable(const std::string& name);
    bool TableExists(const std::string& name);
    static int FieldIndexOf(const TTableHeader& header, const std::string& name);
    static bool IndexNameExists(const TTableHeader& header, const std::string& name);
    static bool PrimaryIndexExists(const TTableHeader& header, TTDIndexOptions options);

    // Creation and structure changes. NewDatabaseImage gives the bytes of a new database without
    // tables (the fixed area) or raises; CreateDatabase writes them in a new file that then
    // replaces fileName.
    static std::vector<std::uint8_t> NewDatabaseImage(bool compressBlob, std::uint8_t compressLevel,
                                                      const std::string& compressAlgoName,
                                                      bool encrypt,
                                                      const std::string& encryptAlgoName,
                                                      const std::string& password, bool crcCheck);
    bool CreateDatabase(const std::string& fileName, bool compressBlob, std::uint8_t compressLevel,
                        const std::string& compressAlgoName, bool encrypt,
                        const std::string& encryptAlgoName, const std::string& password,
                        bool crcCheck);
    bool CreateTable(const std::string& tableName, const std::vector<TFieldSpec>& fieldSpecs);
    bool DeleteTable(const std::string& tableName);
    bool CreateIndex(const std::string& tableName, const std::string& indexName,
                     const std::vector<std::string>& fieldNames, TTDIndexOptions options);

    // Comment block.
    bool GetComments(std::string& text, const std::string& password);
    bool SetComments(const std::string& text, const std::string& password);
    bool GetExtData(std::uint8_t* buffer);
    bool SetExtData(const std::uint8_t* buffer, std::size_t size);

    // Value coding, each inside CodecLock.
    void EncodeBlob(TMemoryStream& source, TMemoryStream& dest, bool compress, bool encrypt);
    void DecodeBlob(TMemoryStream& source, TMemoryStream& dest, bool compress, bool encrypt);
    void EncodeFixedValue(const std::uint8_t* source, std::uint8_t* dest, bool encrypt,
                          std::size_t count);
    void DecodeFixedValue(const std::uint8_t* source, std::uint8_t* dest, bool encrypt,
                          std::size_t count);
    void ReadStoredValue(TMemoryStream& dest, std::int64_t slotPos, bool compress, bool encrypt,
                         bool isBlob, std::size_t size);
    void ReadStoredValueAt(TMemoryStream& dest, std::int64_t itemPos, bool compress, bool encrypt,
                           bool isBlob, std::size_t size, std::int32_t fieldOffset);

    void ReportOperationProgress(std::int64_t done, std::int64_t total);

    // Bumped whenever the lock finds that another writer changed the file since this layer last saw
    // it (its change counter, size, times or inode moved); table layers compare it to reload what
    // they hold in memory.
    std::uint64_t ChangeGeneration() const { return changeGeneration_; }
    // The file's change counter as this layer last saw or wrote it.
    std::uint32_t ChangeCounter() const { return lastCounter_; }
    // Ends a change: raises the file's change counter once for everything written under the lock
    // since the last commit and, with SyncWrites, makes it durable. Inside a batch it waits for the
    // batch's end. Unlock commits what is left.
    void Commit();
    // True when a cheap look at the file shows no change since this layer last held the lock.
    bool LooksUnchanged();
    bool Locked() const { return locked_; }
    // True when FileName now names another file than the open one (or none).
    bool FileReplaced() const;

    TKvrFileIOOwner* Database;
    std::string FileName;
    TKvrMediumType MediumType = mtDisk;
    bool Exclusive = false;
    bool ReadOnly = false;
    bool FileReadOnly = false;
    std::unique_ptr<TKvrFileStream> Stream;
    TCompressMgr CompressMgr;
    TEncryptMgr EncryptMgr;
    std::array<std::uint8_t, kvr::kOptionsSize> DBOptions{};
    std::array<std::uint8_t, kvr::kDirectorySize> Directory{};
    // Serialises value coding: the codecs keep their working state between the calls of one value.
    TMutex CodecLock;

  private:
    struct TFileStamp {
        std::int64_t Size = -1;
        std::int64_t MTimeNs = 0;
        std::int64_t CTimeNs = 0;
        ino_t Inode = 0;
        bool operator==(const TFileStamp&) const = default;
    };
    TFileStamp Stamp() const;
    std::uint32_t ReadChangeCounter() const;
    bool TryLock();
    void CheckSpecs(const std::vector<TFieldSpec>& specs);
    void ReadTab(std::int32_t firstBlock, std::int32_t total, std::int32_t itemSize,
                 TIntegerAry& blockOffsets, std::vector<std::uint8_t>& items);

    TFileStamp lastSeen_;
    std::uint32_t lastCounter_ = 0;
    bool uncommitted_ = false;
    bool unsynced_ = false;
    int lockDepth_ = 0;
    bool inBatch_ = false;
    std::vector<TKvrDeferredCommit*> deferred_;
    std::uint64_t changeGeneration_ = 0;
    bool locked_ = false;
    bool wroteWhileLocked_ = false;
};

// A batch for a scope: Commit ends it durably; leaving the scope without Commit abandons it.
class TKvrBatch {
  public:
    explicit TKvrBatch(TKvrFileIO& io) : io_(io) { io_.BeginBatch(); }
    ~TKvrBatch() {
        if (!done_) io_.AbandonBatch();
    }
    void Commit() {
        done_ = true;
        io_.EndBatch();
    }
    TKvrBatch(const TKvrBatch&) = delete;
    TKvrBatch& operator=(const TKvrBatch&) = delete;

  private:
    TKvrFileIO& io_;
    bool done_ = false;
};

// Takes the file lock for a scope.
class TKvrLockGuard {
  public:
    explicit TKvrLockGuard(TKvrFileIO& io) : io_(io) { io_.Lock(); }
    ~TKvrLockGuard() { io_.Unlock(); }
    TKvrLockGuard(const TKvrLockGuard&) = delete;
    TKvrLockGuard& operator=(const TKvrLockGuard&) = delete;

  private:
    TKvrFileIO& io_;
};

// Text digest of a password as stored in PasswordDigest (SHA-1, Base64).
std::string PasswordDigestText(const std::string& password);

// A pack builds its copy beside the collection in a file named "KVR", six letters or digits, then
// ".kvrpack", and holds a shared whole-file lock (flock) on it from its creation to the rename that
// puts it in place. Nothing else carries such a name.
inline constexpr std::string_view kPackCopyPrefix = "KVR";
inline constexpr std::string_view kPackCopySuffix = ".kvrpack";
bool IsPackCopyName(std::string_view fileName);
// Removes the pack copies in folder that no live process holds (what packs stopped before their
// rename left); returns how many. A copy is taken with an exclusive lock before it is removed, so a
// pack that is still creating its copy finds out and picks another name.
int RemoveStalePackCopies(const std::string& folder);

}  // namespace kelvoro
