#include "store/kvr_compact.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "store/kvr_data_process.h"
#include "store/kvr_table.h"

namespace kelvoro {

namespace {

// Attempts at a copy that no other writer overtook.
constexpr int kCopyAttempts = 3;

// Moves a compressed value's stored bytes unchanged. Used on both files while a copy has the very
// same blob coding as its source, so no value is inflated and deflated again.
constexpr const char* kStoredFormName = "KVR stored form";

class TStoredFormAlgo : public TCompressAlgo {
  public:
    using TCompressAlgo::TCompressAlgo;
    void EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t) override {
        Pass(source, dest);
    }
    void DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t) override {
        Pass(source, dest);
    }

  private:
    static void Pass(TMemoryStream& source, TMemoryStream& dest) {
        if (&source != &dest) {
            dest.Clear();
            dest.Write(source.Data(), source.Size());
        }
        dest.SetPosition(0);
    }
};

// Swaps a file layer's blob coding for the stored-form pass and back.
class TStoredFormCoding {
  public:
    explicit TStoredFormCoding(TKvrFileIO& io) : io_(io) {
        static const bool registered = [] {
            RegisterCompressAlgo<TStoredFormAlgo>(kStoredFormName);
            return true;
        }();
        (void)registered;
        io_.CompressMgr.SetAlgoName(kStoredFormName);
    }
    ~TStoredFormCoding() {
        if (!io_.IsOpen()) return;
        try {
            io_.CompressMgr.SetAlgoName(io_.CompressAlgoName());
            if (TDataProcessAlgo* algo = io_.CompressMgr.Algo()) {
                TKvrFileIO* io = &io_;
                algo->OnEncodeProgress = [io](TKvrFileIO*, int p) {
                    if (io->Database) io->Database->CompressProgress(p);
                };
                algo->OnDecodeProgress = [io](TKvrFileIO*, int p) {
                    if (io->Database) io->Database->UncompressProgress(p);
                };
            }
        } catch (const std::exception&) {
            // The name was accepted when the file was opened; it cannot fail now.
        }
    }
    TStoredFormCoding(const TStoredFormCoding&) = delete;
    TStoredFormCoding& operator=(const TStoredFormCoding&) = delete;

  private:
    TKvrFileIO& io_;
};

// A new empty pack copy beside the collection, held (a shared flock) from its creation until this
// object goes, so that no other process takes it for the leftover of a stopped pack; removed
// again unless kept.
class TTempFile {
  public:
    explicit TTempFile(const std::string& folder) {
        const std::string pattern =
            (std::filesystem::path(folder) /
             (std::string(kPackCopyPrefix) + "XXXXXX" + std::string(kPackCopySuffix)))
                .string();
        for (int attempt = 0; attempt < 8 && path_.empty(); ++attempt) {
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            const int fd = ::mkstemps(name.data(), static_cast<int>(kPackCopySuffix.size()));
            if (fd < 0) return;
            // Between creating and locking it, a cleaner may have taken the empty file for a
            // leftover and removed it: then the name no longer leads to it, and another is made.
            struct stat held {
            }, named{};
            if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
                ::stat(name.data(), &named) != 0 || held.st_dev != named.st_dev ||
                held.st_ino != named.st_ino) {
                ::close(fd);
                continue;
            }
            fd_ = fd;
            path_ = name.data();
        }
    }
    ~TTempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    const std::string& Path() const { return path_; }
    // Writes the whole of bytes at the start of the file.
    bool WriteAll(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // After the rename: the name is the collection's now.
    void Keep() { path_.clear(); }

  private:
    std::string path_;
    int fd_ = -1;
};

// Restores the database's KeepConnection however the rebuild ends.
class TKeepConnection {
  public:
    explicit TKeepConnection(TKvrDatabase& database)
        : database_(database), saved_(database.KeepConnection()) {
        database_.SetKeepConnection(true);
    }
    ~TKeepConnection() {
        try {
            database_.SetKeepConnection(saved_);
        } catch (const std::exception&) {
            // A failed disconnect leaves the database connected; nothing else to undo.
        }
    }
    TKeepConnection(const TKeepConnection&) = delete;
    TKeepConnection& operator=(const TKeepConnection&) = delete;

