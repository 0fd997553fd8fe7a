#pragma once
// Data-processing algorithms for stored values (compression, encryption), their registries and
// per-database managers, the CompressedBlob form, and the blob streams a cursor reads and writes.
// Not thread-safe: one database's managers are used under its file layer's codec lock.
//
// The CompressedBlob form and its coding functions are in store/blob_form.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "base/errors.h"
#include "base/memory_stream.h"
#include "store/blob_form.h"

namespace kelvoro {

class TKvrFileIO;

using TProgressRelay = std::function<void(TKvrFileIO* owner, int percent)>;

class TDataProcessAlgo {
  public:
    explicit TDataProcessAlgo(TKvrFileIO* owner) : Owner(owner) {}
    virtual ~TDataProcessAlgo() = default;
    TDataProcessAlgo(const TDataProcessAlgo&) = delete;
    TDataProcessAlgo& operator=(const TDataProcessAlgo&) = delete;

    virtual void EncodeStream(TMemoryStream& source, TMemoryStream& dest,
                              std::int64_t dataSize) = 0;
    virtual void DecodeStream(TMemoryStream& source, TMemoryStream& dest,
                              std::int64_t dataSize) = 0;

    TKvrFileIO* Owner;
    TProgressRelay OnEncodeProgress;
    TProgressRelay OnDecodeProgress;

  protected:
    void ReportEncode(int percent) {
        if (OnEncodeProgress) OnEncodeProgress(Owner, percent);
    }
    void ReportDecode(int percent) {
        if (OnDecodeProgress) OnDecodeProgress(Owner, percent);
    }
};

class TCompressAlgo : public TDataProcessAlgo {
  public:
    using TDataProcessAlgo::TDataProcessAlgo;
    virtual void SetLevel(std::uint8_t) {}
    virtual std::uint8_t GetLevel() const { return 1; }
};

// What the engine needs of a cipher. No cipher is built in: enciphered files cannot be opened.
class TEncryptAlgo : public TDataProcessAlgo {
  public:
    using TDataProcessAlgo::TDataProcessAlgo;
    virtual void SetMode(std::uint8_t) {}
    virtual std::uint8_t GetMode() const { return 0; }
    virtual void InitKey(const std::string& password) = 0;
    virtual void Reset() {}
    virtual void EncodeBuffer(const std::uint8_t* source, std::uint8_t* dest,
                              std::size_t count) = 0;
    virtual void DecodeBuffer(const std::uint8_t* source, std::uint8_t* dest,
                              std::size_t count) = 0;

    // DataSize bytes from source's position to dest's position, in 4096-byte chunks; dataSize < 0
    // means all of source from 0. Source and dest may be the same stream.
    void EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) override;
    void DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) override;

  private:
    void Process(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize, bool encode);
};

// "ZLIB": CompressedBlob encoding.
class TCompAlgo_Zlib : public TCompressAlgo {
  public:
    using TCompressAlgo::TCompressAlgo;
    void EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) override;
    void DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) override;
    void SetLevel(std::uint8_t level) override { Level = level; }
    std::uint8_t GetLevel() const override { return Level; }

    std::uint8_t Level = 1;
    std::int32_t TotalSize = 0;
};

// Engine level -> zlib level: 0 -> 9, 1 -> default, 2..3 -> 1, above -> 0.
int ZlibLevelFor(std::uint8_t level);

// Registries: process-wide, name -> algorithm class, names matched without regard to case.
using TCompressFactory = std::function<std::unique_ptr<TCompressAlgo>(TKvrFileIO*)>;
using TEncryptFactory = std::function<std::unique_ptr<TEncryptAlgo>(TKvrFileIO*)>;
void RegisterCompressAlgo(std::type_index algoClass, TCompressFactory factory,
                          const std::string& name);
void RegisterEncryptAlgo(std::type_index algoClass, TEncryptFactory factory,
                         const std::string& name);
template <class T>
void RegisterCompressAlgo(const std::string& name) {
    RegisterCompressAlgo(
        typeid(T), [](TKvrFileIO* owner) { return std::make_unique<T>(owner); }, name);
}
template <class T>
void RegisterEncryptAlgo(const std::string& name) {
    RegisterEncryptAlgo(
        typeid(T), [](TKvrFileIO* owner) { return std::make_unique<T>(owner); }, name);
}
// Registered names in registration order (for tests and diagnostics).
std::vector<std::string> CompressAlgoNames();

class TDataProcessMgr {
  public:
    explicit TDataProcessMgr(TKvrFileIO* owner) : Owner(owner) {}
    virtual ~TDataProcessMgr() = default;
    TDataProcessMgr(const TDataProcessMgr&) = delete;
    TDataProcessMgr& operator=(const TDataProcessMgr&) = delete;

