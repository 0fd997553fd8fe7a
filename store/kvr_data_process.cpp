/*
 * Turns stored values into their compressed or enciphered form and back, and holds the blob fields
 * a cursor edits. Two process-wide registries map a name to a factory; a manager looks the name
 * up, lets the factory make the algorithm for its owner, and forwards stream calls to it, so
 * SetAlgoName has to come before coding. The zlib algorithm is a thin layer over CompressBlob and
 * DecompressBlob, while ciphers share one chunk loop, Process. On the cursor side, TKvrBlobStream
 * works on a private copy and hands writes to the record's TOptimBlobStream, which fetches the
 * stored value when it is first read.
 */
#include "store/kvr_data_process.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/i18n.h"
#include "store/kvr_format.h"

namespace kelvoro {

namespace {

// Step by which the compressor's output grows, step in which input is fed to inflate, and the
// least output buffer inflate starts with unless the declared length is smaller.
constexpr std::size_t kChunk = 64 * 1024;
// Deflate cannot expand data by more than about 1032 to 1 (plus a little for the stream's own
// framing): a declared length beyond that does not come from the payload.
constexpr std::int64_t kMaxInflateRatio = 1032;
// Keeps short payloads from being refused: 10 payload bytes may declare up to 10 * 1032 + 65536 =
// 75856 plain bytes.
constexpr std::int64_t kInflateSlack = 64 * 1024;

// Rounds to the nearest whole percent, so 2 of 3 gives 67. A total of zero or less gives 0, which
// avoids the division.
int Percent(std::int64_t done, std::int64_t total) {
    if (total <= 0) return 0;
    return static_cast<int>(
        std::lround(static_cast<double>(done) / static_cast<double>(total) * 100.0));
}

// Class is the entry's identity; Name is what callers search by and can be changed by registering
// the class again.
template <class Factory>
struct TRegistryEntry {
    std::type_index Class;
    Factory Make;
    std::string Name;
};

// When two classes carry the same name, the one registered earlier is found. The index stays valid
// as the registry grows, since entries are replaced or appended but not removed.
template <class Factory>
int FindEntry(const std::vector<TRegistryEntry<Factory>>& list, const std::string& name) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (SameName(list[i].Name, name)) return static_cast<int>(i);
    return -1;
}

// Registering a known class again replaces its name and factory in place, so it keeps its position
// and is no longer found under the old name. Managers that already hold an algorithm of that class
// keep their object.
template <class Factory>
void AddEntry(std::vector<TRegistryEntry<Factory>>& list, std::type_index cls, Factory make,
              const std::string& name) {
    for (auto& entry : list) {
        if (entry.Class == cls) {
            entry.Name = name;
            entry.Make = std::move(make);
            return;
        }
    }
    list.push_back({cls, std::move(make), name});
}

// Built on the first call, so a registration made during another file's static initialisation
// finds the list ready, with ZLIB already as its first entry.
std::vector<TRegistryEntry<TCompressFactory>>& CompressRegistry() {
    static std::vector<TRegistryEntry<TCompressFactory>> list = [] {
        std::vector<TRegistryEntry<TCompressFactory>> builtIn;
        AddEntry<TCompressFactory>(
            builtIn, typeid(TCompAlgo_Zlib),
            [](TKvrFileIO* owner) { return std::make_unique<TCompAlgo_Zlib>(owner); }, "ZLIB");
        return builtIn;
    }();
    return list;
}

// Starts empty: until a cipher is registered, TEncryptMgr::SetAlgoName throws for whatever name it
// is given.
std::vector<TRegistryEntry<TEncryptFactory>>& EncryptRegistry() {
    static std::vector<TRegistryEntry<TEncryptFactory>> list;
    return list;
}

}  // namespace