  private:
    TKvrDatabase& database_;
    bool saved_;
};

void SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string FolderOf(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Builds the copy in temp; false when it cannot be written.
bool BuildCopy(TKvrDatabase& database, TTempFile& temp, bool compressBlob,
               std::uint8_t compressLevel, bool crcCheck, const std::string& newPassword,
               const std::string& oldPassword, const std::string& encryptAlgoName, bool encrypt,
               const std::string& compressAlgoName) {
    TKvrFileIO& io = *database.FileIO();
    // The fixed area goes into the held copy itself (creating a database elsewhere and renaming it
    // over the copy would leave the name unheld for a moment).
    std::vector<std::uint8_t> image;
    try {
        image = TKvrFileIO::NewDatabaseImage(compressBlob, compressLevel, compressAlgoName, encrypt,
                                             encryptAlgoName, newPassword, crcCheck);
    } catch (const std::exception&) {
        return false;
    }
    if (!temp.WriteAll(image)) return false;
    const std::string& path = temp.Path();
    TKvrDatabase copy(&database.Session());
    copy.SetDatabaseName(path);
    copy.SetKeepConnection(true);
    if (encrypt) copy.SetPassword(newPassword);
    copy.Open();
    // The copy is made durable whole before it replaces the collection (Flush below); until then a
    // power cut only loses the copy.
    copy.FileIO()->SyncWrites = false;

    std::string comment;
    io.GetComments(comment, oldPassword);
    std::array<std::uint8_t, kvr::kExtDataSize> extData{};
    io.GetExtData(extData.data());
    copy.SetComments(comment);
    copy.SetExtData(extData.data(), extData.size());

    std::vector<std::string> tables;
    database.GetTableNames(tables);
    bool storedFormCopy = true;
    for (const auto& table : tables) {
        TKvrTable source(&database);
        source.SetTableName(table);
        if (!oldPassword.empty()) source.SetPassword(oldPassword);
        source.Open();
        std::vector<TFieldSpec> specs;
        for (const auto& def : source.FieldDefs())
            specs.push_back({def.Name, def.DataType, def.Size, 0});
        for (const auto& def : source.TableIO()->FieldDefs)
            storedFormCopy = storedFormCopy && def.DataProcessMode == 0;
        copy.CreateTable(table, specs);
        const TKvrTableIO& layer = *source.TableIO();
        for (const auto& index : layer.IndexDefs) {
            // The autoincrement primary index came with the table.
            if (layer.FieldDefs.at(static_cast<std::size_t>(index.FieldIdx.at(0))).FieldType ==
                ftAutoInc)
                continue;
            std::vector<std::string> fields;
            for (std::int32_t f : index.FieldIdx)
                fields.push_back(layer.FieldDefs.at(static_cast<std::size_t>(f)).Name);
            copy.CreateIndex(table, index.Name, index.Options, fields);
        }
        source.Close();
    }

    // Same compression, no cipher, every field coded by the file's settings: stored bytes move as
    // they are.
    std::unique_ptr<TStoredFormCoding> sourceCoding, copyCoding;
    if (storedFormCopy && compressBlob && io.CompressBlob() && !encrypt && !io.Encrypt() &&
        SameName(compressAlgoName, io.CompressAlgoName())) {
        sourceCoding = std::make_unique<TStoredFormCoding>(io);
        copyCoding = std::make_unique<TStoredFormCoding>(*copy.FileIO());
    }

    for (const auto& table : tables) {
        TKvrTable source(&database);
        source.SetTableName(table);
        source.Open();
        TKvrTable target(&copy);
        target.SetTableName(table);
        target.Open();
        const std::int64_t total = source.RecordCount();
        std::int64_t done = 0;
        for (source.First(); !source.Eof(); source.Next()) {
            io.ReportOperationProgress(++done, total);
            target.Append();
            // Every value by position, autoincrement values included, so every key stays as it was.
            for (int i = 0; i < source.FieldCount(); ++i)
                target.Fields(i).SetAsVariant(source.Fields(i).AsVariant());
            target.Post();
        }
        target.Close();
        source.Close();
    }
    copyCoding.reset();
    sourceCoding.reset();
    copy.Flush();
    copy.SetKeepConnection(false);
    copy.Close();
    return true;
}

}  // namespace