    virtual int FindAlgo(const std::string&) const { return -1; }
    virtual void SetAlgoName(const std::string& name) = 0;
    virtual void EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize);
    virtual void DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize);
    TDataProcessAlgo* Algo() const { return algo_.get(); }

    TKvrFileIO* Owner;

  protected:
    std::unique_ptr<TDataProcessAlgo> algo_;
    std::type_index algoClass_ = typeid(void);
};

class TCompressMgr : public TDataProcessMgr {
  public:
    using TDataProcessMgr::TDataProcessMgr;
    int FindAlgo(const std::string& name) const override;
    void SetAlgoName(const std::string& name) override;
};

class TEncryptMgr : public TDataProcessMgr {
  public:
    using TDataProcessMgr::TDataProcessMgr;
    int FindAlgo(const std::string& name) const override;
    void SetAlgoName(const std::string& name) override;
    void EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) override;
    void DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) override;
    void EncodeBuffer(const std::uint8_t* source, std::uint8_t* dest, std::size_t count);
    void DecodeBuffer(const std::uint8_t* source, std::uint8_t* dest, std::size_t count);
    void SetMode(std::uint8_t mode);
    void SetPassword(const std::string& password);
    void Reset();

  private:
    TEncryptAlgo& Cipher();
};

// The Comment area's ciphering with a throw-away manager.
void EncryptBuffer(std::uint8_t* buffer, std::size_t count, const std::string& algoName,
                   const std::string& password, std::uint8_t mode);
void DecryptBuffer(std::uint8_t* buffer, std::size_t count, const std::string& algoName,
                   const std::string& password, std::uint8_t mode);

// One blob field of a cursor's record buffer: loads its stored value on first read or seek.
// Not thread-safe.
class TOptimBlobStream {
  public:
    // Fills dest with the plain value stored at the stream's BlobRefPos (bound by the cursor to the
    // file layer's ReadStoredValue).
    using TLoader = std::function<void(TOptimBlobStream& stream, TMemoryStream& dest)>;

    void Prepare(std::int32_t blobRefPos, bool encrypted, bool compressed);
    std::int32_t BlobRefPos() const { return blobRefPos_; }
    bool Encrypted() const { return encrypted_; }
    bool Compressed() const { return compressed_; }
    bool Loaded() const { return loaded_; }

    // Reading side: loads first.
    std::size_t Read(void* buffer, std::size_t count);
    std::size_t Seek(std::int64_t offset, TSeekOrigin origin);
    std::size_t Size();
    TMemoryStream& Content();
    // Writing side: the content becomes the value without loading.
    void Write(const void* buffer, std::size_t count);
    void SetSize(std::size_t size);
    void Assign(const TMemoryStream& value);
    void Clear();

    TLoader Loader;

  private:
    void EnsureLoaded();

    TMemoryStream content_;
    std::int32_t blobRefPos_ = 0;
    bool encrypted_ = false;
    bool compressed_ = false;
    bool loaded_ = false;
};

// What a TKvrBlobStream needs of its cursor.
class TKvrBlobHost {
  public:
    virtual ~TKvrBlobHost() = default;
    // The active record buffer's stream of the field.
    virtual TOptimBlobStream& ActiveBlobBuffer(int fieldNo) = 0;
    // Marks the field modified and sends the field-changed notification.
    virtual void BlobFieldModified(int fieldNo) = 0;
};

enum TBlobStreamMode { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };

// The stream a cursor hands out for one blob field; writes reach the record buffer, and the file
// when the record is posted. Not thread-safe.
class TKvrBlobStream {
  public:
    TKvrBlobStream(TKvrBlobHost& table, int fieldNo, TBlobStreamMode mode);

    std::size_t Read(void* buffer, std::size_t count) { return stream_.Read(buffer, count); }
    void Write(const void* buffer, std::size_t count);
    std::size_t Seek(std::int64_t offset, TSeekOrigin origin) {
        return stream_.Seek(offset, origin);
    }
    std::size_t Size() const { return stream_.Size(); }
    std::size_t Position() const { return stream_.Position(); }
    const TMemoryStream& Stream() const { return stream_; }
    // The value's bytes, moved out of a stream opened for reading (which is empty afterwards).
    std::vector<std::uint8_t> TakeBytes() { return mode_ == bmRead ? stream_.TakeBytes() : stream_.Bytes(); }

    int FieldNo() const { return fieldNo_; }
    TBlobStreamMode Mode() const { return mode_; }
    bool Opened() const { return opened_; }
    bool Modified() const { return modified_; }

  private:
    TKvrBlobHost& table_;
    int fieldNo_;
    TBlobStreamMode mode_;
    TMemoryStream stream_;
    bool opened_ = false;
    bool modified_ = false;
};

}  // namespace kelvoro