// The scale runs against zlib's: 0 asks for the strongest compression. Above 3, zlib's level 0
// merely wraps the data, which makes it longer than the input, so CompressBlob ends up storing the
// value raw.
int ZlibLevelFor(std::uint8_t level) {
    if (level == 0) return 9;
    if (level == 1) return Z_DEFAULT_COMPRESSION;
    if (level <= 3) return 1;
    return 0;
}

namespace {

// zlib's own words for what went wrong in a stream, when it gives any.
std::string ZlibText(const z_stream& z) {
    return z.msg != nullptr ? std::string(z.msg) : std::string("no reason given");
}

}  // namespace

// Writes a 4-byte length and then the bytes; the length's sign tells the two forms apart. A
// 1000-byte value that deflates to 400 bytes gives 404 bytes headed by 1000; one that does not
// shrink gives 1004 bytes headed by -1000. An empty value gives an empty dest, which
// DecompressBlob turns back into an empty value. Source and dest must be different streams,
// because dest is cleared before source is read.
void CompressBlob(const TMemoryStream& source, TMemoryStream& dest, std::uint8_t level,
                  const std::function<void(int)>& progress) {
    const std::size_t plainSize = source.Size();
    dest.Clear();
    if (plainSize == 0) return;
    // Every value written can be read back: nothing above the decoder's cap is stored.
    if (plainSize > static_cast<std::size_t>(kMaxBlobPlainSize))
        throw ECompressionError(
            _("error"), {"compress a value of " + std::to_string(plainSize) +
                             " bytes (the largest is " + std::to_string(kMaxBlobPlainSize) + ")",
                         {},
                         {}});

    z_stream z{};
    if (deflateInit(&z, ZlibLevelFor(level)) != Z_OK)
        throw ECompressionError(_("error"), {"start zlib's compressor", {}, ZlibText(z)});
    // The length goes in first and the zlib output is appended behind it, which is why the size
    // comparisons below subtract 4.
    std::vector<std::uint8_t> out(4);
    PutI32(out.data(), static_cast<std::int32_t>(plainSize));
    z.next_in = const_cast<Bytef*>(source.Data());
    z.avail_in = static_cast<uInt>(plainSize);
    int rc = Z_OK;
    do {
        std::size_t used = out.size();
        out.resize(used + kChunk);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(kChunk);
        // The whole input is already in place, so Z_FINISH is asked for from the start. While the
        // output space is too short, zlib returns something other than Z_STREAM_END and the loop
        // gives it another chunk.
        rc = deflate(&z, Z_FINISH);
        // Cuts off the unused tail, so that out.size() is the exact end of the stream and the next
        // round continues there.
        out.resize(out.size() - z.avail_out);
        if (rc == Z_STREAM_ERROR) break;
        if (progress && rc != Z_STREAM_END)
            progress(Percent(static_cast<std::int64_t>(z.total_in), plainSize));
        // A value whose zlib stream already reaches its own size is stored raw; stop early.
        if (out.size() - 4 >= plainSize) break;
    } while (rc != Z_STREAM_END);
    // The text is copied before the stream is torn down, so the message does not depend on what
    // deflateEnd leaves in z.
    const std::string reason = ZlibText(z);
    deflateEnd(&z);
    if (rc == Z_STREAM_ERROR) throw ECompressionError(_("error"), {"compress a value", {}, reason});

    // A stream that was stopped early is incomplete and must not be stored. A finished one of
    // exactly the plain size is passed over too: the raw form is no longer and needs no inflating.
    if (rc == Z_STREAM_END && out.size() - 4 < plainSize) {
        dest.Write(out.data(), out.size());
    } else {
        std::uint8_t length[4];
        PutI32(length, -static_cast<std::int32_t>(plainSize));
        dest.Write(length, 4);
        dest.Write(source.Data(), plainSize);
    }
    dest.SetPosition(0);
}

void DecompressBlob(const TMemoryStream& source, TMemoryStream& dest,
                    const std::function<void(int)>& progress) {
    DecompressBlob(source, dest, kMaxBlobPlainSize, progress);
}