bool RebuildDatabase(TKvrDatabase& database, bool compressBlob, std::uint8_t compressLevel,
                     bool crcCheck, const std::string& newPassword, const std::string& oldPassword,
                     const std::string& encryptAlgoName, bool encrypt,
                     const std::string& compressAlgoName) {
    TKvrFileIO* io = database.FileIO();
    if (!io || database.ReadOnly() || io->FileReadOnly || !io->Writable()) return false;
    TKeepConnection keep(database);
    const std::string cipher =
        encrypt && io->EncryptMgr.FindAlgo(encryptAlgoName) < 0 ? "Blowfish" : encryptAlgoName;

    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        io = database.FileIO();
        // A collection reached through a symbolic link is replaced where it lives, not the link.
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::canonical(io->FileName, ec);
        const std::string path = ec ? io->FileName : resolved.string();
        // What the copy starts from: the file as of now, with every loaded table brought up to
        // date.
        try {
            TKvrLockGuard look(*io);
        } catch (const EKvrFileReplaced&) {
            database.ReopenReplacedFile();
            continue;
        }
        const std::uint64_t generation = io->ChangeGeneration();
        for (const auto& def : database.TableDefs())
            if (TKvrTableIO* table = database.TableIOByName(def.Name); table && table->Active())
                table->Refresh();

        RemoveStalePackCopies(FolderOf(path));
        TTempFile temp(FolderOf(path));
        if (temp.Path().empty()) return false;
        if (!BuildCopy(database, temp, compressBlob, compressLevel, crcCheck, newPassword,
                       oldPassword, cipher, encrypt, compressAlgoName))
            return false;

        try {
            io->Lock();
        } catch (const EKvrFileReplaced&) {
            database.ReopenReplacedFile();
            continue;
        }
        if (io->ChangeGeneration() != generation) {
            // Another writer got in while the copy was built: it would lose that change.
            io->Unlock();
            continue;
        }
        // The new file continues the collection's change count, so that a reader comparing counts
        // sees the pack as one more change.
        try {
            TKvrFileStream copy(temp.Path(), true, false);
            std::uint8_t counter[4];
            PutI32(counter, static_cast<std::int32_t>(io->ChangeCounter() + 1));
            copy.WriteAt(kvr::kChangeCounterOffset, counter, sizeof counter);
            copy.Flush();
        } catch (...) {
            io->Unlock();
            throw;
        }
        // The new file takes the collection's permissions.
        struct stat original {};
        if (::stat(path.c_str(), &original) == 0)
            ::chmod(temp.Path().c_str(), original.st_mode & 07777);
        TKvrFileStream::NotifyRename(temp.Path(), path);
        if (::rename(temp.Path().c_str(), path.c_str()) != 0) {
            io->Unlock();
            return false;
        }
        temp.Keep();
        SyncFolder(FolderOf(path));
        // Closing lets go of the old file's lock; anyone waiting for it finds the new file.
        const std::string name = io->FileName;
        io->Close();
        io->Open(name, database.MediumType(), database.ReadOnly(), database.Exclusive());
        return true;
    }
    return false;
}

bool CompactFile(TKvrDatabase& database, const std::string& password) {
    TKvrFileIO* io = database.FileIO();
    if (!io) return false;
    return RebuildDatabase(database, io->CompressBlob(), io->CompressLevel(), io->CrcCheck(),
                           password, password, io->EncryptAlgoName(), io->Encrypt(),
                           io->CompressAlgoName());
}

bool TKvrDatabase::Compact() {
    SetConnected(true);
    CheckAccess();
    CheckCanModify();
    const bool done = CompactFile(*this, password_);
    if (done) {
        for (const auto& table : tableIOs_)
            if (table->Active()) table->Refresh();
        for (std::size_t i = 0; i < dataSets_.size(); ++i) dataSets_[i]->Refresh();
    }
    return done;
}

}  // namespace kelvoro