// The caller's limit can lower kMaxBlobPlainSize but not raise it. The sign of the length field
// picks the branch: negative for raw bytes, positive for a zlib stream. Source and dest must be
// different streams, since dest is cleared first.
void DecompressBlob(const TMemoryStream& source, TMemoryStream& dest, std::int64_t maxPlainSize,
                    const std::function<void(int)>& progress) {
    const std::size_t total = source.Size();
    dest.Clear();
    if (total == 0) return;
    // Fewer than 4 bytes cannot hold the length field.
    if (total < 4) throw EReadError(_("Stream read error"));
    const std::int32_t length = GetI32(source.Data());
    const std::int64_t payload = static_cast<std::int64_t>(total) - 4;
    const std::int64_t cap = std::min(maxPlainSize, kMaxBlobPlainSize);
    // Builds the exception without throwing it; the call sites throw, so the end of each path
    // stays visible there.
    const auto damaged = [&](const std::string& what) {
        return EDecompressionError(
            _("error"),
            {"read a stored value of " + std::to_string(total) + " bytes: " + what, {}, {}});
    };
    // CompressBlob writes no zero length, as an empty value has no header, and the smallest 32-bit
    // number has no positive counterpart to be a size.
    if (length == 0 || length == std::numeric_limits<std::int32_t>::min())
        throw damaged("its length field is " + std::to_string(length));
    // The length is widened to 64 bits before it is negated. The declared size and the bytes
    // present are both held to the cap, because the copy goes by the bytes present.
    if (length < 0) {
        if (-std::int64_t{length} > cap || payload > cap)
            throw damaged("it says " + std::to_string(-std::int64_t{length}) +
                          " plain bytes, more than the " + std::to_string(cap) + " allowed");
        dest.Write(source.Data() + 4, static_cast<std::size_t>(payload));
        dest.SetPosition(0);
        return;
    }
    // Nothing is allocated for a length that the cap or the payload's size rules out.
    if (length > cap || length > payload * kMaxInflateRatio + kInflateSlack)
        throw damaged("it says " + std::to_string(length) + " bytes once inflated, more than " +
                      (length > cap ? "the " + std::to_string(cap) + " allowed"
                                    : "its compressed size can give"));

    // The output grows with what the stream really produces, up to the declared length.
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(
        std::min<std::int64_t>(length, std::max<std::int64_t>(kChunk, payload * 4))));
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw damaged("zlib's decompressor did not start: " + ZlibText(z));
    z.next_out = plain.data();
    z.avail_out = static_cast<uInt>(plain.size());
    std::size_t consumed = 0;
    int rc = Z_OK;
    for (;;) {
        if (z.avail_out == 0) {
            const std::size_t produced = plain.size();
            // The declared length bounds the output: once that many bytes exist the buffer is not
            // grown again and the loop ends.
            if (produced >= static_cast<std::size_t>(length)) break;
            // Doubles up to the declared length. A 1000-byte payload declaring 1000000 starts at
            // 65536 and, if the stream fills it, goes on to 131072, 262144, 524288 and then
            // 1000000.
            plain.resize(std::min<std::size_t>(static_cast<std::size_t>(length), produced * 2));
            // The resize may have moved the buffer, so zlib's output pointer has to be set again
            // from the new storage.
            z.next_out = plain.data() + produced;
            z.avail_out = static_cast<uInt>(plain.size() - produced);
        }
        if (z.avail_in == 0) {
            // The input ran out without an end of stream. The loop just stops here; the check on
            // the produced size below decides whether the value is complete.
            if (consumed == static_cast<std::size_t>(payload)) break;
            std::size_t n = std::min(kChunk, static_cast<std::size_t>(payload) - consumed);
            z.next_in = const_cast<Bytef*>(source.Data() + 4 + consumed);
            z.avail_in = static_cast<uInt>(n);
            consumed += n;
            if (progress)
                progress(
                    Percent(static_cast<std::int64_t>(consumed), static_cast<std::int64_t>(total)));
        }
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR means that zlib could not go on with the buffers it had, not that the data
        // is bad. The next round refills the input, enlarges the output or leaves the loop.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            const std::string reason = ZlibText(z);
            inflateEnd(&z);
            throw damaged("zlib says " + reason);
        }
    }
    const std::size_t produced = plain.size() - z.avail_out;
    inflateEnd(&z);
    // plain is never larger than the declared length, so passing this check means it is full to
    // the last byte and can be moved into dest without trimming.
    if (produced < static_cast<std::size_t>(length)) throw EReadError(_("Stream read error"));
    dest = TMemoryStream(std::move(plain));
}

// dataSize is ignored: the whole of source is coded, whatever its position. TotalSize is set
// before the work starts, so a progress handler can already read it, and is held to the 32-bit
// maximum.
void TCompAlgo_Zlib::EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t) {
    TotalSize = static_cast<std::int32_t>(
        std::min<std::size_t>(source.Size(), std::numeric_limits<std::int32_t>::max()));
    CompressBlob(source, dest, Level, [this](int p) { ReportEncode(p); });
}

// TotalSize is here the stored size, length field included, and not the size of the plain value.
void TCompAlgo_Zlib::DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t) {
    TotalSize = static_cast<std::int32_t>(
        std::min<std::size_t>(source.Size(), std::numeric_limits<std::int32_t>::max()));
    DecompressBlob(source, dest, [this](int p) { ReportDecode(p); });
}

void TEncryptAlgo::EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) {
    Process(source, dest, dataSize, true);
}
void TEncryptAlgo::DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) {
    Process(source, dest, dataSize, false);
}

// Keeps its own read and write positions and sets them before each access, because source and dest
// may be one stream with a single position. 10000 bytes go through as 4096, 4096 and 1808,
// reporting 41, 82 and 100 percent, with a 0 before and after. The cipher is not reset between
// chunks; TEncryptMgr does that after the whole stream.
void TEncryptAlgo::Process(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize,
                           bool encode) {
    auto report = [&](int p) { encode ? ReportEncode(p) : ReportDecode(p); };
    if (dataSize < 0) {
        dataSize = static_cast<std::int64_t>(source.Size());
        // Must come before the two positions are read below: when source and dest are the same
        // stream, this rewinds the writing side too. A separate dest is written from where it
        // stands.
        source.SetPosition(0);
    }
    report(0);
    std::vector<std::uint8_t> buffer(4096);
    std::size_t readPos = source.Position();
    std::size_t writePos = dest.Position();
    std::int64_t remaining = dataSize;
    std::int64_t processed = 0;
    try {
        while (remaining > 0) {
            source.SetPosition(readPos);
            std::size_t n = source.Read(
                buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(remaining, 4096)));
            // A source with fewer bytes than dataSize ends the loop without an error.
            if (n == 0) break;
            readPos += n;
            // The chunk is coded in place, so a cipher has to accept the same pointer as source
            // and dest.
            if (encode)
                EncodeBuffer(buffer.data(), buffer.data(), n);
            else
                DecodeBuffer(buffer.data(), buffer.data(), n);
            dest.SetPosition(writePos);
            dest.Write(buffer.data(), n);
            writePos += n;
            processed += static_cast<std::int64_t>(n);
            report(Percent(processed, dataSize));
            remaining -= static_cast<std::int64_t>(n);
        }
    } catch (...) {
        // Returns the progress display to 0 before the error passes on. Chunks already written to
        // dest stay there.
        report(0);
        throw;
    }
    report(0);
}

void RegisterCompressAlgo(std::type_index algoClass, TCompressFactory factory,
                          const std::string& name) {
    AddEntry(CompressRegistry(), algoClass, std::move(factory), name);
}

void RegisterEncryptAlgo(std::type_index algoClass, TEncryptFactory factory,
                         const std::string& name) {
    AddEntry(EncryptRegistry(), algoClass, std::move(factory), name);
}

std::vector<std::string> CompressAlgoNames() {
    std::vector<std::string> names;
    for (const auto& entry : CompressRegistry()) names.push_back(entry.Name);
    return names;
}

void TDataProcessMgr::EncodeStream(TMemoryStream& source, TMemoryStream& dest,
                                   std::int64_t dataSize) {
    if (!algo_) throw GeneralError("encode a value: no data-processing module is set");
    algo_->EncodeStream(source, dest, dataSize);
}

void TDataProcessMgr::DecodeStream(TMemoryStream& source, TMemoryStream& dest,
                                   std::int64_t dataSize) {
    if (!algo_) throw GeneralError("decode a value: no data-processing module is set");
    algo_->DecodeStream(source, dest, dataSize);
}

int TCompressMgr::FindAlgo(const std::string& name) const {
    return FindEntry(CompressRegistry(), name);
}

// An unknown name throws before the present algorithm is touched. Classes are compared rather than
// names, so choosing the same algorithm again keeps the object and its level; another class brings
// a new object with its own defaults.
void TCompressMgr::SetAlgoName(const std::string& name) {
    int i = FindAlgo(name);
    if (i < 0)
        throw EDatabaseError(FormatText(_("Compression algorithm module '%s' not found"), {name}));
    const auto& entry = CompressRegistry()[static_cast<std::size_t>(i)];
    if (algo_ && algoClass_ == entry.Class) return;
    algo_ = entry.Make(Owner);
    algoClass_ = entry.Class;
}

int TEncryptMgr::FindAlgo(const std::string& name) const {
    return FindEntry(EncryptRegistry(), name);
}

// Choosing the class already in use keeps the cipher with its mode and key. A change of class
// makes a new object, which needs SetMode and SetPassword again.
void TEncryptMgr::SetAlgoName(const std::string& name) {
    int i = FindAlgo(name);
    if (i < 0)
        throw EDatabaseError(FormatText(_("Encryption algorithm module '%s' not found"), {name}));
    const auto& entry = EncryptRegistry()[static_cast<std::size_t>(i)];
    if (algo_ && algoClass_ == entry.Class) return;
    algo_ = entry.Make(Owner);
    algoClass_ = entry.Class;
}

TEncryptAlgo& TEncryptMgr::Cipher() {
    if (!algo_) throw GeneralError("encrypt or decrypt a value: no encryption module is set");
    // The cast holds because SetAlgoName fills algo_ from a TEncryptFactory, whose result is a
    // TEncryptAlgo.
    return static_cast<TEncryptAlgo&>(*algo_);
}

void TEncryptMgr::EncodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) {
    Cipher().EncodeStream(source, dest, dataSize);
    // Reset after each value lets a cipher that keeps running state start the next one afresh, so
    // values can be decoded in another order than they were written.
    Cipher().Reset();
}
void TEncryptMgr::DecodeStream(TMemoryStream& source, TMemoryStream& dest, std::int64_t dataSize) {
    Cipher().DecodeStream(source, dest, dataSize);
    Cipher().Reset();
}
void TEncryptMgr::EncodeBuffer(const std::uint8_t* source, std::uint8_t* dest, std::size_t count) {
    Cipher().EncodeBuffer(source, dest, count);
    Cipher().Reset();
}
void TEncryptMgr::DecodeBuffer(const std::uint8_t* source, std::uint8_t* dest, std::size_t count) {
    Cipher().DecodeBuffer(source, dest, count);
    Cipher().Reset();
}
void TEncryptMgr::SetMode(std::uint8_t mode) {
    Cipher().SetMode(mode);
}
void TEncryptMgr::SetPassword(const std::string& password) {
    Cipher().InitKey(password);
}
void TEncryptMgr::Reset() {
    Cipher().Reset();
}

// Codes the buffer in place with a manager of its own, leaving the mode and key of a database's
// manager alone. The algorithm must be set first, since SetMode and SetPassword throw without one.
void EncryptBuffer(std::uint8_t* buffer, std::size_t count, const std::string& algoName,
                   const std::string& password, std::uint8_t mode) {
    TEncryptMgr mgr(nullptr);
    mgr.SetAlgoName(algoName);
    mgr.SetMode(mode);
    mgr.SetPassword(password);
    mgr.EncodeBuffer(buffer, buffer, count);
}

void DecryptBuffer(std::uint8_t* buffer, std::size_t count, const std::string& algoName,
                   const std::string& password, std::uint8_t mode) {
    TEncryptMgr mgr(nullptr);
    mgr.SetAlgoName(algoName);
    mgr.SetMode(mode);
    mgr.SetPassword(password);
    mgr.DecodeBuffer(buffer, buffer, count);
}

// Ties the stream to a stored value without reading it and drops what the buffer held. A
// blobRefPos of 0 stands for no stored value: reads then find empty content and Loader is not
// called.
void TOptimBlobStream::Prepare(std::int32_t blobRefPos, bool encrypted, bool compressed) {
    blobRefPos_ = blobRefPos;
    encrypted_ = encrypted;
    compressed_ = compressed;
    loaded_ = false;
    content_.Clear();
}

void TOptimBlobStream::EnsureLoaded() {
    if (loaded_ || blobRefPos_ == 0) return;
    // Set before Loader runs, so a loader that reads through the stream it is given does not start
    // a second load.
    loaded_ = true;
    content_.Clear();
    if (Loader) Loader(*this, content_);
    content_.SetPosition(0);
}

std::size_t TOptimBlobStream::Read(void* buffer, std::size_t count) {
    EnsureLoaded();
    return content_.Read(buffer, count);
}
std::size_t TOptimBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    EnsureLoaded();
    return content_.Seek(offset, origin);
}
std::size_t TOptimBlobStream::Size() {
    EnsureLoaded();
    return content_.Size();
}
TMemoryStream& TOptimBlobStream::Content() {
    EnsureLoaded();
    return content_;
}
void TOptimBlobStream::Write(const void* buffer, std::size_t count) {
    // Keeps a later read from calling Loader and putting the stored value over the new bytes.
    loaded_ = true;
    content_.Write(buffer, count);
}
void TOptimBlobStream::SetSize(std::size_t size) {
    loaded_ = true;
    content_.SetSize(size);
}
void TOptimBlobStream::Assign(const TMemoryStream& value) {
    loaded_ = true;
    content_ = value;
    content_.SetPosition(0);
}
// Leaves an empty value that counts as loaded, unlike Prepare, after which the next read fetches
// the stored one.
void TOptimBlobStream::Clear() {
    loaded_ = true;
    content_.Clear();
}

// Opening with bmWrite empties the field and reports the change at once, so the value is empty
// even if nothing is written afterwards. The other modes copy the present content, which loads it
// if needed.
TKvrBlobStream::TKvrBlobStream(TKvrBlobHost& table, int fieldNo, TBlobStreamMode mode)
    : table_(table), fieldNo_(fieldNo), mode_(mode) {
    TOptimBlobStream& buffer = table_.ActiveBlobBuffer(fieldNo_);
    if (mode_ == bmWrite) {
        buffer.Clear();
        table_.BlobFieldModified(fieldNo_);
        modified_ = true;
    } else {
        stream_ = buffer.Content();
        stream_.SetPosition(0);
    }
    opened_ = true;
}

// Every write outside bmRead hands the whole private copy to the record buffer: three writes of 10
// bytes to an empty stream assign 10, 20 and 30 bytes and send three notifications. In bmRead mode
// the write stays in the private copy.
void TKvrBlobStream::Write(const void* buffer, std::size_t count) {
    stream_.Write(buffer, count);
    if (mode_ == bmRead) return;
    modified_ = true;
    table_.ActiveBlobBuffer(fieldNo_).Assign(stream_);
    table_.BlobFieldModified(fieldNo_);
}

}  // namespace kelvoro
